/*
 * Pins the results of the colour operations on small bitmaps. Most tests pass a bitmap through
 * RunOp, which attaches it to a new TViruzIvProc, runs one operation and reports the undo caption
 * and the number of finish notifications. The pixels are then compared with tabulated values or,
 * for the hue shift, with a second conversion written out here. ReorderChannels is the exception:
 * it is called directly on a bitmap, without a component, and reports only progress.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imagemodel/iecolorspace.h"
#include "imagemodel/iehsl.h"
#include "platform/rowbands.h"
#include "processing/ieproc.h"
#include "proc_support.h"

namespace {

using proctest::Px;
using proctest::SetPx;

// A picture of two equal rows of the given pixels, at least 2 wide so
// that the frame takes its undo snapshot.
std::unique_ptr<TIEBitmap> Row(const std::vector<TRGB>& pixels) {
  // A single input pixel still gives a bitmap two columns wide. The second column is never set, so
  // callers compare only as many pixels as they passed in.
  auto b = std::make_unique<TIEBitmap>(std::max<int32_t>(int32_t(pixels.size()), 2), 2, ie24RGB);
  for (size_t i = 0; i < pixels.size(); ++i) {
    SetPx(*b, int32_t(i), 0, pixels[i]);
    SetPx(*b, int32_t(i), 1, pixels[i]);
  }
  return b;
}

TRGB Gray(uint8_t v) { return TRGB{v, v, v}; }

std::vector<TRGB> Grays(std::initializer_list<int> levels) {
  std::vector<TRGB> v;
  for (int l : levels) v.push_back(Gray(uint8_t(l)));
  return v;
}

// Reads the top row only; count must not exceed the bitmap's width.
std::vector<TRGB> Pixels(TIEBitmap& b, size_t count) {
  std::vector<TRGB> v;
  for (int32_t x = 0; x < int32_t(count); ++x) v.push_back(Px(b, x, 0));
  return v;
}

// Runs one operation on a fresh component attached to `b`, with a limit of
// one undo entry; answers the undo caption ("" when nothing was saved) and
// counts the finish notifications.
std::string RunOp(TIEBitmap& b, const std::function<void(TViruzIvProc&)>& op, int* finished = nullptr) {
  TViruzIvProc proc;
  proc.UndoLocation = ieInMemory;
  proc.SetAttachedIEBitmap(&b);
  int count = 0;
  // The handler has to be in place before the operation runs. It captures a local by reference,
  // which is fine because the component dies in this same function.
  proc.OnFinishWork = [&](void*) { ++count; };
  op(proc);
  if (finished) *finished = count;
  std::string caption;
  proc.UndoCaption(0, caption);
  return caption;
}

// Each row of the table gives input, output and undo caption. An empty caption marks a call that
// must be refused outright: pixels unchanged, nothing saved for undo and no finish notification.
// Arguments outside their range are otherwise limited, so a contrast of -400 gives the same result
// as -100.
TEST(ColourOperationTest, PointOperationsMapPixelsAsTabulated) {
  struct Case {
    const char* what;
    std::function<void(TViruzIvProc&)> op;
    std::vector<TRGB> in, out;
    std::string caption;
  };
  // TRGB lists blue first, then green and red, so pure red is {0, 0, 255}. The expected colours in
  // the table follow the same order.
  const TRGB red{0, 0, 255}, green{0, 255, 0};
  // For these levels 170 is the fixed point of the contrast cases. At -50, 0 rises to 50 and 255
  // falls to 230; at -100 all five land on 170; at 50, 85 drops to 50 while 0 and 255 stay at the
  // ends of the range.
  const std::vector<TRGB> levels = Grays({0, 85, 128, 170, 255});
  // Gamma raises the scaled level to 1 / gamma: for 64 at 2.2, 255 * (64 / 255) ^ (1 / 2.2) is
  // about 136. The intensity offsets come as red, green, blue and must saturate without wrapping,
  // hence the cases with INT32_MAX and INT32_MIN.
  const Case cases[] = {
      {"bcs identity",
       [](TViruzIvProc& p) { p.AdjustBrightnessContrastSaturation(0, 0, 0); },
       {Gray(0), Gray(77), TRGB{10, 200, 30}, Gray(255)},
       {Gray(0), Gray(77), TRGB{10, 200, 30}, Gray(255)},
       "AdjustBrightnessContrastSaturation"},
      {"contrast 50", [](TViruzIvProc& p) { p.AdjustBrightnessContrastSaturation(0, 50, 0); }, levels,
       Grays({0, 50, 111, 170, 255}), "AdjustBrightnessContrastSaturation"},
      {"contrast -50", [](TViruzIvProc& p) { p.AdjustBrightnessContrastSaturation(0, -50, 0); }, levels,
       Grays({50, 110, 140, 170, 230}), "AdjustBrightnessContrastSaturation"},
      {"contrast -100", [](TViruzIvProc& p) { p.AdjustBrightnessContrastSaturation(0, -100, 0); }, levels,
       Grays({170, 170, 170, 170, 170}), "AdjustBrightnessContrastSaturation"},
      {"contrast -400 is -100", [](TViruzIvProc& p) { p.AdjustBrightnessContrastSaturation(0, -400, 0); }, levels,
       Grays({170, 170, 170, 170, 170}), "AdjustBrightnessContrastSaturation"},
      {"brightness -100", [](TViruzIvProc& p) { p.AdjustBrightnessContrastSaturation(-100, 0, 0); }, levels,
       Grays({1, 1, 1, 1, 1}), "AdjustBrightnessContrastSaturation"},
      {"brightness 1000 is 100", [](TViruzIvProc& p) { p.AdjustBrightnessContrastSaturation(1000, 0, 0); },
       Grays({0, 1, 100, 200}), Grays({0, 1, 199, 255}), "AdjustBrightnessContrastSaturation"},
      {"saturation -100",
       [](TViruzIvProc& p) { p.AdjustBrightnessContrastSaturation(0, 0, -100); },
       {TRGB{30, 60, 90}},
       {Gray(60)},
       "AdjustBrightnessContrastSaturation"},
      {"saturation 300 is 100",
       [](TViruzIvProc& p) { p.AdjustBrightnessContrastSaturation(0, 0, 300); },
       {TRGB{30, 60, 90}},
       {TRGB{0, 60, 120}},
       "AdjustBrightnessContrastSaturation"},
      {"gamma 2.2", [](TViruzIvProc& p) { p.GammaCorrect(2.2); }, Grays({0, 1, 64, 128, 255}),
       Grays({0, 21, 136, 186, 255}), "GammaCorrect"},
      {"gamma 1", [](TViruzIvProc& p) { p.GammaCorrect(1.0); }, Grays({0, 1, 64, 128, 255}),
       Grays({0, 1, 64, 128, 255}), "GammaCorrect"},
      {"gamma red only",
       [](TViruzIvProc& p) { p.GammaCorrect(2.2, iecRed); },
       {Gray(64)},
       {TRGB{64, 64, 136}},
       "GammaCorrect"},
      {"gamma green and blue",
       [](TViruzIvProc& p) { p.GammaCorrect(2.2, iecGreen | iecBlue); },
       {Gray(64)},
       {TRGB{136, 136, 64}},
       "GammaCorrect"},
      {"gamma 0 does nothing", [](TViruzIvProc& p) { p.GammaCorrect(0); }, {Gray(64)}, {Gray(64)}, ""},
      {"gamma -2 does nothing", [](TViruzIvProc& p) { p.GammaCorrect(-2); }, {Gray(64)}, {Gray(64)}, ""},
      {"intensity",
       [](TViruzIvProc& p) { p.IntensityRGBall(300, 0, -300); },
       {TRGB{10, 20, 30}, Gray(255)},
       {TRGB{0, 20, 255}, TRGB{0, 255, 255}},
       "IntensityRGBall 300,0,-300"},
      {"intensity extremes",
       [](TViruzIvProc& p) { p.IntensityRGBall(INT32_MAX, INT32_MIN, 5); },
       {Gray(9)},
       {TRGB{14, 0, 255}},
       "IntensityRGBall 2147483647,-2147483648,5"},
      {"gray",
       [](TViruzIvProc& p) { p.ConvertToGray(); },
       {red, TRGB{100, 100, 100}, TRGB{255, 255, 255}},
       {Gray(53), Gray(100), Gray(255)},
       "ConvertToGray"},
      {"negative", [](TViruzIvProc& p) { p.Negative(); }, {TRGB{0, 1, 255}}, {TRGB{255, 254, 0}}, "Negative"},
      {"fill",
       [](TViruzIvProc& p) {
         p.Fill(TRGB{1, 2, 3});
       },
       {red, green},
       {TRGB{1, 2, 3}, TRGB{1, 2, 3}},
       "Fill"},
      {"hue +120", [](TViruzIvProc& p) { p.HSLvar(120, 0, 0); }, {red}, {green}, "HSLvar 120,0,0"},
      {"desaturate", [](TViruzIvProc& p) { p.HSLvar(0, -100, 0); }, {TRGB{0, 0, 255}}, {Gray(128)}, "HSLvar 0,-100,0"},
      {"luminance beyond the range",
       [](TViruzIvProc& p) { p.HSLvar(0, 0, 200); },
       {red},
       {Gray(255)},
       "HSLvar 0,0,200"},
      {"luminance below the range",
       [](TViruzIvProc& p) { p.HSLvar(0, 500, -300); },
       {red},
       {Gray(0)},
       "HSLvar 0,500,-300"},
  };
  for (const Case& c : cases) {
    auto b = Row(c.in);
    int finished = 0;
    const std::string caption = RunOp(*b, c.op, &finished);
    EXPECT_EQ(Pixels(*b, c.in.size()), c.out) << c.what;
    EXPECT_EQ(caption, c.caption) << c.what;
    // An operation that ran notifies exactly once, and a refused one not at all.
    EXPECT_EQ(finished, c.caption.empty() ? 0 : 1) << c.what;
  }
}

// The conversion back to a colour written out plainly: the long double
// steps of the hue turn, and nearbyint for each byte.
TRGB ReferenceHSLToRGB(double H, double S, double L) {
  // Gives one channel from its place on the hue circle: a rise from m1 to m2 over the first sixth,
  // a plateau at m2 up to one half, a fall back to m1 by two thirds, then flat.
  const auto hueToRGB = [](double m1, double m2, double h) {
    h = h < 0 ? h + 1 : (h > 1 ? h - 1 : h);
    return 6 * h < 1   ? m1 + (m2 - m1) * 6 * h
           : 2 * h < 1 ? m2
           : 3 * h < 2 ? double(m1 + (m2 - m1) * (2.0L / 3.0L - h) * 6)
                       : m1;
  };
  // One wrap is enough only for hues between -1 and 2. The caller takes a ninth of a turn off a
  // hue in 0..1, well inside that.
  H = H < 0 ? H + 1 : (H > 1 ? H - 1 : H);
  // Written so that a NaN fails the first comparison and ends as 0; the next line does the same
  // for L.
  S = S >= 0 ? (S <= 1 ? S : 1) : 0;
  L = L >= 0 ? (L <= 1 ? L : 1) : 0;
  double r = L, g = L, b = L;
  // Without saturation all three channels keep the value L, and the hue is ignored.
  if (S != 0) {
    // Red turned by 120 degrees has H = 1/3, S = 1, L = 0.5, so m2 = 1 and m1 = 0. Green is read
    // at H, on the plateau, and gets 1; red and blue fall where the curve is at 0, which leaves
    // pure green.
    const double m2 = L <= 0.5 ? L * (1 + S) : L + S - L * S;
    const double m1 = 2 * L - m2;
    // The third is added in long double and rounded to double once. Where long double is the wider
    // type, plain double steps could differ in the last bit, and the test compares bytes exactly.
    r = hueToRGB(m1, m2, double(H + 1.0L / 3.0L));
    g = hueToRGB(m1, m2, H);
    b = hueToRGB(m1, m2, double(H - 1.0L / 3.0L));
  }
  // In the default rounding mode nearbyint takes halves to the even neighbour, so 127.5 becomes
  // 128.
  const auto byte = [](double c) { return uint8_t(std::clamp(int32_t(std::nearbyint(c * 255)), 0, 255)); };
  return TRGB{byte(b), byte(g), byte(r)};
}

// Against the conversion written out plainly, on the calling thread alone
// and with the rows spread over threads (each keeps its own cache of
// colours), in memory and in a temporary file; progress climbs to 100
// either way.
TEST(ColourOperationTest, HueShiftOfManyColoursMatchesTheConversionPixelByPixel) {
  constexpr int32_t kW = 512, kH = 300;  // more distinct colours than the cache has slots
  auto original = proctest::Gradient(kW, kH);
  for (int32_t threads : {1, 3, 8}) {
    for (bool tempFile : {false, true}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, temporary file " << tempFile);
      // This setting is global to the process, so the end of the test puts it back to 0 for the
      // tests that follow.
      lf::SetRowBandThreads(threads);
      auto b = std::make_unique<TIEBitmap>();
      b->SetLocation(tempFile ? ieInTempFile : ieInMemory);
      // A threshold of 0 pushes even this small picture out to the file, while INT64_MAX keeps it
      // in memory. Both settings are made before Assign brings in the pixels.
      b->MemoryThreshold = tempFile ? 0 : INT64_MAX;
      ASSERT_TRUE(b->Assign(*original));
      std::vector<int32_t> progress;
      RunOp(*b, [&](TViruzIvProc& p) {
        p.OnProgress = [&](void*, int32_t v) { progress.push_back(v); };
        p.HSLvar(-40, 25, -10);
      });
      // Asserted rather than expected, because back() on an empty vector below would be undefined.
      ASSERT_FALSE(progress.empty());
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
      EXPECT_EQ(progress.back(), 100);
      for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
          double h, s, l;
          RGBToHSL(h, s, l, Px(*original, x, y));
          // The arguments of HSLvar are degrees for the hue and percent for the other two: -40, 25
          // and -10 become -40 / 360, +0.25 and -0.1. Sums outside 0..1 are left for the reference
          // conversion to wrap or limit.
          ASSERT_EQ(Px(*b, x, y), ReferenceHSLToRGB(h - 40 / 360.0, s + 0.25, l - 0.1)) << x << "," << y;
        }
    }
  }
  lf::SetRowBandThreads(0);
}

// Each format is inverted against its own full scale: 255 for bytes, 65535 for 16-bit words and
// 1.0 for floats, so 1000 turns into 64535 and 0.25 into 0.75.
TEST(ColourOperationTest, NegativeInvertsEveryPixelFormat) {
  {
    auto b = proctest::Solid(3, 2, ie8g, 10);
    RunOp(*b, [](TViruzIvProc& p) { p.Negative(); });
    EXPECT_EQ(b->GetPixel8(2, 1), 245);
  }
  {
    auto b = proctest::Solid(3, 2, ie8p, 0);
    b->Palette[0] = TRGB{1, 2, 3};
    // Index 7 would become 248 if the indices were inverted as well, and the colours would then be
    // looked up in the wrong entries.
    b->SetPixel8(1, 1, 7);
    RunOp(*b, [](TViruzIvProc& p) { p.Negative(); });
    EXPECT_EQ(b->Palette[0], (TRGB{254, 253, 252}));  // the palette, not the indices
    EXPECT_EQ(b->GetPixel8(1, 1), 7);
  }
  {
    auto b = proctest::Solid(2, 2, ieRGB48, 0);
    b->SetPixelRGB48(1, 0, TIERGB48Words{0, 1000, 65535});
    RunOp(*b, [](TViruzIvProc& p) { p.Negative(); });
    EXPECT_EQ(b->GetPixelRGB48(1, 0), (TIERGB48Words{65535, 64535, 0}));
  }
  {
    auto b = proctest::Solid(2, 2, ieGray16, 0);
    b->SetPixelGray16(0, 1, 1000);
    RunOp(*b, [](TViruzIvProc& p) { p.Negative(); });
    EXPECT_EQ(b->GetPixelGray16(0, 1), 64535);
  }
  {
    auto b = proctest::Solid(2, 2, ie32f, 0.25);
    RunOp(*b, [](TViruzIvProc& p) { p.Negative(); });
    EXPECT_FLOAT_EQ(b->GetPixelFloat(1, 1), 0.75f);
  }
  {
    // Eleven pixels need a second byte that is only partly used; pixels 9 and 10 check that this
    // last byte is inverted too.
    auto b = proctest::Solid(11, 2, ie1g, 0);
    b->GetScanline(0);
    SetPixelBit(static_cast<uint8_t*>(b->GetScanline(0)), 9, 1);
    RunOp(*b, [](TViruzIvProc& p) { p.Negative(); });
    const auto* row = static_cast<const uint8_t*>(b->GetScanline(0));
    EXPECT_FALSE(GetPixelBit(row, 9));
    EXPECT_TRUE(GetPixelBit(row, 10));
    EXPECT_TRUE(GetPixelBit(row, 0));
  }
  {
    auto b = proctest::Solid(2, 2, ieRGBA32, 0);
    auto* p = static_cast<uint8_t*>(b->GetScanline(0));
    const uint8_t px[4] = {1, 2, 3, 4};
    // Offset 4 is the second pixel at four bytes each. Its first three bytes are inverted, while
    // the fourth, the alpha, must stay 4.
    std::memcpy(p + 4, px, 4);
    RunOp(*b, [](TViruzIvProc& pr) { pr.Negative(); });
    // The row is fetched again after the operation instead of trusting the pointer taken before
    // it.
    p = static_cast<uint8_t*>(b->GetScanline(0));
    EXPECT_EQ((std::array<uint8_t, 4>{p[4], p[5], p[6], p[7]}), (std::array<uint8_t, 4>{254, 253, 252, 4}));
  }
  for (TIEPixelFormat pf : {ieCMYK, ieCIELab}) {
    // White through RGB and back becomes black.
    auto b = proctest::Solid(2, 2, pf, proctest::RGBColor(255, 255, 255));
    RunOp(*b, [](TViruzIvProc& p) { p.Negative(); });
    EXPECT_EQ(b->GetPixelAsRGB(1, 1), (TRGB{0, 0, 0})) << int(pf);
  }
}

// An unsupported format is not an error: the undo entry is saved and the finish notification sent
// as usual, and only the pixels stay as they were.
TEST(ColourOperationTest, FormatsAnOperationDoesNotHandlePassThroughTheFrame) {
  auto b = proctest::Solid(3, 3, ie8g, 40);
  int finished = 0;
  EXPECT_EQ(RunOp(
                *b,
                [](TViruzIvProc& p) {
                  p.Fill(TRGB{9, 9, 9});
                },
                &finished),
            "Fill");
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(b->GetPixel8(1, 1), 40);
  EXPECT_EQ(RunOp(*b, [](TViruzIvProc& p) { p.ConvertToGray(); }), "ConvertToGray");
  EXPECT_EQ(b->PixelFormat, ie8g);

  auto bits = proctest::Solid(10, 2, ie1g, 0);
  // One level of red is enough for the fill to count as non-black and set the bits. Pixel 9 lies
  // in the second byte of the row.
  RunOp(*bits, [](TViruzIvProc& p) { p.Fill(TRGB{0, 0, 1}); });
  EXPECT_TRUE(GetPixelBit(static_cast<const uint8_t*>(bits->GetScanline(1)), 9));

  // Gamma of a 48-bit image uses its 16-bit table; the ends stay.
  auto deep = proctest::Solid(2, 1, ieRGB48, 0);
  deep->SetPixelRGB48(1, 0, TIERGB48Words{65535, 257, 32768});
  RunOp(*deep, [](TViruzIvProc& p) { p.GammaCorrect(2.0); });
  // 65535 * sqrt(257 / 65535) is about 4104, and 32768 gives 46341 in the same way. Working on the
  // high bytes alone could not produce these values.
  EXPECT_EQ(deep->GetPixelRGB48(1, 0), (TIERGB48Words{65535, 4104, 46341}));
  EXPECT_EQ(deep->GetPixelRGB48(0, 0), (TIERGB48Words{0, 0, 0}));
}

// The letter at each place names the channel that goes into that byte, counted from blue. With
// blue 1, green 2 and red 3, "RGB" therefore puts 3 first and swaps the ends, while "BGR" changes
// nothing. Case is ignored and a letter may repeat, but an unknown letter or a short string leaves
// the pixels alone.
TEST(ColourOperationTest, ReorderChannelsRearrangesTheBytes) {
  const std::pair<const char*, TRGB> cases[] = {
      {"RGB", TRGB{3, 2, 1}}, {"rgb", TRGB{3, 2, 1}}, {"BGR", TRGB{1, 2, 3}},
      {"GGG", TRGB{2, 2, 2}}, {"RGX", TRGB{1, 2, 3}}, {"RG", TRGB{1, 2, 3}},
  };
  for (auto [order, want] : cases) {
    auto b = Row({TRGB{1, 2, 3}});
    std::vector<int32_t> progress;
    ReorderChannels(*b, order, nullptr, [&](void*, int32_t p) { progress.push_back(p); });
    // Looks at the second row, so a loop that stopped after the first would fail.
    EXPECT_EQ(Px(*b, 0, 1), want) << order;
  }
  auto b = Row({TRGB{1, 2, 3}});
  std::vector<int32_t> progress;
  ReorderChannels(*b, "RGB", nullptr, [&](void*, int32_t p) { progress.push_back(p); });
  // Progress is reported as each row's share of the height, 0 * 100 / 2 and 1 * 100 / 2. Unlike
  // the hue shift, it does not end with 100.
  EXPECT_EQ(progress, (std::vector<int32_t>{0, 50}));
}

}  // namespace
