// The gaussian blur and the shadows built on it.
//
// The convolution is separable and integer: weights in 16.16 fixed point,
// one accumulator per byte started at 32768 (rounding), the sum shifted
// right by 16. The taps beyond an edge all take the edge sample, which a
// row padded with copies of its end pixels gives exactly. Both passes run
// row by row: each source row is convolved horizontally into a ring of the
// 2 x Size + 1 rows the vertical taps need, and each output row is the
// weighted sum of ring rows, written back over the source row once every
// source row it depends on has been read. A picture in a temporary file is
// thus read and written once, in row order.

#include "processing/ieblur.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define IE_BLUR_AVX2 1
#endif

#include "processing/iefilters.h"

// --- kernel ---

void MakeGaussKernel(TGaussKernel& kernel, double radius) {
  // Without a positive radius (NaN included) the kernel is the identity.
  if (!(radius > 0)) {
    kernel.FloatWeights.fill(0);
    kernel.Weights.fill(0);
    kernel.FloatWeights[kGaussMaxSize] = 1;
    kernel.Weights[kGaussMaxSize] = 65536;
    kernel.Size = 1;
    return;
  }
  double sum = 0;
  for (int32_t i = -kGaussMaxSize; i <= kGaussMaxSize; ++i) {
    const double q = i / radius;
    const double v = std::exp(-(q * q) / 2);
    kernel.FloatWeights[size_t(i + kGaussMaxSize)] = v;
    sum += v;
  }
  for (size_t i = 0; i < kernel.Weights.size(); ++i)
    kernel.Weights[i] = int32_t(std::nearbyint(kernel.FloatWeights[i] * 65536 / sum));
  kernel.Size = kGaussMaxSize;
  while (kernel.Size > 1 && kernel.Weight(kernel.Size) == 0 && kernel.Weight(-kernel.Size) == 0) --kernel.Size;
}

namespace {

// The taps of one output sample: tap k (k = 0 .. 2 x Size) is the sample
// sequence of offset k - Size. out[j] = (32768 + sum of weight x tap[j])
// shr 16, clamped to 255 (the rounded weights may sum to a little more
// than 65536). The weights are symmetric, so the two taps at +t and -t
// share one multiplication.
void ConvolveTapsPlain(const TGaussKernel& k, const uint8_t* const* taps, uint8_t* out, int64_t from, int64_t n) {
  const int32_t s = k.Size;
  const int32_t w0 = k.Weight(0);
  const uint8_t* centre = taps[s];
  for (int64_t j = from; j < n; ++j) {
    uint32_t acc = 32768u + uint32_t(w0) * centre[j];
    for (int32_t t = 1; t <= s; ++t) acc += uint32_t(k.Weight(t)) * uint32_t(taps[s - t][j] + taps[s + t][j]);
    acc >>= 16;
    out[j] = uint8_t(acc > 255 ? 255 : acc);
  }
}

#ifdef IE_BLUR_AVX2
// The same sums sixteen bytes at a time: the bytes are widened to 16 bits,
// the two taps of a distance added, and two distances multiplied and summed
// at once (vpmaddwd) into 32-bit accumulators. Exact: a pair sum is at most
// 510 and every weight at most 32767, so no product or sum overflows.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // the helpers are always inlined
#define IE_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
IE_AVX2_INLINE __m256i Widen(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

IE_AVX2_INLINE __m256i TapPair(const uint8_t* a, const uint8_t* b) { return _mm256_add_epi16(Widen(a), Widen(b)); }

IE_AVX2_INLINE __m256i PairWeight(int32_t a, int32_t b) {
  return _mm256_set1_epi32(int32_t(uint32_t(a) | (uint32_t(b) << 16)));
}

IE_AVX2_INLINE void MultiplyAdd(__m256i a, __m256i b, __m256i w, __m256i& lo, __m256i& hi) {
  lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w));
  hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w));
}

