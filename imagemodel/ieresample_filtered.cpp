#include "imagemodel/ieresample_filtered.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

#include "imagemodel/ieaccessscope.h"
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

int64_t TIEAxisWeights::Mirror(int64_t j, int64_t n) {
  if (j < 0) j = -j;
  if (j >= n) j = 2 * n - j - 1;
  return j < 0 ? 0 : (j >= n ? n - 1 : j);
}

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

inline uint8_t Clamp8(int64_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// How one member reads its source and writes its destination.
enum class Member { Rgb24, Gray8, Bits1 };

// One destination row of C channels from the padded source row.
template <int C>
void HorizontalRow(const uint8_t* padded, const TIEAxisWeights& ax, int64_t dw, uint8_t* out) {
  for (int64_t i = 0; i < dw; ++i) {
    const uint8_t* p = padded + (ax.First[size_t(i)] + ax.Pad) * C;
    const int32_t* wt = &ax.Weights[size_t(i * ax.Stride)];
    const int32_t count = ax.Count[size_t(i)];
    int64_t sum[C] = {};
    for (int32_t t = 0; t < count; ++t, p += C) {
      const int64_t w = wt[t];
      for (int ch = 0; ch < C; ++ch) sum[ch] += int64_t(p[ch]) * w;
    }
    for (int ch = 0; ch < C; ++ch) out[i * C + ch] = Clamp8(sum[ch] >> kResampleWeightBits);
  }
}

// Fills the pad of a row of n pixels (C bytes each) that starts `pad`
// pixels into `padded`, mirrored at its edges.
void MirrorPad(uint8_t* padded, int64_t n, int64_t pad, int C) {
  for (int64_t j = -pad; j < 0; ++j)
    std::memcpy(padded + (j + pad) * C, padded + (TIEAxisWeights::Mirror(j, n) + pad) * C, size_t(C));
  for (int64_t j = n; j < n + pad; ++j)
    std::memcpy(padded + (j + pad) * C, padded + (TIEAxisWeights::Mirror(j, n) + pad) * C, size_t(C));
}

template <int C>
bool Run(TIEBitmap& src, int64_t dw, int64_t dh, TResampleFilter filter, Member member,
         const TIEProgressEvent* onProgress, void* sender, const std::atomic<bool>* aborting,
         const TIEResampleRowSink& sink) {
  const int64_t sw = src.Width, sh = src.Height;
  TIEAxisWeights hor, ver;
  if (!BuildAxisWeights(sw, dw, filter, hor) || !BuildAxisWeights(sh, dh, filter, ver)) return false;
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
  std::vector<uint8_t> padded, out;
  std::vector<int64_t> acc;
  try {
    padded.resize(size_t((sw + 2 * hor.Pad) * C));
    acc.resize(size_t(dw * C));
    out.resize(size_t(dw * (member == Member::Bits1 ? 3 : C)));
  } catch (const std::bad_alloc&) {
    return false;
  }
  TIEAccessScope readOnly(src, ieaRead);
  int64_t computed = 0;  // first-pass rows 0 .. computed - 1 are done
  for (int64_t k = 0; k < dh; ++k) {
    // First pass: the source rows this destination row reaches, in order.
    for (; computed <= highest[size_t(k)]; ++computed) {
      const auto* row = static_cast<const uint8_t*>(src.GetScanline(int32_t(computed)));
      uint8_t* body = padded.data() + hor.Pad * C;
      if (!row)
        std::memset(body, 0, size_t(sw * C));
      else if (member == Member::Bits1)
        for (int64_t x = 0; x < sw; ++x) body[x] = GetPixelBit(row, int32_t(x)) ? 255 : 0;
      else
        std::memcpy(body, row, size_t(sw * C));
      MirrorPad(padded.data(), sw, hor.Pad, C);
      HorizontalRow<C>(padded.data(), hor, dw, inter.Scanline(int32_t(computed % ring)));
      if (!report()) return false;
    }
    // Second pass, a whole destination row at a time.
    std::fill(acc.begin(), acc.end(), 0);
    const int32_t* wt = &ver.Weights[size_t(k * ver.Stride)];
    const int64_t first = ver.First[size_t(k)];
    for (int32_t t = 0; t < ver.Count[size_t(k)]; ++t) {
      const uint8_t* r = inter.Scanline(int32_t(TIEAxisWeights::Mirror(first + t, sh) % ring));
      const int64_t w = wt[t];
      int64_t* a = acc.data();
      for (int64_t j = 0; j < dw * C; ++j) a[j] += int64_t(r[j]) * w;
    }
    if (member == Member::Bits1) {
      for (int64_t x = 0; x < dw; ++x)
        std::memset(&out[size_t(3 * x)], Clamp8(acc[size_t(x)] >> kResampleWeightBits), 3);
    } else {
      for (int64_t j = 0; j < dw * C; ++j) out[size_t(j)] = Clamp8(acc[size_t(j)] >> kResampleWeightBits);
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
  if (!IsKernelFilter(filter) || src.IsEmpty() || dstWidth < 1 || dstHeight < 1) return false;
  // A 1 x 1 source has nothing to filter.
  if (src.Width < 2 && src.Height < 2) return false;
  const TIEPixelFormat sf = src.PixelFormat;
  if (sf == ie24RGB)
    return Run<3>(src, dstWidth, dstHeight, filter, Member::Rgb24, &onProgress, sender, aborting, sink);
  if (src.BitCount == 8 && sf != ie8p)
    return Run<1>(src, dstWidth, dstHeight, filter, Member::Gray8, &onProgress, sender, aborting, sink);
  if (sf == ie1g) return Run<1>(src, dstWidth, dstHeight, filter, Member::Bits1, &onProgress, sender, aborting, sink);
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
  if (filter == rfProjectBW || filter == rfProjectWB) return ProjectResample(src, dst, filter == rfProjectWB, onProgress, sender);
  if (IsKernelFilter(filter)) return FilteredResample(src, dst, filter, onProgress, sender, aborting);
  return false;
}

bool ResampleGray8(TIEBitmap& src, TIEBitmap& dst, TResampleFilter filter) {
  if (IsKernelFilter(filter)) return FilteredResample(src, dst, filter, nullptr, nullptr);
  if (filter == rfNone || filter > rfProjectWB) return false;
  return FastLinearResampleGray8(src, dst, nullptr, nullptr);
}

bool _Resample1BitEx(TIEBitmap& src, TIEBitmap& dst, TResampleFilter filter) {
  if (src.PixelFormat != ie1g) return false;
  if (filter == rfFastLinear || filter == rfBilinear || filter == rfBicubic)
    return FastLinearResample1Bit(src, dst, nullptr, nullptr);
  if (filter == rfProjectBW || filter == rfProjectWB)
    return ProjectResample1Bit(src, dst, filter == rfProjectWB, nullptr, nullptr);
  if (IsKernelFilter(filter)) return FilteredResample(src, dst, filter, nullptr, nullptr);
  return false;
}
