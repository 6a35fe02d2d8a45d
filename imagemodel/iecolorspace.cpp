#include "imagemodel/iecolorspace.h"

#include <array>
#include <cmath>

#include "imagemodel/iehelpers.h"

namespace {

// sRGB byte to linear light, computed once with the same power routine the
// per-pixel formula names; a table because a byte has only 256 values.
struct LinearTable {
  std::array<double, 256> v{};
  LinearTable() {
    for (int i = 0; i < 256; ++i) {
      const double c = i / 255.0;
      v[size_t(i)] = c > 0.03928 ? double(FastPower((c + 0.055) / 1.055, 2.4)) : c / 12.92;
    }
  }
};
const LinearTable& Linear() {
  static const LinearTable table;
  return table;
}

// The CIE f() of a normalised tristimulus value.
inline double LabF(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 0.13793103448275862; }

inline int8_t ClampSigned(double v) {
  const double t = std::trunc(v);
  return int8_t(t < -128 ? -128 : (t > 127 ? 127 : t));
}

inline void LabFromLinear(uint8_t* lab, double r, double g, double b) {
  const double x = (0.412453 * r + 0.35758 * g + 0.180423 * b) / 0.95047;
  const double y = 0.212671 * r + 0.71516 * g + 0.072169 * b;
  const double z = (0.019334 * r + 0.119193 * g + 0.950227 * b) / 1.088883;
  double fy, l;
  if (y > 0.008856) {
    fy = std::cbrt(y);
    l = 116 * fy - 16;
  } else {
    fy = 7.787 * y + 0.13793103448275862;
    l = 903.3 * y;
  }
  const double fx = LabF(x), fz = LabF(z);
  // L* x 255 / 100 rather than x 2.55: white (L* exactly 100) gives 255.
  const double lb = std::trunc(l * 255.0 / 100.0);
  lab[0] = uint8_t(lb < 0 ? 0 : (lb > 255 ? 255 : lb));
  lab[1] = uint8_t(ClampSigned(500 * (fx - fy)));
  lab[2] = uint8_t(ClampSigned(200 * (fy - fz)));
}

inline double LabInverseF(double f) {
  const double f3 = f * f * f;
  return f3 > 0.008856 ? f3 : (f - 0.13793103448) / 7.787;
}

inline uint8_t GammaByte(double c) {
  c = c > 0.0031308 ? 1.055 * double(FastPower(c, 0.41666666667)) - 0.055 : 12.92 * c;
  return uint8_t(BLimit(int32_t(std::nearbyint(DMax(-1.0, DMin(c * 255, 512.0))))));
}

inline void RGBFromLab(uint8_t* bgr, const uint8_t* lab) {
  const double fy = (lab[0] * 100.0 / 255.0 + 16) / 116;
  const double fx = int8_t(lab[1]) / 500.0 + fy;
  const double fz = fy - int8_t(lab[2]) / 200.0;
  const double y = LabInverseF(fy);
  const double x = LabInverseF(fx) * 0.95047;
  const double z = LabInverseF(fz) * 1.08883;
  const double r = 3.2406 * x - 1.5372 * y - 0.4986 * z;
  const double g = -0.9689 * x + 1.8758 * y + 0.0415 * z;
  const double b = 0.0557 * x - 0.204 * y + 1.057 * z;
  bgr[0] = GammaByte(b);
  bgr[1] = GammaByte(g);
  bgr[2] = GammaByte(r);
}

inline uint8_t Clamp8(long double v) {
  const long double t = std::trunc(v);
  return uint8_t(t < 0 ? 0 : (t > 255 ? 255 : t));
}

inline void YCbCrFromRGB(uint8_t* ycc, long double r, long double g, long double b) {
  ycc[0] = Clamp8(0.299L * r + 0.587L * g + 0.114L * b);
  ycc[1] = Clamp8(-0.16874L * r - 0.33126L * g + 0.5L * b + 128);
  ycc[2] = Clamp8(0.5L * r - 0.41869L * g - 0.08131L * b + 128);
}

inline void RGBFromYCbCr(uint8_t* bgr, long double y, long double cb, long double cr) {
  cb -= 128;
  cr -= 128;
  bgr[2] = Clamp8(y + 1.402L * cr);
  bgr[1] = Clamp8(y - 0.34414L * cb - 0.71414L * cr);
  bgr[0] = Clamp8(y + 1.772L * cb);
}

}  // namespace

