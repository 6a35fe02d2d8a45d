// The Graphics32 stand-ins: pixel layout and the memory blend.

#include "platform/bitmap32.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace lf;

TEST(Bitmap32, PixelsAreBlueGreenRedAlphaRowsFromTheTop) {
  TBitmap32 bmp(3, 2);
  *bmp.PixelPtr(2, 1) = Color32(0x11, 0x22, 0x33, 0x44);
  uint8_t bytes[4];
  std::memcpy(bytes, reinterpret_cast<const uint8_t*>(bmp.Bits()) + (1 * 3 + 2) * 4, 4);
  EXPECT_EQ(bytes[0], 0x33);
  EXPECT_EQ(bytes[1], 0x22);
  EXPECT_EQ(bytes[2], 0x11);
  EXPECT_EQ(bytes[3], 0x44);
  TBitmap32 copy;
  copy.Assign(bmp);
  EXPECT_TRUE(copy.SamePixels(bmp));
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
  CombineMem(f, x, 128);
  EXPECT_EQ(x, Color32(100, 100, 100, 155));
}

TEST(ByteMap, ValPtrAddressesRows) {
  TByteMap m(4, 3);
  *m.ValPtr(1, 2) = 7;
  EXPECT_EQ(m.Bits()[2 * 4 + 1], 7);
}

}  // namespace
