// The memory shared with the plug-in helper: a private file whose name
// lives only until both sides have it open.

#include "platform/sharedmapping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

namespace {

TEST(SharedMapping, PrivateFileWhoseNameCanGoFirst) {
  std::string path;
  {
    lf::TSharedMapping mapping;
    std::string error;
    ASSERT_TRUE(mapping.Create(1 << 20, error)) << error;
    path = mapping.Path();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(uint64_t(st.st_size), mapping.Size());
    mapping.Base()[0] = 1;
    mapping.Base()[(1 << 20) - 1] = 2;
    mapping.Unlink();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(mapping.Base()[(1 << 20) - 1], 2);  // the mapping stays
    EXPECT_FALSE(mapping.Create(16, error));      // one file per mapping
  }
  auto kept = std::make_unique<lf::TSharedMapping>();
  std::string error;
  ASSERT_TRUE(kept->Create(0, error)) << error;
  path = kept->Path();
  EXPECT_TRUE(std::filesystem::exists(path));
  kept.reset();
  EXPECT_FALSE(std::filesystem::exists(path));  // the destructor removes a name still there
}

}  // namespace
