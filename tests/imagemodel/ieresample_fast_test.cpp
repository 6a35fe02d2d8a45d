#include "imagemodel/ieresample_fast.h"

#include <gtest/gtest.h>

#include "platform/rowbands.h"
#include "resample_support.h"

namespace {

using lftest::BitPicture;
using lftest::BitsOf;
using lftest::GrayOf;
using lftest::GrayPicture;
using lftest::Grid;
using lftest::NewBitmap;

struct Progress {
  std::vector<int32_t> values;
  TIEProgressEvent Event() {
    return [this](void*, int32_t per) { values.push_back(per); };
  }
};

// --- fast linear, 24-bit and 8-bit ---

struct LinearCase {
  const char* name;
  Grid source;
  int32_t dw, dh;
  Grid expect;
};

const LinearCase kLinearCases[] = {
    // Positions 0, 0.5, 1, 1.5; the last interpolates with itself.
    {"double a two-pixel row", {{0, 200}}, 4, 1, {{0, 100, 200, 200}}},
    // Equal widths take the averaging branch: the mean of x and x + 1, the
    // last pixel copied; the added row repeats the only source row.
    {"equal width, taller", {{10, 20, 40}}, 3, 2, {{15, 30, 40}, {15, 30, 40}}},
    // Reducing 4 to 2: blocks 0..2 and 2..2 on each axis.
    {"halve",
     {{0, 10, 20, 30}, {40, 50, 60, 70}, {80, 90, 100, 110}, {120, 130, 140, 150}},
     2,
     2,
     {{50, 60}, {90, 100}}},
    // Interpolation rounds toward the lower value (floor of a negative step).
    {"falling edge", {{200, 0}}, 4, 1, {{200, 100, 0, 0}}},
    {"vertical enlarge", {{0}, {99}}, 1, 4, {{0}, {49}, {99}, {99}}},
};

TEST(FastLinearResample, Table) {
  for (const auto& c : kLinearCases) {
    for (TIEPixelFormat pf : {ie24RGB, ie8g}) {
      for (bool tempFile : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.name << " format " << int(pf) << " temp " << tempFile);
        auto src = GrayPicture(c.source, pf, tempFile);
        auto dst = NewBitmap(c.dw, c.dh, pf, tempFile);
        const bool ok = pf == ie24RGB ? FastLinearResample(*src, *dst, nullptr, nullptr)
                                      : FastLinearResampleGray8(*src, *dst, nullptr, nullptr);
        ASSERT_TRUE(ok);
        EXPECT_EQ(GrayOf(*dst), c.expect);
      }
    }
  }
}

// Mixed directions on the two axes over a 7x5 pattern, against a plain
// evaluation of the column tables and both passes.
TEST(FastLinearResample, MixedAxes) {
  Grid pattern(5, std::vector<int>(7));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) pattern[size_t(y)][size_t(x)] = (x * 37 + y * 91 + (x * y) % 13 * 17) % 256;
  struct Case {
    int32_t dw, dh;
    Grid expect;
  } cases[] = {
      {3,
       9,
       {{37, 111, 148},
        {96, 142, 94},
        {147, 163, 68},
        {159, 148, 156},
        {153, 132, 188},
        {118, 116, 134},
        {112, 104, 92},
        {124, 94, 57},
        {127, 93, 51}}},
      {11,
       2,
       {{91, 125, 136, 116, 142, 161, 141, 121, 109, 143, 159}, {182, 227, 202, 84, 106, 151, 197, 125, 31, 76, 96}}},
      {2, 3, {{113, 182}, {139, 139}, {85, 25}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dw << "x" << c.dh);
    auto src = GrayPicture(pattern, ie24RGB);
    auto dst = NewBitmap(c.dw, c.dh, ie24RGB);
    ASSERT_TRUE(FastLinearResample(*src, *dst, nullptr, nullptr));
    EXPECT_EQ(GrayOf(*dst), c.expect);
  }
}

TEST(FastLinearResample, EqualSizesCopyWithAlpha) {
  auto src = GrayPicture({{1, 2}, {3, 4}}, ie24RGB);
  static_cast<uint8_t*>(src->GetAlphaChannel()->GetScanline(1))[1] = 9;
  auto dst = NewBitmap(2, 2, ie24RGB);
  ASSERT_TRUE(FastLinearResample(*src, *dst, nullptr, nullptr));
  EXPECT_EQ(GrayOf(*dst), (Grid{{1, 2}, {3, 4}}));
  ASSERT_TRUE(dst->HasAlphaChannel());
  EXPECT_EQ(static_cast<uint8_t*>(dst->AlphaChannel->GetScanline(1))[1], 9);
}

