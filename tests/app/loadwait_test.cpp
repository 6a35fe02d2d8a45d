// Loads that take a while (File > Open, Revert, a paste) keep the windows painting
// and stop on Escape or the Cancel of their box, leaving every document as
// it was.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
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
#include <QTest>
#include <QTimer>

#include "app/loadrun.h"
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

using apptest::LoadWatch;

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

// The window system sends a key to the window that has the keyboard; the
// wait's box gets it only a moment after it shows. An Escape that reaches
// the editor's window then stops the load as any other (a modal box would
// have Qt drop it, unseen).
TEST_F(LoadWaitTest, AnEscapeSentToTheEditorAsTheBoxAppearsStopsTheLoad) {
  TChildForm* first = Open(dir / "pic.png");
  messages.clear();
  g_blockDrawing = true;
  bool sent = false;
  watch.onBox = [&](QProgressDialog*) {
    sent = true;
    QTest::keyClick(Form().windowHandle(), Qt::Key_Escape);
  };
  EXPECT_FALSE(Form().File().OpenImageFile(QString::fromStdString((dir / "slow.emf").string())));
  watch.onBox = nullptr;
  EXPECT_TRUE(sent);
  EXPECT_EQ(watch.boxText, QStringLiteral("Reading slow.emf..."));
  apptest::Settle();
  EXPECT_TRUE(messages.empty()) << messages.front();
  ASSERT_EQ(Form().WorkSpace()->subWindowList().size(), 1);
  EXPECT_EQ(Form().ActiveChild(), first);
}

// The component's progress handler is its own again after the load,
// however the load ended: normally, raising a standard exception, or
// raising anything else.
TEST(LoadRun, TheProgressHandlerIsBackHoweverTheLoadEnds) {
  apptest::App();
  QWidget parent;
  TViruzIvIO io;
  int heard = 0;
  const auto own = [&heard](void*, int32_t) { ++heard; };
  io.OnProgress = own;
  for (const int how : {0, 1, 2}) {
    SCOPED_TRACE(how);
    try {
      RunLoad(io, &parent, QStringLiteral("x"), [&] {
        io.OnProgress(nullptr, 1);
        if (how == 1) throw std::runtime_error("unreadable");
        if (how == 2) throw 2;
      });
    } catch (int) {
    }
    EXPECT_NE(io.OnProgress.target<decltype(own)>(), nullptr);
  }
  EXPECT_EQ(heard, 3);
}

}  // namespace
