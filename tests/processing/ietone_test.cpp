// Tone curves, colour temperature levels, input levels and the
// shadows/highlights operations.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/sysbitmap.h"
#include "processing/iememview.h"
#include "processing/ieproc.h"
#include "processing/ietonecurves.h"
#include "processing/ietoneops.h"
#include "proc_runner.h"
#include "proc_support.h"

namespace {

using proctest::Copy;
using proctest::Gradient;
using proctest::Px;
using proctest::SetPx;

// Two points give a straight line, so this curve leaves a level as it is. The tests pass it for
// the channels that should stay neutral, and any change in a result then comes from the other
// curves.
const TCurveDoublePointsarray kDiagonal = {{0, 0}, {255, 255}};

TEST(ToneCurve, SplineValuesAndLevels) {
  struct Case {
    const char* what;
    TCurveDoublePointsarray points;
    double x;
    double value;  // EvaluateSpline, to 1e-9
    // The evaluated value rounded to the nearest integer, with ties going to the even one.
    int32_t level;
  };
  // For the half-way row, natural ends mean a second derivative of 0 at x = 0 and x = 200. The
  // middle point then gets 400 * M = -12, so M = -0.03, and the value at 50 is the chord's 50 plus
  // 100 * 100 * 0.03 / 16 = 18.75, which makes 68.75 and rounds to 69.
  const Case cases[] = {
      {"two points: the line", {{0, 50}, {255, 150}}, 128, 50 + 100 * 128 / 255.0, 100},
      {"natural ends: half way", {{0, 0}, {100, 100}, {200, 0}}, 50, 68.75, 69},
      {"x at an inner point", {{0, 0}, {128, 200}, {255, 255}}, 128, 200, 200},
      {"x at the first point", {{0, 0}, {128, 200}, {255, 255}}, 0, 0, 0},
      {"x at the last point", {{0, 0}, {128, 200}, {255, 255}}, 255, 255, 255},
      {"held before the first point", {{20, 30}, {200, 220}}, 5, 30, 30},
      {"held after the last point", {{20, 30}, {200, 220}}, 250, 220, 220},
      {"one point: flat", {{40, 90}}, 200, 90, 90},
      {"no points: the identity", {}, 77, 77, 77},
      {"a half rounds to even", {{0, 0}, {2, 1}}, 1, 0.5, 0},
      {"and up to the even neighbour", {{0, 0}, {2, 3}}, 1, 1.5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TCurveDSplinevector s;
    ComputeSpline(s, c.points);
    EXPECT_NEAR(EvaluateSpline(s, c.x), c.value, 1e-9);
    EXPECT_EQ(CurveLevel(s, c.x), c.level);
  }
}

TEST(ToneCurve, TablesAreIdentityClampedAndDefinedForEveryPointSet) {
  TToneTable t;
  BuildChannelTable(kDiagonal, t);
  // The match has to be exact: a spline value a hair off a whole number must still round back to
  // its own level.
  for (int v = 0; v < 256; ++v) EXPECT_EQ(t[size_t(v)], v);

  // A bend through (128, 200) overshoots 255 before the end: clamped.
  TCurveDSplinevector s;
  ComputeSpline(s, {{0, 0}, {128, 200}, {255, 255}});
  BuildChannelTable({{0, 0}, {128, 200}, {255, 255}}, t);
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[128], 200);
  EXPECT_EQ(t[255], 255);

  // A curve that dips below 0 gives 0 there, never a wrapped level.
  const TCurveDoublePointsarray dip = {{0, 0}, {20, 60}, {40, 0}, {255, 255}};
  ComputeSpline(s, dip);
  double lowest = 0;
  for (int v = 40; v < 256; ++v) lowest = std::min(lowest, EvaluateSpline(s, v));
  // Proves that the bend really goes below 0. Without this the loop below could find nothing to
  // check and still pass.
  EXPECT_LT(lowest, -1);
  BuildChannelTable(dip, t);
  for (int v = 40; v < 256; ++v)
    if (EvaluateSpline(s, v) < -0.5) {
      // Values between -0.5 and 0 would round to 0 anyway, so the condition picks out those where
      // only clamping gives 0. A plain cast to a byte would turn -1 into 255.
      EXPECT_EQ(t[size_t(v)], 0) << v;
    }

  // Points with the same x (or out of order) make no segment of width 0:
  // the later one is left out and every value stays finite.
  for (const TCurveDoublePointsarray& odd : {TCurveDoublePointsarray{{0, 0}, {100, 50}, {100, 200}, {255, 255}},
                                             TCurveDoublePointsarray{{0, 0}, {150, 50}, {100, 200}, {255, 255}},
                                             TCurveDoublePointsarray{{10, 10}, {10, 90}}}) {
    // Two points with the same x would put a zero width into a divisor, and the resulting infinity
    // or NaN would spread through the coefficients. The third set has a single x, so just one
    // usable point remains.
    ComputeSpline(s, odd);
    for (const TCurveDSpline& r : s) {
      EXPECT_TRUE(std::isfinite(r.a) && std::isfinite(r.b) && std::isfinite(r.c) && std::isfinite(r.d));
    }
    for (int v = 0; v < 256; ++v) EXPECT_TRUE(std::isfinite(EvaluateSpline(s, v)));
  }
  ComputeSpline(s, {{0, 0}, {100, 50}, {100, 200}, {255, 255}});
  // The first of the two points at x = 100 wins, hence 50 and not 200.
  EXPECT_EQ(CurveLevel(s, 100), 50);
}

// The two orders give different results, and the cases are chosen to tell them apart.
TEST(ToneCurve, ChannelCurveFirstThenMaster) {
  struct Case {
    const char* what;
    TCurveDoublePointsarray master, red;
    TRGB in, out;
  };
  // TRGB lists blue, green, red. In the second case red goes 90 to 0 to 255, while master first
  // would give 90 to 165 to 0. In the third, red goes 7 to 100 to 50, while the reverse order
  // would end at 100. Blue and green show the master alone, such as 30 to 225.
  const Case cases[] = {
      {"red to 0", kDiagonal, {{0, 0}, {255, 0}}, TRGB{30, 60, 90}, TRGB{30, 60, 0}},
      {"red to 0, then inverted", {{0, 255}, {255, 0}}, {{0, 0}, {255, 0}}, TRGB{30, 60, 90}, TRGB{225, 195, 255}},
      {"red lifted, then halved", {{0, 0}, {255, 127.5}}, {{0, 100}, {255, 100}}, TRGB{200, 0, 7}, TRGB{100, 0, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The master curve comes first in the list and red second; the last two stay neutral.
    const TToneTables t = TToneTables::FromCurves({c.master, c.red, kDiagonal, kDiagonal});
    auto b = Gradient(2, 1);
    SetPx(*b, 1, 0, c.in);
    ApplyCurvesToIEBitmap(t, *b);
    EXPECT_EQ(Px(*b, 1, 0), c.out);
  }
}

TEST(ToneCurve, SystemBitmapsKeepTheirFourthByte) {
  const TToneTables t =
      TToneTables::FromCurves({TCurveDoublePointsarray{{0, 255}, {255, 0}}, kDiagonal, kDiagonal, kDiagonal});
  TBitmap b;
  b.SetPixelFormat(pf32bit);
  b.SetSize(3, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      uint8_t* p = b.ScanLine(y) + 4 * x;
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = 7;
      p[3] = 99;
    }
  ApplyCurvesToBitmap(t, b);
  // Pixel (2, 1) holds 2, 1, 7 and 99. The inverting master turns the first three into 253, 254
  // and 248, while an inverted fourth byte would read 156.
  const uint8_t* p = b.ScanLine(1) + 4 * 2;
  EXPECT_EQ(p[0], 253);
  EXPECT_EQ(p[1], 254);
  EXPECT_EQ(p[2], 248);
  EXPECT_EQ(p[3], 99);
  // An 8-bit bitmap is left alone.
  TBitmap gray;
  gray.SetPixelFormat(pf8bit);
  gray.SetSize(2, 2);
  gray.ScanLine(0)[0] = 5;
  ApplyCurvesToBitmap(t, gray);
  EXPECT_EQ(gray.ScanLine(0)[0], 5);
}

TEST(ToneCurve, TheViewChangesOnlyItsSelection) {
  const TToneTables invert =
      TToneTables::FromCurves({TCurveDoublePointsarray{{0, 255}, {255, 0}}, kDiagonal, kDiagonal, kDiagonal});
  // Works out the expected colour without the tables, so a fault in building them cannot hide
  // itself.
  auto inverted = [](TRGB c) { return TRGB{uint8_t(255 - c.b), uint8_t(255 - c.g), uint8_t(255 - c.r)}; };
  for (int bits : {1, 8}) {
    SCOPED_TRACE(bits);
    TIEMemView view(Gradient(20, 10));
    TViruzIvProc proc;
    proc.SetAttachedViruzIv(&view);
    // The curves change the picture in place, so the comparison needs a copy taken beforehand.
    auto before = Copy(*view.GetIEBitmap());
    // Any non-zero value of an 8-bit mask (here 1) takes the full curve.
    view.SelectRect(2, 3, 5, 6, bits, 1);
    ApplyCurvesToView(invert, proc);
    TIEBitmap& b = *view.GetIEBitmap();
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 20; ++x) {
        // Both corners passed to SelectRect belong to the selection, so the bounds here are
        // inclusive.
        const bool in = x >= 2 && x <= 5 && y >= 3 && y <= 6;
        EXPECT_EQ(Px(b, x, y), in ? inverted(Px(*before, x, y)) : Px(*before, x, y)) << x << "," << y;
      }
    EXPECT_GT(view.UpdateCount, 0);
  }
  // Without a selection: everything.
  TIEMemView whole(Gradient(20, 10));
  TViruzIvProc proc;
  proc.SetAttachedViruzIv(&whole);
  auto before = Copy(*whole.GetIEBitmap());
  ApplyCurvesToView(invert, proc);
  EXPECT_EQ(Px(*whole.GetIEBitmap(), 19, 9), inverted(Px(*before, 19, 9)));
}

TEST(ToneCurve, ALayerBeyondTheMaskReadsUnselected) {
  const TToneTables invert =
      TToneTables::FromCurves({TCurveDoublePointsarray{{0, 255}, {255, 0}}, kDiagonal, kDiagonal, kDiagonal});
  // The layer stands 15 columns right and 6 rows down of the mask's
  // origin, so most of it lies beyond the mask: only (0..4, 0..3) of the
  // layer meets selected places (mask 15..19, 6..9).
  for (int bits : {1, 8}) {
    SCOPED_TRACE(bits);
    TIEMemView view(Gradient(20, 10));
    TViruzIvProc proc;
    proc.SetAttachedViruzIv(&view);
    view.SelectRect(15, 6, 19, 9, bits, 1);
    // A layer pixel (x, y) now looks up the mask at (x + 15, y + 6). From x = 5 or y = 4 on, that
    // place is outside the 20 x 10 mask and must count as unselected, not read past its rows.
    view.GetCurrentLayer().PosX = 15;
    view.GetCurrentLayer().PosY = 6;
    auto before = Copy(*view.GetIEBitmap());
    ApplyCurvesToView(invert, proc);
    TIEBitmap& b = *view.GetIEBitmap();
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 20; ++x) {
        const bool in = x <= 4 && y <= 3;
        // Comparing for change is enough: inversion alters any level, since v = 255 - v has no
        // whole-number solution.
        EXPECT_EQ(Px(b, x, y) == Px(*before, x, y), !in) << x << "," << y;
      }
    // And a layer left of and above the mask.
    view.GetCurrentLayer().PosX = -18;
    // The layer now covers mask columns -18..1 and rows -8..1, which miss the selection at 15..19,
    // 6..9, so nothing may change.
    view.GetCurrentLayer().PosY = -8;
    // The first pass has already inverted part of the picture, so the earlier copy no longer
    // serves as the reference.
    auto again = Copy(b);
    ApplyCurvesToView(invert, proc);
    EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*again, b));
  }
}

