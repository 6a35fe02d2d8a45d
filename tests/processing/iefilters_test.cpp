/*
 * Runs the 3x3 presets, the median, the sharpeners, the red-eye removal and the edge map on small
 * pictures and checks the resulting pixels. An operation is called either on a processing
 * component, which adds undo, captions, progress and finish notices, or as a bare core function on
 * the bitmap. Expected pixels come from hand-worked numbers, from a slow pixel-by-pixel reference,
 * or from a second picture built with the same arguments. The tests therefore rely on Noise giving
 * equal pictures for equal arguments. Colours written as TRGB list blue first, then green, then
 * red.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "processing/ieautosharp.h"
#include "processing/iefilters.h"
#include "processing/ieproc.h"
#include "noise_support.h"
#include "proc_support.h"

namespace {

using proctest::Noise;
using proctest::Px;
using proctest::SamePixels;
using proctest::SetPx;

using Op = std::function<void(TViruzIvProc&)>;

// Runs the operation on a component attached to `b` with in-memory
// snapshots; answers the undo caption and counts finish notifications.
std::string RunOp(TIEBitmap& b, const Op& op, int* finished = nullptr) {
  // The component lives only for this call, so its undo entries are gone when the function
  // returns. A test that wants to call Undo afterwards must keep a component of its own.
  TViruzIvProc proc;
  proc.UndoLocation = ieInMemory;
  proc.SetAttachedIEBitmap(&b);
  int n = 0;
  proc.OnFinishWork = [&](void*) { ++n; };
  op(proc);
  if (finished) *finished = n;
  // Stays empty when the operation leaves no undo entry, which is what the abort test looks for.
  std::string c;
  proc.UndoCaption(0, c);
  return c;
}

TEST(FilterPresetTest, NinePresetsFromStartUp) {
  const std::vector<std::string> names = {"None",        "Blur",        "Edges",      "Emboss",    "High Pass 1",
                                          "High Pass 2", "High Pass 3", "Low Pass 1", "Low Pass 2"};
  // More presets than nine are accepted, but fewer must stop the test here, because the next line
  // steps nine entries forward from begin().
  ASSERT_GE(FilterPresetNames().size(), names.size());
  EXPECT_EQ(std::vector<std::string>(FilterPresetNames().begin(), FilterPresetNames().begin() + 9), names);
  EXPECT_EQ(FilterPreset(1).Divisor, 9);
  EXPECT_EQ(FilterPreset(8).Weights, (std::array<int32_t, 9>{1, 2, 1, 2, 4, 2, 1, 2, 1}));
  EXPECT_EQ(FilterPreset(-1).Weights[4], 1);  // out of range: "None"
}

TEST(FilterPresetTest, Filter3x3Gray8) {
  auto g = proctest::Solid(6, 5, ie8g, 90);
  g->SetPixel8(2, 2, 180);
  auto none = proctest::Solid(6, 5, ie8g, 0);
  // The copy is taken before any filter runs, since Filter3x3Gray8 works in place and `g` is
  // needed unfiltered for the Edges preset below.
  g->CopyRegionTo(*none, 0, 0, 0, 0, 6, 5);
  Filter3x3Gray8(*none, FilterPreset(0), 0, 0, 6, 5);
  EXPECT_EQ(none->GetPixel8(2, 2), 180);
  EXPECT_EQ(none->GetPixel8(0, 0), 90);
  // Edges: flat areas become 0, the spot 8 x 90 = 720 -> 255, its
  // neighbours |90 x 7 + 180 - 8 x 90| = 90.
  Filter3x3Gray8(*g, FilterPreset(2), 0, 0, 6, 5);
  EXPECT_EQ(g->GetPixel8(2, 2), 255);
  EXPECT_EQ(g->GetPixel8(3, 3), 90);
  EXPECT_EQ(g->GetPixel8(5, 4), 0);
  EXPECT_EQ(g->GetPixel8(0, 0), 0);
  // Blur on a rectangle given from before the picture: clamped, and only
  // columns < 3 and rows < 2 change.
  auto r = proctest::Solid(6, 5, ie8g, 0);
  r->SetPixel8(1, 1, 90);
  Filter3x3Gray8(*r, FilterPreset(1), -1000, -1000, 3, 2);
  // The spot of 90 lies once in the window of each of these pixels, so the result is 90 x 1 / 9 =
  // 10. Pixel (1, 2) has the spot in its window too and would also become 10 if row 2 were
  // processed, so its 0 shows that the lower bound is exclusive.
  EXPECT_EQ(r->GetPixel8(0, 0), 10);
  EXPECT_EQ(r->GetPixel8(2, 1), 10);
  EXPECT_EQ(r->GetPixel8(1, 2), 0);  // outside the rectangle
  // Other formats are left alone.
  auto c = Noise(4, 4);
  auto c0 = Noise(4, 4);
  Filter3x3Gray8(*c, FilterPreset(2), 0, 0, 4, 4);
  EXPECT_TRUE(SamePixels(*c, *c0));
}

// On a flat picture each neighbour equals the centre, so a filter may change a pixel only through
// wrong weights, rounding or border handling. The tones 0 and 255 would show a result that wraps
// round at either end of the byte.
TEST(NeighbourhoodOperationTest, UniformPicturesStayUniform) {
  const std::vector<std::pair<const char*, Op>> ops = {
      {"median 3", [](TViruzIvProc& p) { p.MedianFilter(3, 3, 50, 50, 1, 50, 0); }},
      {"median 2 (even)", [](TViruzIvProc& p) { p.MedianFilter(2, 2, 50, 50, 1, 50, 0); }},
      {"median 10 threshold 0", [](TViruzIvProc& p) { p.MedianFilter(10, 10, 50, 50, 1, 0, 0); }},
      {"median 5x3", [](TViruzIvProc& p) { p.MedianFilter(5, 3, 50, 50, 1, 100, 0); }},
      {"sharpen", [](TViruzIvProc& p) { p.Sharpen(20, 5); }},
      {"sharpen 2", [](TViruzIvProc& p) { p.Sharpen(7, 2); }},
      {"autosharp", [](TViruzIvProc& p) { p.AutoSharp(68, 0.035); }},
      {"blur", [](TViruzIvProc& p) { p.Blur(7); }},
  };
  for (const auto& [name, op] : ops)
    for (uint8_t v : {0, 77, 200, 255}) {
      // Blue gets half the value, rounded down (77 gives 38), so a filter that mixes up its
      // channels fails even though the picture is flat. RGBColor takes red first, whereas the TRGB
      // compared below starts with blue.
      auto b = proctest::Solid(23, 17, ie24RGB, proctest::RGBColor(v, v, uint8_t(v / 2)));
      RunOp(*b, op);
      for (int32_t y = 0; y < 17; ++y)
        for (int32_t x = 0; x < 23; ++x) ASSERT_EQ(Px(*b, x, y), (TRGB{uint8_t(v / 2), v, v})) << name << " " << int(v);
    }
}

// Keeps the component alive between the operation and Undo, which is why RunOp is not used. The
// captions in the table are the exact undo captions; Blur's includes its radius.
TEST(NeighbourhoodOperationTest, UndoRestoresEveryOperationExactly) {
  const std::vector<std::pair<std::string, Op>> ops = {
      {"MedianFilter", [](TViruzIvProc& p) { p.MedianFilter(3, 3, 50, 50, 1, 50, 0); }},
      {"Sharpen", [](TViruzIvProc& p) { p.Sharpen(10, 3); }},
      {"RemoveRedEyes", [](TViruzIvProc& p) { p.RemoveRedEyes(); }},
      {"AutoSharp", [](TViruzIvProc& p) { p.AutoSharp(68, 0.035); }},
      {"Blur 1.5", [](TViruzIvProc& p) { p.Blur(1.5); }},
      {"AddSoftShadow", [](TViruzIvProc& p) { p.AddSoftShadow(2, 1, 1, true, 0, 100); }},
  };
  for (const auto& [caption, op] : ops) {
    auto b = Noise(31, 27);
    auto orig = Noise(31, 27);
    TViruzIvProc proc;
    proc.UndoLocation = ieInMemory;
    proc.SetAttachedIEBitmap(b.get());
    int finished = 0;
    proc.OnFinishWork = [&](void*) { ++finished; };
    op(proc);
    EXPECT_EQ(finished, 1) << caption;
    std::string c;
    proc.UndoCaption(0, c);
    EXPECT_EQ(c, caption);
    // Without this check an operation that did nothing would pass the undo comparison as well.
    EXPECT_FALSE(SamePixels(*b, *orig)) << caption;
    proc.Undo();
    EXPECT_TRUE(SamePixels(*b, *orig)) << caption;
    // AddSoftShadow gives the picture an alpha channel, so undo has to take that away again
    // besides restoring the pixels.
    EXPECT_FALSE(b->HasAlphaChannel()) << caption;
  }
}

// Each operation must report a progress above 10 and then look at Aborting before it completes;
// otherwise the picture would be changed and the finish notice sent. The width and alpha checks
// matter for the shadow, which enlarges the canvas and adds an alpha channel.
TEST(NeighbourhoodOperationTest, AbortingLeavesThePictureUnchanged) {
  const std::vector<std::pair<const char*, Op>> ops = {
      {"median", [](TViruzIvProc& p) { p.MedianFilter(3, 3, 50, 50, 1, 50, 0); }},
      {"sharpen", [](TViruzIvProc& p) { p.Sharpen(10, 3); }},
      {"red eyes", [](TViruzIvProc& p) { p.RemoveRedEyes(); }},
      {"autosharp", [](TViruzIvProc& p) { p.AutoSharp(68, 0.035); }},
      {"shadow", [](TViruzIvProc& p) { p.AddSoftShadow(2, 1, 1, true, 0, 100); }},
  };
  for (const auto& [name, op] : ops) {
    auto b = Noise(30, 60);
    auto orig = Noise(30, 60);
    int finished = 0;
    const std::string caption = RunOp(
        *b,
        [&](TViruzIvProc& p) {
          // The handler is installed inside the operation because the component does not exist
          // before RunOp creates it. Capturing `p` by reference is fine, as the component outlives
          // the handler's calls.
          p.OnProgress = [&p](void*, int32_t v) {
            if (v > 10) p.Aborting = true;
          };
          op(p);
        },
        &finished);
    EXPECT_TRUE(SamePixels(*b, *orig)) << name;
    EXPECT_EQ(b->Width, 30) << name;
    EXPECT_FALSE(b->HasAlphaChannel()) << name;
    EXPECT_EQ(finished, 0) << name;
    EXPECT_EQ(caption, "") << name;
  }
}

// The median as the rules read, pixel by pixel: sorted window luminances
// for the levels, the neighbours' mean and the nearest neighbour to it.
void ReferenceMedian(TIEBitmap& src, TIEBitmap& dst, int32_t a, int32_t b, int32_t threshold, uint8_t mode) {
  // Halving and rebuilding makes each window side odd: 2 and 3 both give a half width of 1 and
  // thus three columns. `n` counts the whole window with its centre, and `q` is a quarter of it.
  // For 3 x 3 that is n = 9 and q = 2, so the levels sit at the sorted places 2, 4 and 6.
  const int32_t w = src.Width, h = src.Height, hw = a / 2, hh = b / 2;
  const int32_t n = (2 * hw + 1) * (2 * hh + 1), q = n / 4;
  int32_t lo = q, med = n / 2, hi = 3 * q;
  if (mode == 0) {
    // A threshold above 50 spreads the two levels, one below 50 draws them together. The order
    // matters, because `hi` is worked out from the new `lo`. For 5 x 5 and threshold 80, q = 6: lo
    // = 6 - trunc(3.6) = 3 and hi = 18 + trunc(0.6 x 3) = 19. For 7 x 3 and threshold 0, q = 5: lo
    // = 10 and hi = 5, so they even change places.
    lo = q - int32_t(std::trunc((threshold - 50) * 0.02 * q));
    hi = 3 * q + int32_t(std::trunc((threshold - 50) * 0.02 * lo));
  }
  // The literals 1 and 50 match arguments that the comparison test passes to MedianFilterCore, so
  // this reference holds for those calls only. With the weight 1, c1 is 5.32; for n = 9 this gives
  // wt = 5.32 x 8 + 1 = 43.56 and k1 = 1 / 34.56. A window of one pixel must not get here, because
  // n - 1 would be 0.
  const double inv = 1.0 / (n - 1), c1 = 6.36 - (0.04 * 1 + 1), wt = c1 * (n - 1) + 1, k1 = 1 / (wt - n);
  const double k2 = 50 * 0.5 / (n - 1);
  const int32_t t = int32_t(std::trunc(threshold * 2.56));
  // Fractions are cut off, not rounded, so 121.9 becomes 121. The filter has to do the same to
  // match exactly.
  auto clamp = [](double v) { return uint8_t(v <= 0 ? 0 : (v >= 255 ? 255 : std::trunc(v))); };
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const TRGB c = Px(src, x, y);
      // A pixel counts as border when its window would reach outside the picture. If the picture
      // is smaller than the window this holds for each pixel, and nothing is filtered.
      if (y < hh || y >= h - hh || x < hw || x >= w - hw) {
        SetPx(dst, x, y, mode == 2 ? TRGB{255, 255, 255} : c);
        continue;
      }
      std::vector<int32_t> lum;
      int64_t sum[3] = {0, 0, 0};
      for (int32_t yy = y - hh; yy <= y + hh; ++yy)
        for (int32_t xx = x - hw; xx <= x + hw; ++xx) {
          const TRGB p = Px(src, xx, yy);
          // The weights add up to 256, so after the shift the luminance stays within 0..255 and
          // white gives exactly 255.
          lum.push_back((54 * p.r + 182 * p.g + 20 * p.b) >> 8);
          // The centre goes into the sorted luminances but not into the sums, so the levels index
          // `n` values while the mean divides by n - 1.
          if (yy != y || xx != x) sum[0] += p.b, sum[1] += p.g, sum[2] += p.r;
        }
      std::sort(lum.begin(), lum.end());
      const TRGB m{clamp(sum[0] * inv), clamp(sum[1] * inv), clamp(sum[2] * inv)};
      TRGB best{255, 255, 255};
      int32_t bestDist = INT32_MAX;
      for (int32_t yy = y - hh; yy <= y + hh; ++yy)
        for (int32_t xx = x - hw; xx <= x + hw; ++xx) {
          if (yy == y && xx == x) continue;
          const TRGB p = Px(src, xx, yy);
          const int32_t d = std::abs(p.r - m.r) + std::abs(p.g - m.g) + std::abs(p.b - m.b);
          // The strict comparison lets the first neighbour in row order win a tie. Neighbours at
          // equal distance can differ in colour, so a filter scanning in another order could give
          // other pixels.
          if (d < bestDist) bestDist = d, best = p;
        }
      const int32_t llo = lum[size_t(lo)], lmed = lum[size_t(med)], lhi = lum[size_t(hi)];
      TRGB out;
      if (mode == 0) {
        const int32_t dd = lhi - llo;
        // The pixel keeps its colour only if all three channels lie closer to the median luminance
        // than the distance between the two levels. When the levels are equal, `dd` is 0 and
        // nothing can be kept, so the neighbour nearest to the mean is taken.
        const bool keep = t != 0 && std::abs(c.r - lmed) < dd && std::abs(c.g - lmed) < dd && std::abs(c.b - lmed) < dd;
        out = keep ? c : best;
      } else if (mode == 1) {
        // Moves the pixel away from the chosen neighbour, by their difference times n / (wt - n).
        // For n = 9, a value of 100 beside 90 gives (4356 - 810) / 34.56 = 102.6, stored as 102.
        // If both are equal the value stays as it is.
        out = TRGB{clamp((c.b * wt - best.b * double(n)) * k1), clamp((c.g * wt - best.g * double(n)) * k1),
                   clamp((c.r * wt - best.r * double(n)) * k1)};
      } else {
        // Compares only green with the median luminance. For 5 x 5 the difference is multiplied by
        // 25 x 25 / 24 = 26.04, and threshold 40 gives t = 102. A green 6 above the median yields
        // 255 - 156 = 99 and turns black; 5 above yields 125 and stays white.
        const double v = 255 - double(clamp((double(c.g) * n - double(lmed) * n) * k2));
        out = v < t ? TRGB{0, 0, 0} : TRGB{255, 255, 255};
      }
      SetPx(dst, x, y, out);
    }
}

TEST(MedianTest, RunningHistogramGivesTheRulesResults) {
  struct Case {
    int32_t a, b, threshold;
    uint8_t mode;
  };
  // The cases cover an even window size, windows that are not square, thresholds on both sides of
  // 50 and all three modes. With threshold 0, `t` is 0 and mode 0 replaces each pixel inside the
  // border.
  for (const Case& c : {Case{3, 3, 50, 0}, Case{5, 5, 80, 0}, Case{2, 2, 50, 0}, Case{11, 11, 50, 0}, Case{7, 3, 0, 0},
                        Case{21, 5, 30, 0}, Case{3, 3, 50, 1}, Case{5, 5, 40, 2}}) {
    for (uint32_t seed : {3u, 4u}) {
      auto b = Noise(45, 30, ie24RGB, ieInMemory, seed);
      // Smooth the noise a little so that many pixels keep their colour.
      for (int32_t y = 0; y < 30; ++y)
        for (int32_t x = 0; x < 45; ++x) {
          TRGB p = Px(*b, x, y);
          // Pixels whose red is not a multiple of 8 get a colour from a narrow range, with red
          // rising slowly from left to right. The others stay raw noise and act as outliers, so
          // both the keeping and the replacing branch of mode 0 have work to do.
          if ((p.r & 7) != 0) p = TRGB{uint8_t(100 + (p.b & 15)), uint8_t(110 + (p.g & 15)), uint8_t(120 + x)};
          SetPx(*b, x, y, p);
        }
      // Noise serves here only to get bitmaps of the right size: `src` is overwritten by the copy
      // and `want` by the reference. The copy must come before MedianFilterCore, which changes `b`
      // in place.
      auto src = Noise(45, 30);
      b->CopyRegionTo(*src, 0, 0, 0, 0, 45, 30);
      auto want = Noise(45, 30);
      ReferenceMedian(*src, *want, c.a, c.b, c.threshold, c.mode);
      ASSERT_TRUE(MedianFilterCore(*b, c.a, c.b, 50, 50, 1, c.threshold, c.mode, nullptr, nullptr));
      EXPECT_TRUE(SamePixels(*b, *want)) << c.a << "x" << c.b << " t " << c.threshold << " mode " << int(c.mode);
    }
  }
}

TEST(NeighbourhoodOperationTest, PicturesInATemporaryFileGiveTheSameResults) {
  const std::vector<std::pair<const char*, std::function<bool(TIEBitmap&)>>> cores = {
      {"median", [](TIEBitmap& b) { return MedianFilterCore(b, 5, 5, 50, 50, 1, 50, 0, nullptr, nullptr); }},
      {"sharpen", [](TIEBitmap& b) { return SharpenCore(b, 0, 0, b.Width, b.Height, 12, 5, nullptr, nullptr); }},
      {"red eyes", [](TIEBitmap& b) { return RedEyeCore(b, 0, 0, b.Width, b.Height, nullptr, nullptr); }},
      {"autosharp", [](TIEBitmap& b) { return AutoSharpCore(b, 68, nullptr, nullptr, 0.035); }},
  };
  for (const auto& [name, core] : cores) {
    auto mem = Noise(37, 29, ie24RGB, ieInMemory, 5);
    auto file = Noise(37, 29, ie24RGB, ieInTempFile, 5);
    // If the bitmap were quietly kept in memory, the comparison below would set two equal cases
    // against each other and prove nothing.
    ASSERT_EQ(file->Location, ieInTempFile);
    ASSERT_TRUE(core(*mem)) << name;
    ASSERT_TRUE(core(*file)) << name;
    EXPECT_TRUE(SamePixels(*mem, *file)) << name;
  }
}

TEST(MedianTest, BordersTinyPicturesAndUnusualArguments) {
  // The border hw columns and hh rows wide is a copy (mode 2: white).
  auto b = Noise(12, 9);
  auto orig = Noise(12, 9);
  // The window 5 x 3 gives hw = 2 and hh = 1, so the border is columns 0, 1, 10 and 11 and rows 0
  // and 8. Columns 1 and 10 are the innermost ones, where a border one column too narrow would
  // show.
  ASSERT_TRUE(MedianFilterCore(*b, 5, 3, 50, 50, 1, 50, 0, nullptr, nullptr));
  for (int32_t x = 0; x < 12; ++x) EXPECT_EQ(Px(*b, x, 0), Px(*orig, x, 0));
  for (int32_t y = 0; y < 9; ++y) {
    EXPECT_EQ(Px(*b, 1, y), Px(*orig, 1, y));
    EXPECT_EQ(Px(*b, 10, y), Px(*orig, 10, y));
  }
  auto m2 = Noise(12, 9);
  ASSERT_TRUE(MedianFilterCore(*m2, 5, 3, 50, 50, 1, 30, 2, nullptr, nullptr));
  for (int32_t y = 0; y < 9; ++y)
    for (int32_t x = 0; x < 12; ++x) {
      const TRGB p = Px(*m2, x, y);
      ASSERT_TRUE(p == (TRGB{0, 0, 0}) || p == (TRGB{255, 255, 255})) << x << "," << y;
      if (x < 2 || x > 9 || y == 0 || y == 8) {
        ASSERT_EQ(p, (TRGB{255, 255, 255})) << x << "," << y;
      }
    }
  // Windows larger than the picture, windows without neighbours, modes
  // without a rule and the weight that divides by zero leave the picture
  // (mode 2 of a picture that is all border: white).
  struct Case {
    int32_t w, h, a, b, weight;
    uint8_t mode;
    bool white;
  };
  // The weight 109 is the one that divides by zero: by the formula in ReferenceMedian, c1 = 6.36 -
  // (0.04 x 109 + 1) = 1, so wt = n and wt - n = 0. Sizes 1 and 0 make a window of a single pixel,
  // with no neighbours to average. The core is expected to return true in each of these cases too.
  for (const Case& c :
       {Case{2, 2, 5, 5, 1, 0, false}, Case{4, 30, 9, 3, 1, 1, false}, Case{9, 9, 1, 1, 1, 0, false},
        Case{9, 9, 0, 0, 1, 0, false}, Case{9, 9, -7, -7, 1, 0, false}, Case{9, 9, 3, 3, 1, 3, false},
        Case{9, 9, 3, 3, 1, 255, false}, Case{9, 9, 3, 3, 109, 1, false}, Case{3, 3, 11, 11, 1, 2, true}}) {
    auto p = Noise(c.w, c.h);
    auto p0 = Noise(c.w, c.h);
    ASSERT_TRUE(MedianFilterCore(*p, c.a, c.b, 50, 50, c.weight, 50, c.mode, nullptr, nullptr));
    if (c.white) {
      for (int32_t y = 0; y < c.h; ++y)
        for (int32_t x = 0; x < c.w; ++x) ASSERT_EQ(Px(*p, x, y), (TRGB{255, 255, 255}));
    } else {
      EXPECT_TRUE(SamePixels(*p, *p0)) << c.w << "x" << c.h << " " << c.a << "x" << c.b << " mode " << int(c.mode);
    }
  }
}

TEST(MedianTest, RemovesIsolatedSpotsAndEvenWindowsDoNotBrighten) {
  // A mid-gray picture with a white and a black spot: the spots go, the
  // rest stays; with the 2 x 2 window (a 3 x 3 one, N = 9 neighbours' mean
  // over 8) the result stays mid-gray instead of turning white.
  for (int32_t size : {2, 3}) {
    auto b = proctest::Solid(9, 9, ie24RGB, proctest::RGBColor(120, 120, 120));
    SetPx(*b, 3, 3, TRGB{255, 255, 255});
    SetPx(*b, 5, 5, TRGB{0, 0, 0});
    ASSERT_TRUE(MedianFilterCore(*b, size, size, 50, 50, 1, 50, 0, nullptr, nullptr));
    EXPECT_EQ(Px(*b, 3, 3), (TRGB{120, 120, 120})) << size;
    EXPECT_EQ(Px(*b, 5, 5), (TRGB{120, 120, 120})) << size;
    // This pixel touches both spots. Its sorted luminances are 0, seven times 120 and 255, so the
    // levels at places 2 and 6 are equal and it is not kept. The neighbours' mean is (6 x 120 +
    // 255 + 0) / 8 = 121.9, cut to 121, and the nearest neighbour is 120.
    EXPECT_EQ(Px(*b, 4, 4), (TRGB{120, 120, 120})) << size;
  }
}

TEST(SharpenTest, TinyPicturesCornersAndNeighbourhoods) {
  // Intensity 0 copies; neighbourhood 0 or 1 changes nothing.
  for (auto [intensity, hood] : {std::pair{0, 3}, std::pair{20, 0}, std::pair{20, 1}, std::pair{20, -4}}) {
    auto b = Noise(7, 5);
    auto orig = Noise(7, 5);
    ASSERT_TRUE(SharpenCore(*b, 0, 0, 7, 5, intensity, hood, nullptr, nullptr));
    EXPECT_TRUE(SamePixels(*b, *orig)) << intensity << "," << hood;
  }
  // A corner pixel with h = 1: the mean is the single diagonal neighbour.
  auto c = proctest::Solid(4, 4, ie24RGB, proctest::RGBColor(100, 100, 100));
  SetPx(*c, 1, 1, TRGB{40, 40, 40});
  // At intensity 10 the difference from the mean is added once in full. The centre is left out of
  // the mean; with it the result would be lower than 160.
  ASSERT_TRUE(SharpenCore(*c, 0, 0, 4, 4, 10, 3, nullptr, nullptr));
  EXPECT_EQ(Px(*c, 0, 0), (TRGB{160, 160, 160}));  // (100 - 40) x 1 + 100
  // Pictures smaller than the window: the window is clamped.
  for (auto [w, h] : {std::pair{1, 1}, std::pair{1, 6}, std::pair{6, 1}, std::pair{2, 2}}) {
    auto t = Noise(w, h);
    ASSERT_TRUE(SharpenCore(*t, 0, 0, w, h, 15, 9, nullptr, nullptr));
  }
  // The running sums give what SharpenPixel computes pixel by pixel.
  for (int32_t hood : {2, 3, 5, 8}) {
    // Three equal pictures from one seed. SharpenPixel reads `src` and writes `slow`, so already
    // sharpened pixels never enter a later window. SharpenCore has to give the same result
    // although it works in place.
    auto src = Noise(29, 21, ie24RGB, ieInMemory, 11);
    auto fast = Noise(29, 21, ie24RGB, ieInMemory, 11);
    auto slow = Noise(29, 21, ie24RGB, ieInMemory, 11);
    ASSERT_TRUE(SharpenCore(*fast, 0, 0, 29, 21, 13, hood, nullptr, nullptr));
    for (int32_t y = 0; y < 21; ++y)
      for (int32_t x = 0; x < 29; ++x) SharpenPixel(*src, *slow, x, y, 13, hood);
    EXPECT_TRUE(SamePixels(*fast, *slow)) << hood;
  }
}

TEST(RedEyeTest, StronglyRedPixelsLoseTheirRed) {
  auto b = std::make_unique<TIEBitmap>(4, 2, ie24RGB);
  const TRGB in[4] = {TRGB{20, 20, 200}, TRGB{100, 100, 100}, TRGB{0, 0, 255}, TRGB{60, 60, 110}};
  for (int32_t x = 0; x < 4; ++x) SetPx(*b, x, 0, in[x]), SetPx(*b, x, 1, in[x]);
  EXPECT_EQ(RunOp(*b, [](TViruzIvProc& p) { p.RemoveRedEyes(); }), "RemoveRedEyes");
  // With a = 0 red vanishes completely, while green keeps three quarters of its 20 and blue half.
  // In the last case a = 0.8375 squared = 0.701, so red falls from 110 to 77 and green and blue
  // lose only a little.
  EXPECT_EQ(Px(*b, 0, 0), (TRGB{10, 15, 0}));      // (200, 20, 20): a = 0
  EXPECT_EQ(Px(*b, 1, 0), (TRGB{100, 100, 100}));  // gray: unchanged
  EXPECT_EQ(Px(*b, 2, 1), (TRGB{0, 0, 0}));        // pure red: s = 1, ratio 0
  // (110, 60, 60): s = 120, f = 1, red = 0.9167, a = (1.775 - 0.9375)^2.
  EXPECT_EQ(Px(*b, 3, 0), (TRGB{51, 56, 77}));
}

TEST(AutoSharpTest, EdgeMapRulesAndAlphaKept) {
  // A dark square on a light ground: edges along its outline only.
  auto b = proctest::Solid(40, 30, ie24RGB, proctest::RGBColor(220, 220, 220));
  for (int32_t y = 10; y < 20; ++y)
    for (int32_t x = 12; x < 26; ++x) SetPx(*b, x, y, TRGB{30, 30, 30});
  TIEBitmap edges;
  std::vector<int32_t> stages;
  ASSERT_TRUE(ShenCastanEdgeMap(*b, edges, 7, 0.035, 0.9, 0, true, [&](void*, int32_t v) { stages.push_back(v); }));
  // One report for each of six stages, at k x 100 / 6 rounded down.
  EXPECT_EQ(stages, (std::vector<int32_t>{16, 33, 50, 66, 83, 100}));
  ASSERT_EQ(edges.PixelFormat, ie1g);
  int32_t count = 0;
  for (int32_t y = 0; y < 30; ++y) {
    const auto* row = static_cast<const uint8_t*>(edges.GetScanline(y));
    EXPECT_TRUE(GetPixelBit(row, 0));
    for (int32_t x = 0; x < 40; ++x) {
      // A set bit is background and a cleared bit is an edge, so `count` counts edge pixels.
      if (GetPixelBit(row, x)) continue;
      ++count;
      // The square covers columns 12 to 25 and rows 10 to 19; the bounds allow three pixels more
      // on each side.
      EXPECT_TRUE(x >= 9 && x <= 28 && y >= 7 && y <= 22) << x << "," << y;  // near the outline
    }
  }
  EXPECT_GT(count, 20);
  const auto* last = static_cast<const uint8_t*>(edges.GetScanline(29));
  for (int32_t x = 0; x < 40; ++x) EXPECT_TRUE(GetPixelBit(last, x));

  // A flat picture has no edges; Intensity 0 copies; the alpha channel
  // stays (also when the picture is sharpened).
  for (int32_t intensity : {0, 68}) {
    auto p = Noise(25, 20);
    auto p0 = Noise(25, 20);
    TIEBitmap* a = p->GetAlphaChannel();
    a->Fill(0);
    a->SetPixel8(3, 4, 200);
    // The alpha values were written straight into the channel, so its Full flag is cleared by hand
    // to go with them.
    a->SetFull(false);
    RunOp(*p, [&](TViruzIvProc& pr) { pr.AutoSharp(intensity, 0.035); });
    ASSERT_TRUE(p->HasAlphaChannel()) << intensity;
    EXPECT_EQ(p->GetAlphaPixel(3, 4), 200);
    EXPECT_EQ(p->GetAlphaPixel(5, 5), 0);
    // One check for both passes: at intensity 0 the pixels must be equal, at 68 they must differ.
    EXPECT_EQ(SamePixels(*p, *p0), intensity == 0);
  }
}

TEST(AutoSharpTest, LongEdgeChainsNeedNoDeepStack) {
  // A spiral of narrow stripes: one zero-crossing contour hundreds of
  // thousands of pixels long, walked without recursion.
  const int32_t n = 900;
  auto b = std::make_unique<TIEBitmap>();
  // The location and the threshold are set before Allocate, so that they apply when the 900 x 900
  // picture gets its storage.
  b->SetLocation(ieInMemory);
  b->MemoryThreshold = INT64_MAX;
  ASSERT_TRUE(b->Allocate(n, n, ie24RGB));
  std::vector<uint8_t> tone(size_t(n) * n);
  for (int32_t y = 0; y < n; ++y) {
    auto* row = static_cast<TRGB*>(b->GetScanline(y));
    for (int32_t x = 0; x < n; ++x) {
      const double dx = x - n / 2.0, dy = y - n / 2.0;
      const double r = std::sqrt(dx * dx + dy * dy), t = std::atan2(dy, dx);
      // Bright and dark bands, each 6 pixels wide, repeat every 12. Over a full turn `t` runs
      // through 2 pi and shifts the pattern by 12, exactly one period, so the bands join where
      // atan2 jumps and form a spiral instead of separate rings.
      const uint8_t v = std::fmod(r - t * 6 / 3.14159265, 12.0) < 6 ? 230 : 20;
      row[x] = TRGB{v, v, v};
      // The original tones are kept apart because AutoSharpCore later overwrites the bitmap, and
      // the final check needs to know which tone each pixel had.
      tone[size_t(y) * n + size_t(x)] = v;
    }
  }
  // Pixels within 2 of a change of tone (away from the borders, where the
  // picture repeats).
  constexpr int32_t kNear = 2, kMargin = 10;
  std::vector<uint8_t> nearStripe(size_t(n) * n, 0);
  for (int32_t y = 1; y < n; ++y)
    for (int32_t x = 1; x < n; ++x) {
      const uint8_t v = tone[size_t(y) * n + size_t(x)];
      if (v == tone[size_t(y) * n + size_t(x - 1)] && v == tone[size_t(y - 1) * n + size_t(x)]) continue;
      // The change lies between x - 1 and x, or between y - 1 and y, so the box starts one pixel
      // earlier to reach equally far on both sides. For x = 50 it covers columns 47 to 52. The
      // limits keep it inside the picture.
      for (int32_t j = std::max(0, y - 1 - kNear); j <= std::min(n - 1, y + kNear); ++j)
        for (int32_t i = std::max(0, x - 1 - kNear); i <= std::min(n - 1, x + kNear); ++i)
          nearStripe[size_t(j) * n + size_t(i)] = 1;
    }
  int64_t stripePixels = 0;
  for (int32_t y = kMargin; y < n - kMargin; ++y)
    for (int32_t x = kMargin; x < n - kMargin; ++x) stripePixels += nearStripe[size_t(y) * n + size_t(x)];

  // Both edge maps follow the stripes: their edges lie on the changes of
  // tone, and the long contour is found, not given up on.
  for (auto [thin, hysteresis] : {std::pair{0, true}, std::pair{3, false}}) {
    SCOPED_TRACE(testing::Message() << "thin " << thin << " hysteresis " << hysteresis);
    TIEBitmap edges;
    ASSERT_TRUE(ShenCastanEdgeMap(*b, edges, 7, 0.2, 0.9, thin, hysteresis));
    ASSERT_EQ(edges.PixelFormat, ie1g);
    ASSERT_EQ(edges.Width, n);
    ASSERT_EQ(edges.Height, n);
    int64_t onStripe = 0, astray = 0;
    for (int32_t y = kMargin; y < n - kMargin; ++y) {
      const auto* row = static_cast<const uint8_t*>(edges.GetScanline(y));
      for (int32_t x = kMargin; x < n - kMargin; ++x) {
        if (GetPixelBit(row, x)) continue;
        (nearStripe[size_t(y) * n + size_t(x)] ? onStripe : astray) += 1;
      }
    }
    EXPECT_EQ(astray, 0);
    // (Thinned without hysteresis about one in twenty pixels of the band
    // is an edge; unthinned over half.)
    EXPECT_GT(onStripe * 40, stripePixels) << onStripe << " of " << stripePixels;
  }

  // Sharpening along those edges pushes the two tones apart: no pixel moves
  // towards the other tone, and those beside a change of tone move away.
  ASSERT_TRUE(AutoSharpCore(*b, 68, nullptr, nullptr, 0.035));
  int64_t apart = 0;
  for (int32_t y = 0; y < n; ++y) {
    const auto* row = static_cast<const TRGB*>(b->GetScanline(y));
    for (int32_t x = 0; x < n; ++x) {
      const uint8_t v = tone[size_t(y) * n + size_t(x)];
      const TRGB p = row[x];
      // The picture is gray and must stay so, which lets the checks below look at green alone.
      ASSERT_TRUE(p.r == p.g && p.g == p.b) << x << "," << y;
      if (v == 230) {
        ASSERT_GE(p.g, 230) << x << "," << y;
      } else {
        ASSERT_LE(p.g, 20) << x << "," << y;
      }
      apart += p.g != v;
    }
  }
  // `apart` counts changed pixels over the whole picture, while `stripePixels` leaves out the
  // margin. Their number must exceed a quarter of the band, so a sharpening that hardly touches
  // the edges fails although no pixel moved the wrong way.
  EXPECT_GT(apart * 4, stripePixels) << apart << " of " << stripePixels;
}

}  // namespace