void RGB2CIELab(TCIELab& lab, const TRGB& color) {
  const auto& lin = Linear().v;
  uint8_t out[3];
  LabFromLinear(out, lin[color.r], lin[color.g], lin[color.b]);
  lab = TCIELab{out[0], int8_t(out[1]), int8_t(out[2])};
}

void CIELab2RGB(TRGB& color, const TCIELab& lab) {
  const uint8_t in[3] = {lab.l, uint8_t(lab.a), uint8_t(lab.b)};
  uint8_t out[3];
  RGBFromLab(out, in);
  color = TRGB{out[0], out[1], out[2]};
}

void RGB2YCbCr(int32_t& y, int32_t& cb, int32_t& cr, const TRGB& color) {
  uint8_t out[3];
  YCbCrFromRGB(out, color.r, color.g, color.b);
  y = out[0];
  cb = out[1];
  cr = out[2];
}

void YCbCr2RGB(TRGB& color, int32_t y, int32_t cb, int32_t cr) {
  uint8_t out[3];
  RGBFromYCbCr(out, y, cb, cr);
  color = TRGB{out[0], out[1], out[2]};
}

void RGBRowToCIELab(const uint8_t* bgr, uint8_t* lab, int32_t count) {
  const auto& lin = Linear().v;
  // Neighbouring pixels of a photograph often repeat; the cube roots are
  // the cost, so a repeated colour reuses the previous result.
  uint32_t last = 0xFFFFFFFFu;
  uint8_t lastLab[3] = {0, 0, 0};
  for (int32_t x = 0; x < count; ++x, bgr += 3, lab += 3) {
    const uint32_t key = bgr[0] | (uint32_t(bgr[1]) << 8) | (uint32_t(bgr[2]) << 16);
    if (key != last) {
      LabFromLinear(lastLab, lin[bgr[2]], lin[bgr[1]], lin[bgr[0]]);
      last = key;
    }
    lab[0] = lastLab[0];
    lab[1] = lastLab[1];
    lab[2] = lastLab[2];
  }
}

void CIELabRowToRGB(const uint8_t* lab, uint8_t* bgr, int32_t count) {
  uint32_t last = 0xFFFFFFFFu;
  uint8_t lastRGB[3] = {0, 0, 0};
  for (int32_t x = 0; x < count; ++x, lab += 3, bgr += 3) {
    const uint32_t key = lab[0] | (uint32_t(lab[1]) << 8) | (uint32_t(lab[2]) << 16);
    if (key != last) {
      RGBFromLab(lastRGB, lab);
      last = key;
    }
    bgr[0] = lastRGB[0];
    bgr[1] = lastRGB[1];
    bgr[2] = lastRGB[2];
  }
}

void RGBRowToCMYK(const uint8_t* bgr, uint8_t* cmyk, int32_t count) {
  for (int32_t x = 0; x < count; ++x, bgr += 3, cmyk += 4) {
    const TCMYK c = RGBToCMYK(TRGB{bgr[0], bgr[1], bgr[2]});
    cmyk[0] = c.c;
    cmyk[1] = c.m;
    cmyk[2] = c.y;
    cmyk[3] = c.k;
  }
}

void CMYKRowToRGB(const uint8_t* cmyk, uint8_t* bgr, int32_t count) {
  // k x c div 255 for k, c in 0..255 equals (v + (v >> 8) + 1) >> 8 with
  // v = k x c; the shift form vectorises.
  for (int32_t x = 0; x < count; ++x, cmyk += 4, bgr += 3) {
    const unsigned k = cmyk[3];
    const unsigned r = k * cmyk[0], g = k * cmyk[1], b = k * cmyk[2];
    bgr[2] = uint8_t((r + (r >> 8) + 1) >> 8);
    bgr[1] = uint8_t((g + (g >> 8) + 1) >> 8);
    bgr[0] = uint8_t((b + (b >> 8) + 1) >> 8);
  }
}

void YCbCrRowToRGB(const uint8_t* ycc, uint8_t* bgr, int32_t count) {
  for (int32_t x = 0; x < count; ++x, ycc += 3, bgr += 3) RGBFromYCbCr(bgr, ycc[0], ycc[1], ycc[2]);
}

void RGBRowToYCbCr(const uint8_t* bgr, uint8_t* ycc, int32_t count) {
  for (int32_t x = 0; x < count; ++x, bgr += 3, ycc += 3) YCbCrFromRGB(ycc, bgr[2], bgr[1], bgr[0]);
}
