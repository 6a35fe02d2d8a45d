// Filter runs from the Filters menu, with the native build of the helper
// and of the test plug-ins (the Wine run is test_app_wine).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <QKeyEvent>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QProgressBar>
#include <QSlider>
#include <QTimer>

#include "apptest.h"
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

  std::unique_ptr<TIEBitmap> original;
  TIEBitmap inverted;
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
