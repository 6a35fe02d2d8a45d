// Automatic enhancement: the luminance of the picture is adapted to its
// own blurred surroundings at two scales (a local contrast operator), the
// colours are rebuilt from the adapted luminance with a gamma and their
// chroma scaled. The blurs are recursive Gaussians (Young, van Vliet and
// van Ginkel, third order) with the end condition of Triggs and Sdika: a
// fixed number of operations per sample whatever the radius. Every pass
// works row by row on 32-bit float planes, in place, so that at most three
// planes are alive at once; the picture is read for the luminance and
// written only by the last two passes.

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iecolorspace.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/ieworkbitmap.h"
#include "processing/ieproc.h"
#include "processing/ierowloop.h"

namespace {

// The picture is padded by this many columns on the left and rows at the
// bottom (black) so that the filters' ends fall outside it.
constexpr int32_t kPad = 8;

struct Coefficients {
  double a1, a2, a3, B;
  double M[3][3];
};

Coefficients CoefficientsFor(double sigma) {
  Coefficients k{};
  const double q = sigma < 3.556 ? 0.0561 * sigma * sigma + 0.5784 * sigma - 0.2568 : 0.9804 * (sigma - 3.556) + 2.5091;
  const double s = (1.1668 + q) * (3.2037296485 + 2.21566 * q + q * q);
  const double a1 = q * (5.7889617365 + 6.76492 * q + 3 * q * q) / s;
  const double a2 = -q * q * (3.38246 + 3 * q) / s;
  const double a3 = q * q * q / s;
  k.a1 = a1;
  k.a2 = a2;
  k.a3 = a3;
  k.B = 3.7381117538698 / s;
  const double p = 1 / ((1 + a1 - a2 + a3) * (1 - a1 - a2 - a3) * (1 + a2 + (a1 - a3) * a3));
  k.M[0][0] = p * (1 - a3 * a1 - a3 * a3 - a2);
  k.M[0][1] = p * (a3 + a1) * (a3 * a1 + a2);
  k.M[0][2] = p * a3 * (a3 * a2 + a1);
  k.M[1][0] = p * (a3 * a2 + a1);
  k.M[1][1] = -p * (a2 - 1) * (a3 * a1 + a2);
  k.M[1][2] = -p * a3 * (a3 * a1 + a3 * a3 + a2 - 1);
  k.M[2][0] = p * (a3 * a1 + a2 + a1 * a1 - a2 * a2);
  k.M[2][1] = p * (a1 * a2 + a3 * a2 * a2 - a1 * a3 * a3 - a3 * a3 * a3 - a3 * a2 + a3);
  k.M[2][2] = p * a3 * (a3 * a2 + a1);
  return k;
}

// The staged progress: each stage reports base + Trunc(fraction x 9) over
// its rows and then moves the base on by 9.
class Stages {
 public:
  explicit Stages(TViruzIvProc& proc) : proc_(proc) {}
  // After the i-th of n rows of the current stage; false when cancelled.
  bool Row(int32_t i, int32_t n) const {
    if (proc_.OnProgress) {
      const double fraction = n > 1 ? double(i) / (n - 1) : 1.0;
      proc_.DoProgress(base_ + int32_t(std::trunc(fraction * 0.09 * 100)));
    }
    return !ierowloop::Cancelled(proc_);
  }
  void Next() { base_ += 9; }

