// The filtered resampler: kernel values, the axis rule's edge cases, exact
// normalisation under strong reductions, uniform pictures under every
// kernel, temporary-file buffers and the dispatch by filter and format.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "imagemodel/ieresample_fast.h"
#include "imagemodel/ieresample_filtered.h"
#include "resample_support.h"

using lftest::BitPicture;
using lftest::GrayOf;
using lftest::GrayPicture;
using lftest::Grid;
using lftest::NewBitmap;

namespace {

// The filters that have an entry in ResampleKernels. Others, such as rfFastLinear, have no kernel
// and must not be used to index that table.
constexpr TResampleFilter kKernelFilters[] = {rfTriangle, rfHermite,  rfBell,    rfBSpline,
                                              rfLanczos3, rfMitchell, rfNearest, rfLinear};

Grid Uniform(int32_t w, int32_t h, int v) { return Grid(size_t(h), std::vector<int>(size_t(w), v)); }

// Every sample of the picture equals v.
bool AllEqual(TIEBitmap& b, int v) {
  for (const auto& row : GrayOf(b))
    for (int s : row)
      if (s != v) return false;
  return true;
}

TEST(ResampleKernels, ValuesAndSupports) {
  struct Case {
    TResampleFilter f;
    double x, want;
  };
  // The wanted values follow from the kernel formulas. The bell at 0.25 is 0.75 - 0.25 * 0.25 =
  // 0.6875, and the B-spline at 1.5 is 0.5 cubed over 6, which is 1/48. The box is 1 at 0.5 but 0
  // at -0.5, so it is not symmetric.
  const Case cases[] = {
      {rfTriangle, 0.25, 0.75}, {rfTriangle, -1, 0},      {rfHermite, 0.5, 0.5},      {rfBell, 0.25, 0.6875},
      {rfBell, 1, 0.125},       {rfBSpline, 0, 2.0 / 3},  {rfBSpline, 1.5, 1.0 / 48}, {rfLanczos3, 0, 1},
      {rfLanczos3, 1, 0},       {rfMitchell, 0, 8.0 / 9}, {rfMitchell, 1, 1.0 / 18},  {rfNearest, 0.5, 1},
      {rfNearest, -0.5, 0},     {rfLinear, -0.25, 0.75},  {rfLinear, 1, 0},
  };
  for (const Case& c : cases) {
    // The table starts with the filter whose value is 1, hence the - 1; a filter of value 0 would
    // index far outside it.
    const TResampleKernel& k = ResampleKernels[size_t(c.f - 1)];
    EXPECT_NEAR(k.Kernel(c.x), c.want, 1e-12) << int(c.f) << " at " << c.x;
    // A source pixel exactly at the support distance must get no weight. As the box is still 1 at
    // 0.5, its Support has to lie beyond 0.5.
    EXPECT_EQ(k.Kernel(k.Support), 0) << int(c.f);
  }
  // Sinc scales its argument by pi: sin(pi / 2) / (pi / 2) = 2 / pi.
  EXPECT_NEAR(Sinc(0.5), 2 / M_PI, 1e-15);
}

TEST(FilteredResample, AxisRuleEdgeCases) {
  // 2 x 2 enlarged to 4 x 4: the corners map onto each other.
  auto two = GrayPicture({{10, 200}, {90, 250}}, ie24RGB);
  auto four = NewBitmap(4, 4, ie24RGB);
  ASSERT_TRUE(_ResampleEx(*two, *four, rfTriangle, nullptr, nullptr));
  // Destination pixel i lies at source position i / 3, so 0 and 3 hit the source pixels exactly
  // and must return them unchanged.
  const Grid g4 = GrayOf(*four);
  EXPECT_EQ(g4[0][0], 10);
  EXPECT_EQ(g4[0][3], 200);
  EXPECT_EQ(g4[3][0], 90);
  EXPECT_EQ(g4[3][3], 250);

  // A column widened with Lanczos 3: every row repeats its source pixel.
  Grid column;
  // The values end at 9 * 25 = 225. With a width of one there is no distance between first and
  // last column to scale by, so the corner rule needs a case of its own here.
  for (int y = 0; y < 10; ++y) column.push_back({y * 25});
  auto narrow = GrayPicture(column, ie24RGB);
  auto wide = NewBitmap(5, 10, ie24RGB);
  ASSERT_TRUE(_ResampleEx(*narrow, *wide, rfLanczos3, nullptr, nullptr));
  const Grid gw = GrayOf(*wide);
  for (int y = 0; y < 10; ++y) EXPECT_EQ(gw[size_t(y)], std::vector<int>(5, y * 25)) << y;

  // The box kernel admits +0.5 but not -0.5.
  auto three = GrayPicture({{10, 20, 30}}, ie24RGB);
  auto five = NewBitmap(5, 1, ie24RGB);
  ASSERT_TRUE(_ResampleEx(*three, *five, rfNearest, nullptr, nullptr));
  // Pixel i lies at source position i / 2. Pixel 1 is thus 0.5 after source pixel 0 and 0.5 before
  // source pixel 1, and takes the former; pixel 3 at 1.5 takes source pixel 1 in the same way.
  const Grid g5 = GrayOf(*five);
  EXPECT_EQ(g5[0][1], 10);
  EXPECT_EQ(g5[0][3], 20);
}

TEST(FilteredResample, StrongReductionsAverageInsteadOfGoingBlack) {
  // 1,025 pixels to 2 with the triangle: every 8.8 weight would round to 0.
  auto row = GrayPicture(Uniform(1025, 2, 200), ie24RGB);
  auto two = NewBitmap(2, 2, ie24RGB);
  // Spread over about a thousand pixels, a weight is near 1/1024, a quarter of the 1/256 step that
  // 8.8 numbers can hold.
  ASSERT_TRUE(_ResampleEx(*row, *two, rfTriangle, nullptr, nullptr));
  EXPECT_TRUE(AllEqual(*two, 200));

  // A 100,000-fold reduction to one pixel keeps a flat row's value.
  auto wide = GrayPicture(Uniform(100000, 1, 77), ie8g);
  auto one = NewBitmap(1, 1, ie8g);
  // Rounding errors of 100,000 tiny weights would add up, so the value survives only if the
  // weights are corrected to an exact total.
  ASSERT_TRUE(ResampleGray8(*wide, *one, rfTriangle));
  EXPECT_TRUE(AllEqual(*one, 77));
}

TEST(FilteredResample, UniformPicturesStayUniformUnderEveryKernel) {
  struct Size {
    int32_t sw, sh, dw, dh;
  };
  // Covers reducing both axes, enlarging both, one of each, a single destination pixel and a
  // single source row.
  const Size sizes[] = {{40, 30, 10, 7}, {7, 5, 23, 31}, {31, 3, 4, 17}, {2, 9, 1, 1}, {9, 1, 13, 1}};
  for (TResampleFilter f : kKernelFilters)
    for (const Size& s : sizes)
      for (TIEPixelFormat pf : {ie24RGB, ie8g}) {
        SCOPED_TRACE(testing::Message() << "filter " << int(f) << " " << s.sw << "x" << s.sh << " to " << s.dw << "x"
                                        << s.dh << " format " << int(pf));
        // At 255 a weight total slightly below one would show as 254. The clamp hides a total that
        // is too large, which is why a middle gray follows.
        auto src = GrayPicture(Uniform(s.sw, s.sh, 255), pf);
        auto dst = NewBitmap(s.dw, s.dh, pf);
        ASSERT_TRUE(pf == ie24RGB ? _ResampleEx(*src, *dst, f, nullptr, nullptr) : ResampleGray8(*src, *dst, f));
        EXPECT_TRUE(AllEqual(*dst, 255));
        // 131 can drift both ways without reaching a clamp. The destination is reused, so a pixel
        // that is not rewritten would still read 255.
        auto mid = GrayPicture(Uniform(s.sw, s.sh, 131), pf);
        ASSERT_TRUE(pf == ie24RGB ? _ResampleEx(*mid, *dst, f, nullptr, nullptr) : ResampleGray8(*mid, *dst, f));
        EXPECT_TRUE(AllEqual(*dst, 131));
        // A white 1-bit picture gives white gray levels.
        auto bits = BitPicture(Uniform(s.sw, s.sh, 1));
        // The source is 1-bit but the destination is 24-bit, as the filtered result consists of
        // gray levels.
        auto gray = NewBitmap(s.dw, s.dh, ie24RGB);
        ASSERT_TRUE(_Resample1BitEx(*bits, *gray, f));
        EXPECT_TRUE(AllEqual(*gray, 255));
      }
}

// A picture with detail on both axes.
Grid Detail(int32_t w, int32_t h) {
  Grid g(static_cast<size_t>(h), std::vector<int>(static_cast<size_t>(w)));
  // The product term keeps the picture from being a plain sum of a row part and a column part, so
  // mixed-up axes change the result. The % 13 applies before the * 9.
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) g[size_t(y)][size_t(x)] = (x * 37 + y * 91 + (x * y) % 13 * 9) % 256;
  return g;
}

