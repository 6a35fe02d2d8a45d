/*
 * Checks the work bitmap's row layout, block reuse and refusal of impossible sizes, using its
 * public fields and pointers into its block.
 */
#include "imagemodel/ieworkbitmap.h"

#include <gtest/gtest.h>

namespace {

TEST(TIEWorkBitmap, RowsBottomUpAndPointers) {
  TIEWorkBitmap w(5, 3, 32);
  ASSERT_FALSE(w.IsEmpty());
  EXPECT_EQ(w.RowLen, 20);
  EXPECT_EQ(w.Scanline(2), w.Bits);
  // Rows are stored last first: row 2 starts the block, and row 0 lies two rows of 20 bytes
  // further on.
  EXPECT_EQ(w.Scanline(0), w.Bits + 40);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(w.FloatPtr(1, 3)), w.Scanline(1) + 12);
  EXPECT_EQ(w.BytePtr(1, 3), w.Scanline(1) + 3);
  TIEWorkBitmap g(3, 2, 24);
  // 9 bytes of pixels, padded to a multiple of 4.
  EXPECT_EQ(g.RowLen, 12);
}

TEST(TIEWorkBitmap, SameAllocationKeepsTheBlock) {
  TIEWorkBitmap w(4, 4, 8);
  *w.BytePtr(2, 1) = 77;
  uint8_t* before = w.Bits;
  EXPECT_TRUE(w.Allocate(4, 4, 8));
  EXPECT_EQ(w.Bits, before);
  EXPECT_EQ(*w.BytePtr(2, 1), 77);
  EXPECT_TRUE(w.Allocate(4, 4, 24));
  EXPECT_EQ(w.RowLen, 12);
}

TEST(TIEWorkBitmap, RefusesEmptyAndOversizedRasters) {
  TIEWorkBitmap w(0, 10, 8);
  EXPECT_TRUE(w.IsEmpty());
  EXPECT_FALSE(w.Allocate(10, 0, 8));
  EXPECT_FALSE(w.Allocate(10, 10, 0));
  // 2^31 x 2^31 bytes fits no machine: refused, not wrapped to a small block.
  EXPECT_FALSE(w.Allocate(INT32_MAX, INT32_MAX, 8));
  EXPECT_TRUE(w.IsEmpty());
  EXPECT_EQ(w.Width, 0);
}

}  // namespace
