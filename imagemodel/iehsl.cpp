#include "imagemodel/iehsl.h"

#include <cmath>

#include "imagemodel/iehelpers.h"

namespace {

// v / 255 for every byte, the same doubles the division gives (worked
// out by the compiler, so there is no start-up order to mind).
struct UnitTable {
  double v[256];
};
constexpr UnitTable kUnit = [] {
  UnitTable t{};
  for (int i = 0; i < 256; ++i) t.v[i] = i / 255.0;
  return t;
}();

}  // namespace

void RGBToHSL(double& H, double& S, double& L, const TRGB& color) {
  const double r = kUnit.v[color.r];
  const double g = kUnit.v[color.g];
  const double b = kUnit.v[color.b];
  const double mx = DMax(r, DMax(g, b));
  const double mn = DMin(r, DMin(g, b));
  L = (mx + mn) / 2;
  if (mx == mn) {
    S = 0;
    H = 0;
    return;
  }
  const double d = mx - mn;
  S = L < 0.5 ? d / (mx + mn) : d / (2 - mx - mn);
  if (r == mx)
    H = (g - b) / d;
  else if (g == mx)
    H = 2 + (b - r) / d;
  else
    H = 4 + (r - g) / d;
  H /= 6;
  if (H < 0) H += 1;
}

namespace {

constexpr long double kOneThird = 1.0L / 3.0L;
constexpr long double kTwoThirds = 2.0L / 3.0L;

// Clamps to 0..1; NaN becomes 0 so that no channel conversion sees it.
double Clamp01(double v) { return v >= 0 ? (v <= 1 ? v : 1) : 0; }

// nearbyint(c x 255) limited to a byte. Within 0..255, adding and taking
// away 1.5 x 2^52 rounds to a whole number in the current rounding mode,
// as nearbyint does, without the library call (which the baseline x86-64
// build cannot inline); other values go the long way.
inline uint8_t ChannelByte(double c) {
  const double v = c * 255;
  if (v >= 0 && v <= 255) return uint8_t(int32_t((v + 0x1.8p52) - 0x1.8p52));
  return uint8_t(BLimit(int32_t(std::nearbyint(v))));
}

// HueToRGB, inlined into HSLToRGB's three calls.
inline double HueChannel(double m1, double m2, double h) {
  if (h < 0)
    h += 1;
  else if (h > 1)
    h -= 1;
  if (6 * h < 1) return m1 + (m2 - m1) * 6 * h;
  if (2 * h < 1) return m2;
  if (3 * h < 2) return double(m1 + (m2 - m1) * (kTwoThirds - h) * 6);
  return m1;
}

}  // namespace

double HueToRGB(double m1, double m2, double h) { return HueChannel(m1, m2, h); }

void HSLToRGB(TRGB& pixel, double H, double S, double L) {
  if (H < 0)
    H += 1;
  else if (H > 1)
    H -= 1;
  S = Clamp01(S);
  L = Clamp01(L);
  double r, g, b;
  if (S == 0) {
    r = g = b = L;
  } else {
    const double m2 = L <= 0.5 ? L * (1 + S) : L + S - L * S;
    const double m1 = 2 * L - m2;
    r = HueChannel(m1, m2, double(H + kOneThird));
    g = HueChannel(m1, m2, H);
    b = HueChannel(m1, m2, double(H - kOneThird));
  }
  // Between m1 and m2, both within 0..1, whatever the hue (a NaN hue
  // falls through to m1).
  pixel.r = ChannelByte(r);
  pixel.g = ChannelByte(g);
  pixel.b = ChannelByte(b);
}