TEST(FilteredResample, TemporaryFileBuffersGiveTheSamePixels) {
  const Grid g = Detail(57, 43);
  for (TResampleFilter f : {rfLanczos3, rfMitchell, rfTriangle})
    for (auto [dw, dh] : {std::pair{19, 80}, std::pair{120, 11}}) {
      auto inMemory = GrayPicture(g, ie24RGB);
      auto a = NewBitmap(dw, dh, ie24RGB);
      ASSERT_TRUE(_ResampleEx(*inMemory, *a, f, nullptr, nullptr));
      auto inFile = GrayPicture(g, ie24RGB, true);
      auto b = NewBitmap(dw, dh, ie24RGB, true);
      // Without this check the test could compare two in-memory results and prove nothing about
      // files.
      ASSERT_EQ(b->Location, ieInTempFile);
      ASSERT_TRUE(_ResampleEx(*inFile, *b, f, nullptr, nullptr));
      EXPECT_EQ(GrayOf(*a), GrayOf(*b)) << int(f);
    }
}

TEST(FilteredResample, ProgressCountsSourceAndDestinationRows) {
  auto src = GrayPicture(Detail(30, 20), ie24RGB);
  auto dst = NewBitmap(8, 9, ie24RGB);
  std::vector<int32_t> seen;
  ASSERT_TRUE(_ResampleEx(
      *src, *dst, rfLanczos3, [&](void*, int32_t p) { seen.push_back(p); }, nullptr));
  // 20 source rows in the first pass and 9 destination rows in the second give 29 calls. The count
  // is asserted because front and back need a vector that is not empty.
  ASSERT_EQ(seen.size(), 29u);
  EXPECT_EQ(seen.front(), int32_t(100 / 29.5));
  // The step is 100 / 29.5, about 3.39, so the values start at 3 and end at 98; 100 is never
  // reported.
  EXPECT_EQ(seen.back(), int32_t(29 * 100 / 29.5));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

  // A 1 x 1 source: nothing written, no progress.
  seen.clear();
  auto one = GrayPicture({{9}}, ie24RGB);
  auto big = NewBitmap(3, 3, ie24RGB);
  // A single pixel is refused although a column one pixel wide is accepted above; false tells the
  // caller that the destination was left alone.
  EXPECT_FALSE(_ResampleEx(
      *one, *big, rfLanczos3, [&](void*, int32_t p) { seen.push_back(p); }, nullptr));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(AllEqual(*big, 0));
}

