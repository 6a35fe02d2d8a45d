#include "imagemodel/ieresample_filtered.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "imagemodel/ieaccessscope.h"
#include "imagemodel/ieconvertrows.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/ieresample_area.h"
#include "imagemodel/ieresample_fast.h"
#include "imagemodel/ieworkbitmap.h"

// --- kernels ---

double Sinc(double x) {
  if (x == 0) return 1;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double TriangleFilter(double x) {
  const double t = std::fabs(x);
  return t < 1 ? 1 - t : 0;
}

double HermiteFilter(double x) {
  const double t = std::fabs(x);
  return t < 1 ? t * t * (2 * t - 3) + 1 : 0;
}

double BellFilter(double x) {
  const double t = std::fabs(x);
  if (t < 0.5) return 0.75 - t * t;
  if (t < 1.5) return 0.5 * (t - 1.5) * (t - 1.5);
  return 0;
}

double BSplineFilter(double x) {
  const long double t = std::fabs(x);
  if (t < 1) return double(0.5L * t * t * t - t * t + 2.0L / 3.0L);
  if (t < 2) return double((2 - t) * (2 - t) * (2 - t) / 6.0L);
  return 0;
}

double Lanczos3Filter(double x) {
  const double t = std::fabs(x);
  return t < 3 ? Sinc(t) * Sinc(t / 3) : 0;
}

double MitchellFilter(double x) {
  const long double t = std::fabs(x);
  const long double t2 = t * t, t3 = t2 * t;
  if (t < 1) return double((7 * t3 - 12 * t2 + 16.0L / 3.0L) / 6);
  if (t < 2) return double((-7.0L / 3.0L * t3 + 12 * t2 - 20 * t + 32.0L / 3.0L) / 6);
  return 0;
}

double BoxFilter(double x) { return x > -0.5 && x <= 0.5 ? 1 : 0; }

double LinearFilter(double x) {
  if (x < -1) return 0;
  if (x < 0) return 1 + x;
  if (x < 1) return 1 - x;
  return 0;
}

const std::array<TResampleKernel, 8> ResampleKernels = {{
    {TriangleFilter, 1.0},
    {HermiteFilter, 1.0},
    {BellFilter, 1.5},
    {BSplineFilter, 2.0},
    {Lanczos3Filter, 3.0},
    {MitchellFilter, 2.0},
    {BoxFilter, 1.0},
    {LinearFilter, 1.0},
}};

// --- contributor lists ---

namespace {

constexpr int64_t kOne = int64_t(1) << kResampleWeightBits;

// Lists longer than this come only from sizes no buffer can have.
constexpr int64_t kMaxWeights = int64_t(1) << 28;

}  // namespace

bool BuildAxisWeights(int64_t n, int64_t m, TResampleFilter filter, TIEAxisWeights& axis) {
  axis = TIEAxisWeights{};
  if (n < 1 || m < 1 || !IsKernelFilter(filter)) return false;
  const TResampleKernel& k = ResampleKernels[size_t(filter - 1)];
  const double s = (n == 1 || m == 1) ? double(m) / double(n) : double(m - 1) / double(n - 1);
  double w = k.Support, f = 1;
  if (s < 1) {
    w = k.Support / s;
    f = 1 / s;
  }
  // Every list spans at most floor(2w) + 3 positions.
  const int64_t stride = int64_t(std::floor(2 * w)) + 3;
  const int64_t total = CheckedMul(stride, m);
  if (total < 0 || total > kMaxWeights) return false;
  try {
    axis.First.resize(size_t(m));
    axis.Count.resize(size_t(m));
    axis.Weights.assign(size_t(total), 0);
    std::vector<double> wd(static_cast<size_t>(stride));
    for (int64_t i = 0; i < m; ++i) {
      const double c = double(i) / s;
      const int64_t left = int64_t(std::floor(c - w)), right = int64_t(std::ceil(c + w));
      const int64_t span = std::min(right - left + 1, stride);
      double sum = 0;
      for (int64_t j = 0; j < span; ++j) {
        wd[size_t(j)] = k.Kernel((c - double(left + j)) / f) / f;
        sum += wd[size_t(j)];
      }
      int32_t* out = &axis.Weights[size_t(i * stride)];
      int64_t first = left, count = 0;
      if (!(std::isfinite(sum) && sum != 0)) {
        // No weight at all: the nearest source pixel.
        first = std::clamp<int64_t>(int64_t(std::nearbyint(c)), 0, n - 1);
        out[0] = int32_t(kOne);
        count = 1;
      } else {
        // Rounded by running sum, so that the integers add up to exactly
        // 2^24 however small each share is.
        double run = 0;
        int64_t prev = 0;
        for (int64_t j = 0; j < span; ++j) {
          run += wd[size_t(j)] / sum;
          const int64_t q = j + 1 == span ? kOne : std::llround(run * double(kOne));
          out[j] = int32_t(q - prev);
          prev = q;
        }
        // Zero weights at the ends are not read.
        int64_t a = 0, b = span;
        while (a < b && out[a] == 0) ++a;
        while (b > a && out[b - 1] == 0) --b;
        if (a > 0) std::memmove(out, out + a, size_t(b - a) * sizeof(int32_t));
        std::fill(out + (b - a), out + stride, 0);
        first = left + a;
        count = b - a;
      }
      axis.First[size_t(i)] = first;
      axis.Count[size_t(i)] = int32_t(count);
      axis.Pad = std::max({axis.Pad, -first, first + count - n});
    }
  } catch (const std::bad_alloc&) {
    axis = TIEAxisWeights{};
    return false;
  }
  axis.Stride = stride;
  return true;
}

namespace {

inline uint8_t Clamp8(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The passes multiply bytes by 16-bit weights and add in 32 bits: the
// weights of an axis are the exact ones rounded, again by running sum, to
// 2^14, so that they still add up to the whole and a flat area keeps its
// value. A sum of at most a few hundred weighted bytes cannot leave 32
// bits, and a single weight (at most 2^14) fits a signed 16-bit lane.
constexpr int32_t kPassBits = 14;
constexpr int32_t kTapGroup = 4;  // taps per step; lists are padded with zero weights to a multiple

struct TPassWeights {
  std::vector<int16_t> Weights;  // Stride per index, zero-padded
  std::vector<int32_t> Count;    // padded to kTapGroup
  int64_t Stride = 0;
};

bool PassWeights(const TIEAxisWeights& ax, TPassWeights& pw) {
  const int64_t m = int64_t(ax.Count.size());
  pw.Stride = (ax.Stride + kTapGroup - 1) / kTapGroup * kTapGroup;
  try {
    pw.Weights.assign(size_t(pw.Stride * m), 0);
    pw.Count.resize(size_t(m));
  } catch (const std::bad_alloc&) {
    return false;
  }
  constexpr int32_t shift = kResampleWeightBits - kPassBits;
  for (int64_t i = 0; i < m; ++i) {
    const int32_t* w = &ax.Weights[size_t(i * ax.Stride)];
    int16_t* out = &pw.Weights[size_t(i * pw.Stride)];
    const int32_t count = ax.Count[size_t(i)];
    int64_t run = 0, prev = 0;
    for (int32_t t = 0; t < count; ++t) {
      run += w[t];
      const int64_t q = (run + (int64_t(1) << (shift - 1))) >> shift;
      out[t] = int16_t(q - prev);
      prev = q;
    }
    pw.Count[size_t(i)] = (count + kTapGroup - 1) / kTapGroup * kTapGroup;
  }
  return true;
}

// Where the first pass reads each destination pixel's window: in place in
// the source row when the whole padded window lies in it, else in a copy
// of the row's mirrored start or end. A window read takes up to `kSlack`
// pixels beyond its padded taps.
constexpr int64_t kSlack = 4;

struct TRowWindows {
  std::vector<int64_t> Offset;                                       // in pixels, from the start of the window's source
  std::vector<uint8_t> Source;                                       // 0: the row, 1: the start copy, 2: the end copy
  int64_t LeftFirst = 0, LeftEnd = 0, RightFirst = 0, RightEnd = 0;  // mirrored positions of the copies

  bool Build(const TIEAxisWeights& ax, const TPassWeights& pw, int64_t n) {
    const int64_t m = int64_t(ax.First.size());
    try {
      Offset.resize(size_t(m));
      Source.resize(size_t(m));
    } catch (const std::bad_alloc&) {
      return false;
    }
    LeftFirst = LeftEnd = 0;
    RightFirst = n;
    RightEnd = n;
    for (int64_t i = 0; i < m; ++i) {
      const int64_t first = ax.First[size_t(i)], end = first + pw.Count[size_t(i)] + kSlack;
      if (first >= 0 && end <= n) {
        Source[size_t(i)] = 0;
      } else if (first < 0) {
        Source[size_t(i)] = 1;
        LeftFirst = std::min(LeftFirst, first);
        LeftEnd = std::max(LeftEnd, end);
      } else {
        Source[size_t(i)] = 2;
        RightFirst = std::min(RightFirst, first);
        RightEnd = std::max(RightEnd, end);
      }
    }
    for (int64_t i = 0; i < m; ++i) {
      const int64_t first = ax.First[size_t(i)];
      Offset[size_t(i)] =
          Source[size_t(i)] == 0 ? first : (Source[size_t(i)] == 1 ? first - LeftFirst : first - RightFirst);
    }
    return true;
  }
};

// Pixels from..end - 1 of a row of n pixels (C bytes each), mirrored at
// its edges, into `out`.
// Under a strong reduction a window spans most of the row, so the part
// inside it goes as one block.
template <int C>
void MirroredCopy(const uint8_t* row, int64_t n, int64_t from, int64_t end, uint8_t* out) {
  const int64_t inFrom = std::clamp<int64_t>(from, 0, n), inEnd = std::clamp<int64_t>(end, inFrom, n);
  // Positions mirrored once (-n < j < 0 reads -j, n <= j < 2n reads
  // 2n - 1 - j) are a row read backwards; anything further goes through
  // Mirror pixel by pixel.
  auto mirrored = [&](int64_t a, int64_t b) {
    if (a >= b) return;
    const uint8_t* back = nullptr;
    if (a > -n && b <= 0) back = row + (-a) * C;
    if (a >= n && b <= 2 * n) back = row + (2 * n - 1 - a) * C;
    if (back) {
      for (int64_t j = a; j < b; ++j, out += C, back -= C) std::memcpy(out, back, C);
      return;
    }
    for (int64_t j = a; j < b; ++j, out += C) std::memcpy(out, row + TIEAxisWeights::Mirror(j, n) * C, C);
  };
  mirrored(from, std::min(end, inFrom));
  if (inEnd > inFrom) std::memcpy(out, row + inFrom * C, size_t((inEnd - inFrom) * C));
  out += (inEnd - inFrom) * C;
  mirrored(std::max(from, inEnd), end);
}

template <int C>
void HorizontalRowPlain(const uint8_t* const* bases, const TRowWindows& win, const TPassWeights& pw, int64_t dw,
                        uint8_t* out) {
  for (int64_t i = 0; i < dw; ++i) {
    const uint8_t* p = bases[win.Source[size_t(i)]] + win.Offset[size_t(i)] * C;
    const int16_t* wt = &pw.Weights[size_t(i * pw.Stride)];
    const int32_t count = pw.Count[size_t(i)];
    int32_t sum[C] = {};
    for (int32_t t = 0; t < count; ++t, p += C)
      for (int ch = 0; ch < C; ++ch) sum[ch] += int32_t(p[ch]) * wt[t];
    for (int ch = 0; ch < C; ++ch) out[i * C + ch] = Clamp8(sum[ch] >> kPassBits);
  }
}

// Destination row bytes from..n - 1 of the second pass: the sum of `count`
// (even) intermediate rows by their weights.
void VerticalRowPlain(const uint8_t* const* rows, const int16_t* wt, int32_t count, int64_t from, int64_t n,
                      uint8_t* out) {
  for (int64_t j = from; j < n; ++j) {
    int32_t sum = 0;
    for (int32_t t = 0; t < count; ++t) sum += int32_t(rows[t][j]) * wt[t];
    out[j] = Clamp8(sum >> kPassBits);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define IE_RESAMPLE_AVX2 1
// The same sums with vpmaddwd: bytes widened to 16 bits, two taps
// multiplied and added at once into 32-bit lanes; exactly the plain sums.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // the helpers are always inlined
#define IE_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

IE_AVX2_INLINE __m256i PairWeights(const int16_t* w) {
  int32_t v;
  std::memcpy(&v, w, sizeof v);
  return _mm256_set1_epi32(v);
}

// Three-channel pixels, four taps a step: one 16-byte load holds the four
// pixels; the low half gathers pixels 0 and 1 as (b0 b1 g0 g1 r0 r1 0 0)
// words, the high half pixels 2 and 3, each multiplied by its pair of
// weights; the halves and steps add up to blue, green, red.
__attribute__((target("avx2"))) void HorizontalRow3AVX2(const uint8_t* const* bases, const TRowWindows& win,
                                                        const TPassWeights& pw, int64_t dw, uint8_t* out) {
  const __m256i gather = _mm256_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1,  //
                                          6, -1, 9, -1, 7, -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1);
  // The weights of taps 0 and 1 across the low half, of 2 and 3 across the high half.
  const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  for (int64_t i = 0; i < dw; ++i) {
    const uint8_t* p = bases[win.Source[size_t(i)]] + win.Offset[size_t(i)] * 3;
    const int16_t* wt = &pw.Weights[size_t(i * pw.Stride)];
    const int32_t count = pw.Count[size_t(i)];
    __m256i acc = _mm256_setzero_si256();
    for (int32_t t = 0; t < count; t += 4, p += 12, wt += 4) {
      const __m256i px = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      const __m256i w = _mm256_permutevar8x32_epi32(
          _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(wt))), spread);
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(px, gather), w));
    }
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    s = _mm_srai_epi32(s, kPassBits);
    s = _mm_packus_epi16(_mm_packs_epi32(s, s), s);
    const uint32_t v = uint32_t(_mm_cvtsi128_si32(s));
    out[i * 3] = uint8_t(v);
    out[i * 3 + 1] = uint8_t(v >> 8);
    out[i * 3 + 2] = uint8_t(v >> 16);
  }
}

