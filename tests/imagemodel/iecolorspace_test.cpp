/*
 * Checks the conversions between RGB and CMYK, CIELab and YCbCr, first one pixel at a time and
 * then by rows. The single-pixel tests fix exact values, clamping and the loss a round trip may
 * cause. The row test then compares row output with the single-pixel routines, so a change to the
 * arithmetic has to be made in both to keep it passing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "imagemodel/iecolorspace.h"
#include "imagemodel/iehelpers.h"

namespace {

TEST(ColorSpaceCMYK, BlackAndRoundTrip) {
  const TCMYK black = RGBToCMYK(CreateRGB(0, 0, 0));
  // K is 1 here although the largest channel is 0; the result still decodes to black because the
  // other three values are 0.
  EXPECT_EQ(black, (TCMYK{0, 0, 0, 1}));
  TRGB c;
  CMYKToRGB(black, c);
  EXPECT_EQ(c, CreateRGB(0, 0, 0));
  // K is the largest channel; the others are scaled up to it.
  EXPECT_EQ(RGBToCMYK(CreateRGB(200, 100, 50)), (TCMYK{255, 127, 63, 200}));
  CMYKToRGB(TCMYK{255, 127, 63, 200}, c);
  EXPECT_EQ(c, CreateRGB(200, 99, 49));
}

TEST(ColorSpaceLab, WhiteAndBlackSurviveARoundTrip) {
  TCIELab lab;
  RGB2CIELab(lab, CreateRGB(255, 255, 255));
  EXPECT_EQ(lab, (TCIELab{255, 0, 0}));  // L* 100 x 2.55
  TRGB c;
  CIELab2RGB(c, lab);
  EXPECT_EQ(c, CreateRGB(255, 255, 255));
  RGB2CIELab(lab, CreateRGB(0, 0, 0));
  EXPECT_EQ(lab, (TCIELab{0, 0, 0}));
  CIELab2RGB(c, lab);
  EXPECT_EQ(c, CreateRGB(0, 0, 0));
}

TEST(ColorSpaceLab, SignedChannelsAndClamping) {
  TCIELab lab;
  RGB2CIELab(lab, CreateRGB(0, 0, 255));  // L* 32.3, a* 79.2, b* -107.9
  // 32.3 x 2.55 = 82.4 is cut to 82, and b* -107.9 is cut toward zero to -107, not down to -108.
  EXPECT_EQ(lab.l, 82);
  EXPECT_EQ(lab.a, 79);
  EXPECT_EQ(lab.b, -107);
  RGB2CIELab(lab, CreateRGB(0, 255, 0));  // a* -86.2
  EXPECT_EQ(lab.a, -86);
  // Extreme a and b decode to clamped colours, never wrap.
  TRGB c;
  CIELab2RGB(c, TCIELab{128, 127, -128});
  EXPECT_GT(c.b, 200);
  EXPECT_GT(c.r, 150);
  EXPECT_LT(c.g, 60);
}

// a and b are whole units: in saturated colours the darkest channel moves
// by up to about 32 levels (the slope of sRGB near black); grays come back
// within a level.
TEST(ColorSpaceLab, RoundTripStaysClose) {
  for (int v = 0; v < 256; ++v) {
    TCIELab lab;
    TRGB back;
    RGB2CIELab(lab, CreateRGB(uint8_t(v), uint8_t(v), uint8_t(v)));
    CIELab2RGB(back, lab);
    ASSERT_LE(std::abs(back.g - v), 1) << v;
  }
  // Steps of 15 hit both 0 and 255, giving 18 values a channel and 5832 colours. The limit of 40
  // applies to the three differences added together.
  for (int r = 0; r < 256; r += 15)
    for (int g = 0; g < 256; g += 15)
      for (int b = 0; b < 256; b += 15) {
        TCIELab lab;
        TRGB back;
        RGB2CIELab(lab, CreateRGB(uint8_t(r), uint8_t(g), uint8_t(b)));
        CIELab2RGB(back, lab);
        ASSERT_LE(std::abs(back.r - r) + std::abs(back.g - g) + std::abs(back.b - b), 40) << r << "," << g << "," << b;
      }
}

TEST(ColorSpaceYCbCr, KnownValues) {
  TRGB c;
  YCbCr2RGB(c, 255, 128, 128);
  EXPECT_EQ(c, CreateRGB(255, 255, 255));
  int32_t y, cb, cr;
  RGB2YCbCr(y, cb, cr, CreateRGB(255, 0, 0));
  // Fractions are dropped: 0.299 x 255 = 76.2 gives 76, and 128 - 0.1687 x 255 = 84.98 gives 84.
  EXPECT_EQ(y, 76);
  EXPECT_EQ(cb, 84);
  EXPECT_EQ(cr, 255);
  YCbCr2RGB(c, 0, 255, 0);  // out of range results are clamped
  // Blue is 1.772 x (255 - 128) = 225; red comes out at 1.402 x -128, about -179, and is clamped
  // to 0.
  EXPECT_EQ(c.b, 225);
  EXPECT_EQ(c.r, 0);
}

// The row routines give exactly the per-pixel results, repeated colours
// (which the rows reuse) included.
TEST(ColorSpaceRows, MatchThePerPixelRoutines) {
  std::vector<uint8_t> bgr;
  uint32_t seed = 1;
  for (int i = 0; i < 3000; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Two bits of the seed give 0 to 3 repeats, so a drawn colour fills 1 to 4 neighbouring
    // pixels. The fixed start value makes the data the same on each run.
    const int repeat = (seed >> 28) & 3;
    const uint8_t px[3] = {uint8_t(seed >> 8), uint8_t(seed >> 16), uint8_t(seed >> 24)};
    for (int k = 0; k <= repeat; ++k) bgr.insert(bgr.end(), px, px + 3);
  }
  const int32_t n = int32_t(bgr.size() / 3);
  std::vector<uint8_t> lab(bgr.size()), back(bgr.size()), cmyk(size_t(n) * 4), ycc(bgr.size());
  RGBRowToCIELab(bgr.data(), lab.data(), n);
  CIELabRowToRGB(lab.data(), back.data(), n);
  RGBRowToCMYK(bgr.data(), cmyk.data(), n);
  std::vector<uint8_t> fromCmyk(bgr.size());
  CMYKRowToRGB(cmyk.data(), fromCmyk.data(), n);
  RGBRowToYCbCr(bgr.data(), ycc.data(), n);
  std::vector<uint8_t> fromYcc(bgr.size());
  YCbCrRowToRGB(ycc.data(), fromYcc.data(), n);
  for (int32_t i = 0; i < n; ++i) {
    const TRGB c{bgr[size_t(i) * 3], bgr[size_t(i) * 3 + 1], bgr[size_t(i) * 3 + 2]};
    TCIELab l;
    RGB2CIELab(l, c);
    // a and b are signed but travel in a byte buffer, so they must be cast back to int8_t before
    // comparing: -107 is stored as 149.
    ASSERT_EQ(l, (TCIELab{lab[size_t(i) * 3], int8_t(lab[size_t(i) * 3 + 1]), int8_t(lab[size_t(i) * 3 + 2])}));
    TRGB b;
    CIELab2RGB(b, l);
    ASSERT_EQ(b, (TRGB{back[size_t(i) * 3], back[size_t(i) * 3 + 1], back[size_t(i) * 3 + 2]}));
    const TCMYK k = RGBToCMYK(c);
    ASSERT_EQ(k,
              (TCMYK{cmyk[size_t(i) * 4], cmyk[size_t(i) * 4 + 1], cmyk[size_t(i) * 4 + 2], cmyk[size_t(i) * 4 + 3]}));
    CMYKToRGB(k, b);
    ASSERT_EQ(b, (TRGB{fromCmyk[size_t(i) * 3], fromCmyk[size_t(i) * 3 + 1], fromCmyk[size_t(i) * 3 + 2]}));
    int32_t y, cb, cr;
    RGB2YCbCr(y, cb, cr, c);
    ASSERT_EQ(y, ycc[size_t(i) * 3]);
    ASSERT_EQ(cb, ycc[size_t(i) * 3 + 1]);
    ASSERT_EQ(cr, ycc[size_t(i) * 3 + 2]);
    YCbCr2RGB(b, y, cb, cr);
    ASSERT_EQ(b, (TRGB{fromYcc[size_t(i) * 3], fromYcc[size_t(i) * 3 + 1], fromYcc[size_t(i) * 3 + 2]}));
  }
}

}  // namespace
