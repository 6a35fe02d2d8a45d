// The 12-byte header of headed stream saves: written around the body with
// the body's length, read back, and left as zeros when the save failed.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "imageio/streamheader.h"
#include "platform/stream.h"
#include "tests/imageio/iotest_util.h"

namespace {

TEST(StreamHeader, WrittenAroundTheBodyAndReadBack) {
  TMemoryStream s;
  iotest::TestProgress progress;
  WriteHeadedStream(s, progress, "PCX2", [&] { s.Write("body!", 5); });
  EXPECT_EQ(s.Position(), kStreamHeaderSize + 5);
  s.SetPosition(0);
  int32_t length = 0;
  EXPECT_FALSE(ReadStreamHeader(s, "TIFF", length));
  EXPECT_EQ(s.Position(), 0);
  ASSERT_TRUE(ReadStreamHeader(s, "PCX2", length));
  EXPECT_EQ(length, 5);
  EXPECT_EQ(s.Position(), kStreamHeaderSize);
}

TEST(StreamHeader, AFailedSaveLeavesNoHeaderAReaderWouldTake) {
  TMemoryStream s;
  iotest::TestProgress progress;
  WriteHeadedStream(s, progress, "JFIF", [&] {
    s.Write("half", 4);
    progress.Abort();
  });
  s.SetPosition(0);
  int32_t length = 0;
  EXPECT_FALSE(ReadStreamHeader(s, "JFIF", length));
  char head[kStreamHeaderSize];
  s.SetPosition(0);
  ASSERT_EQ(s.Read(head, kStreamHeaderSize), kStreamHeaderSize);
  EXPECT_EQ(std::memcmp(head, "\0\0\0\0\0\0\0\0\0\0\0\0", kStreamHeaderSize), 0);
}

}  // namespace