__attribute__((target("avx2"))) void ConvolveTapsAVX2(const TGaussKernel& k, const uint8_t* const* taps, uint8_t* out,
                                                      int64_t n) {
  const int32_t s = k.Size;
  // Distances 1 .. full in pairs; the last pair holds the centre: (Size,
  // centre) when Size is odd, (centre, nothing) when it is even.
  const int32_t full = (s % 2) ? s - 1 : s;
  __m256i w[kGaussMaxSize / 2 + 1];
  for (int32_t t = 1, p = 0; t < full; t += 2, ++p) w[p] = PairWeight(k.Weight(t), k.Weight(t + 1));
  const __m256i wLast = (s % 2) ? PairWeight(k.Weight(s), k.Weight(0)) : PairWeight(k.Weight(0), 0);
  const uint8_t* centre = taps[s];
  const __m256i bias = _mm256_set1_epi32(32768);
  int64_t j = 0;
  for (; j + 16 <= n; j += 16) {
    __m256i lo = bias, hi = bias;
    for (int32_t t = 1, p = 0; t < full; t += 2, ++p)
      MultiplyAdd(TapPair(taps[s - t] + j, taps[s + t] + j), TapPair(taps[s - t - 1] + j, taps[s + t + 1] + j), w[p],
                  lo, hi);
    if (s % 2)
      MultiplyAdd(TapPair(taps[0] + j, taps[2 * s] + j), Widen(centre + j), wLast, lo, hi);
    else
      MultiplyAdd(Widen(centre + j), _mm256_setzero_si256(), wLast, lo, hi);
    // Lane order: lo holds samples 0-3 | 8-11, hi 4-7 | 12-15; packing
    // them together restores 0-7 | 8-15, and the saturation clamps.
    const __m256i words = _mm256_packs_epi32(_mm256_srli_epi32(lo, 16), _mm256_srli_epi32(hi, 16));
    const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), bytes);
  }
  ConvolveTapsPlain(k, taps, out, j, n);
}
#pragma GCC diagnostic pop
#endif

bool HasAVX2() {
#ifdef IE_BLUR_AVX2
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

void ConvolveTaps(const TGaussKernel& k, const uint8_t* const* taps, uint8_t* out, int64_t n) {
#ifdef IE_BLUR_AVX2
  // The pairwise multiply takes signed 16-bit weights; only radii below
  // about 0.8 have a larger centre weight.
  if (HasAVX2() && k.Weight(0) <= 32767) return ConvolveTapsAVX2(k, taps, out, n);
#endif
  ConvolveTapsPlain(k, taps, out, 0, n);
}

// A row of `count` pixels of `bpp` bytes with Size copies of its first and
// last pixel on either side, convolved along the row.
class RowConvolver {
 public:
  RowConvolver(const TGaussKernel& k, int32_t bpp, int32_t count)
      : k_(k),
        bpp_(bpp),
        count_(count),
        pad_(static_cast<size_t>(int64_t(count + 2 * k.Size) * bpp)),
        taps_(static_cast<size_t>(2 * k.Size + 1)) {
    for (int32_t t = 0; t <= 2 * k.Size; ++t) taps_[size_t(t)] = pad_.data() + int64_t(t) * bpp;
  }
  void Convolve(const uint8_t* src, uint8_t* dst) {
    const int64_t bytes = int64_t(count_) * bpp_;
    uint8_t* p = pad_.data();
    for (int32_t i = 0; i < k_.Size; ++i, p += bpp_) std::memcpy(p, src, size_t(bpp_));
    std::memcpy(p, src, size_t(bytes));
    p += bytes;
    const uint8_t* last = src + bytes - bpp_;
    for (int32_t i = 0; i < k_.Size; ++i, p += bpp_) std::memcpy(p, last, size_t(bpp_));
    ConvolveTaps(k_, taps_.data(), dst, bytes);
  }

 private:
  const TGaussKernel& k_;
  int32_t bpp_, count_;
  std::vector<uint8_t> pad_;
  std::vector<const uint8_t*> taps_;
};

// Blurs the inclusive rectangle (x1, y1) - (x2, y2) of a bitmap of `bpp`
// bytes per pixel in place. `rowDone`(y) is called after output row y of
// the rectangle (0-based); false when stopped through `aborting`.
template <typename RowDone>
bool BlurRegion(TIEBitmap& b, int32_t bpp, int32_t x1, int32_t y1, int32_t x2, int32_t y2, const TGaussKernel& k,
                const std::atomic<bool>* aborting, RowDone&& rowDone) {
  const int32_t w = x2 - x1 + 1, h = y2 - y1 + 1;
  if (w <= 0 || h <= 0) return true;
  const int32_t s = k.Size;
  const int64_t rowBytes = int64_t(w) * bpp, offset = int64_t(x1) * bpp;
  const int32_t ringRows = std::min(2 * s + 1, h);
  RowConvolver rows(k, bpp, w);
  std::vector<uint8_t> ring(static_cast<size_t>(rowBytes * ringRows)), out(static_cast<size_t>(rowBytes));
  std::vector<const uint8_t*> taps(static_cast<size_t>(2 * s + 1));
  auto ringRow = [&](int32_t r) { return ring.data() + int64_t(r % ringRows) * rowBytes; };
  // Rows of a temporary file are read only for reading and written only
  // for writing, unless the rectangle leaves part of a row untouched.
  const TIEAccess saved = b.Access;
  const TIEAccess writeAccess = (x1 == 0 && x2 == b.GetWidth() - 1) ? ieaWrite : (ieaRead | ieaWrite);
  bool stopped = false;
  int32_t next = 0;  // the next source row to convolve
  for (int32_t y = 0; y < h; ++y) {
    for (const int32_t last = std::min(h - 1, y + s); next <= last; ++next) {
      b.Access = ieaRead;
      const auto* src = static_cast<const uint8_t*>(b.GetScanline(y1 + next));
      if (src) rows.Convolve(src + offset, ringRow(next));
    }
    for (int32_t t = -s; t <= s; ++t) taps[size_t(t + s)] = ringRow(std::clamp(y + t, 0, h - 1));
    ConvolveTaps(k, taps.data(), out.data(), rowBytes);
    b.Access = writeAccess;
    if (auto* dst = static_cast<uint8_t*>(b.GetScanlineForWrite(y1 + y)))
      std::memcpy(dst + offset, out.data(), size_t(rowBytes));
    rowDone(y);
    if (aborting && aborting->load(std::memory_order_relaxed)) {
      stopped = true;
      break;
    }
  }
  b.ReleaseMappedRows();
  b.Access = saved;
  return !stopped;
}

int32_t BytesPerPixel(const TIEBitmap& b) {
  switch (b.PixelFormat) {
    case ie8g:
      return 1;
    case ie24RGB:
      return 3;
    default:
      return 0;
  }
}

void ConvolveRow(const TGaussKernel& k, int32_t bpp, const uint8_t* src, uint8_t* dst, int32_t count) {
  if (count <= 0) return;
  RowConvolver(k, bpp, count).Convolve(src, dst);
}

}  // namespace

