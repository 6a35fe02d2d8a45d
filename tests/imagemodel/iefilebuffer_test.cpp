/*
 * Checks the temporary-file store and the views through which its bytes are read and written.
 * AllocateFile creates a file of fixed size under TempDirectory, Map hands out a buffer for a byte
 * range, and Unmap writes it back if the view was mapped for writing. CopyTo moves a range between
 * two stores and flushes their views first.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "imagemodel/iefilebuffer.h"
#include "support/testsupport.h"

namespace {

// Points TempDirectory at a scratch folder for one test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { TempDirectory = scratch.path().string() + "/"; }
  void TearDown() override { TempDirectory.clear(); }
  lftest::ScratchDir scratch;
};

using FileBufferTest = TempDirTest;

TEST_F(FileBufferTest, FileIsPrivateAndLeavesNoNameBehind) {
  TIEFileBuffer fb;
  ASSERT_TRUE(fb.AllocateFile("IMG", 4096));
  EXPECT_TRUE(fb.IsAllocated());
  // The name has the documented shape but nothing stays on disk under it.
  const std::string name = std::filesystem::path(fb.FileName).filename().string();
  EXPECT_EQ(name.substr(0, 4), "IMG-");
  EXPECT_EQ(name.size(), std::string("IMG-0A1B2C3D.tmp").size());
  // The file has no directory entry any more, yet the open descriptor keeps it alive, which is why
  // mode and size are read with fstat.
  EXPECT_FALSE(std::filesystem::exists(fb.FileName));
  struct stat st;
  ASSERT_EQ(fstat(fb.Stream->Handle(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 4096);
  fb.Close();
  EXPECT_FALSE(fb.IsAllocated());
}

TEST_F(FileBufferTest, ViewsWriteBackOnlyUnderWriteAccess) {
  TIEFileBuffer fb;
  ASSERT_TRUE(fb.AllocateFile("IMG", 64));
  uint8_t* w = fb.Map(ieaRead | ieaWrite, 8, 4);
  std::memcpy(w, "abcd", 4);
  fb.Unmap(w);
  uint8_t* r = fb.Map(ieaRead, 8, 4);
  EXPECT_EQ(std::memcmp(r, "abcd", 4), 0);
  std::memcpy(r, "zzzz", 4);  // discarded: read-only view
  fb.Unmap(r);
  uint8_t* again = fb.Map(ieaRead, 8, 4);
  EXPECT_EQ(std::memcmp(again, "abcd", 4), 0);
  fb.Unmap(again);
  // A range past the end reads zeros, never stale heap bytes.
  uint8_t* past = fb.Map(ieaRead, 62, 8);
  EXPECT_EQ(past[0], 0);
  EXPECT_EQ(past[7], 0);
  fb.Unmap(past);
  EXPECT_FALSE(fb.Failed);
  EXPECT_EQ(fb.IndexOfView(nullptr), -1);
  fb.Unmap(reinterpret_cast<uint8_t*>(&fb));  // not a view: ignored
}

TEST_F(FileBufferTest, CloseWritesBackPendingViews) {
  TIEFileBuffer fb, copy;
  ASSERT_TRUE(fb.AllocateFile("IMG", 16));
  ASSERT_TRUE(copy.AllocateFile("IMG", 16));
  uint8_t* a = fb.Map(ieaWrite, 0, 2);
  uint8_t* b = fb.Map(ieaWrite, 2, 2);
  std::memcpy(a, "AA", 2);
  std::memcpy(b, "BB", 2);
  // CopyTo first flushes every view of both stores.
  ASSERT_TRUE(fb.CopyTo(copy, 0, 16));
  // The flush ended both views, so a and b must not be used or unmapped after this point.
  EXPECT_TRUE(fb.Views.empty());
  uint8_t* r = copy.Map(ieaRead, 0, 4);
  EXPECT_EQ(std::memcmp(r, "AABB", 4), 0);
  copy.Unmap(r);
}

TEST_F(FileBufferTest, CopyToLargeRangeAndToAStoreWithoutFile) {
  constexpr int64_t kSize = 2500000;  // three passes of the 1 MiB block
  TIEFileBuffer src, dst, none;
  ASSERT_TRUE(src.AllocateFile("IMG", kSize));
  ASSERT_TRUE(dst.AllocateFile("IMG", kSize));
  // These 3 bytes belong to the last pass, which holds 2500000 - 2 x 1048576 = 402848 bytes, so a
  // wrong length for the short final block would show here.
  uint8_t* tail = src.Map(ieaWrite, kSize - 3, 3);
  std::memcpy(tail, "xyz", 3);
  src.Unmap(tail);
  ASSERT_TRUE(src.CopyTo(dst, 0, kSize));
  uint8_t* r = dst.Map(ieaRead, kSize - 3, 3);
  EXPECT_EQ(std::memcmp(r, "xyz", 3), 0);
  dst.Unmap(r);
  // No destination file: nothing happens, the source's views stay.
  uint8_t* v = src.Map(ieaRead, 0, 1);
  // A destination without a file is reported as success, so the return value alone does not prove
  // that bytes were copied.
  EXPECT_TRUE(src.CopyTo(none, 0, 1));
  EXPECT_EQ(src.Views.size(), 1u);
  src.Unmap(v);
}

TEST_F(FileBufferTest, EmptyFileAndMissingDirectory) {
  TIEFileBuffer fb;
  EXPECT_TRUE(fb.AllocateFile("IMG", 0));
  TempDirectory = (scratch.path() / "does-not-exist").string() + "/";
  TIEFileBuffer missing;
  EXPECT_FALSE(missing.AllocateFile("IMG", 10));
  EXPECT_FALSE(missing.IsAllocated());
}

TEST_F(FileBufferTest, UniqueNamesAvoidExistingFiles) {
  std::string a, b;
  UniqueTempFileName("IMG", TempDirectory, a);
  UniqueTempFileName("IMG", TempDirectory, b);
  EXPECT_NE(a, b);
  // A match at position 0 means the name starts with TempDirectory, trailing slash included.
  EXPECT_EQ(a.rfind(TempDirectory, 0), 0u);
  EXPECT_EQ(a.substr(a.size() - 4), ".tmp");
}

}  // namespace
