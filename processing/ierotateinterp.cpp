#include "processing/ierotateinterp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "imagemodel/iehelpers.h"
#include "imagemodel/ieaccessscope.h"
#include "imagemodel/ierebuild.h"
#include "processing/ierotatebox.h"

namespace {

constexpr int32_t kFrame = 3;  // background border around the source

// The framed source: the picture's rows, read at framed coordinates
// (the picture starts at (3, 3)); everything else is background.
template <int C>
struct FramedSource {
  const std::vector<uint8_t*>& rows;
  int32_t w, h;  // the picture's size (without the frame)
  const uint8_t* bg;

  const uint8_t* Pixel(int32_t x, int32_t y) const {
    x -= kFrame;
    y -= kFrame;
    if (x < 0 || y < 0 || x >= w || y >= h) return bg;
    return rows[size_t(y)] + int64_t(x) * C;
  }
  // True when the pixels from (x, y) to (x + n - 1, y + n - 1) all lie in
  // the picture.
  bool Inside(int32_t x, int32_t y, int32_t n) const {
    return x >= kFrame && y >= kFrame && x + n - 1 < w + kFrame && y + n - 1 < h + kFrame;
  }
};

template <int C>
void BilinearSample(const FramedSource<C>& src, double x, double y, uint8_t* out) {
  const int32_t i = int32_t(std::trunc(x)), j = int32_t(std::trunc(y));
  const double fx = x - std::floor(x), fy = y - std::floor(y);
  const uint8_t* p00 = src.Pixel(i, j);
  const uint8_t* p10 = src.Pixel(i + 1, j);
  const uint8_t* p01 = src.Pixel(i, j + 1);
  const uint8_t* p11 = src.Pixel(i + 1, j + 1);
  for (int k = 0; k < C; ++k) {
    const double top = (double(p10[k]) - p00[k]) * fx + p00[k];
    const double bottom = (double(p11[k]) - p01[k]) * fx + p01[k];
    out[k] = uint8_t(int32_t(std::trunc((bottom - top) * fy + top)));
  }
}

// Cubic convolution weights with a = -1 for the fraction t.
inline void CubicWeights(double t, double w[4]) {
  const double t2 = t * t, t3 = t2 * t;
  w[0] = -t * (1 - t) * (1 - t);
  w[1] = 1 - 2 * t2 + t3;
  w[2] = t + t2 - t3;
  w[3] = t3 - t2;
}

// The sum truncated; a negative result takes its absolute value; above 255
// gives 255. The weights of each row sum to 1 only up to rounding, so a
// flat area sums to a hair below its value: the sum is moved away from zero
// by far less than any real fraction before it is truncated, or a quarter
// of a flat area would come out one step darker.
inline uint8_t CubicResult(double sum) {
  constexpr double kSlack = 1e-7;
  int32_t v = int32_t(std::trunc(sum + (sum < 0 ? -kSlack : kSlack)));
  if (v < 0) v = -v;
  return uint8_t(v > 255 ? 255 : v);
}

template <int C>
void BicubicSample(const FramedSource<C>& src, double x, double y, uint8_t* out) {
  const int32_t i = int32_t(std::trunc(x)), j = int32_t(std::trunc(y));
  double wx[4], wy[4];
  CubicWeights(x - i, wx);
  CubicWeights(y - j, wy);
  double sum[C] = {};
  if (src.Inside(i - 1, j - 1, 4)) {
    // The common case: the 4 x 4 pixels lie in the picture.
    for (int r = 0; r < 4; ++r) {
      const uint8_t* p = src.rows[size_t(j - 1 + r - kFrame)] + int64_t(i - 1 - kFrame) * C;
      double across[C] = {};
      for (int q = 0; q < 4; ++q)
        for (int k = 0; k < C; ++k) across[k] += p[q * C + k] * wx[q];
      for (int k = 0; k < C; ++k) sum[k] += across[k] * wy[r];
    }
  } else {
    for (int r = 0; r < 4; ++r) {
      double across[C] = {};
      for (int q = 0; q < 4; ++q) {
        const uint8_t* p = src.Pixel(i - 1 + q, j - 1 + r);
        for (int k = 0; k < C; ++k) across[k] += p[k] * wx[q];
      }
      for (int k = 0; k < C; ++k) sum[k] += across[k] * wy[r];
    }
  }
  for (int k = 0; k < C; ++k) out[k] = CubicResult(sum[k]);
}

// Three channels are sampled together in the lanes of two vectors; each
// lane does the scalar arithmetic in the scalar order, so the results are
// those of the one-channel-at-a-time samplers above, bit for bit.
typedef double TPair __attribute__((vector_size(16)));
struct TLanes {
  TPair lo, hi;  // channels 0, 1 and 2, (unused)
  TLanes operator+(const TLanes& o) const { return {lo + o.lo, hi + o.hi}; }
  TLanes operator-(const TLanes& o) const { return {lo - o.lo, hi - o.hi}; }
  TLanes operator*(double f) const { return {lo * f, hi * f}; }
  TLanes& operator+=(const TLanes& o) { return *this = *this + o; }
  double operator[](int k) const { return k < 2 ? lo[k] : hi[k - 2]; }
};

// Byte values as doubles: two loads build a pair faster than conversions.
struct TByteDoubles {
  double v[256];
  constexpr TByteDoubles() : v() {
    for (int i = 0; i < 256; ++i) v[i] = i;
  }
};
constexpr TByteDoubles kByteDoubles;

template <int C>
inline TLanes LoadLanes(const uint8_t* p) {
  const double* t = kByteDoubles.v;
  if constexpr (C == 3) return TLanes{TPair{t[p[0]], t[p[1]]}, TPair{t[p[2]], 0}};
  return TLanes{TPair{t[p[0]], 0}, TPair{0, 0}};
}

// The samplers for pixels whose whole neighbourhood lies in the picture:
// rows are read directly, without a bounds test. `rows` point at the
// picture's column 0 and `x`, `y` are framed coordinates.
template <int C>
struct BilinearInside {
  static constexpr int kFirst = 0, kSize = 2;  // neighbourhood: i .. i + 1
  static void Sample(const FramedSource<C>& src, double x, double y, uint8_t* out) {
    const int32_t i = int32_t(std::trunc(x)), j = int32_t(std::trunc(y));
    const double fx = x - std::floor(x), fy = y - std::floor(y);
    const uint8_t* r0 = src.rows[size_t(j - kFrame)] + int64_t(i - kFrame) * C;
    const uint8_t* r1 = src.rows[size_t(j + 1 - kFrame)] + int64_t(i - kFrame) * C;
    const TLanes p00 = LoadLanes<C>(r0), p10 = LoadLanes<C>(r0 + C);
    const TLanes p01 = LoadLanes<C>(r1), p11 = LoadLanes<C>(r1 + C);
    const TLanes top = (p10 - p00) * fx + p00;
    const TLanes bottom = (p11 - p01) * fx + p01;
    const TLanes v = (bottom - top) * fy + top;
    for (int k = 0; k < C; ++k) out[k] = uint8_t(int32_t(std::trunc(v[k])));
  }
  static void Edge(const FramedSource<C>& src, double x, double y, uint8_t* out) { BilinearSample<C>(src, x, y, out); }
  // Four background pixels interpolate to the background exactly.
  static void Outside(const FramedSource<C>& src, double, double, uint8_t* out) { std::memcpy(out, src.bg, C); }
  static constexpr bool kWide = false;
};

template <int C>
struct BicubicInside {
  static constexpr int kFirst = -1, kSize = 4;  // neighbourhood: i - 1 .. i + 2
  static void Sample(const FramedSource<C>& src, double x, double y, uint8_t* out) {
    const int32_t i = int32_t(std::trunc(x)), j = int32_t(std::trunc(y));
    double wx[4], wy[4];
    CubicWeights(x - i, wx);
    CubicWeights(y - j, wy);
    TLanes sum = {};
    for (int r = 0; r < 4; ++r) {
      const uint8_t* p = src.rows[size_t(j - 1 + r - kFrame)] + int64_t(i - 1 - kFrame) * C;
      TLanes across = {};
      for (int q = 0; q < 4; ++q) across += LoadLanes<C>(p + q * C) * wx[q];
      sum += across * wy[r];
    }
    for (int k = 0; k < C; ++k) out[k] = CubicResult(sum[k]);
  }
  static void Edge(const FramedSource<C>& src, double x, double y, uint8_t* out) { BicubicSample<C>(src, x, y, out); }
  // Every pixel of the neighbourhood is background. The weights of a
  // fraction add up to 1 within a few units in the last place, so the sum
  // is the background within far less than the slack the result adds
  // before truncating: the result is the background itself.
  static void Outside(const FramedSource<C>& src, double, double, uint8_t* out) { std::memcpy(out, src.bg, C); }
  static constexpr bool kWide = true;
};

#if defined(__x86_64__) && defined(__GNUC__)
#define IE_ROTATE_AVX2 1
// The bicubic interior of three-channel pictures with the three channels in
// the lanes of one 4-wide vector: each lane still does the scalar
// arithmetic in the scalar order (multiplies and adds, never fused), so the
// results are those above, bit for bit.
typedef double TQuad __attribute__((vector_size(32)));

__attribute__((target("avx2"), always_inline)) inline TQuad LoadQuad(uint32_t bytes) {
  return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(int32_t(bytes))));
}

