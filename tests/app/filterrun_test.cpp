// Filter runs from the Filters menu, with the native build of the helper
// and of the test plug-ins (the Wine run is test_app_wine).
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <QKeyEvent>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QProgressBar>
#include <QProgressDialog>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include "app/commands.h"
#include "apptest.h"
#include "imagemodel/ieresources.h"
#include "pluginhost/psfilterhost.h"
#include "pluginhost/pspipl.h"

namespace {

class FilterRun : public apptest::EditorTest {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(std::string(LF_TEST_PLUGIN_DIR) + "/testfilters.8bf",
                               dir / "program" / "Plug-Ins" / "testfilters.8bf");
    Form().Filters().FilterHost().HelperCommand = {LF_TEST_NATIVE_HELPER};
    // The menu comes from the Windows module; the native helper runs the
    // same filters from their shared-object build.
    for (int i = 0; i < Form().Filters().PluginList().Count(); ++i)
      Form().Filters().PluginList().GetItem(i)->FileName = std::string(LF_TEST_PLUGIN_DIR) + "/testfilters.so";
    apptest::WritePicture(dir / "pic.png", 40, 30);
    Open(dir / "pic.png");
    original = Snapshot();
    inverted.Assign(*original);
    TViruzIvProc proc;
    proc.SetAttachedIEBitmap(&inverted);
    proc.Negative();
  }
  QAction* Item(const std::string& name) {
    for (QAction* a : Form().FilterMenu()->actions())
      if (a->menu())
        for (QAction* i : a->menu()->actions())
          if (i->text().toStdString() == name) return i;
    return nullptr;
  }
  int IndexOf(const std::string& name) {
    for (int i = 0; i < Form().Filters().PluginList().Count(); ++i)
      if (Form().Filters().PluginList().GetItem(i)->Name == name) return i;
    return -1;
  }

  // Runs the plug-in that takes a while over each strip, and does `during`
  // once the run works on the document (from the event loop the run keeps
  // going, as a click would arrive).
  bool RunSlowly(const std::function<void()>& during) {
    const int index = IndexOf("Invert");
    Form().Filters().PluginList().GetItem(index)->EntryPoint = "SlowStrips";
    bool done = false;
    Form().Filters().FilterHost().OnAdvanceState = [&](lf::TPSFilterHost&) {
      if (!done) QTimer::singleShot(0, &Form(), [&] { during(); });
      done = true;
    };
    const bool ran = Form().Filters().RunFilter(index, false);
    Form().Filters().FilterHost().OnAdvanceState = nullptr;
    EXPECT_TRUE(done);
    return ran;
  }
  // A left click on the menu bar's title `objectName`: true when a menu
  // opened (it is closed again).
  bool ClickMenu(const char* objectName) {
    QMenuBar* bar = Form().menuBar();
    QMenu* menu = bar->findChild<QMenu*>(QString::fromLatin1(objectName));
    const QPoint at = bar->actionGeometry(menu->menuAction()).center();
    QMouseEvent press(QEvent::MouseButtonPress, at, bar->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(bar, &press);
    const bool opened = menu->isVisible();
    menu->close();
    return opened;
  }
  // The run's result is in the document: the inverted picture as the new
  // layer above the unchanged one.
  void ExpectTheRunFinished() {
    TIEQtView* v = Form().ActiveView();
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->GetLayersCount(), 2);
    EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
    EXPECT_TRUE(apptest::SameColours(inverted, *v->GetLayer(1).Bitmap));
  }

  // The helper is started through a stand-in for Wine, a script of `body`
  // that never starts it: a first start of Wine that goes on.
  void StartThroughAWineThatGoesOn(const std::string& body) {
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "wine") << "#!/bin/bash\n" << body << "\n";
    std::filesystem::permissions(bin / "wine", std::filesystem::perms::owner_all);
    path_ = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + path_).c_str(), 1);
    Form().Filters().FilterHost().HelperCommand = {"wine", LF_TEST_NATIVE_HELPER};
    Form().Filters().FilterHost().WinePrefix = (dir / "wine").string();
  }
  void TearDown() override {
    if (!path_.empty()) setenv("PATH", path_.c_str(), 1);
  }

  std::unique_ptr<TIEBitmap> original;
  TIEBitmap inverted;

 private:
  std::string path_;
};

