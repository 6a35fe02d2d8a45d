// A filter run through the Filters menu with the test plug-in in the
// Windows helper under Wine, then Undo. One test: starting Wine is slow.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <QMenu>

#include "tests/app/apptest.h"
#include "tests/support/testsupport.h"
#include "pluginhost/psfilterhost.h"

namespace {

using FilterMenuUnderWine = apptest::EditorTest;

TEST_F(FilterMenuUnderWine, InvertThenUndo) {
  std::filesystem::copy_file(std::string(LF_TEST_PLUGIN_DIR) + "/testfilters.8bf",
                             dir / "program" / "Plug-Ins" / "testfilters.8bf");
  TMainForm& form = Form();
  // The editor finds its helper and starts Wine by itself (with what Wine
  // needs on this machine); only the prefix is the tests' own.
  ASSERT_TRUE(form.Filters().FilterHost().HelperCommand.empty());
  form.Filters().FilterHost().WinePrefix = LF_TEST_WINEPREFIX;
  apptest::WritePicture(dir / "pic.png", 48, 32);
  Open(dir / "pic.png");
  const auto original = Snapshot();

  QAction* invert = nullptr;
  for (QAction* a : form.FilterMenu()->actions())
    if (a->menu() && a->menu()->title() == QStringLiteral("Test"))
      for (QAction* i : a->menu()->actions())
        if (i->text() == QStringLiteral("Invert")) invert = i;
  ASSERT_NE(invert, nullptr);
  invert->trigger();
  // The helper's start is covered by the plug-in host's own Wine tests;
  // this test is about the menu path.
  if (form.ActiveView()->GetLayersCount() == 1 && !messages.empty())
    if (const std::string why = lftest::WineCannotRunHere(messages[0]); !why.empty()) LFTEST_WITHOUT_WINE(why);
  ASSERT_EQ(form.ActiveView()->GetLayersCount(), 2) << (messages.empty() ? "" : messages[0]);
  form.ActiveChild()->ApplyButtonClick();
  for (int32_t y = 0; y < original->Height; ++y)
    for (int32_t x = 0; x < original->Width; ++x) {
      const TRGB a = original->GetPixelAsRGB(x, y), b = Picture().GetPixelAsRGB(x, y);
      ASSERT_EQ(int(b.r), 255 - a.r);
      ASSERT_EQ(int(b.g), 255 - a.g);
      ASSERT_EQ(int(b.b), 255 - a.b);
    }
  EXPECT_TRUE(form.ActiveChild()->Modified);
  form.Edit().Undo1Click();
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
}

}  // namespace