__attribute__((target("avx2"))) void BicubicRun3AVX2(const FramedSource<3>& src, const std::vector<double>& colX,
                                                     const std::vector<double>& colY, double ys, double yc,
                                                     int32_t from, int32_t to, uint8_t* d) {
  for (int32_t x = from; x <= to; ++x) {
    const double sx = colX[size_t(x)] - ys, sy = colY[size_t(x)] + yc;
    const int32_t i = int32_t(std::trunc(sx)), j = int32_t(std::trunc(sy));
    double wx[4], wy[4];
    CubicWeights(sx - i, wx);
    CubicWeights(sy - j, wy);
    TQuad sum = {};
    for (int r = 0; r < 4; ++r) {
      const uint8_t* p = src.rows[size_t(j - 1 + r - kFrame)] + int64_t(i - 1 - kFrame) * 3;
      // Pixels 0 to 2 as four bytes each (the fourth is the next pixel's
      // first, multiplied into the unused lane); pixel 3 without reading
      // past it.
      uint32_t b0, b1, b2, b3;
      std::memcpy(&b0, p, 4);
      std::memcpy(&b1, p + 3, 4);
      std::memcpy(&b2, p + 6, 4);
      std::memcpy(&b3, p + 8, 4);
      TQuad across = {};
      across += LoadQuad(b0) * wx[0];
      across += LoadQuad(b1) * wx[1];
      across += LoadQuad(b2) * wx[2];
      across += LoadQuad(b3 >> 8) * wx[3];
      sum += across * wy[r];
    }
    uint8_t* out = d + int64_t(x - kFrame) * 3;
    for (int k = 0; k < 3; ++k) out[k] = CubicResult(sum[k]);
  }
}