void ConvolveRow24(const TGaussKernel& kernel, const uint8_t* src, uint8_t* dst, int32_t count) {
  ConvolveRow(kernel, 3, src, dst, count);
}

void ConvolveRow8(const TGaussKernel& kernel, const uint8_t* src, uint8_t* dst, int32_t count) {
  ConvolveRow(kernel, 1, src, dst, count);
}

// --- blurs ---

bool GaussianBlur(TIEBitmap& bitmap, double radius, void* sender, const TIEProgressEvent& onProgress,
                  const std::atomic<bool>* aborting) {
  if (!(radius > 0)) return true;  // NaN included
  const int32_t bpp = BytesPerPixel(bitmap);
  if (bpp == 0 || bitmap.IsEmpty()) return true;
  TGaussKernel k;
  MakeGaussKernel(k, radius);
  const int32_t h = bitmap.GetHeight();
  return BlurRegion(bitmap, bpp, 0, 0, bitmap.GetWidth() - 1, h - 1, k, aborting, [&](int32_t y) {
    if (onProgress) onProgress(sender, int32_t(int64_t(y) * 100 / h));
  });
}

void BlurGray8Rect(TIEBitmap& bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2, double radius) {
  if (bitmap.PixelFormat != ie8g || bitmap.IsEmpty()) return;
  const int32_t w = bitmap.GetWidth(), h = bitmap.GetHeight();
  x1 = ILimit(x1, 0, w - 1);
  y1 = ILimit(y1, 0, h - 1);
  x2 = ILimit(x2, 0, w - 1);
  y2 = ILimit(y2, 0, h - 1);
  if (!(radius > 0)) return;
  TGaussKernel k;
  MakeGaussKernel(k, radius);
  BlurRegion(bitmap, 1, x1, y1, x2, y2, k, nullptr, [](int32_t) {});
}

// --- shadows ---

namespace {

// The canvas growth of a shadow: Trunc(R x 5) + 2 x the larger offset, at
// least 1, in 64 bits (the offsets may be anything).
int64_t ShadowExtent(double radius, int32_t offsetX, int32_t offsetY) {
  const int64_t g = 2 * std::max(std::llabs(int64_t(offsetX)), std::llabs(int64_t(offsetY)));
  return std::max<int64_t>(int64_t(std::trunc(radius * 5)) + g, 1);
}

// The radius a shadow is drawn with: NaN and negative radii draw none.
double ShadowRadius(double radius) { return radius > 0 ? std::min(radius, kMaxShadowRadius) : 0; }

}  // namespace

