#pragma once
// What the editor's tests share: the application object, an editor in a
// program folder of its own whose questions the test answers, and small
// pictures on disk.

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QShortcut>
#include <QString>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/childform.h"
#include "app/imageview.h"
#include "app/mainform.h"
#include "imageio/ioinit.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iebitmap.h"
#include "qtadapters/qtclipboard.h"
#include "processing/ieproc.h"
#include "support/testsupport.h"

namespace apptest {

inline QApplication& App() {
  static int argc = 1;
  static char name[] = "test_app";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    ViruzIvIOInitialization();
    auto* a = new QApplication(argc, argv);
    InstallQtClipboard();
    return a;
  }();
  return *app;
}

// Lets queued work (deferred deletes, timers at 0) run.
inline void Settle() {
  for (int i = 0; i < 5; ++i) {
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
  }
}

// A picture with a different colour in every pixel, so that any mix-up
// of rows, columns or channels shows.
inline void FillPattern(TIEBitmap& b) {
  for (int32_t y = 0; y < b.Height; ++y)
    for (int32_t x = 0; x < b.Width; ++x)
      b.SetPixelRGB(x, y, TRGB{uint8_t(x * 7 + y), uint8_t(y * 5 + 40), uint8_t((x ^ y) * 3 + 20)});
}

// Writes a pattern picture of the type the extension names.
inline void WritePicture(const std::filesystem::path& path, int32_t width = 64, int32_t height = 48) {
  TIEBitmap b(width, height, ie24RGB);
  FillPattern(b);
  TViruzIvIO io;
  io.SetAttachedIEBitmap(&b);
  io.SaveToFile(path.string());
  ASSERT_FALSE(io.Aborting) << path;
}

// The bytes of a file ("" when it cannot be read).
inline std::string FileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True when the two pictures have the same size and pixels.
inline bool SamePixels(TIEBitmap& a, TIEBitmap& b) { return TViruzIvProc::BitmapsEqual(a, b); }

// True when the two pictures show the same colours (alpha channels aside).
inline bool SameColours(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width != b.Width || a.Height != b.Height) return false;
  for (int32_t y = 0; y < a.Height; ++y)
    for (int32_t x = 0; x < a.Width; ++x)
      if (!(a.GetPixelAsRGB(x, y) == b.GetPixelAsRGB(x, y))) return false;
  return true;
}

// The picture after `operation` ran on a copy of `source` by itself.
inline std::unique_ptr<TIEBitmap> Processed(TIEBitmap& source, const std::function<void(TViruzIvProc&)>& operation) {
  auto copy = std::make_unique<TIEBitmap>();
  copy->Assign(source);
  TViruzIvProc proc;
  proc.AutoUndo = false;
  proc.SetAttachedIEBitmap(copy.get());
  operation(proc);
  return copy;
}

// Watches the events of a wait of the GUI thread (app/loadrun.h), as a
// filter of the application: `onPaint` runs once a paint reaches the
// editor; `onShowing` runs as the wait's box (the box named `boxName`) is
// being shown (before the window system is asked to show it), `onBox` once
// its show is done; with
// `cancelBox`, the box's Cancel is clicked then (or, with
// `cancelWithEscape`, Escape pressed in it).
class LoadWatch : public QObject {
 public:
  std::function<void()> onPaint;
  std::function<void(QProgressDialog*)> onShowing;
  std::function<void(QProgressDialog*)> onBox;
  int paints = 0;
  int boxes = 0;
  QString boxText;
  QString boxName = QStringLiteral("LoadWaitDialog");
  bool cancelBox = false;
  bool cancelWithEscape = false;
  bool boxCancelled = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && ++paints == 1 && onPaint) onPaint();
    if (event->type() == QEvent::Show)
      if (auto* box = qobject_cast<QProgressDialog*>(watched); box && box->objectName() == boxName) {
        ++boxes;
        boxText = box->labelText();
        if (onShowing) onShowing(box);
        // Once the show is done, as a user would: a click on Cancel, or
        // Escape, which reaches the box as its shortcut.
        QTimer::singleShot(0, box, [this, box, cancel = cancelBox && !boxCancelled] {
          if (onBox) onBox(box);
          if (!cancel) return;
          if (cancelWithEscape) {
            QShortcutEvent escape(QKeySequence(Qt::Key_Escape), 0);
            for (QShortcut* s : box->findChildren<QShortcut*>())
              if (s->key() == QKeySequence(Qt::Key_Escape)) QCoreApplication::sendEvent(s, &escape);
          } else {
            box->findChild<QPushButton*>()->click();
          }
        });
        if (cancelBox) boxCancelled = true;
      }
    return false;
  }
};

