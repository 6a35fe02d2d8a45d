// Discovery against the test plug-in modules as the cross compiler and
// windres built them: real PE files, read as data.

#include <gtest/gtest.h>

#include <filesystem>

#include "pluginhost/pspipl.h"
#include "tests/support/testsupport.h"

namespace {

TEST(BuiltModules, ScanFindsThePiPLsOfTheCrossBuiltTestPlugins) {
  lftest::ScratchDir dir;
  for (const char* m : {"testfilters.8bf", "testdialog.8bf"})
    std::filesystem::copy_file(std::string(LF_TEST_PLUGIN_DIR) + "/" + m, dir / m);
  std::filesystem::copy_file(std::string(LF_TEST_PLUGIN_DIR) + "/testfilters.so", dir / "native.8bf");
  lf::TPSPluginList list;
  list.ScanFolder(dir.path().string(), false);
  ASSERT_EQ(list.Count(), 4);  // the native shared object is not a PE module
  EXPECT_EQ(list.GetItem(0)->Name, "Dialog");
  EXPECT_EQ(list.GetItem(1)->Name, "Identity");
  EXPECT_EQ(list.GetItem(2)->Name, "Invert");
  EXPECT_EQ(list.GetItem(3)->EntryPoint, "Strips");
  EXPECT_EQ(list.GetItem(3)->Category, "Test");
  EXPECT_EQ(list.GetItem(3)->FileName, (dir / "testfilters.8bf").string());
}

// Descriptions as modules in use write them: a 2-byte "mode" followed by
// padding, the same last in a resource that ends after its data, and one
// resource name in two languages (0 and 1033).
TEST(BuiltModules, ShortPropertiesAndTwoLanguages) {
  lftest::ScratchDir dir;
  std::filesystem::copy_file(std::string(LF_TEST_PLUGIN_DIR) + "/testpipl.8bf", dir / "testpipl.8bf");
  lf::TPSPluginList list;
  list.ScanFolder(dir.path().string(), false);
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetItem(0)->Name, "Neutral");
  EXPECT_EQ(list.GetItem(0)->Category, "Languages");
  EXPECT_EQ(list.GetItem(1)->Name, "Cut mode");
  EXPECT_EQ(list.GetItem(1)->SupportedModes, 0x3412u);
  EXPECT_EQ(list.GetItem(2)->Name, "Padded mode");
  EXPECT_EQ(list.GetItem(2)->SupportedModes, 0x78563412u);
  EXPECT_EQ(list.GetItem(2)->Kind, 0);
}

}  // namespace
