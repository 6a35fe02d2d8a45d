/*
 * Checks that writes, reads and seeks share one position, and what reads past the end do.
 */
#include <gtest/gtest.h>

#include "platform/stream.h"

namespace {

TEST(MemoryStream, ReadWriteSeekAndShortReads) {
  TMemoryStream s;
  const char text[] = "abcdef";
  EXPECT_EQ(s.Write(text, 6), 6);
  EXPECT_EQ(s.Size(), 6);
  s.SetPosition(4);
  char out[10] = {};
  EXPECT_EQ(s.Read(out, 10), 2);  // only what is left
  EXPECT_EQ(std::string(out, 2), "ef");
  EXPECT_EQ(s.Read(out, 1), 0);
  EXPECT_EQ(s.Seek(-2, soEnd), 4);
  s.SetPosition(0);
  // Seven bytes of six: ReadBuffer throws where Read returns fewer.
  EXPECT_THROW(s.ReadBuffer(out, 7), EStreamError);
}

}  // namespace