bool HasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// With AVX-512 two rows of the neighbourhood go through one 8-wide vector
// (row r in lanes 0-3, row r + 1 in lanes 4-7); the row sums are then
// added in row order, as above. AVX-512 brings fused multiply-adds, which
// round once where the scalar code rounds twice: contraction is off.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // GCC 12 on its own AVX-512 conversion intrinsics
__attribute__((target("avx512f"), optimize("fp-contract=off"))) void BicubicRun3AVX512(
    const FramedSource<3>& src, const std::vector<double>& colX, const std::vector<double>& colY, double ys, double yc,
    int32_t from, int32_t to, uint8_t* d) {
  for (int32_t x = from; x <= to; ++x) {
    const double sx = colX[size_t(x)] - ys, sy = colY[size_t(x)] + yc;
    const int32_t i = int32_t(std::trunc(sx)), j = int32_t(std::trunc(sy));
    double wx[4], wy[4];
    CubicWeights(sx - i, wx);
    CubicWeights(sy - j, wy);
    __m256d sum = _mm256_setzero_pd();
    for (int r = 0; r < 4; r += 2) {
      const uint8_t* p0 = src.rows[size_t(j - 1 + r - kFrame)] + int64_t(i - 1 - kFrame) * 3;
      const uint8_t* p1 = src.rows[size_t(j + r - kFrame)] + int64_t(i - 1 - kFrame) * 3;
      __m512d across = _mm512_setzero_pd();
      for (int q = 0; q < 4; ++q) {
        uint32_t a, b;
        std::memcpy(&a, p0 + (q < 3 ? 3 * q : 8), 4);
        std::memcpy(&b, p1 + (q < 3 ? 3 * q : 8), 4);
        if (q == 3) {
          a >>= 8;
          b >>= 8;
        }
        const __m128i bytes = _mm_insert_epi32(_mm_cvtsi32_si128(int32_t(a)), int32_t(b), 1);
        const __m512d v = _mm512_cvtepi32_pd(_mm256_cvtepu8_epi32(bytes));
        across = _mm512_add_pd(across, _mm512_mul_pd(v, _mm512_set1_pd(wx[q])));
      }
      sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm512_castpd512_pd256(across), _mm256_set1_pd(wy[r])));
      sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm512_extractf64x4_pd(across, 1), _mm256_set1_pd(wy[r + 1])));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, sum);
    uint8_t* out = d + int64_t(x - kFrame) * 3;
    for (int k = 0; k < 3; ++k) out[k] = CubicResult(lanes[k]);
  }
}

