#include <gtest/gtest.h>

#include <cstring>

#include "processing/ierotatenearest.h"

namespace {

void Number(TIEBitmap& b) {
  for (int32_t y = 0; y < b.Height; ++y) {
    auto* row = static_cast<uint8_t*>(b.GetScanline(y));
    for (int32_t x = 0; x < b.RowLen; ++x) row[x] = uint8_t(x * 5 + y * 11 + 1);
  }
}

uint8_t At(TIEBitmap& b, int32_t x, int32_t y, int32_t byte = 0) {
  return static_cast<const uint8_t*>(b.GetScanline(y))[x * (b.BitCount / 8) + byte];
}

TEST(RotateNearestAny, FrameMakesAQuarterTurnOneSmaller) {
  // Framed 106 x 56; bounding box 55 x 105; less the frame 49 x 99.
  TIEBitmap b(100, 50, ie8g);
  Number(b);
  TIEBitmap original(100, 50, ie8g);
  Number(original);
  RotateNearestAny(b, 0, nullptr, nullptr, 90);
  ASSERT_EQ(b.Width, 49);
  ASSERT_EQ(b.Height, 99);
  // Counter-clockwise: the picture's top-right region comes to the top-left.
  EXPECT_EQ(At(b, 0, 0), At(original, 98, 0));
  EXPECT_EQ(At(b, 10, 20), At(original, 78, 10));
}

TEST(RotateNearestAny, BackgroundPaletteAndFormats) {
  {
    TIEBitmap b(30, 20, ieRGBA32);
    Number(b);
    RotateNearestAny(b, 0x00FF00, nullptr, nullptr, 30);
    EXPECT_EQ(b.PixelFormat, ieRGBA32);
    EXPECT_EQ(At(b, 0, 0, 1), 255);  // green background
    EXPECT_EQ(At(b, 0, 0, 0), 0);
    EXPECT_EQ(At(b, 0, 0, 3), 0);  // uncovered: transparent
  }
  {
    TIEBitmap p(30, 20, ie8p);
    Number(p);
    p.Palette[3] = TRGB{9, 8, 7};
    RotateNearestAny(p, 3, nullptr, nullptr, -30);
    EXPECT_EQ(p.Palette[3], (TRGB{9, 8, 7}));
    EXPECT_EQ(At(p, 0, 0), 3);
  }
  {
    TIEBitmap g(30, 20, ieGray16);
    Number(g);
    int32_t last = -1;
    RotateNearestAny(
        g, 1000, &g, [&](void*, int32_t per) { last = per; }, 10);
    EXPECT_GE(last, 80);  // the last row inside the frame of a 22-row box
    uint16_t v;
    std::memcpy(&v, g.GetScanline(0), 2);
    EXPECT_EQ(v, 1000);
  }
  {
    TIEBitmap bits(30, 20, ie1g);  // not sent here: left alone
    RotateNearestAny(bits, 0, nullptr, nullptr, 30);
    EXPECT_EQ(bits.Width, 30);
  }
}

TEST(RotateToBoundingBox, LeavesTheSourceAndHasNoFrame) {
  TIEBitmap src(100, 50, ie24RGB);
  Number(src);
  TIEBitmap dst;
  RotateToBoundingBox(src, dst, 0, nullptr, nullptr, 90);
  EXPECT_EQ(src.Width, 100);
  ASSERT_EQ(dst.Width, 49);  // Round(|cos| x 99 + 49), Round(99 + |cos| x 49)
  ASSERT_EQ(dst.Height, 99);
  EXPECT_EQ(dst.PixelFormat, ie24RGB);
  // The truncating mapping at a quarter turn starts one column in.
  EXPECT_EQ(At(dst, 0, 0), At(src, 98, 0));
  EXPECT_EQ(At(dst, 48, 98), At(src, 0, 48));
}

TEST(IsMultipleOf90, WholeMultiplesOnly) {
  for (double a : {0.0, 90.0, -180.0, 270.0, 720.0}) EXPECT_TRUE(IsMultipleOf90(a)) << a;
  for (double a : {90.5, 45.0, 1e300, -0.25}) EXPECT_FALSE(IsMultipleOf90(a)) << a;
}

}  // namespace