TEST_F(FilterRun, TheResultIsANewLayerThatTheBlendPanelMerges) {
  QAction* invert = Item("Invert");
  ASSERT_NE(invert, nullptr);
  invert->trigger();
  TIEQtView* v = Form().ActiveView();
  TChildForm* child = Form().ActiveChild();
  ASSERT_EQ(v->GetLayersCount(), 2) << (messages.empty() ? "" : messages[0]);
  EXPECT_TRUE(child->BlendPanelVisible());
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));  // the layer below is untouched
  EXPECT_TRUE(apptest::SameColours(inverted, *v->GetLayer(1).Bitmap));
  EXPECT_TRUE(child->Modified);
  EXPECT_EQ(Form().Action("Undo1")->text(), QStringLiteral("&Undo Filter Effect"));
  EXPECT_EQ(Form().Filters().LastFilterAction()->text(), QStringLiteral("Execute last filter"));
  EXPECT_TRUE(Form().Filters().LastFilterAction()->isEnabled());
  // At 0 the picture from before the run shows; Apply keeps that.
  child->BlendTrackBar()->setValue(0);
  EXPECT_EQ(v->GetLayer(1).Bitmap->GetAlphaChannel()->GetPixel8(3, 3), 0);
  child->ApplyButtonClick();
  EXPECT_EQ(v->GetLayersCount(), 1);
  EXPECT_FALSE(child->BlendPanelVisible());
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));

  // Repeating at full strength, then Undo.
  Form().Filters().LastFilterAction()->trigger();
  ASSERT_EQ(v->GetLayersCount(), 2);
  Form().File().SaveImageFile1Click();  // saving merges the open blend first
  EXPECT_EQ(v->GetLayersCount(), 1);
  EXPECT_TRUE(apptest::SamePixels(inverted, Picture()));
  Form().Edit().Undo1Click();
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
}

TEST_F(FilterRun, CancelInThePanelDropsTheLayerAndKeepsTheEntry) {
  ASSERT_TRUE(Form().Filters().RunFilter(IndexOf("Invert"), false));
  TChildForm* child = Form().ActiveChild();
  child->CancelBlendClick();
  EXPECT_EQ(Form().ActiveView()->GetLayersCount(), 1);
  EXPECT_FALSE(child->BlendPanelVisible());
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  EXPECT_TRUE(child->Modified);
  EXPECT_EQ(Form().ActiveView()->Proc().UndoCount(), 1);
}

TEST_F(FilterRun, ACancelledOrFailedRunLeavesTheDocumentAlone) {
  const int index = IndexOf("Invert");
  lf::TPSPluginInfo* info = Form().Filters().PluginList().GetItem(index);
  // A plug-in that answers the user's cancel in its dialog.
  info->EntryPoint = "CancelInParameters";
  EXPECT_FALSE(Form().Filters().RunFilter(index, false));
  // A module that is not there.
  info->EntryPoint = "Invert";
  info->FileName = (dir / "gone.so").string();
  EXPECT_FALSE(Form().Filters().RunFilter(index, false));
  EXPECT_FALSE(messages.empty());
  EXPECT_EQ(Form().ActiveView()->GetLayersCount(), 1);
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  EXPECT_EQ(Form().ActiveView()->Proc().UndoCount(), 0);
  EXPECT_FALSE(Form().ActiveChild()->Modified);
  EXPECT_FALSE(Form().Filters().LastFilterAction()->isEnabled());
  EXPECT_EQ(Form().Gauge()->value(), 0);
}

// An effect that could not be taken back is not applied: when there is no
// memory for its undo entry, the run says so and leaves the document as
// it was, with nothing to merge and nothing to repeat.
TEST_F(FilterRun, AnEffectWhoseUndoEntryCannotBeKeptIsNotApplied) {
  {
    // Too little memory for the copy of the picture the entry keeps.
    TIEResourceScope scope(std::make_shared<TIEResourceBudget>(TIEResourceLimits{0, 1024}));
    EXPECT_FALSE(Form().Filters().RunFilter(IndexOf("Invert"), false));
  }
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], NoUndoRoomText().toStdString());
  EXPECT_EQ(Form().ActiveView()->GetLayersCount(), 1);
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  EXPECT_EQ(Form().ActiveView()->Proc().UndoCount(), 0);
  EXPECT_FALSE(Form().ActiveChild()->Modified);
  EXPECT_FALSE(Form().ActiveChild()->BlendPanelVisible());
  EXPECT_FALSE(Form().Filters().LastFilterAction()->isEnabled());
}