class EditorTest : public ::testing::Test {
 protected:
  EditorTest() {
    App();
    std::filesystem::create_directories(dir / "program" / "Plug-Ins");
  }
  ~EditorTest() override {
    form_.reset();
    Settle();
  }

  // Creates the editor (after the test has filled the program folder).
  TMainForm& Form() {
    if (!form_) {
      form_ = std::make_unique<TMainForm>(
          TProgramPlace{(dir / "program" / "lumaforge").string(), (dir / "config").string()});
      form_->resize(1000, 700);
      form_->MessageHook = [this](TMsgKind, const QString& text, int buttons) {
        messages.push_back(text.toStdString());
        if (answers.empty()) return int(buttons & QMessageBox::Ok ? QMessageBox::Ok : QMessageBox::No);
        const int a = answers.front();
        answers.pop_front();
        return a;
      };
      form_->FileNameHook = [this](bool save) {
        fileDialogs.push_back(save);
        return QString::fromStdString(nextFileName);
      };
      form_->show();
      Settle();
    }
    return *form_;
  }
  TChildForm* Open(const std::filesystem::path& path) {
    EXPECT_TRUE(Form().File().OpenImageFile(QString::fromStdString(path.string()))) << path;
    Settle();
    return Form().ActiveChild();
  }
  TIEBitmap& Picture() { return *Form().ActiveView()->GetIEBitmap(); }
  // The undo captions of the active document, newest first.
  std::vector<std::string> UndoCaptions() {
    std::vector<std::string> out;
    TViruzIvProc& proc = Form().ActiveView()->Proc();
    for (int i = 0; i < proc.UndoCount(); ++i) {
      std::string c;
      proc.UndoCaption(i, c);
      out.push_back(c);
    }
    return out;
  }
  // The adjustment-dialog protocol on the active document, through two
  // dialogs that `open` makes: after `preview` the picture is `expected`;
  // Cancel leaves the picture, the undo list and the modified mark as they
  // were; OK keeps `expected` once under `undoCaption` (the list keeping
  // its limit) and marks the document modified; Undo brings the picture
  // back. The modified mark is cleared again at the end.
  void ExpectDialogProtocol(const std::function<TAdjustDialog*()>& open,
                            const std::function<void(TAdjustDialog*)>& preview, TIEBitmap& expected,
                            const std::string& undoCaption) {
    const auto original = Snapshot();
    const auto captions = UndoCaptions();
    TAdjustDialog* d = open();
    ASSERT_NE(d, nullptr);
    preview(d);
    EXPECT_TRUE(SamePixels(expected, Picture()));
    d->Cancel();
    Settle();
    EXPECT_TRUE(SamePixels(*original, Picture()));
    EXPECT_EQ(UndoCaptions(), captions);
    EXPECT_FALSE(Form().ActiveChild()->Modified);

    d = open();
    ASSERT_NE(d, nullptr);
    preview(d);
    d->Commit();
    Settle();
    EXPECT_TRUE(SamePixels(expected, Picture()));
    std::vector<std::string> kept{undoCaption};
    kept.insert(kept.end(), captions.begin(), captions.end());
    kept.resize(std::min(kept.size(), size_t(Form().ActiveView()->Proc().GetUndoLimit())));
    EXPECT_EQ(UndoCaptions(), kept);
    EXPECT_EQ(Form().Action("Undo1")->text(), QStringLiteral("&Undo ") + QString::fromStdString(undoCaption));
    EXPECT_TRUE(Form().ActiveChild()->Modified);
    Form().Edit().Undo1Click();
    EXPECT_TRUE(SamePixels(*original, Picture()));
    Form().ActiveChild()->Modified = false;
  }
  // A copy of the active picture.
  std::unique_ptr<TIEBitmap> Snapshot() {
    auto copy = std::make_unique<TIEBitmap>();
    copy->Assign(Picture());
    return copy;
  }

  lftest::ScratchDir dir;
  std::vector<std::string> messages;
  std::deque<int> answers;  // QMessageBox::StandardButton values, in order
  std::vector<bool> fileDialogs;
  std::string nextFileName;

 private:
  std::unique_ptr<TMainForm> form_;
};

}  // namespace apptest