TEST(FastLinearResample, ProgressCoversBothPasses) {
  auto src = GrayPicture({{0, 1}, {2, 3}}, ie24RGB);
  auto dst = NewBitmap(4, 1, ie24RGB);
  Progress p;
  ASSERT_TRUE(FastLinearResample(*src, *dst, nullptr, p.Event()));
  // step = 100 / 3.5: rows 0, 1 of the source, then destination row 0 as 2.
  EXPECT_EQ(p.values, (std::vector<int32_t>{0, 28, 57}));
}

// Rows cut into bands over several threads (reducing, each band sums its
// source rows as they come out of the horizontal pass) give the bytes of
// the two whole passes on one thread, which a run that reports progress
// still takes: enlarging and reducing on either axis, 24 and 8 bits, and
// thread counts that do not divide the rows.
TEST(FastLinearResample, BandsGiveTheOneThreadResult) {
  struct Case {
    int32_t sw, sh, dw, dh;
    TIEPixelFormat pf;
  } cases[] = {
      {1000, 700, 333, 211, ie24RGB},        {300, 200, 917, 613, ie24RGB},     {1000, 301, 457, 900, ie24RGB},
      {401, 900, 1203, 350, ie24RGB},        {1500, 800, 701, 379, ie8g},       {257, 300, 1031, 1111, ie8g},
      {640, 480, 640, 480 * 3 / 4, ie24RGB}, {2000, 1100, 1999, 1100, ie24RGB},
  };
  const auto bytesOf = [](TIEBitmap& b) {
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < b.Height; ++y) {
      const auto* p = static_cast<const uint8_t*>(b.GetScanline(y));
      out.insert(out.end(), p, p + b.Width * (b.PixelFormat == ie24RGB ? 3 : 1));
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh << " format " << int(c.pf));
    auto src = NewBitmap(c.sw, c.sh, c.pf);
    uint32_t v = 12345;
    for (int32_t y = 0; y < c.sh; ++y) {
      auto* p = static_cast<uint8_t*>(src->GetScanline(y));
      for (int32_t i = 0; i < src->RowLen; ++i) p[i] = uint8_t((v = v * 1103515245u + 12345u) >> 24);
    }
    const auto resample = [&](TIEBitmap& dst, const TIEProgressEvent& progress) {
      return c.pf == ie24RGB ? FastLinearResample(*src, dst, nullptr, progress)
                             : FastLinearResampleGray8(*src, dst, nullptr, progress);
    };
    auto reference = NewBitmap(c.dw, c.dh, c.pf);
    ASSERT_TRUE(resample(*reference, [](void*, int32_t) {}));
    const std::vector<uint8_t> want = bytesOf(*reference);
    for (int32_t threads : {1, 3, 8}) {
      lf::SetRowBandThreads(threads);
      auto dst = NewBitmap(c.dw, c.dh, c.pf);
      ASSERT_TRUE(resample(*dst, nullptr));
      EXPECT_TRUE(bytesOf(*dst) == want) << threads << " threads";
    }
    lf::SetRowBandThreads(0);
  }
}

TEST(FastLinearResample, RefusesOtherFormatsAndEmptyBuffers) {
  auto src = GrayPicture({{0, 1}}, ie8g);
  auto dst = NewBitmap(4, 1, ie24RGB);
  EXPECT_FALSE(FastLinearResample(*src, *dst, nullptr, nullptr));
  EXPECT_FALSE(FastLinearResampleGray8(*src, *dst, nullptr, nullptr));
  TIEBitmap empty;
  EXPECT_FALSE(FastLinearResampleGray8(*src, empty, nullptr, nullptr));
  EXPECT_FALSE(FastLinearResampleGray8(empty, *src, nullptr, nullptr));
  // One buffer as both source and destination would read what it wrote.
  EXPECT_FALSE(FastLinearResampleGray8(*src, *src, nullptr, nullptr));
  EXPECT_FALSE(_IEBmpStretchEx(*src, *src, nullptr, nullptr));
  EXPECT_FALSE(ProjectResample1Bit(*src, *src, false, nullptr, nullptr));
}

// --- fast linear, 1-bit to gray ---