// Last Filter repeats the last plug-in that ran to its end, on that
// plug-in's own parameters: a cancelled dialog of another plug-in since
// does not change them, nor does a new helper (Params paints red with the
// value it keeps, 0x5A; the cancelled plug-in leaves 0x11 in a block of the
// same shape).
TEST_F(FilterRun, LastFilterRepeatsTheLastCompletedPlugInOnItsOwnParameters) {
  const int a = IndexOf("Identity"), b = IndexOf("Strips");
  Form().Filters().PluginList().GetItem(a)->EntryPoint = "Params";
  Form().Filters().PluginList().GetItem(b)->EntryPoint = "CancelInParameters";
  TChildForm* child = Form().ActiveChild();
  TIEQtView* v = Form().ActiveView();
  auto resultRed = [&] {
    EXPECT_EQ(v->GetLayersCount(), 2) << (messages.empty() ? "" : messages[0]);
    const int red = v->GetLayersCount() == 2 ? v->GetLayer(1).Bitmap->GetPixelAsRGB(5, 5).r : -1;
    child->CancelBlendClick();
    return red;
  };
  ASSERT_TRUE(Form().Filters().RunFilter(a, false));
  EXPECT_EQ(resultRed(), 0x5A);
  EXPECT_FALSE(Form().Filters().RunFilter(b, false));
  Form().Filters().LastFilterAction()->trigger();
  EXPECT_EQ(resultRed(), 0x5A);
  const int pid = Form().Filters().FilterHost().HelperPid();
  ASSERT_NE(pid, 0);
  kill(pid, SIGKILL);
  Form().Filters().LastFilterAction()->trigger();
  EXPECT_EQ(resultRed(), 0x5A);
  EXPECT_NE(Form().Filters().FilterHost().HelperPid(), pid);
  EXPECT_TRUE(messages.empty()) << messages[0];
}

// The helper's start shows what it waits for in a dialog whose Cancel ends
// it; a cancelled start changes nothing and says nothing more.
TEST_F(FilterRun, TheHelperStartShowsItsProgressAndCanBeCancelled) {
  StartThroughAWineThatGoesOn("while :; do :; done");  // Wine at work, for ever
  QString shown;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &Form(), [&] {
    auto* d = Form().findChild<QProgressDialog*>(QStringLiteral("HelperStartDialog"));
    if (!d || !d->isVisible() || !shown.isEmpty()) return;
    shown = d->labelText();
    d->cancel();
  });
  poll.start(100);
  const bool ran = Form().Filters().RunFilter(IndexOf("Invert"), false);
  poll.stop();
  EXPECT_FALSE(ran);
  EXPECT_NE(shown.indexOf(QStringLiteral("Setting up Wine for filter plug-ins")), -1) << shown.toStdString();
  EXPECT_TRUE(messages.empty()) << messages[0];
  EXPECT_EQ(Form().findChild<QProgressDialog*>(QStringLiteral("HelperStartDialog")), nullptr);
  EXPECT_EQ(Form().Filters().FilterHost().HelperPid(), 0);
  EXPECT_EQ(Form().ActiveView()->GetLayersCount(), 1);
  EXPECT_FALSE(Form().ActiveChild()->Modified);
}