 private:
  TViruzIvProc& proc_;
  int32_t base_ = 0;
};

// A float plane of the padded size.
struct Plane {
  TIEWorkBitmap bits;
  bool Allocate(int32_t w, int32_t h) { return bits.Allocate(w, h, 32); }
  float* Row(int32_t y) const { return bits.FloatPtr(y, 0); }
  int32_t Width() const { return bits.Width; }
  int32_t Height() const { return bits.Height; }
};

// 0.5 x the sum of the plane / ((W - 1) x (H - 1)): the offset the column
// pass adds.
double OffsetOf(const Plane& p) {
  double sum = 0;
  for (int32_t y = 0; y < p.Height(); ++y) {
    const float* r = p.Row(y);
    for (int32_t x = 0; x < p.Width(); ++x) sum += r[x];
  }
  return 0.5 * sum / ((double(p.Width()) - 1) * (double(p.Height()) - 1));
}

// The recursive filter along every row of `in`, into `out`.
bool RowPass(const Plane& in, Plane& out, const Coefficients& k, Stages& stages) {
  const int32_t n = in.Width(), h = in.Height();
  std::vector<double> w(size_t(n) + 3);
  const double B2 = k.B * k.B;
  for (int32_t y = 0; y < h; ++y) {
    const float* x = in.Row(y);
    float* o = out.Row(y);
    double* wp = w.data() + 3;  // wp[-3 .. -1] are the start values
    wp[-1] = wp[-2] = wp[-3] = x[0] / k.B;
    for (int32_t i = 0; i < n; ++i) wp[i] = x[i] + k.a1 * wp[i - 1] + k.a2 * wp[i - 2] + k.a3 * wp[i - 3];
    const double u = x[n - 1] / k.B, v = u / k.B;
    const double d0 = wp[n - 1] - u, d1 = wp[n - 2] - u, d2 = wp[n - 3] - u;
    double y1 = (k.M[0][0] * d0 + k.M[0][1] * d1 + k.M[0][2] * d2 + v) * B2;
    double y2 = (k.M[1][0] * d0 + k.M[1][1] * d1 + k.M[1][2] * d2 + v) * B2;
    double y3 = (k.M[2][0] * d0 + k.M[2][1] * d1 + k.M[2][2] * d2 + v) * B2;
    o[n - 1] = float(y1);
    for (int32_t i = n - 2; i >= 0; --i) {
      const double yi = B2 * wp[i] + k.a1 * y1 + k.a2 * y2 + k.a3 * y3;
      o[i] = float(yi);
      y3 = y2;
      y2 = y1;
      y1 = yi;
    }
    if (!stages.Row(y, h)) return false;
  }
  stages.Next();
  return true;
}

// The recursive filter down every column, sweeping whole rows so that the
// plane is read row by row; stores the result plus offset, in place. The
// forward sweep leaves its values in the plane for the backward one; the
// last three of each sweep are kept in double rows.
bool ColumnPass(Plane& p, const Coefficients& k, double offset, Stages& stages) {
  const int32_t w = p.Width(), n = p.Height();
  const double B2 = k.B * k.B;
  // The last three values of each sweep per column, in a ring of three
  // rows: r0 the newest, r2 the oldest (overwritten by the next value).
  std::array<std::vector<double>, 3> ring;
  for (auto& v : ring) v.resize(static_cast<size_t>(w));
  double *r0 = ring[0].data(), *r1 = ring[1].data(), *r2 = ring[2].data();
  std::vector<double> last(static_cast<size_t>(w));
  {
    const float* x0 = p.Row(0);
    const float* xl = p.Row(n - 1);
    for (int32_t c = 0; c < w; ++c) {
      r0[c] = r1[c] = r2[c] = x0[c] / k.B;
      last[size_t(c)] = xl[c];
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    float* x = p.Row(i);
    for (int32_t c = 0; c < w; ++c) {
      const double wi = x[c] + k.a1 * r0[c] + k.a2 * r1[c] + k.a3 * r2[c];
      r2[c] = wi;
      x[c] = float(wi);
    }
    std::swap(r1, r2);
    std::swap(r0, r1);
    if (!stages.Row(i, n)) return false;
  }
  stages.Next();
  // The ring holds w[N-1], w[N-2], w[N-3]; it becomes y[N-1], y[N], y[N+1].
  {
    float* out = p.Row(n - 1);
    for (int32_t c = 0; c < w; ++c) {
      const double u = last[size_t(c)] / k.B, v = u / k.B;
      const double d0 = r0[c] - u, d1 = r1[c] - u, d2 = r2[c] - u;
      r0[c] = (k.M[0][0] * d0 + k.M[0][1] * d1 + k.M[0][2] * d2 + v) * B2;
      r1[c] = (k.M[1][0] * d0 + k.M[1][1] * d1 + k.M[1][2] * d2 + v) * B2;
      r2[c] = (k.M[2][0] * d0 + k.M[2][1] * d1 + k.M[2][2] * d2 + v) * B2;
      out[c] = float(r0[c] + offset);
    }
  }
  if (!stages.Row(0, n)) return false;
  for (int32_t i = n - 2; i >= 0; --i) {
    float* x = p.Row(i);
    for (int32_t c = 0; c < w; ++c) {
      const double yi = B2 * double(x[c]) + k.a1 * r0[c] + k.a2 * r1[c] + k.a3 * r2[c];
      r2[c] = yi;
      x[c] = float(yi + offset);
    }
    std::swap(r1, r2);
    std::swap(r0, r1);
    if (!stages.Row(n - 1 - i, n)) return false;
  }
  stages.Next();
  return true;
}

// blurred := the adaptation of `input` by it: (1 + L) x I / (I + L) where
// I + L > 0, else 0.
bool Adapt(const Plane& input, Plane& blurred, Stages& stages) {
  const int32_t w = input.Width(), h = input.Height();
  for (int32_t y = 0; y < h; ++y) {
    const float* in = input.Row(y);
    float* l = blurred.Row(y);
    for (int32_t x = 0; x < w; ++x) {
      const double i = in[x], b = l[x];
      l[x] = i + b > 0 ? float((1 + b) * i / (i + b)) : 0.0f;
    }
    if (!stages.Row(y, h)) return false;
  }
  stages.Next();
  return true;
}

// One blur-and-adapt scale: `input` blurred by sigma (with the offset of
// input) and the adaptation of input by the blur, in `out`.
bool AdaptScale(const Plane& input, double sigma, Plane& out, Stages& stages) {
  const Coefficients k = CoefficientsFor(sigma);
  const double offset = OffsetOf(input);
  return out.Allocate(input.Width(), input.Height()) && RowPass(input, out, k, stages) &&
         ColumnPass(out, k, offset, stages) && Adapt(input, out, stages);
}

// The BT.601 luma of a colour exactly as RGB2YCbCr gives it: the same
// long double products added in the same order and truncated. The sum in
// doubles differs from it by far less than 1e-9, so it decides the integer
// part unless it lies that close to an integer.
class Luma {
 public:
  Luma() {
    for (int32_t v = 0; v < 256; ++v) {
      r_[size_t(v)] = 0.299L * v;
      g_[size_t(v)] = 0.587L * v;
      b_[size_t(v)] = 0.114L * v;
      rd_[size_t(v)] = double(r_[size_t(v)]);
      gd_[size_t(v)] = double(g_[size_t(v)]);
      bd_[size_t(v)] = double(b_[size_t(v)]);
    }
  }
  uint8_t Of(const uint8_t* bgr) const {
    const double s = rd_[bgr[2]] + gd_[bgr[1]] + bd_[bgr[0]];
    const double f = std::floor(s);
    if (s - f > 1e-9 && f + 1 - s > 1e-9) return uint8_t(f);  // within 0..255 for any colour
    const long double t = std::trunc(r_[bgr[2]] + g_[bgr[1]] + b_[bgr[0]]);
    return uint8_t(t < 0 ? 0 : (t > 255 ? 255 : t));
  }

 private:
  std::array<long double, 256> r_, g_, b_;
  std::array<double, 256> rd_, gd_, bd_;
};

// Y := the luma of the padded picture / 255 (the padding is black).
bool Luminance(TIEBitmap& b, Plane& Y, Stages& stages) {
  const int32_t w0 = b.GetWidth(), h0 = b.GetHeight(), H = Y.Height();
  const Luma luma;
  for (int32_t y = 0; y < H; ++y) {
    float* out = Y.Row(y);
    std::fill_n(out, Y.Width(), 0.0f);
    if (y < h0) {
      const auto* p = static_cast<const uint8_t*>(b.GetScanline(y));
      if (!p) return false;
      for (int32_t x = 0; x < w0; ++x, p += 3) out[x + kPad] = float(luma.Of(p) * (1.0 / 255));
    }
    if (!stages.Row(y, H)) return false;
  }
  stages.Next();
  return true;
}

// Trunc(v) clamped to 0..255 (the conversion truncates); NaN gives 0.
inline uint8_t Clamp8(double v) { return uint8_t(!(v > 0) ? 0 : (v > 255 ? 255 : v)); }

// Each channel through the gamma 2.2 of the luminance, scaled by how much
// the adapted luminance exceeds the original, and out through 1 / rate.
void Recombine(TIEBitmap& b, const Plane& Y, const Plane& A, double rate, Stages& stages) {
  std::array<double, 256> g1;
  std::array<uint8_t, 256> g2;
  for (int32_t v = 0; v < 256; ++v) {
    g1[size_t(v)] = Clamp8(std::nearbyint(double(IEPower(v / 255.0L, 1 / 2.2L) * 255)));
    g2[size_t(v)] = Clamp8(std::nearbyint(double(IEPower(v / 255.0L, 1.0L / rate) * 255)));
  }
  g1[0] = 1;
  const int32_t w0 = b.GetWidth(), h0 = b.GetHeight();
  for (int32_t y = 0; y < h0; ++y) {
    auto* p = static_cast<uint8_t*>(b.GetScanline(y));
    const float* yl = Y.Row(y) + kPad;
    const float* al = A.Row(y) + kPad;
    for (int32_t x = 0; p && x < w0; ++x, p += 3) {
      const double k = (double(al[x]) * 255) / g1[Clamp8(double(yl[x]) * 255)];
      for (int c = 0; c < 3; ++c) p[c] = g2[Clamp8(g1[p[c]] * k)];
    }
    stages.Row(y, h0);
  }
  b.ReleaseMappedRows();
  stages.Next();
}

// Moves each colour toward or away from its gray by amount / 100.
void ScaleChroma(TViruzIvProc& proc, TIEBitmap& b, int32_t amount) {
  const double f = amount / 100.0;
  const int32_t w0 = b.GetWidth(), h0 = b.GetHeight();
  for (int32_t y = 0; y < h0; ++y) {
    auto* p = static_cast<uint8_t*>(b.GetScanline(y));
    for (int32_t x = 0; p && x < w0; ++x, p += 3) {
      const double R = p[2], G = p[1], B = p[0];
      const double gray = 0.3 * R + 0.59 * G + 0.11 * B;
      p[2] = Clamp8(std::nearbyint((0.7 * R - 0.59 * G - 0.11 * B) * f + gray));
      p[1] = Clamp8(std::nearbyint((-0.3 * R + 0.41 * G - 0.11 * B) * f + gray));
      p[0] = Clamp8(std::nearbyint((-0.3 * R - 0.59 * G + 0.89 * B) * f + gray));
    }
    if (proc.OnProgress) proc.DoProgress(90 + int32_t(std::trunc((double(y) / h0) * 9)));
  }
  b.ReleaseMappedRows();
}

// False when cancelled or a plane could not be had: the picture is then
// as it was.
bool Enhance(TViruzIvProc& proc, TIEBitmap& b, int32_t amount, double rate) {
  const int32_t w0 = b.GetWidth(), h0 = b.GetHeight();
  if (w0 <= 0 || h0 <= 0 || w0 > INT32_MAX - kPad || h0 > INT32_MAX - kPad) return false;
  const int32_t W = w0 + kPad, H = h0 + kPad;
  Stages stages(proc);
  Plane Y, R1, R2;
  if (!Y.Allocate(W, H) || !Luminance(b, Y, stages)) return false;
  b.ReleaseMappedRows();
  if (!AdaptScale(Y, 3.0, R1, stages) || !AdaptScale(R1, 1.5, R2, stages)) return false;
  R1.bits.Free();
  // From here the picture is rewritten: the result is committed whole.
  Recombine(b, Y, R2, rate, stages);
  ScaleChroma(proc, b, amount);
  return true;
}

}  // namespace

void TViruzIvProc::AutoViruzIvhance3(int32_t amount, double rate) {
  if (!(rate > 0) || !std::isfinite(rate)) return;
  Aborting = false;
  // The enhancement reads and writes three-byte pixels: every format is
  // brought to ie24RGB first, whatever AutoConvertFormat says.
  const bool autoConvert = AutoConvertFormat;
  AutoConvertFormat = true;
  const bool snapshot = ierowloop::TakesSnapshot(*this);
  TIEOperationFrame f;
  const bool begun = BeginOperation(Allow24RGB, "AutoViruzIvhance3", f);
  AutoConvertFormat = autoConvert;
  if (!begun) return;
  ierowloop::Finish(*this, f, Enhance(*this, *f.ProcBitmap, amount, rate), snapshot);
}