TEST(FilteredResample, DispatchByFilterAndFormat) {
  const Grid g = Detail(12, 10);
  // Kernel filters take no ie8g source through _ResampleEx; the area
  // resampler does.
  auto gray = GrayPicture(g, ie8g);
  auto out = NewBitmap(6, 5, ie8g);
  // The refusal must leave out at zero, since the same bitmap then shows that the bilinear call
  // does write.
  EXPECT_FALSE(_ResampleEx(*gray, *out, rfLanczos3, nullptr, nullptr));
  EXPECT_TRUE(AllEqual(*out, 0));
  EXPECT_TRUE(_ResampleEx(*gray, *out, rfBilinear, nullptr, nullptr));
  EXPECT_FALSE(AllEqual(*out, 0));

  // ResampleGray8 with a projection runs the fast linear resampler.
  auto viaProjection = NewBitmap(6, 5, ie8g), viaFast = NewBitmap(6, 5, ie8g);
  // A projection filter has no kernel weights; for gray input it must lead to the same pixels as
  // calling the fast resampler directly.
  ASSERT_TRUE(ResampleGray8(*gray, *viaProjection, rfProjectWB));
  ASSERT_TRUE(FastLinearResampleGray8(*gray, *viaFast, nullptr, nullptr));
  EXPECT_EQ(GrayOf(*viaProjection), GrayOf(*viaFast));

  // 1-bit with Lanczos 3 gives gray levels, not only black and white.
  Grid checker(10, std::vector<int>(12));
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 12; ++x) checker[size_t(y)][size_t(x)] = (x + y) & 1;
  auto bits = BitPicture(checker);
  auto levels = NewBitmap(5, 4, ie24RGB);
  ASSERT_TRUE(_Resample1BitEx(*bits, *levels, rfLanczos3));
  bool between = false;
  for (const auto& row : GrayOf(*levels))
    for (int v : row) between |= v > 0 && v < 255;
  EXPECT_TRUE(between);

  // Formats and destinations the filtered resampler does not handle.
  auto cmyk = NewBitmap(12, 10, ieCMYK);
  auto cmykOut = NewBitmap(6, 5, ieCMYK);
  // Three refusals follow: a source format without a filtered path, a destination whose format
  // differs from the source, and one bitmap used as both source and destination.
  EXPECT_FALSE(_ResampleEx(*cmyk, *cmykOut, rfTriangle, nullptr, nullptr));
  auto rgb = GrayPicture(g, ie24RGB);
  auto wrong = NewBitmap(6, 5, ie8g);
  EXPECT_FALSE(_ResampleEx(*rgb, *wrong, rfTriangle, nullptr, nullptr));
  EXPECT_FALSE(FilteredResample(*rgb, *rgb, rfTriangle, nullptr, nullptr));
}

