// The Graphics32 stand-ins: pixel layout and the memory blend; the system
// bitmap's memory.

#include "platform/bitmap32.h"
#include "platform/sysbitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace {

using namespace lf;

TEST(Bitmap32, PixelsAreBlueGreenRedAlphaRowsFromTheTop) {
  TBitmap32 bmp(3, 2);
  *bmp.PixelPtr(2, 1) = Color32(0x11, 0x22, 0x33, 0x44);
  uint8_t bytes[4];
  // Pixel (2, 1) of a bitmap 3 wide is number 1 * 3 + 2 = 5, so its four bytes start at byte 20.
  std::memcpy(bytes, reinterpret_cast<const uint8_t*>(bmp.Bits()) + (1 * 3 + 2) * 4, 4);
  EXPECT_EQ(bytes[0], 0x33);
  EXPECT_EQ(bytes[1], 0x22);
  EXPECT_EQ(bytes[2], 0x11);
  EXPECT_EQ(bytes[3], 0x44);
  TBitmap32 copy;
  copy.Assign(bmp);
  EXPECT_TRUE(copy.SamePixels(bmp));
  // A negative width leaves an empty bitmap whose width reads 0, not -1.
  bmp.SetSize(-1, 5);
  EXPECT_TRUE(bmp.Empty());
  EXPECT_EQ(bmp.Width(), 0);
}

TEST(Bitmap32, CombineMemWeighsEveryChannel) {
  const TColor32 f = Color32(200, 100, 0, 255), b = Color32(0, 100, 200, 55);
  TColor32 x = b;
  CombineMem(f, x, 0);
  EXPECT_EQ(x, b);
  x = b;
  CombineMem(f, x, 255);
  EXPECT_EQ(x, f);
  x = b;
  // Red gives 200 * 128 / 255, about 100; alpha is blended too: 128 from f and 55 * 127 / 255,
  // about 27, from b make 155.
  CombineMem(f, x, 128);
  EXPECT_EQ(x, Color32(100, 100, 100, 155));
}

TEST(ByteMap, ValPtrAddressesRows) {
  TByteMap m(4, 3);
  *m.ValPtr(1, 2) = 7;
  EXPECT_EQ(m.Bits()[2 * 4 + 1], 7);
}

}  // namespace

// Memory made ahead (Reserve) serves a later size that fits it, cleared
// each time; a size much smaller or larger gets memory of its own.
TEST(SystemBitmap, AReshapeIntoMemoryMadeAheadClearsIt) {
  TBitmap b;
  // Reserve sets the format and takes 20000 bytes, but the bitmap has no size or rows until
  // SetSize.
  ASSERT_TRUE(b.Reserve(pf32bit, 100 * 50 * 4));
  EXPECT_EQ(b.Width(), 0);
  EXPECT_EQ(b.PixelFormat(), pf32bit);
  EXPECT_EQ(b.ScanLine(0), nullptr);
  const auto cleared = [&b] {
    for (int32_t y = 0; y < b.Height(); ++y)
      for (int32_t i = 0; i < b.RowLen(); ++i)
        if (b.ScanLine(y)[i] != 0) return false;
    return true;
  };
  ASSERT_TRUE(b.SetSize(100, 50));
  uint8_t* const block = b.ScanLine(0);
  EXPECT_EQ(b.RowLen(), 400);
  EXPECT_TRUE(cleared());
  // Dirtied whole, so that zeros after the next SetSize can only come from its clearing.
  std::memset(block, 0xAB, 100 * 50 * 4);
  // 90 * 48 * 4 = 17280 bytes fit the 20000 held, so the block stays and only the row length
  // changes.
  ASSERT_TRUE(b.SetSize(90, 48));
  EXPECT_EQ(b.ScanLine(0), block);
  EXPECT_EQ(b.RowLen(), 360);
  EXPECT_TRUE(cleared());
  // 800 bytes, then 240000, against the 20000 reserved.
  for (const auto& [w, h] : {std::pair{20, 10}, std::pair{300, 200}}) {
    std::memset(b.ScanLine(0), 0xCD, size_t(b.RowLen()) * size_t(b.Height()));
    ASSERT_TRUE(b.SetSize(w, h));
    EXPECT_EQ(b.Width(), w);
    EXPECT_TRUE(cleared());
  }
  // A refused Reserve also drops the 300 by 200 picture held until then.
  EXPECT_FALSE(b.Reserve(pf32bit, int64_t(1) << 50));
  EXPECT_EQ(b.Width(), 0);
  EXPECT_EQ(b.ScanLine(0), nullptr);
}
