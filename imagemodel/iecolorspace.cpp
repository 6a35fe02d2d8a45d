#include "imagemodel/iecolorspace.h"

#include <array>
#include <cmath>
#include <cstring>

#include "imagemodel/iehelpers.h"
#include "imagemodel/ievectorize.h"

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

// Cube root for the CIE f(): a first guess from the bits of the float
// (about 5 % off) and three Halley steps, which bring it to full double
// precision. Unlike the library call it has no branches, so the row loop
// below runs it on several pixels at once.
inline double CubeRoot(double t) {
  const float tf = float(t);
  uint32_t i;
  std::memcpy(&i, &tf, 4);
  i = i / 3 + 709921077u;
  float yf;
  std::memcpy(&yf, &i, 4);
  double y = yf;
  for (int k = 0; k < 3; ++k) {
    const double y3 = y * y * y;
    y = y * (y3 + 2 * t) / (2 * y3 + t);
  }
  return y;
}

// The CIE f() of a normalised tristimulus value.
inline double LabF(double t) {
  const double root = CubeRoot(t);
  const double line = 7.787 * t + 0.13793103448275862;
  return t > 0.008856 ? root : line;
}

inline double ClampSigned(double v) {
  double t = std::trunc(v);
  t = t < -128 ? -128 : t;
  return t > 127 ? 127 : t;
}

// Lab values of up to kLabBlock pixels given as linear-light red, green
// and blue. Plain loops over arrays so that they vectorise; the per-pixel
// routine runs the same code with n = 1.
constexpr int kLabBlock = 64;
IE_ROW_KERNEL
void LabBlock(const double* __restrict r, const double* __restrict g, const double* __restrict bl, int n,
              int32_t* __restrict l, int32_t* __restrict a, int32_t* __restrict b) {
  double x[kLabBlock], y[kLabBlock], z[kLabBlock], fx[kLabBlock], fy[kLabBlock], fz[kLabBlock];
  for (int i = 0; i < n; ++i) {
    x[i] = (0.412453 * r[i] + 0.35758 * g[i] + 0.180423 * bl[i]) / 0.95047;
    y[i] = 0.212671 * r[i] + 0.71516 * g[i] + 0.072169 * bl[i];
    z[i] = (0.019334 * r[i] + 0.119193 * g[i] + 0.950227 * bl[i]) / 1.088883;
  }
  for (int i = 0; i < n; ++i) {
    fx[i] = LabF(x[i]);
    fy[i] = LabF(y[i]);
    fz[i] = LabF(z[i]);
  }
  for (int i = 0; i < n; ++i) {
    const double lstar = y[i] > 0.008856 ? 116 * fy[i] - 16 : 903.3 * y[i];
    // L* x 255 / 100 rather than x 2.55: white (L* exactly 100) gives 255.
    double lb = std::trunc(lstar * 255.0 / 100.0);
    lb = lb < 0 ? 0 : lb;
    lb = lb > 255 ? 255 : lb;
    l[i] = int32_t(lb);
    a[i] = int32_t(ClampSigned(500 * (fx[i] - fy[i])));
    b[i] = int32_t(ClampSigned(200 * (fy[i] - fz[i])));
  }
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
  int32_t l, a, b;
  LabBlock(&lin[color.r], &lin[color.g], &lin[color.b], 1, &l, &a, &b);
  lab = TCIELab{uint8_t(l), int8_t(a), int8_t(b)};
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
  double r[kLabBlock], g[kLabBlock], b[kLabBlock];
  int32_t l8[kLabBlock], a8[kLabBlock], b8[kLabBlock];
  for (int32_t start = 0; start < count; start += kLabBlock) {
    const int n = int(count - start < kLabBlock ? count - start : kLabBlock);
    for (int i = 0; i < n; ++i, bgr += 3) {
      r[i] = lin[bgr[2]];
      g[i] = lin[bgr[1]];
      b[i] = lin[bgr[0]];
    }
    LabBlock(r, g, b, n, l8, a8, b8);
    for (int i = 0; i < n; ++i, lab += 3) {
      lab[0] = uint8_t(l8[i]);
      lab[1] = uint8_t(a8[i]);
      lab[2] = uint8_t(b8[i]);
    }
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

IE_ROW_KERNEL void RGBRowToCMYK(const uint8_t* bgr, uint8_t* cmyk, int32_t count) {
  for (int32_t x = 0; x < count; ++x, bgr += 3, cmyk += 4) {
    const TCMYK c = RGBToCMYK(TRGB{bgr[0], bgr[1], bgr[2]});
    cmyk[0] = c.c;
    cmyk[1] = c.m;
    cmyk[2] = c.y;
    cmyk[3] = c.k;
  }
}

IE_ROW_KERNEL void CMYKRowToRGB(const uint8_t* cmyk, uint8_t* bgr, int32_t count) {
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
