// Loads that take a while (File > Open, Revert, a paste) keep the windows painting
// and stop on Escape or the Cancel of their box, leaving every document as
// it was.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <QCloseEvent>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>

#include "apptest.h"
#include "platform/metafile.h"
#include "support/metafilebuilder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// While set, the stand-in metafile player draws nothing and asks its stop
// check until the load is stopped, as a load waiting on a worker that does
// not answer does. The bound only keeps a broken build from hanging: a
// drawing that reaches it ends as drawn, and the test fails.
std::atomic<bool> g_blockDrawing{false};

bool DrawUntilStopped(const TMetafile&, int32_t, int32_t, uint8_t*, int64_t, TMetafileDrawControl& control) {
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (g_blockDrawing && std::chrono::steady_clock::now() < giveUp) {
    if (control.Stop && control.Stop()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Watches the events of a load that waits: `onPaint` runs once a paint
// reaches the editor; with `cancelBox`, the Cancel of the load's box is
// clicked once the box shows.
class LoadWatch : public QObject {
 public:
  std::function<void()> onPaint;
  int paints = 0;
  bool cancelBox = false;
  bool cancelWithEscape = false;
  bool boxCancelled = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && ++paints == 1 && onPaint) onPaint();
    if (event->type() == QEvent::Show && cancelBox && !boxCancelled)
      if (auto* box = qobject_cast<QProgressDialog*>(watched); box && box->objectName() == "LoadWaitDialog") {
        // Once the show is done, as a user would: a click on Cancel, or
        // Escape, which reaches the box as its shortcut.
        QTimer::singleShot(0, box, [this, box] {
          if (cancelWithEscape) {
            QShortcutEvent escape(QKeySequence(Qt::Key_Escape), 0);
            for (QShortcut* s : box->findChildren<QShortcut*>())
              if (s->key() == QKeySequence(Qt::Key_Escape)) QCoreApplication::sendEvent(s, &escape);
          } else {
            box->findChild<QPushButton*>()->click();
          }
        });
        boxCancelled = true;
      }
    return false;
  }
};

class LoadWaitTest : public apptest::EditorTest {
 protected:
  LoadWaitTest() : player_(MetafileDrawer.exchange(&DrawUntilStopped)) {
    const mftest::Bytes emf = mftest::EmfRectangle(40, 30);
    std::ofstream(dir / "slow.emf", std::ios::binary).write(reinterpret_cast<const char*>(emf.data()), emf.size());
    apptest::WritePicture(dir / "pic.png");
    qApp->installEventFilter(&watch);
  }
  ~LoadWaitTest() override {
    qApp->removeEventFilter(&watch);
    g_blockDrawing = false;
    MetafileDrawer = player_;
  }
  // A key press posted to the editor, as the window system delivers it.
  void PostKey(Qt::Key key) {
    QCoreApplication::postEvent(&Form(), new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier));
  }

  LoadWatch watch;

 private:
  TMetafileDrawFunction player_;
};

TEST_F(LoadWaitTest, AnOpenThatWaitsPaintsHoldsTheEditorAndStopsOnEscape) {
  TChildForm* first = Open(dir / "pic.png");
  ASSERT_NE(first, nullptr);
  messages.clear();
  g_blockDrawing = true;
  // Once the load waits: a timer fires and asks for a paint. Once that
  // paint is done, the window's close box and a command's shortcut are
  // tried (both held off), then Escape.
  bool timerFired = false;
  QTimer::singleShot(0, &Form(), [&] {
    timerFired = true;
    Form().ActiveView()->viewport()->update();
  });
  watch.paints = 0;
  watch.onPaint = [&] {
    QCoreApplication::postEvent(&Form(), new QCloseEvent);
    QCoreApplication::postEvent(&Form(), new QKeyEvent(QEvent::KeyPress, Qt::Key_W, Qt::ControlModifier));
    PostKey(Qt::Key_Escape);
  };
  EXPECT_FALSE(Form().File().OpenImageFile(QString::fromStdString((dir / "slow.emf").string())));
  watch.onPaint = nullptr;
  EXPECT_TRUE(timerFired);
  EXPECT_GE(watch.paints, 1);
  apptest::Settle();
  // Cancelled without a word; the other document is there and active, and
  // the editor still open.
  EXPECT_TRUE(messages.empty()) << messages.front();
  ASSERT_EQ(Form().WorkSpace()->subWindowList().size(), 1);
  EXPECT_EQ(Form().ActiveChild(), first);
  EXPECT_TRUE(Form().isVisible());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  // Drawn at once, the same file opens.
  g_blockDrawing = false;
  EXPECT_TRUE(Form().File().OpenImageFile(QString::fromStdString((dir / "slow.emf").string())));
  EXPECT_EQ(Form().WorkSpace()->subWindowList().size(), 2);
}

TEST_F(LoadWaitTest, TheBoxsCancelOrEscapeStopsARevertAndKeepsThePicture) {
  Open(dir / "slow.emf");
  ASSERT_NE(Form().ActiveChild(), nullptr);
  TViruzIvProc& proc = Form().ActiveView()->Proc();
  ASSERT_TRUE(proc.SaveUndoNamed("Negative", ieuImage));
  proc.Negative();
  Form().MarkModified();
  const auto edited = Snapshot();
  g_blockDrawing = true;
  for (const bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Escape" : "Cancel");
    messages.clear();
    watch.cancelBox = true;
    watch.cancelWithEscape = escape;
    watch.boxCancelled = false;
    answers = {QMessageBox::Yes};
    Form().File().RevertImageMenuClick();
    EXPECT_TRUE(watch.boxCancelled);
    apptest::Settle();
    ASSERT_EQ(messages.size(), 1u);  // the question only
    EXPECT_NE(messages[0].find("Are you sure"), std::string::npos);
    EXPECT_TRUE(apptest::SamePixels(*edited, Picture()));
    EXPECT_TRUE(Form().ActiveChild()->Modified);
    EXPECT_EQ(proc.UndoCount(), 1);
    EXPECT_EQ(Form().findChild<QProgressDialog*>(QStringLiteral("LoadWaitDialog")), nullptr);
  }
}

TEST_F(LoadWaitTest, EscapeStopsAPasteOfAMetafileAndLeavesThePicture) {
  Open(dir / "pic.png");
  const auto before = Snapshot();
  messages.clear();
  const std::string emf = apptest::FileBytes(dir / "slow.emf");
  auto* mime = new QMimeData;
  mime->setData(QStringLiteral("image/emf"), QByteArray(emf.data(), qsizetype(emf.size())));
  QGuiApplication::clipboard()->setMimeData(mime);
  g_blockDrawing = true;
  bool timerFired = false;
  QTimer::singleShot(0, &Form(), [&] {
    timerFired = true;
    PostKey(Qt::Key_Escape);
  });
  Form().Edit().Paste1Click();
  EXPECT_TRUE(timerFired);
  apptest::Settle();
  EXPECT_TRUE(messages.empty()) << messages.front();
  EXPECT_TRUE(apptest::SamePixels(*before, Picture()));
  EXPECT_FALSE(Form().ActiveChild()->Modified);
  EXPECT_EQ(Form().ActiveView()->Proc().UndoCount(), 0);

  // Drawn at once, it pastes.
  g_blockDrawing = false;
  Form().Edit().Paste1Click();
  EXPECT_TRUE(messages.empty()) << messages.front();
  EXPECT_EQ(Picture().Width, 40);
  EXPECT_TRUE(Form().ActiveChild()->Modified);
}

}  // namespace
