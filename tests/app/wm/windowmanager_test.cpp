// The editor under a real window manager (openbox on a virtual display),
// for what only a window manager decides: which window gets the keyboard,
// and which stays in front after a click. Keys and clicks go in through
// xdotool as a person's would; under_wm.sh starts the display and openbox.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QMdiArea>
#include <QPointer>
#include <QProcess>
#include <QProgressDialog>
#include <QStatusBar>
#include <QTimer>
#include <QWindow>

#include "app/browseform.h"
#include "app/dialogs/geometrydialogs.h"
#include "app/thumbnailstrip.h"
#include "platform/metafile.h"
#include "pluginhost/psfilterhost.h"
#include "tests/app/apptest.h"
#include "tests/support/metafilebuilder.h"
#include "tests/support/testsupport.h"

namespace {

using EditorUnderAWindowManager = apptest::EditorTest;

// Runs a tool; its standard output.
std::string Tool(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(10000)) return {};
  return p.readAllStandardOutput().toStdString();
}

// Lets the editor handle events until `done` holds or `ms` have passed.
// The limits are generous: on a loaded machine the window manager and the
// X server take their time, and a case that passes waits no longer.
bool WaitFor(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The managed windows from the bottom of the stack to the top.
std::vector<unsigned long> Stacking() {
  const std::string out =
      Tool(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
  std::vector<unsigned long> ids;
  for (size_t at = out.find("0x"); at != std::string::npos; at = out.find("0x", at + 2))
    ids.push_back(std::stoul(out.substr(at), nullptr, 16));
  return ids;
}

int StackPlace(unsigned long window) {
  const std::vector<unsigned long> ids = Stacking();
  for (size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == window) return int(i);
  return -1;
}

// A left click at a point of the screen.
void ClickAt(const QPoint& p) {
  Tool(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(p.x()),
                                   QString::number(p.y()), QStringLiteral("click"), QStringLiteral("1")});
}

// Each geometry dialog opens with the keyboard: Escape, pressed on the
// keyboard at once, reaches it and closes it. Openbox gives a new tool
// window no keyboard by itself.
TEST_F(EditorUnderAWindowManager, GeometryDialogsTakeTheKeyboardSoThatEscapeCloses) {
  apptest::WritePicture(dir / "pic.png");
  Open(dir / "pic.png");
  ASSERT_TRUE(WaitFor([&] { return QApplication::activeWindow() == &Form(); }, 20000));
  for (const char* item : {"ResizeImage1", "ResizeCanvas1", "RotateAmount1"}) {
    SCOPED_TRACE(item);
    Form().Action(QString::fromLatin1(item))->trigger();
    const auto dialogs = Form().findChildren<TDocumentDialog*>();
    ASSERT_FALSE(dialogs.isEmpty());
    QPointer<QDialog> d = dialogs.last();
    // Shown and mapped by the window manager, then the key as typed.
    ASSERT_TRUE(WaitFor([&] { return d->isVisible() && d->windowHandle() && d->windowHandle()->isExposed(); }, 20000));
    WaitFor([] { return false; }, 300);
    Tool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
    EXPECT_TRUE(WaitFor([&] { return d.isNull() || !d->isVisible(); }, 10000));
    if (d) d->close();
    apptest::Settle();
    ASSERT_TRUE(WaitFor([&] { return QApplication::activeWindow() == &Form(); }, 20000));
  }
}

// A plug-in that opens its window in the filter call itself, under Wine:
// a click into the editor while it is open leaves the plug-in's window in
// front, and the status bar says that a filter dialog is open.
TEST_F(EditorUnderAWindowManager, APlugInsDialogStaysInFrontOfAClickIntoTheEditor) {
  std::filesystem::copy_file(std::string(LF_TEST_PLUGIN_DIR) + "/testdialog.8bf",
                             dir / "program" / "Plug-Ins" / "testdialog.8bf");
  TMainForm& form = Form();
  form.Filters().FilterHost().WinePrefix = LF_TEST_WINEPREFIX;
  apptest::WritePicture(dir / "pic.png", 48, 32);
  Open(dir / "pic.png");
  int index = -1;
  for (int i = 0; i < form.Filters().PluginList().Count(); ++i)
    if (form.Filters().PluginList().GetItem(i)->Name == "Dialog") index = i;
  ASSERT_GE(index, 0);
  form.Filters().PluginList().GetItem(index)->EntryPoint = "DialogForAWhile";

  QString status;
  int dialogPlace = -2, editorPlace = -2;
  bool clicked = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &form, [&] {
    if (clicked || !form.statusBar()->currentMessage().contains(QStringLiteral("filter dialog"))) return;
    clicked = true;
    status = form.statusBar()->currentMessage();
    const std::string found = Tool(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--name"),
                                                               QStringLiteral("^Test filter$")});
    if (found.empty()) return;
    const unsigned long dialog = std::stoul(found);
    // Into the middle of the editor's window, as a user clicks back.
    ClickAt(form.mapToGlobal(form.rect().center()));
    WaitFor([] { return false; }, 1000);
    dialogPlace = StackPlace(dialog);
    editorPlace = StackPlace(form.winId());
  });
  poll.start(100);
  const bool ran = form.Filters().RunFilter(index, false);
  poll.stop();
  if (!ran && !messages.empty())
    if (const std::string why = lftest::WineCannotRunHere(messages[0]); !why.empty()) LFTEST_WITHOUT_WINE(why);
  ASSERT_TRUE(ran) << (messages.empty() ? "" : messages[0]);
  ASSERT_TRUE(clicked) << "the status bar never named a filter dialog";
  EXPECT_NE(status.indexOf(QStringLiteral("Escape")), -1) << status.toStdString();
  ASSERT_GE(editorPlace, 0);
  EXPECT_GT(dialogPlace, editorPlace) << "the plug-in's window went behind the editor";
  EXPECT_EQ(form.ActiveView()->GetLayersCount(), 2);
}

