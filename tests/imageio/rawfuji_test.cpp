// Straightening of Fuji SuperCCD pictures: the size follows the first row's
// tip, a uniform picture stays uniform inside, and a picture without a tip
// is left alone.

#include <gtest/gtest.h>

#include "imageio/codecs/raw/rawfuji.h"

namespace {

// A turned picture of one colour; the first `lead` pixels of row 0 black.
void Fill(TIEBitmap& b, int32_t w, int32_t h, TIEPixelFormat format, int32_t lead, uint16_t value) {
  ASSERT_TRUE(b.Allocate(w, h, format));
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const uint16_t v = y == 0 && x < lead ? 0 : value;
      if (format == ieRGB48) {
        uint16_t* p = static_cast<uint16_t*>(b.GetScanline(y)) + 3 * x;
        p[0] = v, p[1] = uint16_t(v / 2), p[2] = uint16_t(v / 3);
      } else {
        uint8_t* p = static_cast<uint8_t*>(b.GetScanline(y)) + 3 * x;
        p[0] = uint8_t(v), p[1] = uint8_t(v / 2), p[2] = uint8_t(v / 3);
      }
    }
}

TEST(RawFuji, StraightensToTheSizeTheTipGives) {
  for (TIEPixelFormat format : {ie24RGB, ieRGB48}) {
    SCOPED_TRACE(int(format));
    const uint16_t value = format == ieRGB48 ? 60000 : 240;
    TIEBitmap b;
    Fill(b, 40, 80, format, 4, value);
    ASSERT_TRUE(UnrotateFujiBitmap(b));
    EXPECT_EQ(b.PixelFormat, format);
    EXPECT_EQ(b.Width, 2 * 39);       // 2 x the last lit pixel of row 0
    EXPECT_EQ(b.Height, 36 * 2 - 4);  // twice the lit part of row 0, less 4
    // The middle of the picture is covered by the source on every diagonal.
    for (int32_t y = b.Height / 2 - 3; y < b.Height / 2 + 3; ++y)
      for (int32_t x = b.Width / 2 - 3; x < b.Width / 2 + 3; ++x) {
        if (format == ieRGB48) {
          const uint16_t* p = static_cast<const uint16_t*>(b.GetScanline(y)) + 3 * x;
          EXPECT_EQ(p[0], value);
          EXPECT_EQ(p[2], value / 3);
        } else {
          const uint8_t* p = static_cast<const uint8_t*>(b.GetScanline(y)) + 3 * x;
          EXPECT_EQ(p[0], value);
          EXPECT_EQ(p[2], value / 3);
        }
      }
  }
}

TEST(RawFuji, RefusesPicturesWithoutATip) {
  struct Case {
    const char* name;
    int32_t w, h, lead;
  };
  // A black first row; a tip too narrow to leave any rows.
  for (const Case c : {Case{"black first row", 20, 10, 20}, Case{"no rows", 20, 10, 18}}) {
    SCOPED_TRACE(c.name);
    TIEBitmap b;
    Fill(b, c.w, c.h, ie24RGB, c.lead, 200);
    EXPECT_FALSE(UnrotateFujiBitmap(b));
    EXPECT_EQ(b.Width, c.w);
    EXPECT_EQ(b.Height, c.h);
  }
}

}  // namespace