bool SoftShadowCore(TIEBitmap& bitmap, int32_t offsetX, int32_t offsetY, double radius, int32_t intensity,
                    bool growCanvas, TRGB color, const TIEProgressEvent& onProgress, void* sender,
                    const std::atomic<bool>* aborting) {
  if (bitmap.IsEmpty()) return false;
  radius = ShadowRadius(radius);
  // The shadow is painted into the pixels of 24-bit and 1-bit pictures
  // only; any other picture would be left with the blurred shape as its
  // transparency, so it is made 24-bit first.
  if (bitmap.PixelFormat != ie24RGB && bitmap.PixelFormat != ie1g) {
    if (!bitmap.SetPixelFormat(ie24RGB) || bitmap.PixelFormat != ie24RGB) return false;
  }
  if (!bitmap.GetAlphaChannel()) return false;
  if (growCanvas) {
    const int64_t e = ShadowExtent(radius, offsetX, offsetY);
    const int64_t nw = int64_t(bitmap.GetWidth()) + e, nh = int64_t(bitmap.GetHeight()) + e;
    if (nw > kMaxImageSide || nh > kMaxImageSide) return false;
    if (!bitmap.SetCanvasSize(int32_t(nw), int32_t(nh), 0, 0, 1, 1)) return false;
  }
  TIEBitmap& a = *bitmap.AlphaChannel;
  TIEBitmap shape;  // the alpha before the blur
  shape.SetLocation(ScratchLike(a.Location));
  shape.MemoryThreshold = a.MemoryThreshold;
  if (!shape.Assign(a)) return false;
  if (!GaussianBlur(a, radius, sender, onProgress, aborting)) {
    a.Assign(shape);
    return false;
  }
  if (offsetX != 0 || offsetY != 0) a.MoveRegion(0, 0, a.GetWidth() - 1, a.GetHeight() - 1, offsetX, offsetY, 0);
  const int32_t level = ILimit(intensity, 0, 100);
  const double d = 3 - 2 * level / 100.0;
  const bool scaled = d != 1;
  const int32_t w = bitmap.GetWidth(), h = bitmap.GetHeight();
  const bool rgb = bitmap.PixelFormat == ie24RGB;
  std::vector<uint8_t> before(static_cast<size_t>(w));
  for (int32_t y = 0; y < h; ++y) {
    std::memcpy(before.data(), shape.GetScanline(y), size_t(w));
    auto* s = static_cast<uint8_t*>(a.LockScanlineForWrite(y));
    auto* px = static_cast<uint8_t*>(bitmap.GetScanline(y));
    for (int32_t x = 0; s && px && x < w; ++x) {
      const uint8_t o = before[size_t(x)], sv = s[x];
      if (o == 0 && sv != 0) {
        if (rgb)
          reinterpret_cast<TRGB*>(px)[x] = color;
        else
          SetPixelBit(px, x, 0);
        if (scaled) s[x] = uint8_t(std::trunc(sv / d));
      } else if (rgb && o != 255 && o != 0) {
        const double af = o / 255.0, tf = sv / 255.0;
        uint8_t* p = px + 3 * int64_t(x);
        const uint8_t kc[3] = {color.b, color.g, color.r};
        for (int c = 0; c < 3; ++c) {
          const double m = std::trunc(kc[c] * tf + (1 - tf) * p[c]);
          p[c] = uint8_t(std::trunc(p[c] * af + (1 - af) * m));
        }
        s[x] = uint8_t(std::trunc(((1 - af) * tf + af) * 255));
      } else {
        s[x] = o;
      }
    }
    a.UnlockScanline(y);
  }
  a.ReleaseMappedRows();
  bitmap.ReleaseMappedRows();
  return true;
}

