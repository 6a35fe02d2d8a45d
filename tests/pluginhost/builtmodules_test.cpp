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

}  // namespace