IE_AVX2_INLINE __m256i Widen(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2"))) void VerticalRowAVX2(const uint8_t* const* rows, const int16_t* wt, int32_t count,
                                                     int64_t n, uint8_t* out) {
  int64_t j = 0;
  for (; j + 16 <= n; j += 16) {
    __m256i lo = _mm256_setzero_si256(), hi = lo;
    for (int32_t t = 0; t < count; t += 2) {
      const __m256i a = Widen(rows[t] + j), b = Widen(rows[t + 1] + j), w = PairWeights(wt + t);
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w));
    }
    // lo holds bytes 0-3 | 8-11, hi 4-7 | 12-15: packing restores the order.
    const __m256i words = _mm256_packs_epi32(_mm256_srai_epi32(lo, kPassBits), _mm256_srai_epi32(hi, kPassBits));
    const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), bytes);
  }
  VerticalRowPlain(rows, wt, count, j, n, out);
}
#pragma GCC diagnostic pop

bool HasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

template <int C>
void HorizontalRow(const uint8_t* const* bases, const TRowWindows& win, const TPassWeights& pw, int64_t dw,
                   uint8_t* out) {
#ifdef IE_RESAMPLE_AVX2
  if constexpr (C == 3)
    if (HasAVX2()) return HorizontalRow3AVX2(bases, win, pw, dw, out);
#endif
  HorizontalRowPlain<C>(bases, win, pw, dw, out);
}