// The separable sums with the exact weights of BuildAxisWeights in 64 bits,
// the intermediate rounded down to bytes: what the passes compute, up to
// the rounding of their shorter weights.
std::vector<uint8_t> ExactResample(const std::vector<uint8_t>& src, int32_t sw, int32_t sh, int c, int32_t dw,
                                   int32_t dh, TResampleFilter f) {
  // One set of weights per axis, built by the same function as the tested passes use, so a
  // difference in the result comes from the passes and not from the windows.
  TIEAxisWeights hor, ver;
  EXPECT_TRUE(BuildAxisWeights(sw, dw, f, hor) && BuildAxisWeights(sh, dh, f, ver));
  // Computes sample i of a destination line from a source line of length n. The caller's sample
  // function picks the row or column to read, so one body serves both directions.
  auto pass = [&](const TIEAxisWeights& ax, int64_t n, int64_t i, auto sample) {
    int64_t sum = 0;
    // The weights of pixel i start at i * Stride, and the first Count[i] of them are used.
    // First[i] + t can lie before 0 or past the end; Mirror folds it back into the line.
    for (int32_t t = 0; t < ax.Count[size_t(i)]; ++t)
      sum +=
          int64_t(sample(TIEAxisWeights::Mirror(ax.First[size_t(i)] + t, n))) * ax.Weights[size_t(i * ax.Stride + t)];
    // Filters with negative lobes can push the sum below 0 or above 255, so it is clamped while
    // still 64 bits wide; casting first would wrap it.
    return uint8_t(std::clamp<int64_t>(sum >> kResampleWeightBits, 0, 255));
  };
  // mid is already dw wide but still sh high, because the horizontal pass comes first. Swapping
  // the passes would round at a different place and change bytes.
  std::vector<uint8_t> mid(size_t(dw) * size_t(sh) * size_t(c)), out(size_t(dw) * size_t(dh) * size_t(c));
  for (int32_t y = 0; y < sh; ++y)
    for (int32_t i = 0; i < dw; ++i)
      for (int k = 0; k < c; ++k)
        mid[(size_t(y) * size_t(dw) + size_t(i)) * size_t(c) + size_t(k)] = pass(
            hor, sw, i, [&](int64_t x) { return src[(size_t(y) * size_t(sw) + size_t(x)) * size_t(c) + size_t(k)]; });
  // The vertical pass reads the rounded bytes of mid, not the source, and steps by the destination
  // width.
  for (int32_t j = 0; j < dh; ++j)
    for (int32_t i = 0; i < dw; ++i)
      for (int k = 0; k < c; ++k)
        out[(size_t(j) * size_t(dw) + size_t(i)) * size_t(c) + size_t(k)] = pass(
            ver, sh, j, [&](int64_t y) { return mid[(size_t(y) * size_t(dw) + size_t(i)) * size_t(c) + size_t(k)]; });
  return out;
}

