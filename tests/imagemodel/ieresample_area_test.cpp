/*
 * Checks the area resamplers for 8-bit and 16-bit samples against fixed pixel tables, and the
 * cubic interpolation on its own. A table case goes through gray and colour formats and through
 * memory and temporary-file bitmaps, and has to give the same gray values in all four
 * combinations. Further tests cover 16-bit precision, the progress values, and refused calls,
 * which must return false before they report any progress.
 */
#include "imagemodel/ieresample_area.h"

#include <gtest/gtest.h>

#include "resample_support.h"

namespace {

using lftest::GrayOf;
using lftest::GrayPicture;
using lftest::Grid;
using lftest::NewBitmap;

// A single white pixel shows how far its light spreads, and with the bicubic kernel also where
// negative values have to be clamped to 0.
const Grid kOne = {{0, 0, 0}, {0, 255, 0}, {0, 0, 0}};
const Grid kGrad = {{10, 60, 200, 30, 90}, {250, 0, 120, 40, 180}, {70, 140, 20, 220, 5}};
const Grid kPair = {{0, 100}};
const Grid kBlocks = {{0, 40, 80, 120}, {10, 50, 90, 130}, {200, 210, 220, 230}, {0, 1, 2, 3}};

// source refers to one of the grids above, while expect holds its own copy. The grids must stay
// defined before the table, because the equal-size cases copy kGrad while the table is being
// built.
struct AreaCase {
  const char* name;
  const Grid& source;
  int32_t dw, dh;
  bool bicubic;
  Grid expect;
};

// Expected pixels from a plain piece-by-piece evaluation of the method
// (every sample computed at its piece, no reuse between pieces).
const AreaCase kAreaCases[] = {
    {"bicubic both, one white",
     kOne,
     7,
     5,
     true,
     {{101, 182, 171, 64, 0, 0, 0},
      {132, 239, 225, 84, 0, 0, 0},
      {31, 56, 53, 20, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0}}},
    {"bilinear both, one white",
     kOne,
     7,
     5,
     false,
     {{65, 131, 123, 43, 0, 0, 0},
      {102, 204, 192, 68, 0, 0, 0},
      {21, 43, 41, 14, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0}}},
    {"bicubic x only", kGrad, 8, 2, true, {{39, 53, 169, 122, 32, 91, 127, 120}, {112, 85, 47, 101, 159, 92, 65, 63}}},
    {"bilinear x only", kGrad, 8, 2, false, {{58, 53, 156, 117, 35, 98, 120, 120}, {107, 89, 58, 96, 157, 87, 63, 63}}},
    {"bicubic y only",
     kGrad,
     3,
     7,
     true,
     {{86, 112, 94}, {140, 89, 119}, {151, 75, 123}, {119, 79, 103}, {96, 84, 92}, {92, 84, 95}, {98, 84, 91}}},
    {"bilinear y only",
     kGrad,
     3,
     7,
     false,
     {{81, 113, 90}, {132, 88, 115}, {140, 80, 117}, {112, 82, 100}, {98, 84, 90}, {97, 83, 90}, {97, 83, 90}}},
    {"bicubic neither", kGrad, 3, 2, true, {{70, 118, 85}, {115, 82, 101}}},
    {"bicubic x only, rows kept",
     kGrad,
     7,
     3,
     true,
     {{25, 110, 197, 50, 43, 93, 90}, {53, 14, 119, 38, 97, 188, 180}, {137, 102, 23, 211, 138, 2, 5}}},
    // Pixel 0 is one piece of length 0.5 sampled at x = 0.5; pixel 1 is
    // sampled at the next source pixel; the last source pixel's right
    // neighbour is itself.
    {"enlarge a 2-pixel row", kPair, 4, 1, false, {{50, 100, 100, 100}}},
    {"halve", kBlocks, 2, 2, true, {{25, 105}, {102, 113}}},
    {"equal sizes", kGrad, 5, 3, true, kGrad},
    {"equal sizes", kGrad, 5, 3, false, kGrad},
};

TEST(AreaResample8, Table) {
  for (const auto& c : kAreaCases) {
    for (TIEPixelFormat pf : {ie8g, ie24RGB}) {
      for (bool tempFile : {false, true}) {
        // Names the combination in a failure message, which the shared assertion lines below could
        // not tell apart.
        SCOPED_TRACE(testing::Message() << c.name << " format " << int(pf) << " temp " << tempFile);
        auto src = GrayPicture(c.source, pf, tempFile);
        auto dst = NewBitmap(c.dw, c.dh, pf, tempFile);
        ASSERT_TRUE(AreaResample8(*src, *dst, c.bicubic, nullptr, nullptr));
        EXPECT_EQ(GrayOf(*dst), c.expect);
      }
    }
  }
}

// Words keep their precision: the 2-pixel row of 16-bit samples gives
// 500 at half way, not a value rounded to a multiple of 256.
TEST(AreaResample16, KeepsSixteenBits) {
  for (TIEPixelFormat pf : {ieGray16, ieRGB48}) {
    // c is the number of samples per pixel, so s[c + k] is channel k of the second pixel. Adding k
    // gives the channels different values, and a swapped channel would show.
    const int c = pf == ieRGB48 ? 3 : 1;
    auto src = NewBitmap(2, 1, pf);
    auto* s = static_cast<uint16_t*>(src->GetScanline(0));
    for (int k = 0; k < c; ++k) {
      s[k] = 0;
      s[c + k] = uint16_t(1000 + k);
    }
    auto dst = NewBitmap(4, 1, pf);
    ASSERT_TRUE(AreaResample16(*src, *dst, false, nullptr, nullptr));
    const auto* d = static_cast<const uint16_t*>(dst->GetScanline(0));
    for (int k = 0; k < c; ++k) {
      // The integer division rounds down: 1000, 1001 and 1002 give 500, 500 and 501.
      EXPECT_EQ(d[k], (1000 + k) / 2);
      EXPECT_EQ(d[c + k], 1000 + k);
      EXPECT_EQ(d[3 * c + k], 1000 + k);
    }
    // A bright spot on black, bicubic: the cubic overshoot is clamped to
    // 0..65535 at every sample.
    auto spot = NewBitmap(3, 3, pf);
    // Sets the first channel of the middle pixel; in ieRGB48 the other two stay black.
    static_cast<uint16_t*>(spot->GetScanline(1))[c] = 65535;
    auto big = NewBitmap(9, 9, pf);
    ASSERT_TRUE(AreaResample16(*spot, *big, true, nullptr, nullptr));
    uint16_t peak = 0;
    for (int32_t y = 0; y < 9; ++y) {
      const auto* row = static_cast<const uint16_t*>(big->GetScanline(y));
      for (int x = 0; x < 9 * c; ++x) peak = std::max(peak, row[x]);
    }
    // A uint16_t cannot show a value above 65535, so what is checked is that the spot keeps nearly
    // its full brightness.
    EXPECT_GT(peak, 60000);
  }
}

TEST(AreaResample8, ProgressPerDestinationRow) {
  auto src = GrayPicture(kGrad, ie8g);
  auto dst = NewBitmap(2, 3, ie8g);
  std::vector<int32_t> seen;
  ASSERT_TRUE(AreaResample8(
      *src, *dst, false, [&](void*, int32_t per) { seen.push_back(per); }, nullptr));
  // A row is reported once it is done: 100 / 3, 200 / 3 and 300 / 3, each rounded down, so the
  // last value is 100.
  EXPECT_EQ(seen, (std::vector<int32_t>{33, 66, 100}));
}

TEST(AreaResample8, RefusesOtherFormats) {
  auto src = NewBitmap(2, 2, ieRGB48);
  auto dst = NewBitmap(3, 3, ieRGB48);
  int calls = 0;
  const TIEProgressEvent count = [&](void*, int32_t) { ++calls; };
  // Each resampler takes its own sample size: the 8-bit one refuses ieRGB48 and the 16-bit one
  // refuses ie8g.
  EXPECT_FALSE(AreaResample8(*src, *dst, true, count, nullptr));
  auto gray = NewBitmap(2, 2, ie8g);
  auto rgb = NewBitmap(3, 3, ie24RGB);
  EXPECT_FALSE(AreaResample16(*gray, *rgb, true, count, nullptr));
  EXPECT_FALSE(AreaResample8(*gray, *rgb, true, count, nullptr));  // destination of another format
  // A bitmap that was never allocated has no pixels to read and is refused as well.
  TIEBitmap empty;
  EXPECT_FALSE(AreaResample8(empty, *gray, true, count, nullptr));
  EXPECT_EQ(calls, 0);
}

TEST(CubicInterpolate, EndsAndClamp) {
  // The first four arguments are neighbouring samples, followed by the position between the second
  // and the third, then the limits. At 0 and 1 the outer samples have no influence.
  EXPECT_DOUBLE_EQ(CubicInterpolate(7, 10, 20, 3, 0, 0, 255), 10);
  EXPECT_DOUBLE_EQ(CubicInterpolate(7, 10, 20, 3, 1, 0, 255), 20);
  // Half way between 0 and 255 beside zeros overshoots past 255 with a = -1.
  EXPECT_DOUBLE_EQ(CubicInterpolate(0, 255, 255, 0, 0.5, 0, 255), 255);
  // The mirrored case undershoots: the outer samples weigh -1/8 each, which gives -63.75 before
  // the clamp.
  EXPECT_DOUBLE_EQ(CubicInterpolate(255, 0, 0, 255, 0.5, 0, 255), 0);
  // With a high limit the raw value shows: the inner samples weigh 5/8 each, so 2 * 5/8 * 255 =
  // 318.75.
  EXPECT_DOUBLE_EQ(CubicInterpolate(0, 255, 255, 0, 0.5, 0, 1000), 255 * 1.25);
}

}  // namespace