// The browser's slide show fills the screen, and the window manager keeps
// it above the editor's other windows: a message of a step onto a file
// that cannot be read must come in front of it, or the person sees a black
// screen waiting for a key.
TEST_F(EditorUnderAWindowManager, ASlideShowsMessageComesInFrontOfIt) {
  const std::filesystem::path pictures = dir / "pictures";
  std::filesystem::create_directories(pictures);
  apptest::WritePicture(pictures / "a.png", 64, 48);
  apptest::WritePicture(pictures / "b.png", 64, 48);
  TMainForm& form = Form();
  form.MessageHook = nullptr;
  TBrowseForm browser(&form);
  // Modal, as its command shows it.
  browser.setWindowModality(Qt::ApplicationModal);
  browser.show();
  ASSERT_TRUE(browser.FillFromFolder(QString::fromStdString(pictures.string())));
  ASSERT_TRUE(WaitFor([&] { return !browser.Strip()->Model()->Loading() && !browser.ShownFile().empty(); }, 20000));
  browser.StartSlideshowClick();
  ASSERT_TRUE(WaitFor([&] { return browser.isFullScreen() && browser.windowHandle()->isExposed(); }, 20000));
  WaitFor([] { return false; }, 500);
  std::filesystem::remove(pictures / "b.png");

  int boxPlace = -2, browserPlace = -2;
  QString text;
  QElapsedTimer shown;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &form, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->windowHandle() || !box->windowHandle()->isExposed()) return;
    // Once the window manager has placed it.
    if (!shown.isValid()) shown.start();
    if (shown.elapsed() < 500) return;
    text = box->text();
    boxPlace = StackPlace(box->winId());
    browserPlace = StackPlace(browser.winId());
    box->accept();
  });
  poll.start(50);
  browser.NextSlide();
  WaitFor([&] { return !text.isEmpty(); }, 20000);
  poll.stop();
  EXPECT_TRUE(text.startsWith(QStringLiteral("Oops! Error reading "))) << text.toStdString();
  ASSERT_GE(browserPlace, 0);
  EXPECT_GT(boxPlace, browserPlace) << "the message went behind the slide show";
  browser.LeaveSlideshow();
}

// While set, the stand-in metafile player draws nothing and asks its stop
// check until the load is stopped (a minute at most: a broken build fails
// instead of hanging).
std::atomic<bool> g_blockDrawing{false};

bool DrawUntilStopped(const TMetafile&, int32_t, int32_t, uint8_t*, int64_t, TMetafileDrawControl& control) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (g_blockDrawing && std::chrono::steady_clock::now() < giveUp) {
    if (control.Stop && control.Stop()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The window manager gives the "Reading ..." box of a load the keyboard
// only a moment after it shows: an Escape pressed on the keyboard as it
// appears goes to the editor's window, and stops the load as one pressed
// a moment later in the box does.
TEST_F(EditorUnderAWindowManager, AnEscapeAsTheLoadsBoxAppearsStopsTheLoad) {
  const mftest::Bytes emf = mftest::EmfRectangle(40, 30);
  std::ofstream(dir / "slow.emf", std::ios::binary).write(reinterpret_cast<const char*>(emf.data()), emf.size());
  const TMetafileDrawFunction player = MetafileDrawer.exchange(&DrawUntilStopped);
  apptest::LoadWatch watch;
  qApp->installEventFilter(&watch);
  Form();
  ASSERT_TRUE(WaitFor([&] { return QApplication::activeWindow() == &Form(); }, 20000));
  g_blockDrawing = true;
  const auto escape = [] { Tool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")}); };
  // As the box is shown (the window system not yet asked to show it), just
  // after, and a moment after.
  for (const int afterMs : {-1, 0, 300}) {
    SCOPED_TRACE(afterMs);
    bool sent = false;
    watch.onShowing = [&](QProgressDialog*) {
      if (afterMs >= 0) return;
      escape();
      sent = true;
    };
    watch.onBox = [&](QProgressDialog* box) {
      if (afterMs < 0) return;
      QTimer::singleShot(afterMs, box, [&] {
        escape();
        sent = true;
      });
    };
    EXPECT_FALSE(Form().File().OpenImageFile(QString::fromStdString((dir / "slow.emf").string())));
    watch.onShowing = nullptr;
    watch.onBox = nullptr;
    EXPECT_TRUE(sent);
    apptest::Settle();
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_TRUE(Form().WorkSpace()->subWindowList().isEmpty());
    // The keyboard is the editor's again before the next try.
    ASSERT_TRUE(WaitFor([&] { return QApplication::activeWindow() == &Form(); }, 20000));
  }
  g_blockDrawing = false;
  qApp->removeEventFilter(&watch);
  MetafileDrawer = player;
}

}  // namespace