int32_t SoftShadowRect(TIEBitmap& bitmap, int32_t offsetX, int32_t offsetY, double radius, int32_t x1, int32_t y1,
                       int32_t x2, int32_t y2) {
  const bool zero = radius == 0;
  radius = zero ? 2 : ShadowRadius(radius);
  // The extent stays far below 2^31: the radius is limited and each offset
  // is at most 2^31 - 1 (the product is taken in 64 bits and capped).
  const int32_t e = int32_t(std::min<int64_t>(ShadowExtent(radius, offsetX, offsetY), INT32_MAX / 4));
  const int32_t half = e / 2;
  if (bitmap.IsEmpty() || !bitmap.GetAlphaChannel()) return e;
  TIEBitmap& a = *bitmap.AlphaChannel;
  TIEBitmap shape;
  shape.SetLocation(ScratchLike(a.Location));
  shape.MemoryThreshold = a.MemoryThreshold;
  if (!shape.Assign(a)) return e;
  const int32_t w = bitmap.GetWidth(), h = bitmap.GetHeight();
  auto clampX = [w](int64_t v) { return int32_t(std::clamp<int64_t>(v, 0, w - 1)); };
  auto clampY = [h](int64_t v) { return int32_t(std::clamp<int64_t>(v, 0, h - 1)); };
  const int32_t bx1 = clampX(int64_t(x1) - half), by1 = clampY(int64_t(y1) - half);
  const int32_t bx2 = clampX(int64_t(x2) + half), by2 = clampY(int64_t(y2) + half);
  if (zero)
    Filter3x3Gray8(a, FilterPreset(1), bx1, by1, bx2 + 1, by2 + 1);
  else
    BlurGray8Rect(a, bx1, by1, bx2, by2, radius);
  if (offsetX != 0 || offsetY != 0) {
    const int64_t dx = std::clamp<int64_t>(int64_t(bx1) + offsetX, INT32_MIN, INT32_MAX);
    const int64_t dy = std::clamp<int64_t>(int64_t(by1) + offsetY, INT32_MIN, INT32_MAX);
    a.MoveRegion(bx1, by1, bx2, by2, int32_t(dx), int32_t(dy), 0);
  }
  const int32_t px1 = clampX(int64_t(x1) - e), py1 = clampY(int64_t(y1) - e);
  const int32_t px2 = clampX(int64_t(x2) + e), py2 = clampY(int64_t(y2) + e);
  const bool rgb = bitmap.PixelFormat == ie24RGB, bw = bitmap.PixelFormat == ie1g;
  if (!rgb && !bw) return e;
  for (int32_t y = py1; y <= py2; ++y) {
    const auto* o = static_cast<const uint8_t*>(shape.LockScanline(y));
    auto* s = static_cast<uint8_t*>(a.LockScanlineForWrite(y));
    auto* px = static_cast<uint8_t*>(bitmap.GetScanline(y));
    for (int32_t x = px1; o && s && px && x <= px2; ++x) {
      if (o[x] == 0 && s[x] != 0) {
        if (rgb)
          reinterpret_cast<TRGB*>(px)[x] = TRGB{0, 0, 0};
        else
          SetPixelBit(px, x, 0);
      } else {
        s[x] = o[x];
      }
    }
    a.UnlockScanline(y);
    shape.UnlockScanline(y);
  }
  a.ReleaseMappedRows();
  bitmap.ReleaseMappedRows();
  return e;
}

void RoundImageCorners(TIEBitmap& bitmap, int32_t radiusX, int32_t radiusY) {
  const int32_t w = bitmap.GetWidth(), h = bitmap.GetHeight();
  if (w <= 0 || h <= 0 || radiusX <= 0 || radiusY <= 0) return;
  // Radii beyond the picture clear no more than the picture.
  radiusX = std::min(radiusX, w);
  radiusY = std::min(radiusY, h);
  TIEBitmap* a = bitmap.GetAlphaChannel();
  if (!a) return;
  const int32_t n = radiusX + radiusY;
  std::vector<TPoint> points;
  // Each point clears a rectangle from the corner; the rectangles nest, so
  // each row is cleared up to the widest column any point gives it.
  std::vector<int32_t> reach(static_cast<size_t>(h), -1);
  CubicBezierPoints(TPoint{0, radiusY}, TPoint{0, 0}, TPoint{radiusX, 0}, TPoint{radiusX, 0}, points, n);
  for (const TPoint& p : points) {
    const int32_t cx = IMin(p.x, w - 1), cy = IMin(p.y, h - 1);
    for (int32_t y = 0; y <= cy; ++y) reach[size_t(y)] = std::max(reach[size_t(y)], cx);
  }
  for (int32_t y = 0; y < h; ++y) {
    if (reach[size_t(y)] < 0) continue;
    auto* row = static_cast<uint8_t*>(a->GetScanline(y));
    for (int32_t x = 0; row && x <= reach[size_t(y)]; ++x) row[x] = row[w - 1 - x] = 0;
  }
  std::fill(reach.begin(), reach.end(), INT32_MAX);
  CubicBezierPoints(TPoint{w, h - radiusY}, TPoint{w, h}, TPoint{w - radiusX, h}, TPoint{w - radiusX, h}, points, n);
  for (const TPoint& p : points) {
    const int32_t cx = IMax(p.x, 0), cy = IMax(p.y, 0);
    for (int32_t y = h - 1; y >= cy; --y) reach[size_t(y)] = std::min(reach[size_t(y)], cx);
  }
  for (int32_t y = 0; y < h; ++y) {
    if (reach[size_t(y)] > w - 1) continue;
    auto* row = static_cast<uint8_t*>(a->GetScanline(y));
    for (int32_t x = w - 1; row && x >= reach[size_t(y)]; --x) row[x] = row[w - 1 - x] = 0;
  }
  a->ReleaseMappedRows();
  a->SyncFull();
}