TEST(FastLinearResample1Bit, InterpolatesUnlessBothAxesShrink) {
  {
    // Enlarging: 255 to 0 at half way gives 255 + floor(-127.5) = 127.
    auto src = BitPicture({{1, 0}});
    auto dst = NewBitmap(4, 1, ie24RGB);
    ASSERT_TRUE(FastLinearResample1Bit(*src, *dst, nullptr, nullptr));
    EXPECT_EQ(GrayOf(*dst), (Grid{{255, 127, 0, 0}}));
  }
  {
    // Halving x and doubling y still interpolates: columns 0 and 2 only,
    // so the set pixel at column 1 is not seen.
    auto src = BitPicture({{0, 1, 0, 0}});
    auto dst = NewBitmap(2, 2, ie24RGB);
    ASSERT_TRUE(FastLinearResample1Bit(*src, *dst, nullptr, nullptr));
    EXPECT_EQ(GrayOf(*dst), (Grid{{0, 0}, {0, 0}}));
  }
  {
    // Halving both averages blocks (ShrinkRectAverage): rows 0..1 and
    // 1..3, columns 0..1 and 1..3.
    auto src = BitPicture({{0, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});
    auto dst = NewBitmap(2, 2, ie24RGB);
    ASSERT_TRUE(FastLinearResample1Bit(*src, *dst, nullptr, nullptr));
    EXPECT_EQ(GrayOf(*dst), (Grid{{63, 42}, {0, 0}}));
  }
  {
    auto src = BitPicture({{1, 0}, {0, 1}});
    auto dst = NewBitmap(2, 2, ie24RGB);
    ASSERT_TRUE(FastLinearResample1Bit(*src, *dst, nullptr, nullptr));
    EXPECT_EQ(dst->PixelFormat, ie1g);
    EXPECT_EQ(BitsOf(*dst), (Grid{{1, 0}, {0, 1}}));
  }
}

// --- 1-bit block average ---

TEST(ShrinkRectAverage, CheckerboardBlocks) {
  // Blocks: rows 0..1 and 1..3, columns 0..1 and 1..3 (clamped at 0).
  auto src = BitPicture({{0, 1, 0, 1}, {1, 0, 1, 0}, {0, 1, 0, 1}, {1, 0, 1, 0}});
  auto dst = NewBitmap(2, 2, ie24RGB);
  ASSERT_TRUE(ShrinkRectAverage(*src, 0, 0, 3, 3, *dst));
  EXPECT_EQ(GrayOf(*dst), (Grid{{127, 127}, {127, 113}}));
}

TEST(ShrinkRectAverage, RectangleInsideTheImage) {
  // Rectangle columns 2..3, rows 1..2 of a 4x4 image into 2x2: xr = yr = 1.
  // Rows Trunc(y - 0.5) .. Trunc(y + 0.5) offset by 1: 1..1 and 1..2;
  // columns Trunc(x - 0.5) + 2 .. Trunc(x + 0.5) + 2: 2..2 and 2..3.
  auto src = BitPicture({{0, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {1, 1, 1, 1}});
  auto dst = NewBitmap(2, 2, ie24RGB);
  ASSERT_TRUE(ShrinkRectAverage(*src, 2, 1, 3, 2, *dst));
  EXPECT_EQ(GrayOf(*dst), (Grid{{255, 127}, {127, 127}}));
}

TEST(ShrinkRectAverage, StaysInsideTheImageForARectangleAtTheEdge) {
  auto src = BitPicture({{1, 1, 1}, {1, 1, 1}, {1, 1, 1}});
  auto dst = NewBitmap(1, 1, ie24RGB);
  // A rectangle reaching the last row and column: the block is cut there.
  ASSERT_TRUE(ShrinkRectAverage(*src, 2, 2, 2, 2, *dst));
  EXPECT_EQ(GrayOf(*dst), (Grid{{255}}));
  EXPECT_FALSE(ShrinkRectAverage(*src, 2, 2, 1, 2, *dst));
}

// --- projections ---

struct ProjectCase {
  int bx, by;  // the one pixel of the other colour
  Grid expect;
};

TEST(ProjectResample, BlocksReachBackToThePreviousPixel) {
  // 4x4 to 2x2: col = 0, 2; blocks column 0 alone and columns 0..2, row 0
  // alone and rows 0..2; the last source row and column are never seen.
  const ProjectCase cases[] = {
      {2, 2, {{1, 1}, {1, 0}}},
      {0, 0, {{0, 0}, {0, 0}}},
      {3, 3, {{1, 1}, {1, 1}}},
      {1, 0, {{1, 0}, {1, 0}}},
  };
  for (const auto& c : cases) {
    for (bool tempFile : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.bx << "," << c.by << " temp " << tempFile);
      // Black wins on a white image, colour and 1-bit sources.
      Grid white(4, std::vector<int>(4, 255));
      white[size_t(c.by)][size_t(c.bx)] = 0;
      auto src = GrayPicture(white, ie24RGB, tempFile);
      auto dst = NewBitmap(2, 2, ie24RGB, tempFile);  // made ie1g by the call
      ASSERT_TRUE(ProjectResample(*src, *dst, false, nullptr, nullptr));
      EXPECT_EQ(dst->PixelFormat, ie1g);
      EXPECT_EQ(BitsOf(*dst), c.expect);

      Grid bits(4, std::vector<int>(4, 1));
      bits[size_t(c.by)][size_t(c.bx)] = 0;
      auto src1 = BitPicture(bits, tempFile);
      auto dst1 = NewBitmap(2, 2, ie1g, tempFile);
      ASSERT_TRUE(ProjectResample1Bit(*src1, *dst1, false, nullptr, nullptr));
      EXPECT_EQ(BitsOf(*dst1), c.expect);

      // White wins on a black image: the same blocks turn white.
      Grid black(4, std::vector<int>(4, 0));
      black[size_t(c.by)][size_t(c.bx)] = 200;
      auto srcW = GrayPicture(black, ie24RGB, tempFile);
      auto dstW = NewBitmap(2, 2, ie1g, tempFile);
      ASSERT_TRUE(ProjectResample(*srcW, *dstW, true, nullptr, nullptr));
      Grid inverted = c.expect;
      for (auto& row : inverted)
        for (int& v : row) v = 1 - v;
      EXPECT_EQ(BitsOf(*dstW), inverted);
    }
  }
}

TEST(ProjectResample, ThresholdIsStrict) {
  // Black wins needs all three channels below 128; white wins all above.
  auto src = GrayPicture({{128}}, ie24RGB);
  auto dst = NewBitmap(1, 1, ie1g);
  ASSERT_TRUE(ProjectResample(*src, *dst, false, nullptr, nullptr));
  EXPECT_EQ(BitsOf(*dst), (Grid{{1}}));
  ASSERT_TRUE(ProjectResample(*src, *dst, true, nullptr, nullptr));
  EXPECT_EQ(BitsOf(*dst), (Grid{{0}}));
}

// --- nearest neighbour ---

TEST(BmpStretchEx, ColumnsAndRowsByTrunc) {
  auto src = GrayPicture({{10, 20, 30}, {40, 50, 60}, {70, 80, 90}}, ie8g);
  auto dst = NewBitmap(2, 2, ie8g);
  Progress p;
  ASSERT_TRUE(_IEBmpStretchEx(*src, *dst, nullptr, p.Event()));
  EXPECT_EQ(GrayOf(*dst), (Grid{{10, 20}, {40, 50}}));
  EXPECT_EQ(p.values, (std::vector<int32_t>{0, 40}));  // step 100 / 2.5
}

TEST(BmpStretchEx, OneRowReportsZero) {
  auto src = GrayPicture({{1, 2}}, ie24RGB);
  auto dst = NewBitmap(4, 1, ie24RGB, true);
  Progress p;
  ASSERT_TRUE(_IEBmpStretchEx(*src, *dst, nullptr, p.Event()));
  EXPECT_EQ(GrayOf(*dst), (Grid{{1, 1, 2, 2}}));
  EXPECT_EQ(p.values, (std::vector<int32_t>{0}));
  EXPECT_EQ(dst->Access, ieaRead | ieaWrite);  // restored
  EXPECT_EQ(src->Access, ieaRead | ieaWrite);
}

TEST(BmpStretchEx, WholePixelsOfEachFormat) {
  struct Case {
    TIEPixelFormat pf;
    int size;
  } cases[] = {{ie8p, 1},  {ieGray16, 2}, {ie24RGB, 3},  {ieCIELab, 3},
               {ie32f, 4}, {ieCMYK, 4},   {ieRGBA32, 4}, {ieRGB48, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.pf));
    auto src = NewBitmap(2, 1, c.pf);
    auto* s = static_cast<uint8_t*>(src->GetScanline(0));
    for (int i = 0; i < 2 * c.size; ++i) s[i] = uint8_t(i + 1);
    auto dst = NewBitmap(4, 2, c.pf);
    ASSERT_TRUE(_IEBmpStretchEx(*src, *dst, nullptr, nullptr));
    for (int32_t y = 0; y < 2; ++y) {
      auto* d = static_cast<const uint8_t*>(dst->GetScanline(y));
      for (int x = 0; x < 4; ++x)
        for (int k = 0; k < c.size; ++k) EXPECT_EQ(d[x * c.size + k], (x / 2) * c.size + k + 1);
    }
  }
  auto src = BitPicture({{1, 0, 1}});
  auto dst = NewBitmap(6, 1, ie1g);
  ASSERT_TRUE(_IEBmpStretchEx(*src, *dst, nullptr, nullptr));
  EXPECT_EQ(BitsOf(*dst), (Grid{{1, 1, 0, 0, 1, 1}}));
}

TEST(BmpStretchEx, NoFormatDoesNothingAndMismatchIsRefused) {
  TIEBitmap none;
  auto dst = NewBitmap(2, 2, ie8g);
  EXPECT_TRUE(_IEBmpStretchEx(none, *dst, nullptr, nullptr));
  auto src = GrayPicture({{1}}, ie24RGB);
  EXPECT_FALSE(_IEBmpStretchEx(*src, *dst, nullptr, nullptr));
}

}  // namespace