TEST(ToneCurve, OnlyTrueColourPicturesChange) {
  auto gray = proctest::Solid(8, 8, ie8g, 40);
  TIEMemView view(std::move(gray));
  TViruzIvProc proc;
  proc.SetAttachedViruzIv(&view);
  ApplyCurvesToView(
      TToneTables::FromCurves({TCurveDoublePointsarray{{0, 255}, {255, 0}}, kDiagonal, kDiagonal, kDiagonal}), proc);
  EXPECT_EQ(view.GetIEBitmap()->GetPixelFormat(), ie8g);
  // An applied inversion would have given 215.
  EXPECT_EQ(view.GetIEBitmap()->GetPixel8(3, 3), 40);
}

TEST(ColorTemperature, Bands) {
  struct Case {
    int32_t kelvin;
    bool correct;
    TColorTempLevels levels;
  };
  // The corrected levels mirror the plain ones around 127.5: at 2500 K, 175 becomes 255 - 175 =
  // 80. The rows for 3499 and 3500 sit on either side of a band edge, where each level moves by
  // just 1 (159, 118, 83 to 158, 119, 84). Both 2500 and 9500 are still in range; one step beyond
  // them gives all zeros.
  const Case cases[] = {
      {2500, false, {175, 114, 57}},
      {2500, true, {80, 141, 198}},
      {5500, false, {134, 126, 115}},
      {5500, true, {121, 129, 140}},
      {9500, false, {111, 133, 142}},
      {8499, false, {123 - 4, 129 + 0, 136 + 7}},
      {3499, false, {175 - 16, 114 + 4, 57 + 26}},
      {3500, false, {158, 119, 84}},
      {6800, false, {127, 128, 130}},
      {2499, false, {0, 0, 0}},
      {9501, false, {0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(ColorTemperatureLevels(c.kelvin, c.correct), c.levels) << c.kelvin;
  // The offsets the dialog applies: level - 128.
  const TColorTempLevels enhance = ColorTemperatureLevels(2500, false), correct = ColorTemperatureLevels(2500, true);
  // Because the mirror lies at 127.5 and not at 128, the two sets of offsets are not exact
  // negatives: 47 pairs with -48, and -14 with 13.
  EXPECT_EQ((std::vector<int>{enhance.R - 128, enhance.G - 128, enhance.B - 128}), (std::vector<int>{47, -14, -71}));
  EXPECT_EQ((std::vector<int>{correct.R - 128, correct.G - 128, correct.B - 128}), (std::vector<int>{-48, 13, 70}));
}

TEST(InputLevels, GripsPerChannel) {
  struct Case {
    int32_t channel;
    double g0, g1;
    TRGB lo, hi;  // blue, green, red
  };
  // Channels 0 and 4 set all three colours; 1, 2 and 3 set red, green and blue. The colours not
  // chosen go back to the full range 0..255. Grips are truncated, not rounded: 127.9 gives 127 and
  // 254.99 gives 254.
  const Case cases[] = {
      {0, 20, 230, {20, 20, 20}, {230, 230, 230}}, {4, 20, 230, {20, 20, 20}, {230, 230, 230}},
      {1, 20, 230, {0, 0, 20}, {255, 255, 230}},   {2, 20, 230, {0, 20, 0}, {255, 230, 255}},
      {3, 20, 230, {20, 0, 0}, {230, 255, 255}},   {0, 127.9, 254.99, {127, 127, 127}, {254, 254, 254}},
  };
  for (const Case& c : cases) {
    // Starting values that match no expected result show that each colour is written, including
    // those reset to 0 or 255.
    TRGB lo{1, 2, 3}, hi{4, 5, 6};
    EXPECT_TRUE(LoHiThreshold(c.channel, c.g0, c.g1, lo, hi));
    EXPECT_EQ(lo, c.lo) << c.channel;
    EXPECT_EQ(hi, c.hi) << c.channel;
  }
  TRGB lo{1, 2, 3}, hi{4, 5, 6};
  // An unknown channel is refused, and both outputs keep what they held.
  EXPECT_FALSE(LoHiThreshold(5, 10, 20, lo, hi));
  EXPECT_EQ(lo, (TRGB{1, 2, 3}));
  EXPECT_EQ(hi, (TRGB{4, 5, 6}));
}

TEST(ShadowsHighlights, MarkersAndGain) {
  struct Case {
    const char* what;
    void (*op)(TViruzIvProc&);
    TRGB in, out;
  };
  // A marker needs all three channels past the limit: at least 252 for a highlight, painted red,
  // and at most 10 for a shadow, painted blue. An amount of -50 scales by (255 - 50) / 255, so 255
  // gives 205 and 100 gives 80.39, stored as 80.
  const Case cases[] = {
      {"clipped highlight", &ShowHighlights, TRGB{252, 252, 252}, TRGB{0, 0, 255}},
      {"one channel below", &ShowHighlights, TRGB{251, 252, 252}, TRGB{251, 252, 252}},
      {"blocked shadow", &ShowShadows, TRGB{10, 10, 10}, TRGB{255, 0, 0}},
      {"one channel above", &ShowShadows, TRGB{10, 10, 11}, TRGB{10, 10, 11}},
      {"gain of 205/255", [](TViruzIvProc& p) { ReduceHighlights(p, -50); }, TRGB{255, 100, 0}, TRGB{205, 80, 0}},
      {"gain of 1", [](TViruzIvProc& p) { ReduceHighlights(p, 0); }, TRGB{255, 17, 3}, TRGB{255, 17, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = Gradient(4, 4);
    SetPx(*b, 2, 1, c.in);
    proctest::Runner r(*b);
    r.proc.AutoUndo = false;
    c.op(r.proc);
    EXPECT_EQ(Px(*b, 2, 1), c.out);
    // The operation must report its end exactly once.
    EXPECT_EQ(r.finished, 1);
  }
  // Inside the selection only.
  TIEMemView view(Gradient(6, 6));
  SetPx(*view.GetIEBitmap(), 0, 0, TRGB{0, 0, 0});
  // Both pixels are black and would qualify as shadows, so only the selection can explain a
  // different outcome.
  SetPx(*view.GetIEBitmap(), 4, 4, TRGB{0, 0, 0});
  TViruzIvProc proc;
  proc.AutoUndo = false;
  proc.SetAttachedViruzIv(&view);
  view.SelectRect(3, 3, 5, 5);
  ShowShadows(proc);
  EXPECT_EQ(Px(*view.GetIEBitmap(), 0, 0), (TRGB{0, 0, 0}));
  EXPECT_EQ(Px(*view.GetIEBitmap(), 4, 4), (TRGB{255, 0, 0}));
}

}  // namespace
