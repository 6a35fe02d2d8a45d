/*
 * Checks how TIniFile keeps settings by section and key and exchanges them with a file as text.
 * UpdateFile puts the collected values on disk and reports whether that worked; Load brings them
 * into another object on the same path. SetText and Text make the same exchange without a file,
 * which the parsing cases use. Each read carries a default for a key that is missing or a number
 * that does not parse.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/inifile.h"
#include "support/testsupport.h"

namespace {

std::string ReadAll(const std::filesystem::path& p) {
  // Binary mode, so that line ends are compared as the bytes on disk.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(IniFile, RoundTripKeepsValuesAndKeyOrderAsWritten) {
  lftest::ScratchDir dir;
  const auto path = dir / "lumaforge.INI";
  {
    TIniFile ini(path.string());
    ini.WriteString("MainForm", "Skin", "\\Skins\\GrayZone.skn");
    ini.WriteInteger("MainForm", "Top", -12);
    ini.WriteBool("MainForm", "InitMax", true);
    ini.WriteString("CopyrightForm", "Copyright", "Copyright \u00A9 2009, Your name");
    ini.WriteBool("ToolbarVisible", "SpeedToolbar", false);
    ini.WriteInteger("MainForm", "Left", 7);  // a later key of an earlier section
    ASSERT_TRUE(ini.UpdateFile());
  }
  EXPECT_EQ(ReadAll(path),
            "[MainForm]\nSkin=\\Skins\\GrayZone.skn\nTop=-12\nInitMax=1\nLeft=7\n\n"
            "[CopyrightForm]\nCopyright=Copyright \u00A9 2009, Your name\n\n"
            "[ToolbarVisible]\nSpeedToolbar=0\n");
  TIniFile again(path.string());
  again.Load();
  EXPECT_EQ(again.ReadString("MainForm", "Skin", ""), "\\Skins\\GrayZone.skn");
  EXPECT_EQ(again.ReadString("copyrightform", "COPYRIGHT", ""), "Copyright \u00A9 2009, Your name");
  EXPECT_EQ(again.ReadInteger("MainForm", "Top", 0), -12);
  EXPECT_TRUE(again.ReadBool("MainForm", "InitMax", false));
  EXPECT_FALSE(again.ReadBool("ToolbarVisible", "SpeedToolbar", true));
  // Rewriting a key keeps its place.
  again.WriteInteger("MainForm", "Top", 3);
  // A key moved to the end of its section would follow Left and no longer stand before InitMax.
  EXPECT_EQ(again.Text().find("Top=3\nInitMax"), again.Text().find("Top="));
}

TEST(IniFile, ReadsWhatOtherEditorsWrite) {
  TIniFile ini("unused");
  ini.SetText(
      "\xEF\xBB\xBF; comment\r\n[A]\r\nN = 42 \r\nBad=4x\r\nBig=99999999999\r\nEmpty=\r\nnoequals\r\n[a]\r\nM=1\r\n");
  EXPECT_EQ(ini.ReadInteger("A", "N", 0), 42);
  EXPECT_EQ(ini.ReadInteger("A", "Bad", 5), 5);
  // 99999999999 is above 2147483647, so the default comes back and not a wrapped number.
  EXPECT_EQ(ini.ReadInteger("A", "Big", 6), 6);
  EXPECT_EQ(ini.ReadString("A", "Empty", "d"), "");
  EXPECT_EQ(ini.ReadInteger("A", "M", 0), 1);  // one section despite the letter case
  EXPECT_EQ(ini.ReadString("A", "Missing", "def"), "def");
  EXPECT_TRUE(ini.ReadBool("A", "N", false));
}

TEST(IniFile, AValueCannotBreakTheLineItIsOn) {
  TIniFile ini("unused");
  ini.WriteString("S", "Title", "one\ntwo=three");
  TIniFile back("unused");
  back.SetText(ini.Text());
  // The line break is stored as a blank; kept as it was, it would make "two=three" a key of its
  // own.
  EXPECT_EQ(back.ReadString("S", "Title", ""), "one two=three");
  EXPECT_FALSE(back.ValueExists("S", "two"));
}

TEST(IniFile, AFileThatCannotBeWrittenSaysSoAndKeepsTheOldOne) {
  lftest::ScratchDir dir;
  // A folder where the file should be: nothing can replace it.
  std::filesystem::create_directories(dir / "lumaforge.INI" / "keep");
  TIniFile ini((dir / "lumaforge.INI").string());
  ini.WriteInteger("MainForm", "Top", 1);
  EXPECT_FALSE(ini.UpdateFile());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "lumaforge.INI" / "keep"));
  // The parent folder does not exist, and UpdateFile reports failure.
  EXPECT_FALSE(TIniFile((dir / "missing" / "x.INI").string()).UpdateFile());
}

}  // namespace