// The window system gives the start's box the keyboard only a moment after
// it shows: an Escape that reaches the editor's window then ends the start
// as one pressed in the box does (a modal box would have Qt drop it,
// unseen, and the start would go on).
TEST_F(FilterRun, AnEscapeSentToTheEditorAsTheStartsBoxAppearsEndsTheStart) {
  StartThroughAWineThatGoesOn("exec sleep 600");
  apptest::LoadWatch watch;
  watch.boxName = QStringLiteral("HelperStartDialog");
  bool sent = false, leftToTheBox = false;
  watch.onBox = [&](QProgressDialog* box) {
    if (sent) return;
    sent = true;
    QTest::keyClick(Form().windowHandle(), Qt::Key_Escape);
    // A lost key would leave the start running: the box's Cancel ends it
    // long after, and the case fails instead of hanging.
    QTimer::singleShot(20000, box, [&leftToTheBox, box] {
      leftToTheBox = true;
      box->cancel();
    });
  };
  qApp->installEventFilter(&watch);
  const bool ran = Form().Filters().RunFilter(IndexOf("Invert"), false);
  qApp->removeEventFilter(&watch);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(sent);
  EXPECT_FALSE(leftToTheBox);
  EXPECT_TRUE(Form().Filters().FilterHost().StartCancelled());
  EXPECT_TRUE(messages.empty()) << messages[0];
  EXPECT_EQ(Form().Filters().FilterHost().HelperPid(), 0);
  EXPECT_EQ(Form().ActiveView()->GetLayersCount(), 1);
  EXPECT_FALSE(Form().ActiveChild()->Modified);
}

// While the plug-in's dialog is open (this one opens in the filter call,
// after the parameters call returned) the status bar says so and that
// Escape cancels, also after the pointer passed over a menu title (whose
// empty tip would clear it); a click into the held editor asks the helper to bring
// the dialog to the front (the plug-in waits for that) and changes nothing
// else. The text goes with the dialog, and the menu title the pointer lit
// and clicked during the run is not left lit.
TEST_F(FilterRun, AnOpenPlugInDialogIsNamedAndBroughtBackByAClick) {
  const int index = IndexOf("Invert");
  Form().Filters().PluginList().GetItem(index)->FileName = std::string(LF_TEST_PLUGIN_DIR) + "/testdialog.so";
  Form().Filters().PluginList().GetItem(index)->EntryPoint = "DialogUntilRaised";
  QMenuBar* bar = Form().menuBar();
  QString during, afterTip;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &Form(), [&] {
    if (!during.isEmpty() || !Form().statusBar()->currentMessage().contains(QStringLiteral("filter dialog"))) return;
    during = Form().statusBar()->currentMessage();
    // Pointing at a menu title puts its (empty) tip in the status bar.
    QStatusTipEvent tip{QString()};
    QCoreApplication::sendEvent(&Form(), &tip);
    afterTip = Form().statusBar()->currentMessage();
    const QPoint at = bar->actionGeometry(bar->findChild<QMenu*>(QStringLiteral("FileMenu"))->menuAction()).center();
    QMouseEvent move(QEvent::MouseMove, at, bar->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(bar, &move);
    EXPECT_FALSE(ClickMenu("FileMenu"));
  });
  poll.start(50);
  const bool ran = Form().Filters().RunFilter(index, false);
  poll.stop();
  ASSERT_TRUE(ran) << (messages.empty() ? "" : messages[0]);
  EXPECT_NE(during.indexOf(QStringLiteral("A filter dialog is open")), -1) << during.toStdString();
  EXPECT_NE(during.indexOf(QStringLiteral("Escape")), -1) << during.toStdString();
  EXPECT_EQ(afterTip, during);
  EXPECT_EQ(Form().statusBar()->currentMessage(), QString());
  EXPECT_EQ(bar->activeAction(), nullptr);
  ExpectTheRunFinished();
}

// A picture fitted to its window stays whole when the blend panel takes
// room below it, and grows back when the panel goes.
TEST_F(FilterRun, TheBlendPanelKeepsAFittedPictureWhole) {
  apptest::WritePicture(dir / "big.png", 1200, 1000);
  Open(dir / "big.png");
  TIEQtView* v = Form().ActiveView();
  ASSERT_TRUE(v->FittedToWindow());
  ASSERT_LT(v->Zoom(), 100);
  const double before = v->Zoom();
  ASSERT_TRUE(Form().Filters().RunFilter(IndexOf("Invert"), false));
  ASSERT_TRUE(Form().ActiveChild()->BlendPanelVisible());
  EXPECT_TRUE(v->FittedToWindow());
  EXPECT_LT(v->Zoom(), before);
  EXPECT_LE(std::ceil(1000 * v->Zoom() / 100), v->viewport()->height());
  Form().ActiveChild()->ApplyButtonClick();
  EXPECT_TRUE(v->FittedToWindow());
  EXPECT_DOUBLE_EQ(v->Zoom(), before);
}