#pragma GCC diagnostic pop

bool HasAVX512() {
  static const bool has = __builtin_cpu_supports("avx512f");
  return has;
}
#endif

// The destination columns lo .. hi of one row whose sample position
// (trunc(sx), trunc(sy)) lies in [ax, bx] x [ay, by]. The position is
// monotonic along a row, so they form one run: it is estimated from the
// straight lines the position follows and then settled pixel by pixel
// against the exact test. An empty run gives lo = x1 + 1, hi = x1.
template <int C>
void Span(const std::vector<double>& colX, const std::vector<double>& colY, double ys, double yc, int32_t x0,
          int32_t x1, int32_t ax, int32_t bx, int32_t ay, int32_t by, int32_t& lo, int32_t& hi) {
  auto within = [&](int32_t x) {
    const double sx = colX[size_t(x)] - ys, sy = colY[size_t(x)] + yc;
    if (!(sx > -1e9 && sx < 1e9 && sy > -1e9 && sy < 1e9)) return false;
    const int32_t i = int32_t(std::trunc(sx)), j = int32_t(std::trunc(sy));
    return i >= ax && i <= bx && j >= ay && j <= by;
  };
  // Real bounds of x for v(x) = v0 + x * dv to lie in [a - 1, b + 1],
  // intersected into [ra, rb]: a little wide, the exact test trims it.
  double ra = x0, rb = x1;
  auto clip = [&](double v0, double dv, double a, double b) {
    if (std::fabs(dv) < 1e-12) {
      if (!(v0 >= a - 1 && v0 <= b + 1)) rb = ra - 1;
      return;
    }
    double p = (a - 1 - v0) / dv, q = (b + 1 - v0) / dv;
    if (p > q) std::swap(p, q);
    ra = std::max(ra, p);
    rb = std::min(rb, q);
  };
  if (x1 > x0) {
    const double dxs = (colX[size_t(x1)] - colX[size_t(x0)]) / (x1 - x0);
    const double dys = (colY[size_t(x1)] - colY[size_t(x0)]) / (x1 - x0);
    clip(colX[size_t(x0)] - ys - x0 * dxs, dxs, ax, bx);
    clip(colY[size_t(x0)] + yc - x0 * dys, dys, ay, by);
  }
  lo = rb >= ra ? int32_t(std::max(std::ceil(ra), double(x0))) : x1 + 1;
  hi = rb >= ra ? int32_t(std::min(std::floor(rb), double(x1))) : x1;
  while (lo <= hi && !within(lo)) ++lo;
  while (hi >= lo && !within(hi)) --hi;
  if (lo > hi) {
    lo = x1 + 1;
    hi = x1;
    return;
  }
  while (lo > x0 && within(lo - 1)) --lo;
  while (hi < x1 && within(hi + 1)) ++hi;
}

template <typename Sampler, int C>
void RotateRows(const FramedSource<C>& src, const TRotatedBox& box, const std::vector<double>& colX,
                const std::vector<double>& colY, TIEBitmap& out, void* sender, const TIEProgressEvent* onProgress) {
  const int32_t nw = box.nw, nh = box.nh;
  const int32_t x0 = kFrame, x1 = nw - kFrame - 1;
  for (int32_t y = kFrame; y < nh - kFrame; ++y) {
    auto* d = static_cast<uint8_t*>(out.GetScanline(y - kFrame));
    const double ys = (y - box.dy) * box.s, yc = (y - box.dy) * box.c;
    // Columns whose neighbourhood touches the picture, and within them the
    // columns whose neighbourhood lies in it.
    constexpr int32_t first = Sampler::kFirst, last = Sampler::kFirst + Sampler::kSize - 1;
    int32_t tlo, thi, lo, hi;
    Span<C>(colX, colY, ys, yc, x0, x1, kFrame - last, src.w + kFrame - 1 - first, kFrame - last,
            src.h + kFrame - 1 - first, tlo, thi);
    Span<C>(colX, colY, ys, yc, x0, x1, kFrame - first, src.w + kFrame - 1 - last, kFrame - first,
            src.h + kFrame - 1 - last, lo, hi);
    auto run = [&](int32_t from, int32_t to, auto sample) {
      for (int32_t x = from; x <= to; ++x)
        sample(src, colX[size_t(x)] - ys, colY[size_t(x)] + yc, d + int64_t(x - kFrame) * C);
    };
    if (tlo > thi) {
      run(x0, x1, Sampler::Outside);
    } else {
      run(x0, tlo - 1, Sampler::Outside);
      if (lo > hi) {
        run(tlo, thi, Sampler::Edge);
      } else {
        run(tlo, lo - 1, Sampler::Edge);
#ifdef IE_ROTATE_AVX2
        if constexpr (C == 3 && Sampler::kWide) {
          if (HasAVX512())
            BicubicRun3AVX512(src, colX, colY, ys, yc, lo, hi, d);
          else if (HasAVX2())
            BicubicRun3AVX2(src, colX, colY, ys, yc, lo, hi, d);
          else
            run(lo, hi, Sampler::Sample);
        } else {
          run(lo, hi, Sampler::Sample);
        }
#else
        run(lo, hi, Sampler::Sample);
#endif
        run(hi + 1, thi, Sampler::Edge);
      }
      run(thi + 1, x1, Sampler::Outside);
    }
    if (onProgress && *onProgress) (*onProgress)(sender, int32_t(std::trunc(double(y) * 100 / nh)));
  }
}