TEST(FilteredResample, ColourChannelsStayWithinRoundingOfTheExactWeights) {
  // Channels of different content, so that a channel read from the wrong
  // place shows; sizes whose windows reach both mirrored edges and the
  // interior, reductions and enlargements.
  struct Size {
    int32_t sw, sh, dw, dh;
  };
  // The last windows reach beyond a whole row's mirror image.
  const Size sizes[] = {{203, 37, 50, 9}, {61, 40, 157, 23}, {9, 8, 4, 20}, {400, 5, 7, 5}, {5, 3, 2, 2}};
  for (TResampleFilter f : {rfLanczos3, rfMitchell, rfTriangle, rfNearest})
    for (const Size& s : sizes)
      for (TIEPixelFormat pf : {ie24RGB, ie8g}) {
        SCOPED_TRACE(testing::Message() << "filter " << int(f) << " " << s.sw << "x" << s.sh << " to " << s.dw << "x"
                                        << s.dh << " format " << int(pf));
        const int c = pf == ie24RGB ? 3 : 1;
        std::vector<uint8_t> pixels(size_t(s.sw) * size_t(s.sh) * size_t(c));
        // In the colour format i % 3 is the channel, as each pixel has three bytes: channels 0 and
        // 2 step by 5 and 7 per index, and channel 1 follows another rule. The cast keeps the low
        // byte.
        for (size_t i = 0; i < pixels.size(); ++i)
          pixels[i] = uint8_t((i % 3 == 1) ? (i * 7919) >> 3 : i * (i % 3 + 5));
        auto src = NewBitmap(s.sw, s.sh, pf);
        // Rows are copied one at a time, since a bitmap row may be longer than its pixels.
        for (int32_t y = 0; y < s.sh; ++y)
          std::memcpy(src->GetScanline(y), &pixels[size_t(y) * size_t(s.sw) * size_t(c)], size_t(s.sw) * size_t(c));
        auto dst = NewBitmap(s.dw, s.dh, pf);
        ASSERT_TRUE(pf == ie24RGB ? _ResampleEx(*src, *dst, f, nullptr, nullptr) : ResampleGray8(*src, *dst, f));
        const std::vector<uint8_t> want = ExactResample(pixels, s.sw, s.sh, c, s.dw, s.dh, f);
        int worst = 0;
        for (int32_t y = 0; y < s.dh; ++y) {
          const auto* row = static_cast<const uint8_t*>(dst->GetScanline(y));
          for (int32_t x = 0; x < s.dw * c; ++x)
            worst =
                std::max(worst, std::abs(int(row[x]) - int(want[size_t(y) * size_t(s.dw) * size_t(c) + size_t(x)])));
        }
        // The largest difference over the whole picture is judged, which gives one failure per
        // combination instead of one per sample.
        EXPECT_LE(worst, 2);
      }
}

TEST(AxisWeights, SumToOneAndStayInsideTheMirroredRow) {
  for (TResampleFilter f : kKernelFilters)
    for (auto [n, m] : {std::pair{1025, 2}, std::pair{3, 5}, std::pair{100, 99}, std::pair{7, 1}, std::pair{1, 9}}) {
      TIEAxisWeights ax;
      ASSERT_TRUE(BuildAxisWeights(n, m, f, ax));
      for (int64_t i = 0; i < m; ++i) {
        int64_t sum = 0;
        for (int32_t t = 0; t < ax.Count[size_t(i)]; ++t) sum += ax.Weights[size_t(i * ax.Stride + t)];
        // The total must be exact, not close: a flat value v then sums to v <<
        // kResampleWeightBits, and shifting back gives v again, which is what keeps uniform
        // pictures uniform.
        EXPECT_EQ(sum, int64_t(1) << kResampleWeightBits) << int(f) << " " << n << "->" << m << " at " << i;
        // A window may start up to Pad pixels before the row and end up to Pad pixels after it, so
        // a row extended by Pad on both sides covers every read.
        EXPECT_GE(ax.First[size_t(i)], -ax.Pad);
        EXPECT_LE(ax.First[size_t(i)] + ax.Count[size_t(i)], n + ax.Pad);
      }
    }
  TIEAxisWeights ax;
  // An empty source axis and a filter without a kernel are both reported as false.
  EXPECT_FALSE(BuildAxisWeights(0, 5, rfTriangle, ax));
  EXPECT_FALSE(BuildAxisWeights(5, 5, rfFastLinear, ax));
}

}  // namespace