// Where Wine is missing, the run says so and why, in one message, and the
// picture stays as it was.
TEST_F(FilterRun, WithoutWineTheRunSaysWhyAndLeavesThePicture) {
  Form().Filters().FilterHost().HelperCommand = {"wine", (dir / "lumaforge-pluginhelper.exe").string()};
  Form().Filters().FilterHost().WinePrefix = (dir / "wine").string();
  const std::string path = std::getenv("PATH");
  setenv("PATH", (dir / "no-wine-here").c_str(), 1);
  const bool ran = Form().Filters().RunFilter(IndexOf("Invert"), false);
  setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(ran);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("Wine could not be started"), std::string::npos) << messages[0];
  EXPECT_NE(messages[0].find("No such file"), std::string::npos) << messages[0];
  EXPECT_EQ(Form().ActiveView()->GetLayersCount(), 1);
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  EXPECT_EQ(Form().ActiveView()->Proc().UndoCount(), 0);
  EXPECT_FALSE(Form().ActiveChild()->Modified);
}

TEST_F(FilterRun, EscapeDuringARunCancelsItAndLeavesTheDocumentAlone) {
  const int index = IndexOf("Invert");
  // A plug-in that works until the host's abort poll says stop.
  Form().Filters().PluginList().GetItem(index)->EntryPoint = "AbortPoll";
  QTimer::singleShot(300, &Form(), [&] {
    QCoreApplication::postEvent(&Form(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
  });
  EXPECT_FALSE(Form().Filters().RunFilter(index, false));
  EXPECT_EQ(Form().ActiveView()->GetLayersCount(), 1);
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  EXPECT_EQ(Form().ActiveView()->Proc().UndoCount(), 0);
  EXPECT_FALSE(Form().ActiveChild()->Modified);
}

// The run holds the document: its close box, Close, the main window's close
// box and a click on the menus do nothing while the plug-in writes into it.
TEST_F(FilterRun, TheDocumentCannotBeClosedDuringARun) {
  ASSERT_TRUE(ClickMenu("FileMenu"));  // a click opens a menu when no run holds the document
  TChildForm* child = Form().ActiveChild();
  QPointer<QMdiSubWindow> window = child->SubWindow();
  bool closed = true;
  child->Modified = true;  // a close would ask; the answer would be No
  EXPECT_TRUE(RunSlowly([&] {
    closed = window->close() || Form().close();
    Form().Action("Close1")->trigger();
    Form().Action("CloseAll1")->trigger();
    EXPECT_FALSE(ClickMenu("FileMenu"));
  }));
  EXPECT_FALSE(closed);
  EXPECT_TRUE(messages.empty()) << messages[0];  // no save question was asked
  ASSERT_FALSE(window.isNull());
  EXPECT_EQ(Form().ActiveChild(), child);
  ExpectTheRunFinished();
}

TEST_F(FilterRun, TheDocumentCannotBeRotatedDuringARun) {
  EXPECT_TRUE(RunSlowly([&] {
    Form().Action("N90degrees1")->trigger();
    Form().Action("N270degrees1")->trigger();
    EXPECT_FALSE(ClickMenu("OptionsMenu"));
  }));
  EXPECT_EQ(Picture().Width, 40);
  EXPECT_EQ(Picture().Height, 30);
  EXPECT_EQ(Form().ActiveView()->Proc().UndoCount(), 1);  // the run's own entry only
  ExpectTheRunFinished();
}

// Should the document go all the same (nothing the user does can close it
// during a run), the run is abandoned and the exchange buffer that went
// with the document is never written again.
TEST_F(FilterRun, ADocumentThatGoesDuringARunAbandonsIt) {
  QPointer<TChildForm> child = Form().ActiveChild();
  EXPECT_FALSE(RunSlowly([&] { delete child->SubWindow(); }));
  EXPECT_TRUE(child.isNull());
  EXPECT_EQ(Form().ActiveChild(), nullptr);
  // The next run starts a new helper and works.
  Open(dir / "pic.png");
  ASSERT_TRUE(Form().Filters().RunFilter(IndexOf("Invert"), false));
  ExpectTheRunFinished();
}

}  // namespace
