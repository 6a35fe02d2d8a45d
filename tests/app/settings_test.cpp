/*
 * Checks how the editor's settings get their start values, go into the settings file and come
 * back, and how a stored skin path becomes a menu item and a file name. The plain tests pass a
 * TEditorSettings through a TIniFile that is never saved, setting its values before Read or
 * searching its text after Write. The EditorSettingsTest cases use a real main window over a
 * program folder on disk. They put their skin or blocking folder in place before they first ask
 * for the window, because it looks for them from its start on.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/inifile.h"
#include "app/settings.h"
#include "app/skins.h"
#include "apptest.h"

namespace {

TEST(EditorSettings, FirstStartDefaults) {
  TIniFile empty("unused");
  TEditorSettings s;
  s.Read(empty, TWorkArea{1603, 900}, false);
  EXPECT_EQ(s.SkinPath, "\\Skins\\GrayZone.skn");
  EXPECT_EQ(s.Top, 10);
  EXPECT_EQ(s.Left, 10);
  EXPECT_EQ(s.Height, 880);
  // 1603 does not divide by 5, so the order of the integer steps shows: 1603 / 5 is 320, times 4
  // is 1280, less 10 is 1270. Multiplying first would end at 1272.
  EXPECT_EQ(s.Width, (1603 / 5) * 4 - 10);
  EXPECT_FALSE(s.InitMax);
  for (const TDialogPos& d : s.Dialogs) EXPECT_EQ(std::pair(d.Top, d.Left), std::pair(100, 100));
  for (const TWindowPos& w : s.Windows) {
    EXPECT_EQ(std::tuple(w.Top, w.Left, w.Width, w.Height), std::tuple(75, 125, 800, 600));
    EXPECT_FALSE(w.Maximized);
  }
  EXPECT_EQ(s.CopyrightText, "Copyright \u00A9 2009, Your name");
  EXPECT_TRUE(s.SpeedToolbar && s.FileToolbar && s.CutPasteToolbar && s.SelectToolbar);
  EXPECT_FALSE(s.BackgroundImage);  // no skin file: no background by default
  s.Read(empty, TWorkArea{1600, 900}, true);
  EXPECT_TRUE(s.BackgroundImage);
}

TEST(EditorSettings, WritesEverySectionInTheFileOrder) {
  TEditorSettings s;
  // Set to true so that a writer that did save the flag would be caught by the last check.
  s.Dialogs[dkGamma].RolledUp = true;
  TIniFile ini("unused");
  s.Write(ini);
  const std::string text = ini.Text();
  const char* order[] = {
      "[MainForm]",      "[BlurForm]",      "[BrightContrastForm]",  "[BrowseForm]", "[ColorForm]",
      "[ColorTempForm]", "[CopyrightForm]", "[FrameForm]",           "[GammaForm]",  "[CurvesForm]",
      "[HistogramForm]", "[HueSatForm]",    "[NoiseForm]",           "[ResizeForm]", "[InfoForm]",
      "[RotateForm]",    "[ShadowForm]",    "[ShadowHighlightForm]", "[SharpForm]",  "[ToolbarVisible]"};
  size_t at = 0;
  for (const char* section : order) {
    const size_t found = text.find(section);
    // Must stop the test: npos + 1 wraps to 0, so the order check after a missing section would
    // mean nothing.
    ASSERT_NE(found, std::string::npos) << section;
    // The 1 lets the first section stand at offset 0, where at is still 0 as well: 0 + 1 > 0.
    EXPECT_GT(found + 1, at) << section;
    at = found;
  }
  EXPECT_NE(text.find("[MainForm]\nSkin=\\Skins\\GrayZone.skn\nTop=10\nLeft=10\n"), std::string::npos);
  EXPECT_NE(text.find("[CopyrightForm]\nTop=75\nLeft=125\nHeight=600\nWidth=800\nMaximized=0\nTitle=Title\n"),
            std::string::npos);
  EXPECT_EQ(text.find("RolledUp"), std::string::npos);  // kept in memory only
}

TEST(EditorSettings, FileBesideTheProgramElseInTheUsersFolder) {
  lftest::ScratchDir dir;
  EXPECT_EQ(SettingsFilePath((dir / "lumaforge").string(), (dir / "cfg").string()), (dir / "lumaforge.INI").string());
  // A program folder that cannot be written to (here: one that is gone).
  const std::string fallback = SettingsFilePath((dir / "gone" / "lumaforge").string(), (dir / "cfg").string());
  EXPECT_EQ(fallback, (dir / "cfg" / "lumaforge.INI").string());
  // Nothing in the test makes cfg, so falling back to it has to create the folder.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "cfg"));
}

TEST(Skins, MenuItemOfASkinPath) {
  EXPECT_STREQ(SkinMenuItemFor("\\Skins\\GrayZone.skn"), "Grey1");
  EXPECT_STREQ(SkinMenuItemFor("\\Skins\\MacReMix.skn"), "Silver1");  // the default item
  EXPECT_STREQ(SkinMenuItemFor("\\Skins\\grayzone.skn"), "Silver1");  // letter case counts
  EXPECT_STREQ(SkinMenuItemFor("\\Skins\\Longhorn.skn"), "Longhorn1");
  EXPECT_STREQ(SkinMenuItemFor(""), "Silver1");
  // The stored path starts with a backslash and uses backslashes inside; both become slashes
  // behind the program folder.
  EXPECT_EQ(SkinFileName("/opt/lf", "\\Skins\\Metal.skn"), "/opt/lf/Skins/Metal.skn");
}

TEST(Skins, EveryMenuSkinShipsWithTheProgram) {
  for (const TSkinItem& s : SkinTable()) {
    // Each table path already names the Skins folder, so the root passed here is the folder above
    // it.
    const std::string file = SkinFileName(LF_APP_SKINS_DIR "/..", s.Path);
    EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
  }
}

using EditorSettingsTest = apptest::EditorTest;

TEST_F(EditorSettingsTest, MissingSkinDisablesTheSkinsMenuAndSettingsComeBackAtTheNextStart) {
  TMainForm& form = Form();
  EXPECT_FALSE(form.SkinsMenuEnabled());
  // The default path would tick Grey1, but with its file missing the default item is ticked
  // instead.
  EXPECT_TRUE(form.Action("Silver1")->isChecked());
  form.Action("Filetoolbar1")->trigger();  // hide the file bar
  form.Settings.Dialogs[dkGamma].Left = 321;
  form.move(30, 40);
  form.close();
  const auto ini = dir / "program" / "lumaforge.INI";
  ASSERT_TRUE(std::filesystem::exists(ini));
  // A second window on the same program path reads what the first one wrote when it closed.
  TMainForm again(TProgramPlace{(dir / "program" / "lumaforge").string(), (dir / "config").string()});
  EXPECT_FALSE(again.Action("Filetoolbar1")->isChecked());
  EXPECT_TRUE(again.Action("Powertoolbar1")->isChecked());
  EXPECT_EQ(again.Settings.Dialogs[dkGamma].Left, 321);
  EXPECT_TRUE(messages.empty());
}

TEST_F(EditorSettingsTest, ASkinBesideTheProgramIsLoadedAndTicked) {
  std::filesystem::create_directories(dir / "program" / "Skins");
  std::filesystem::copy_file(LF_APP_SKINS_DIR "/GrayZone.skn", dir / "program" / "Skins" / "GrayZone.skn");
  TMainForm& form = Form();
  EXPECT_TRUE(form.SkinsMenuEnabled());
  EXPECT_TRUE(form.Action("Grey1")->isChecked());
  EXPECT_TRUE(form.styleSheet().contains("QMenuBar"));
  // A skin whose file is missing: the look stays, the path is remembered.
  const QString before = form.styleSheet();
  form.Action("Longhorn1")->trigger();
  EXPECT_EQ(form.styleSheet(), before);
  EXPECT_EQ(form.Settings.SkinPath, "\\Skins\\Longhorn.skn");
}

TEST_F(EditorSettingsTest, ASettingsFileThatCannotBeWrittenIsReportedOnce) {
  // A folder with something in it stands where the file should go, so it can be neither opened for
  // writing nor replaced by a rename.
  std::filesystem::create_directories(dir / "program" / "lumaforge.INI" / "blocker");
  TMainForm& form = Form();
  form.close();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("settings could not be saved"), std::string::npos);
  form.show();
  form.close();
  EXPECT_EQ(messages.size(), 1u);
}

}  // namespace

namespace {

// The resource limits: read in megapixels, megabytes and seconds, written
// back so a user finds them, and a value of 0 or less in the file never
// lifts them.
TEST(EditorSettings, LimitsComeFromTheLimitsSection) {
  TEditorSettings s;
  TIniFile ini("unused");
  s.Write(ini);
  EXPECT_NE(ini.Text().find("[Limits]\nMaxMegapixels=400\nMaxMemoryMB=3072\nMaxProcessorSeconds=7\n"),
            std::string::npos);
  struct Case {
    int32_t megapixels, megabytes, seconds;
    int64_t pixels, bytes;
    double processor;
  };
  // Megapixels count in millions and megabytes in units of 2^20: 8192 becomes 8589934592, which
  // needs the 64-bit cast before the shift. The second case reads into the same object, so it also
  // shows that bad values bring the defaults back and do not keep the 1000, 8192 and 30 read
  // before.
  for (const Case& c : {Case{1000, 8192, 30, 1'000'000'000, int64_t(8192) << 20, 30},
                        Case{0, -5, 0, kDefaultResourceLimits.MaxPixels, kDefaultResourceLimits.MaxMemory,
                             kDefaultResourceLimits.MaxProcessorSeconds}}) {
    TIniFile file("unused");
    file.WriteInteger("Limits", "MaxMegapixels", c.megapixels);
    file.WriteInteger("Limits", "MaxMemoryMB", c.megabytes);
    file.WriteInteger("Limits", "MaxProcessorSeconds", c.seconds);
    s.Read(file, TWorkArea{}, false);
    EXPECT_EQ(s.Limits.MaxPixels, c.pixels);
    EXPECT_EQ(s.Limits.MaxMemory, c.bytes);
    EXPECT_EQ(s.Limits.MaxProcessorSeconds, c.processor);
  }
}

}  // namespace