template <int C>
void RotateInterpolated(TIEBitmap& bitmap, const uint8_t* bg, uint8_t mode, void* sender,
                        const TIEProgressEvent* onProgress, double angle) {
  if (bitmap.IsEmpty()) return;
  TIEBitmap holder;
  const std::vector<uint8_t*> rows = RandomAccessRows(bitmap, holder);
  if (rows.empty()) return;
  const FramedSource<C> src{rows, bitmap.Width, bitmap.Height, bg};

  TRotatedBox box;
  if (!box.Compute(bitmap.Width + 2 * kFrame, bitmap.Height + 2 * kFrame, angle, kFrame)) return;
  const int32_t nw = box.nw, nh = box.nh;

  // The result without the frame: destination pixels 3 .. N - 4 only.
  TIEBitmap out;
  out.SetLocation(ScratchLike(bitmap.Location));
  out.RowAlign = bitmap.RowAlign;
  if (!out.Allocate(nw - 2 * kFrame, nh - 2 * kFrame, bitmap.PixelFormat)) return;
  CopyPalette(bitmap, out);
  std::vector<double> colX(static_cast<size_t>(nw)), colY(static_cast<size_t>(nw));
  for (int32_t x = 0; x < nw; ++x) {
    colX[size_t(x)] = (x - box.dx) * box.c + box.cx;
    colY[size_t(x)] = (x - box.dx) * box.s + box.cy;
  }
  {
    TIEAccessScope writeOnly(out, ieaWrite);
    if (mode == 1) {
      RotateRows<BilinearInside<C>, C>(src, box, colX, colY, out, sender, onProgress);
    } else if (mode == 2) {
      RotateRows<BicubicInside<C>, C>(src, box, colX, colY, out, sender, onProgress);
    } else {
      for (int32_t y = kFrame; y < nh - kFrame; ++y) {
        auto* d = static_cast<uint8_t*>(out.GetScanline(y - kFrame));
        for (int32_t x = 0; x < nw - 2 * kFrame; ++x) std::memcpy(d + int64_t(x) * C, bg, C);
        if (onProgress && *onProgress) (*onProgress)(sender, int32_t(std::trunc(double(y) * 100 / nh)));
      }
    }
  }
  TakeContents(bitmap, out);
}

}  // namespace

void RotateInterpolated24(TIEBitmap& bitmap, TColor background, uint8_t mode, void* sender,
                          const TIEProgressEvent& onProgress, double angle) {
  if (bitmap.GetPixelFormat() != ie24RGB) return;
  const TRGB bgc = TColor2TRGB(background);
  const uint8_t bg[3] = {bgc.b, bgc.g, bgc.r};
  RotateInterpolated<3>(bitmap, bg, mode, sender, &onProgress, angle);
}

void RotateInterpolated8(TIEBitmap& bitmap, int32_t background, uint8_t mode, double angle) {
  const TIEPixelFormat pf = bitmap.GetPixelFormat();
  if (pf != ie8g && pf != ie8p) return;
  const uint8_t bg[1] = {uint8_t(background)};
  RotateInterpolated<1>(bitmap, bg, mode, nullptr, nullptr, angle);
}
