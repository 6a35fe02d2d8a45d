/*
 * Checks the conversions between 8-bit RGB and hue, saturation and luminance, where hue is a
 * fraction of a full turn. Known colours pin down each direction, a round trip over a grid ties
 * the two together, and HueToRGB is tested on its own.
 */
#include "imagemodel/iehsl.h"

#include <gtest/gtest.h>

#include <limits>

#include "imagemodel/iehelpers.h"

namespace {

TEST(RGBToHSL, PrimariesAndGrays) {
  double h, s, l;
  RGBToHSL(h, s, l, CreateRGB(255, 0, 0));
  EXPECT_DOUBLE_EQ(h, 0);
  EXPECT_DOUBLE_EQ(s, 1);
  EXPECT_DOUBLE_EQ(l, 0.5);
  RGBToHSL(h, s, l, CreateRGB(0, 0, 255));
  EXPECT_DOUBLE_EQ(h, 2.0 / 3.0);
  RGBToHSL(h, s, l, CreateRGB(0, 255, 0));
  EXPECT_DOUBLE_EQ(h, 1.0 / 3.0);
  // Red above blue: the negative hue wraps to the top of the circle.
  RGBToHSL(h, s, l, CreateRGB(255, 0, 128));
  // Blue at 128 pulls the hue back from red by 128 / 255 / 6, about 0.084, giving about 0.916
  // after the wrap.
  EXPECT_NEAR(h, 1 - 128.0 / 255 / 6, 1e-12);
  // Grays have no spread between channels, so hue and saturation must be exactly 0 and not the
  // result of a division by zero.
  for (int v : {0, 1, 127, 128, 255}) {
    RGBToHSL(h, s, l, CreateRGB(uint8_t(v), uint8_t(v), uint8_t(v)));
    EXPECT_EQ(h, 0);
    EXPECT_EQ(s, 0);
    EXPECT_DOUBLE_EQ(l, v / 255.0);
  }
}

TEST(HSLToRGB, RoundTripsEveryColourOfACube) {
  // The steps 15, 17 and 51 all divide 255, so each channel reaches both 0 and 255.
  for (int r = 0; r < 256; r += 15)
    for (int g = 0; g < 256; g += 17)
      for (int b = 0; b < 256; b += 51) {
        const TRGB c = CreateRGB(uint8_t(r), uint8_t(g), uint8_t(b));
        double h, s, l;
        RGBToHSL(h, s, l, c);
        TRGB back;
        HSLToRGB(back, h, s, l);
        ASSERT_EQ(back, c) << r << "," << g << "," << b;
      }
}

TEST(HSLToRGB, HueMovesByOneTurnOnce) {
  TRGB a, b;
  HSLToRGB(a, -0.25, 1, 0.5);
  HSLToRGB(b, 0.75, 1, 0.5);
  EXPECT_EQ(a, b);
  HSLToRGB(a, 1.5, 1, 0.5);
  HSLToRGB(b, 0.5, 1, 0.5);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b, CreateRGB(0, 255, 255));
}

// Adjustments add to saturation and luminance without clamping: the
// conversion clamps them, so a push past the range saturates instead of
// producing wrapped or out-of-range channels.
TEST(HSLToRGB, ClampsSaturationAndLuminance) {
  struct Case {
    double h, s, l;
    TRGB expect;
  } cases[] = {
      {0, 1.7, 0.5, CreateRGB(255, 0, 0)},       // saturation above 1
      {0, -0.4, 0.5, CreateRGB(128, 128, 128)},  // below 0: gray (Round(127.5) is 128)
      {0, 1, 1.3, CreateRGB(255, 255, 255)},
      {0, 1, -2, CreateRGB(0, 0, 0)},
      {0, std::numeric_limits<double>::quiet_NaN(), 0.2, CreateRGB(51, 51, 51)},
      {0.3, 0.5, std::numeric_limits<double>::quiet_NaN(), CreateRGB(0, 0, 0)},
  };
  // A NaN saturation acts as 0, leaving gray at 0.2 * 255 = 51, and a NaN luminance gives black.
  for (const auto& c : cases) {
    TRGB p;
    HSLToRGB(p, c.h, c.s, c.l);
    EXPECT_EQ(p, c.expect) << c.s << " " << c.l;
  }
}

TEST(HueToRGB, Segments) {
  // The first two arguments are the low and high levels. Below a sixth of a turn the value climbs
  // between them: 0.1 * 6 = 0.6 of the 0.6 span.
  EXPECT_DOUBLE_EQ(HueToRGB(0.2, 0.8, 0.1), 0.2 + 0.6 * 0.6);
  EXPECT_DOUBLE_EQ(HueToRGB(0.2, 0.8, 0.4), 0.8);
  EXPECT_NEAR(HueToRGB(0.2, 0.8, 0.6), 0.2 + 0.6 * (2.0 / 3 - 0.6) * 6, 1e-12);
  EXPECT_DOUBLE_EQ(HueToRGB(0.2, 0.8, 0.9), 0.2);
  EXPECT_DOUBLE_EQ(HueToRGB(0.2, 0.8, -0.6), 0.8);  // -0.6 + 1
}

}  // namespace
