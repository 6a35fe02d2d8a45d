#include <gtest/gtest.h>

#include "support/testsupport.h"

#include <cmath>
#include <cstring>

#include "processing/ierotateinterp.h"

namespace {

TIEBitmap* Flat(TIEBitmap& b, uint8_t value) {
  for (int32_t y = 0; y < b.Height; ++y) std::memset(b.GetScanline(y), value, size_t(b.RowLen));
  return &b;
}

TEST(RotateInterpolated, BoundingBoxDirectionAndFlatAreas) {
  for (uint8_t mode : {1, 2}) {
    for (int channels : {3, 1}) {
      SCOPED_TRACE(testing::Message() << "mode " << int(mode) << " channels " << channels);
      TIEBitmap b(100, 50, channels == 3 ? ie24RGB : ie8g);
      Flat(b, 100);
      // A bright 3 x 3 dot 30 pixels right of the centre.
      for (int32_t y = 24; y <= 26; ++y)
        std::memset(static_cast<uint8_t*>(b.GetScanline(y)) + (79 * channels), 250, size_t(3 * channels));
      if (channels == 3)
        RotateInterpolated24(b, 0, mode, nullptr, nullptr, 30);
      else
        RotateInterpolated8(b, 0, mode, 30);
      // Framed 106 x 56; bounding box 118 x 100; without the frame 112 x 94.
      ASSERT_EQ(b.Width, 112);
      ASSERT_EQ(b.Height, 94);
      const auto [x, y] = lftest::BrightestPixel(b, channels);  // counter-clockwise: the dot moves up
      EXPECT_NEAR(x, 55.5 + 30 * std::cos(M_PI / 6), 2.5);
      EXPECT_NEAR(y, 46.5 - 30 * std::sin(M_PI / 6), 2.5);
      EXPECT_EQ(static_cast<uint8_t*>(b.GetScanline(0))[0], 0);
      EXPECT_EQ(static_cast<uint8_t*>(b.GetScanline(47))[40 * channels], 100);
    }
  }
}

TEST(RotateInterpolated, FlatAreasKeepTheirValue) {
  // Cubic weights sum to 1 only up to rounding; truncating such a sum must
  // not turn a flat area one step darker.
  for (uint8_t mode : {1, 2}) {
    TIEBitmap b(120, 90, ie24RGB);
    Flat(b, 100);
    RotateInterpolated24(b, 0, mode, nullptr, nullptr, 17.5);
    int64_t darker = 0;
    // The middle third lies well inside the turned picture.
    for (int32_t y = b.Height / 3; y < 2 * b.Height / 3; ++y) {
      const auto* r = static_cast<const uint8_t*>(b.GetScanline(y));
      for (int32_t x = b.Width; x < 2 * b.Width; ++x) darker += r[x] != 100;
    }
    EXPECT_EQ(darker, 0) << int(mode);
  }
}

TEST(RotateInterpolated, ProgressBackgroundAndPalette) {
  TIEBitmap b(40, 30, ie24RGB);
  Flat(b, 77);
  int32_t last = -1;
  RotateInterpolated24(
      b, 0x0000FF /* red */, 2, &b, [&](void*, int32_t per) { last = per; }, 45);
  EXPECT_GE(last, 90);
  const auto* corner = static_cast<const uint8_t*>(b.GetScanline(0));
  EXPECT_EQ(corner[0], 0);    // blue
  EXPECT_EQ(corner[2], 255);  // red

  TIEBitmap p(20, 20, ie8p);
  Flat(p, 4);
  p.Palette[4] = TRGB{1, 2, 3};
  RotateInterpolated8(p, 9, 1, 20);
  EXPECT_EQ(p.PixelFormat, ie8p);
  EXPECT_EQ(p.Palette[4], (TRGB{1, 2, 3}));
  EXPECT_EQ(static_cast<uint8_t*>(p.GetScanline(0))[0], 9);

  // Other formats are left alone.
  TIEBitmap g(20, 10, ieGray16);
  RotateInterpolated24(g, 0, 2, nullptr, nullptr, 30);
  RotateInterpolated8(g, 0, 2, 30);
  EXPECT_EQ(g.Width, 20);
}

}  // namespace