void VerticalRow(const uint8_t* const* rows, const int16_t* wt, int32_t count, int64_t n, uint8_t* out) {
#ifdef IE_RESAMPLE_AVX2
  if (HasAVX2()) return VerticalRowAVX2(rows, wt, count, n, out);
#endif
  VerticalRowPlain(rows, wt, count, 0, n, out);
}

// C bytes per pixel through both passes; with `spread`, each byte of a
// result row goes to all three channels of a colour pixel.
template <int C>
bool Run(int64_t sw, int64_t sh, const TIEResampleRowSource& source, int64_t dw, int64_t dh, TResampleFilter filter,
         bool spread, const TIEProgressEvent* onProgress, void* sender, const std::atomic<bool>* aborting,
         const TIEResampleRowSink& sink) {
  TIEAxisWeights hor, ver;
  if (!BuildAxisWeights(sw, dw, filter, hor) || !BuildAxisWeights(sh, dh, filter, ver)) return false;
  TPassWeights hw, vw;
  TRowWindows win;
  if (!PassWeights(hor, hw) || !PassWeights(ver, vw) || !win.Build(hor, hw, sw)) return false;
  // The highest source row each destination row reads (its window is
  // mirrored at the edges), and the ring of first-pass rows that holds
  // every window together with the rows computed before it.
  std::vector<int64_t> highest;
  int64_t ring = 1;
  try {
    highest.resize(size_t(dh));
    int64_t top = -1;
    for (int64_t k = 0; k < dh; ++k) {
      int64_t lo = sh, hi = -1;
      for (int32_t t = 0; t < ver.Count[size_t(k)]; ++t) {
        const int64_t m = TIEAxisWeights::Mirror(ver.First[size_t(k)] + t, sh);
        lo = std::min(lo, m);
        hi = std::max(hi, m);
      }
      top = std::max(top, hi);
      highest[size_t(k)] = top;
      ring = std::max(ring, top - lo + 1);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  ring = std::min(ring, sh);
  TIEWorkBitmap inter;
  if (!inter.Allocate(int32_t(dw), int32_t(ring), 8 * C)) return false;
  const double step = 100.0 / (double(sh) + double(dh) + 0.5);
  int64_t done = 0;
  // Reports one more row of either pass; false when the caller asks to stop.
  auto report = [&]() {
    ++done;
    if (onProgress && *onProgress) (*onProgress)(sender, int32_t(std::trunc(double(done) * step)));
    return !(aborting && aborting->load(std::memory_order_relaxed));
  };
  std::vector<uint8_t> left, right, out;
  std::vector<uint8_t> acc;  // the second pass's row before it is spread
  std::vector<const uint8_t*> taps;
  try {
    left.resize(size_t((win.LeftEnd - win.LeftFirst) * C));
    right.resize(size_t((win.RightEnd - win.RightFirst) * C));
    out.resize(size_t(dw * (spread ? 3 : C)));
    if (spread) acc.resize(size_t(dw));
    taps.resize(size_t(vw.Stride));
  } catch (const std::bad_alloc&) {
    return false;
  }
  int64_t computed = 0;  // first-pass rows 0 .. computed - 1 are done
  for (int64_t k = 0; k < dh; ++k) {
    // First pass: the source rows this destination row reaches, in order.
    for (; computed <= highest[size_t(k)]; ++computed) {
      const uint8_t* row = source(int32_t(computed));
      if (!row) return false;
      MirroredCopy<C>(row, sw, win.LeftFirst, win.LeftEnd, left.data());
      MirroredCopy<C>(row, sw, win.RightFirst, win.RightEnd, right.data());
      const uint8_t* bases[3] = {row, left.data(), right.data()};
      HorizontalRow<C>(bases, win, hw, dw, inter.Scanline(int32_t(computed % ring)));
      if (!report()) return false;
    }
    // Second pass, a whole destination row at a time; the padded taps
    // carry zero weights and read the first row again.
    const int64_t first = ver.First[size_t(k)];
    const int32_t count = vw.Count[size_t(k)];
    for (int32_t t = 0; t < count; ++t) {
      const int64_t r =
          t < ver.Count[size_t(k)] ? TIEAxisWeights::Mirror(first + t, sh) : TIEAxisWeights::Mirror(first, sh);
      taps[size_t(t)] = inter.Scanline(int32_t(r % ring));
    }
    const int16_t* wt = &vw.Weights[size_t(k * vw.Stride)];
    if (spread) {
      VerticalRow(taps.data(), wt, count, dw, acc.data());
      for (int64_t x = 0; x < dw; ++x) std::memset(&out[size_t(3 * x)], acc[size_t(x)], 3);
    } else {
      VerticalRow(taps.data(), wt, count, dw * C, out.data());
    }
    if (!sink(int32_t(k), out.data()) || !report()) return false;
  }
  return true;
}

}  // namespace

bool FilteredResample(TIEBitmap& src, TIEBitmap& dst, TResampleFilter filter, const TIEProgressEvent& onProgress,
                      void* sender, const std::atomic<bool>* aborting) {
  if (&src == &dst || dst.IsEmpty()) return false;
  const TIEPixelFormat sf = src.PixelFormat, df = dst.PixelFormat;
  const bool fits = (sf == ie24RGB && df == ie24RGB) || (sf == ie1g && df == ie24RGB) ||
                    (src.BitCount == 8 && dst.BitCount == 8 && sf != ie8p && df != ie8p);
  if (!fits) return false;
  const size_t rowBytes = size_t(dst.Width) * size_t(dst.BitCount / 8);
  TIEAccessScope writeOnly(dst, ieaWrite);
  return FilteredResampleRows(
      src, dst.Width, dst.Height, filter,
      [&](int32_t row, const uint8_t* pixels) {
        if (auto* d = static_cast<uint8_t*>(dst.GetScanline(row))) std::memcpy(d, pixels, rowBytes);
        return true;
      },
      onProgress, sender, aborting);
}

bool FilteredResampleRows(TIEBitmap& src, int32_t dstWidth, int32_t dstHeight, TResampleFilter filter,
                          const TIEResampleRowSink& sink, const TIEProgressEvent& onProgress, void* sender,
                          const std::atomic<bool>* aborting) {
  if (src.IsEmpty()) return false;
  const TIEPixelFormat sf = src.PixelFormat;
  const bool bits1 = sf == ie1g;
  const int32_t channels = sf == ie24RGB ? 3 : 1;
  if (sf != ie24RGB && !bits1 && !(src.BitCount == 8 && sf != ie8p)) return false;
  const int32_t sw = src.Width;
  // A row that is not read in place (1-bit, or missing) is made here.
  TRowConverter levels;
  if (bits1 && !levels.Prepare(ie1g, ie8g, nullptr)) return false;
  std::vector<uint8_t> made;
  try {
    made.resize(size_t(sw) * size_t(channels));
  } catch (const std::bad_alloc&) {
    return false;
  }
  TIEAccessScope readOnly(src, ieaRead);
  const TIEResampleRowSource source = [&](int32_t y) -> const uint8_t* {
    const auto* row = static_cast<const uint8_t*>(src.GetScanline(y));
    if (!row) {
      std::fill(made.begin(), made.end(), uint8_t(0));
      return made.data();
    }
    if (!bits1) return row;
    levels.Run(row, made.data(), sw);
    return made.data();
  };
  return FilteredResampleSourceRows(sw, src.Height, channels, source, dstWidth, dstHeight, filter, sink, onProgress,
                                    sender, aborting, bits1);
}

bool FilteredResampleSourceRows(int32_t srcWidth, int32_t srcHeight, int32_t channels,
                                const TIEResampleRowSource& source, int32_t dstWidth, int32_t dstHeight,
                                TResampleFilter filter, const TIEResampleRowSink& sink,
                                const TIEProgressEvent& onProgress, void* sender, const std::atomic<bool>* aborting,
                                bool spreadGray) {
  if (!IsKernelFilter(filter) || srcWidth < 1 || srcHeight < 1 || dstWidth < 1 || dstHeight < 1) return false;
  // A 1 x 1 source has nothing to filter.
  if (srcWidth < 2 && srcHeight < 2) return false;
  if (channels == 3)
    return Run<3>(srcWidth, srcHeight, source, dstWidth, dstHeight, filter, false, &onProgress, sender, aborting, sink);
  if (channels == 1)
    return Run<1>(srcWidth, srcHeight, source, dstWidth, dstHeight, filter, spreadGray, &onProgress, sender, aborting,
                  sink);
  return false;
}

bool _ResampleEx(TIEBitmap& src, TIEBitmap& dst, TResampleFilter filter, const TIEProgressEvent& onProgress,
                 void* sender, const std::atomic<bool>* aborting) {
  const TIEPixelFormat pf = src.PixelFormat;
  if (filter == rfBilinear || filter == rfBicubic) {
    if (pf == ie24RGB || pf == ie8g) return AreaResample8(src, dst, filter == rfBicubic, onProgress, sender);
    if (pf == ieRGB48 || pf == ieGray16) return AreaResample16(src, dst, filter == rfBicubic, onProgress, sender);
    return false;
  }
  if (pf != ie24RGB) return false;
  if (filter == rfFastLinear) return FastLinearResample(src, dst, sender, onProgress);
  if (filter == rfProjectBW || filter == rfProjectWB)
    return ProjectResample(src, dst, filter == rfProjectWB, onProgress, sender);
  if (IsKernelFilter(filter)) return FilteredResample(src, dst, filter, onProgress, sender, aborting);
  return false;
}

bool ResampleGray8(TIEBitmap& src, TIEBitmap& dst, TResampleFilter filter, const std::atomic<bool>* aborting) {
  if (IsKernelFilter(filter))
    return KeepResampledFull(src, dst, FilteredResample(src, dst, filter, nullptr, nullptr, aborting));
  if (filter == rfNone || filter > rfProjectWB) return false;
  return FastLinearResampleGray8(src, dst, nullptr, nullptr);
}

bool _Resample1BitEx(TIEBitmap& src, TIEBitmap& dst, TResampleFilter filter, const std::atomic<bool>* aborting) {
  if (src.PixelFormat != ie1g) return false;
  if (filter == rfFastLinear || filter == rfBilinear || filter == rfBicubic)
    return FastLinearResample1Bit(src, dst, nullptr, nullptr);
  if (filter == rfProjectBW || filter == rfProjectWB)
    return ProjectResample1Bit(src, dst, filter == rfProjectWB, nullptr, nullptr);
  if (IsKernelFilter(filter)) return FilteredResample(src, dst, filter, nullptr, nullptr, aborting);
  return false;
}
