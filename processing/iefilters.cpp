// Neighbourhood filters of 24-bit pictures and the predefined 3x3 filters.
//
// The cores read their source through a window of row copies (a picture in
// a temporary file hands out one row at a time) and keep running sums per
// column, so that a window's sum costs a few additions per pixel whatever
// its size.

#include "processing/iefilters.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

// --- predefined filters ---

namespace {

struct PresetLists {
  std::vector<TFilterPreset> Filters;
  std::vector<std::string> Names;
  bool Registered = false;
};

PresetLists& Presets() {
  static PresetLists lists;
  return lists;
}

std::once_flag presetsOnce;

PresetLists& RegisteredPresets() {
  std::call_once(presetsOnce, RegisterFilterPresets);
  return Presets();
}

// Built at start-up, like the other process-wide tables.
const bool presetsAtStartup = (RegisteredPresets(), true);

}  // namespace

void RegisterFilterPresets() {
  PresetLists& p = Presets();
  if (p.Registered) return;
  p.Registered = true;
  const struct {
    const char* name;
    TFilterPreset filter;
  } table[] = {
      {"None", {{0, 0, 0, 0, 1, 0, 0, 0, 0}, 0}},
      {"Blur", {{1, 1, 1, 1, 1, 1, 1, 1, 1}, 9}},
      {"Edges", {{1, 1, 1, 1, -8, 1, 1, 1, 1}, 1}},
      {"Emboss", {{-1, 0, 1, -1, 1, 1, -1, 0, 1}, 1}},
      {"High Pass 1", {{0, -1, 0, -1, 5, -1, 0, -1, 0}, 1}},
      {"High Pass 2", {{-1, -1, -1, -1, 9, -1, -1, -1, -1}, 1}},
      {"High Pass 3", {{1, -2, 1, -2, 5, -2, 1, -2, 1}, 1}},
      {"Low Pass 1", {{1, 1, 1, 1, 1, 1, 1, 1, 1}, 10}},
      {"Low Pass 2", {{1, 2, 1, 2, 4, 2, 1, 2, 1}, 16}},
  };
  for (const auto& e : table) AddFilterPreset(e.filter, e.name);
}

void FreeFilterPresets() {
  PresetLists& p = Presets();
  p.Filters.clear();
  p.Names.clear();
  p.Registered = false;
}

const std::vector<TFilterPreset>& FilterPresets() { return RegisteredPresets().Filters; }
const std::vector<std::string>& FilterPresetNames() { return RegisteredPresets().Names; }

const TFilterPreset& FilterPreset(int32_t index) {
  static const TFilterPreset none{{0, 0, 0, 0, 1, 0, 0, 0, 0}, 0};
  const auto& list = FilterPresets();
  return index >= 0 && size_t(index) < list.size() ? list[size_t(index)] : none;
}

int32_t AddFilterPreset(const TFilterPreset& filter, const std::string& name) {
  PresetLists& p = Presets();
  p.Filters.push_back(filter);
  p.Names.push_back(name);
  return int32_t(p.Filters.size() - 1);
}

void Filter3x3Gray8(TIEBitmap& bitmap, const TFilterPreset& filter, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (bitmap.PixelFormat != ie8g || bitmap.IsEmpty()) return;
  const int32_t w = bitmap.GetWidth(), h = bitmap.GetHeight();
  // A start before the image would read before its rows.
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = IMin(x2, w) - 1;
  y2 = IMin(y2, h) - 1;
  if (x1 > x2 || y1 > y2) return;
  const int32_t d = filter.Divisor == 0 ? 1 : filter.Divisor;
  std::array<std::array<int32_t, 256>, 9> t;
  for (size_t k = 0; k < 9; ++k)
    for (int32_t v = 0; v < 256; ++v) t[k][size_t(v)] = filter.Weights[k] * v;
  // Copies of the source rows above, at and below the row being written
  // (rows above are already overwritten in the bitmap).
  std::vector<uint8_t> copies(static_cast<size_t>(3) * size_t(w));
  auto copyOf = [&](int32_t r) { return copies.data() + size_t(r % 3) * size_t(w); };
  auto load = [&](int32_t r) {
    if (const auto* p = static_cast<const uint8_t*>(bitmap.GetScanline(r))) std::memcpy(copyOf(r), p, size_t(w));
  };
  const int32_t first = std::max(y1 - 1, 0);
  for (int32_t r = first; r <= std::min(y1 + 1, h - 1); ++r) load(r);
  std::vector<uint8_t> out(static_cast<size_t>(w));
  for (int32_t y = y1; y <= y2; ++y) {
    if (y > y1 && y + 1 < h) load(y + 1);
    const uint8_t* above = copyOf(ILimit(y - 1, 0, h - 1));
    const uint8_t* row = copyOf(y);
    const uint8_t* below = copyOf(ILimit(y + 1, 0, h - 1));
    for (int32_t x = x1; x <= x2; ++x) {
      const int32_t xl = IMax(x - 1, 0), xr = IMin(x + 1, w - 1);
      const int32_t s = t[0][above[xl]] + t[1][above[x]] + t[2][above[xr]] + t[3][row[xl]] + t[4][row[x]] +
                        t[5][row[xr]] + t[6][below[xl]] + t[7][below[x]] + t[8][below[xr]];
      out[size_t(x)] = uint8_t(BLimit(std::abs(s) / d));
    }
    if (auto* p = static_cast<uint8_t*>(bitmap.GetScanlineForWrite(y)))
      std::memcpy(p + x1, out.data() + x1, size_t(x2 - x1 + 1));
  }
  bitmap.ReleaseMappedRows();
}

// --- shared pieces of the cores ---

namespace {

bool Stopped(const std::atomic<bool>* aborting) { return aborting && aborting->load(std::memory_order_relaxed); }

// Copies of the source rows y - half .. y + half (clamped to the picture)
// around a moving centre row y, loaded as y advances.
class RowWindow {
 public:
  RowWindow(TIEBitmap& b, int32_t half) : b_(b), rows_(std::min(2 * half + 1, b.GetHeight())) {
    rowBytes_ = size_t(b.GetWidth()) * 3;
    data_.resize(rowBytes_ * size_t(rows_));
  }
  // Makes rows up to `last` available (in order).
  void LoadUpTo(int32_t last) {
    for (last = std::min(last, b_.GetHeight() - 1); next_ <= last; ++next_) {
      const void* p = b_.GetScanline(next_);
      if (p) std::memcpy(Row(next_), p, rowBytes_);
    }
  }
  uint8_t* Row(int32_t y) { return data_.data() + size_t(y % rows_) * rowBytes_; }
  const TRGB* Pixels(int32_t y) { return reinterpret_cast<const TRGB*>(Row(y)); }

 private:
  TIEBitmap& b_;
  int32_t rows_, next_ = 0;
  size_t rowBytes_ = 0;
  std::vector<uint8_t> data_;
};

// A result bitmap of the source's size at the source's storage location.
bool AllocateResult(TIEBitmap& result, TIEBitmap& source) {
  result.SetLocation(ScratchLike(source.Location));
  result.MemoryThreshold = source.MemoryThreshold;
  return result.Allocate(source.GetWidth(), source.GetHeight(), ie24RGB);
}

// The picture takes the result's pixels (its alpha channel stays).
bool CommitResult(TIEBitmap& bitmap, TIEBitmap& result) {
  result.ReleaseMappedRows();
  bitmap.ReleaseMappedRows();
  return bitmap.AssignImage(result);
}

inline uint8_t TruncClamp(double v) {
  // Trunc, then clamp: the value may lie far outside any integer type.
  if (!(v > 0)) return 0;
  return v >= 255 ? 255 : uint8_t(v);
}

}  // namespace

TRGB MeanAround(const TRGB* const* rows, int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t cx, int32_t cy) {
  const int64_t count = int64_t(x1 - x0) * (y1 - y0);
  if (count == 0) return TRGB{0, 0, 0};
  int64_t sb = 0, sg = 0, sr = 0;
  for (int32_t y = y0; y <= y1; ++y) {
    if (y == cy) continue;
    const TRGB* r = rows[y - y0];
    for (int32_t x = x0; x <= x1; ++x) {
      if (x == cx) continue;
      sb += r[x].b;
      sg += r[x].g;
      sr += r[x].r;
    }
  }
  return TRGB{uint8_t(sb / count), uint8_t(sg / count), uint8_t(sr / count)};
}

// --- median ---

namespace {

// A quantile level of the running histogram: the smallest luminance L with
// more than `rank` window pixels at or below L, and the count of pixels
// strictly below it.
struct Level {
  int32_t rank = 0;
  int32_t value = 0;
  int32_t below = 0;
  void Settle(const int32_t* hist) {
    while (below > rank && value > 0) below -= hist[--value];
    while (value < 255 && below + hist[value] <= rank) below += hist[value++];
  }
};

inline uint8_t Luminance(const TRGB& c) { return uint8_t((54 * c.r + 182 * c.g + 20 * c.b) >> 8); }

bool HasAVX2() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

// The neighbour nearest to the mean m (least sum of channel distances, the
// first in row order among equals) of a window of `rows` rows and `width`
// columns from column x0, the centre at (x0 + cx, row cy) left out. Each
// row entry points at the row's luminances, followed at `stride` by its red,
// green and blue planes. Sixteen columns at a time: distances in 16 bits,
// the least of each half and its first position from phminposuw.
#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // always inlined
__attribute__((target("avx2"), always_inline)) inline __m256i WidenBytes(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The least of 16 words and its first lane.
__attribute__((target("avx2"), always_inline)) inline std::pair<int32_t, int32_t> LeastWord(__m256i v) {
  const __m128i lo = _mm_minpos_epu16(_mm256_castsi256_si128(v));
  const __m128i hi = _mm_minpos_epu16(_mm256_extracti128_si256(v, 1));
  const int32_t vl = _mm_extract_epi16(lo, 0), vh = _mm_extract_epi16(hi, 0);
  return vh < vl ? std::pair{vh, 8 + _mm_extract_epi16(hi, 1)} : std::pair{vl, int32_t(_mm_extract_epi16(lo, 1))};
}
#pragma GCC diagnostic pop

__attribute__((target("avx2"))) TRGB NearestInPlanes(const uint8_t* const* rows, int32_t count, size_t stride,
                                                     int32_t x0, int32_t width, int32_t cx, int32_t cy, TRGB m) {
  const __m256i mr = _mm256_set1_epi16(m.r), mg = _mm256_set1_epi16(m.g), mb = _mm256_set1_epi16(m.b);
  const __m256i lane = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  // Distances are at most 765; a lane that can never be chosen holds
  // 0x7fff, which stays above them in signed comparisons.
  const __m256i never = _mm256_set1_epi16(0x7fff);
  int32_t bestDist = INT32_MAX, bestRow = 0, bestCol = 0;
  for (int32_t c0 = 0; c0 < width; c0 += 16) {
    const __m256i outside =
        _mm256_and_si256(never, _mm256_cmpgt_epi16(lane, _mm256_set1_epi16(int16_t(std::min(width - c0 - 1, 16)))));
    const bool centreHere = cx >= c0 && cx < c0 + 16;
    const __m256i centre = _mm256_and_si256(never, _mm256_cmpeq_epi16(lane, _mm256_set1_epi16(int16_t(cx - c0))));
    // Per lane: the least distance over the rows and the first row with it.
    __m256i dist = never, row = _mm256_setzero_si256();
    for (int32_t r = 0; r < count; ++r) {
      const uint8_t* base = rows[r] + stride + x0 + c0;
      __m256i d = _mm256_add_epi16(_mm256_abs_epi16(_mm256_sub_epi16(WidenBytes(base), mr)),
                                   _mm256_abs_epi16(_mm256_sub_epi16(WidenBytes(base + stride), mg)));
      d = _mm256_add_epi16(d, _mm256_abs_epi16(_mm256_sub_epi16(WidenBytes(base + 2 * stride), mb)));
      d = _mm256_or_si256(d, outside);
      if (r == cy && centreHere) d = _mm256_or_si256(d, centre);
      const __m256i closer = _mm256_cmpgt_epi16(dist, d);
      dist = _mm256_min_epi16(dist, d);
      row = _mm256_blendv_epi8(row, _mm256_set1_epi16(int16_t(r)), closer);
    }
    // Among the lanes at the least distance, the first in row order.
    const int32_t least16 = LeastWord(dist).first;
    const __m256i key = _mm256_or_si256(_mm256_slli_epi16(row, 4), lane);
    const __m256i keys = _mm256_blendv_epi8(never, key, _mm256_cmpeq_epi16(dist, _mm256_set1_epi16(int16_t(least16))));
    const int32_t k = LeastWord(keys).first;
    if (least16 < bestDist || (least16 == bestDist && (k >> 4) < bestRow)) {
      bestDist = least16;
      bestRow = k >> 4;
      bestCol = c0 + (k & 15);
    }
  }
  const uint8_t* pr = rows[bestRow] + stride + x0 + bestCol;
  return TRGB{pr[2 * stride], pr[stride], pr[0]};
}
#else
TRGB NearestInPlanes(const uint8_t* const*, int32_t, size_t, int32_t, int32_t, int32_t, int32_t, TRGB m) { return m; }
#endif

}  // namespace

bool MedianFilterCore(TIEBitmap& bitmap, int32_t a, int32_t b, int32_t offsetLevel, int32_t gain, int32_t weight,
                      int32_t threshold, uint8_t mode, const TIEProgressEvent& onProgress, void* sender,
                      const std::atomic<bool>* aborting) {
  if (bitmap.PixelFormat != ie24RGB || bitmap.IsEmpty()) return true;
  const int32_t w = bitmap.GetWidth(), h = bitmap.GetHeight();
  // Negative sizes are no window.
  const int64_t halfW = std::max(a / 2, 0), halfH = std::max(b / 2, 0);
  // A window without neighbours, or a mode without a rule, leaves the
  // picture as it is.
  if (mode > 2 || (halfW == 0 && halfH == 0)) return true;
  // The window as it is counts its pixels: an even size covers one pixel
  // more than asked, and dividing by the asked size would brighten every
  // mean. A picture no larger than the window is all border (a copy of the
  // source, white in mode 2).
  const bool tooSmall = h < 2 * halfH + 1 || w < 2 * halfW + 1;
  if (tooSmall && mode != 2) return true;
  const int32_t hw = tooSmall ? 0 : int32_t(halfW), hh = tooSmall ? 0 : int32_t(halfH);
  const int64_t windowCount = (2 * int64_t(hw) + 1) * (2 * int64_t(hh) + 1);
  if (windowCount > INT32_MAX / 2) return true;  // counts stay 32-bit
  const int32_t n = tooSmall ? 2 : int32_t(windowCount);
  const int32_t q = n / 4;
  const double inv = 1.0 / (n - 1);
  const double off = (offsetLevel - 50) * 5.1;
  const int32_t tLevel = int32_t(std::clamp(std::trunc(threshold * 2.56), -1e9, 1e9));
  Level lo, med, hi;
  lo.rank = q;
  med.rank = n / 2;
  hi.rank = 3 * q;
  double wt = 0, kMul = 0;
  bool keepColour = false;
  if (mode == 0) {
    lo.rank = q - int32_t(std::clamp(std::trunc((threshold - 50) * 0.02 * q), -1e9, 1e9));
    hi.rank = 3 * q + int32_t(std::clamp(std::trunc((threshold - 50) * 0.02 * lo.rank), -1e9, 1e9));
  } else if (mode == 1) {
    const double c = 6.36 - (0.04 * weight + 1);
    wt = c * (n - 1) + 1;
    // At Wt = N (weight 109) the boost has no finite factor: the pixel
    // keeps its colour.
    keepColour = wt == n;
    kMul = keepColour ? 0 : 1 / (wt - n);
  } else {
    kMul = gain * 0.5 / (n - 1);
  }
  lo.rank = std::clamp(lo.rank, 0, n - 1);
  hi.rank = std::clamp(hi.rank, 0, n - 1);

  TIEBitmap result;
  if (!AllocateResult(result, bitmap)) return false;
  RowWindow src(bitmap, hh);
  // Per window row: the luminances and the red, green and blue planes
  // (with room for a block read past the last pixel).
  const int32_t planeRows = std::min(2 * hh + 1, h);
  const size_t stride = size_t(w) + 16;
  std::vector<uint8_t> planes(stride * 4 * size_t(planeRows));
  auto lumRow = [&](int32_t y) { return planes.data() + size_t(y % planeRows) * 4 * stride; };
  int32_t lumNext = 0;
  auto loadUpTo = [&](int32_t last) {
    src.LoadUpTo(last);
    for (last = std::min(last, h - 1); lumNext <= last; ++lumNext) {
      const TRGB* p = src.Pixels(lumNext);
      uint8_t* l = lumRow(lumNext);
      uint8_t *pr = l + stride, *pg = pr + stride, *pb = pg + stride;
      for (int32_t x = 0; x < w; ++x) {
        l[x] = Luminance(p[x]);
        pr[x] = p[x].r;
        pg[x] = p[x].g;
        pb[x] = p[x].b;
      }
    }
  };
  const bool blocks = HasAVX2();
  auto progress = [&](int32_t y) {
    if (onProgress) onProgress(sender, int32_t(std::trunc(double(y) / h * 100)) + 1);
  };
  // Border rows and columns: a copy of the source, white in mode 2.
  auto borderRow = [&](int32_t y) {
    loadUpTo(y);
    auto* d = static_cast<uint8_t*>(result.GetScanline(y));
    if (!d) return;
    if (mode == 2)
      std::memset(d, 255, size_t(w) * 3);
    else
      std::memcpy(d, src.Row(y), size_t(w) * 3);
  };
  const int32_t innerEnd = tooSmall ? hh : h - hh;  // one past the last inner row
  for (int32_t y = 0; y < std::min(hh, h); ++y) {
    borderRow(y);
    progress(y);
    if (Stopped(aborting)) return false;
  }
  std::vector<const TRGB*> win(static_cast<size_t>(2 * hh + 1));
  std::vector<const uint8_t*> lwin(static_cast<size_t>(2 * hh + 1));
  std::vector<int64_t> colSum(static_cast<size_t>(w) * 3);
  int32_t hist[256];
  for (int32_t y = hh; y < innerEnd; ++y) {
    if (y % 10 == 0) progress(y);
    loadUpTo(y + hh);
    for (int32_t r = 0; r <= 2 * hh; ++r) {
      win[size_t(r)] = src.Pixels(y - hh + r);
      lwin[size_t(r)] = lumRow(y - hh + r);
    }
    auto* d = static_cast<TRGB*>(result.GetScanline(y));
    if (!d) continue;
    const TRGB* c = win[size_t(hh)];
    for (int32_t x = 0; x < hw; ++x) d[x] = mode == 2 ? TRGB{255, 255, 255} : c[x];
    for (int32_t x = w - hw; x < w; ++x) d[x] = mode == 2 ? TRGB{255, 255, 255} : c[x];
    // Column sums of the window's rows, for the means.
    std::fill(colSum.begin(), colSum.end(), 0);
    for (int32_t r = 0; r <= 2 * hh; ++r) {
      const auto* p = reinterpret_cast<const uint8_t*>(win[size_t(r)]);
      for (size_t i = 0; i < size_t(w) * 3; ++i) colSum[i] += p[i];
    }
    std::fill(std::begin(hist), std::end(hist), 0);
    for (int32_t r = 0; r <= 2 * hh; ++r)
      for (int32_t x = 0; x <= 2 * hw; ++x) ++hist[lwin[size_t(r)][x]];
    for (Level* l : {&lo, &med, &hi}) {
      l->value = 0;
      l->below = 0;
      l->Settle(hist);
    }
    int64_t sum[3] = {0, 0, 0};
    for (int32_t x = 0; x <= 2 * hw; ++x)
      for (int ch = 0; ch < 3; ++ch) sum[ch] += colSum[size_t(x) * 3 + size_t(ch)];
    for (int32_t x = hw; x < w - hw; ++x) {
      if (x > hw) {
        const int32_t out = x - hw - 1, in = x + hw;
        // The levels and counts in locals: the histogram's stores could
        // otherwise alias them.
        const int32_t v0 = lo.value, v1 = med.value, v2 = hi.value;
        int32_t b0 = 0, b1 = 0, b2 = 0;
        for (int32_t r = 0; r <= 2 * hh; ++r) {
          const int32_t vo = lwin[size_t(r)][out], vi = lwin[size_t(r)][in];
          --hist[vo];
          ++hist[vi];
          b0 += (vi < v0) - (vo < v0);
          b1 += (vi < v1) - (vo < v1);
          b2 += (vi < v2) - (vo < v2);
        }
        lo.below += b0;
        med.below += b1;
        hi.below += b2;
        for (Level* l : {&lo, &med, &hi}) l->Settle(hist);
        for (int ch = 0; ch < 3; ++ch)
          sum[ch] += colSum[size_t(in) * 3 + size_t(ch)] - colSum[size_t(out) * 3 + size_t(ch)];
      }
      const TRGB cp = c[x];
      // The neighbour nearest to the mean of the neighbours.
      auto nearestToMean = [&]() {
        const TRGB m{TruncClamp(double(sum[0] - cp.b) * inv), TruncClamp(double(sum[1] - cp.g) * inv),
                     TruncClamp(double(sum[2] - cp.r) * inv)};
        if (blocks) return NearestInPlanes(lwin.data(), 2 * hh + 1, stride, x - hw, 2 * hw + 1, hw, hh, m);
        TRGB best{255, 255, 255};
        int32_t bestDist = std::numeric_limits<int32_t>::max();
        for (int32_t r = 0; r <= 2 * hh; ++r) {
          const TRGB* p = win[size_t(r)];
          for (int32_t xx = x - hw; xx <= x + hw; ++xx) {
            if (r == hh && xx == x) continue;
            const int32_t dist = std::abs(p[xx].r - m.r) + std::abs(p[xx].g - m.g) + std::abs(p[xx].b - m.b);
            if (dist < bestDist) {
              bestDist = dist;
              best = p[xx];
            }
          }
        }
        return best;
      };
      if (mode == 0) {
        const int32_t dl = hi.value - lo.value, lm = med.value;
        const bool keep =
            tLevel != 0 && std::abs(cp.r - lm) < dl && std::abs(cp.g - lm) < dl && std::abs(cp.b - lm) < dl;
        d[x] = keep ? cp : nearestToMean();
      } else if (mode == 1) {
        if (keepColour) {
          d[x] = cp;
        } else {
          const TRGB p = nearestToMean();
          d[x] = TRGB{TruncClamp((cp.b * wt - p.b * double(n)) * kMul + off),
                      TruncClamp((cp.g * wt - p.g * double(n)) * kMul + off),
                      TruncClamp((cp.r * wt - p.r * double(n)) * kMul + off)};
        }
      } else {
        const double v = 255 - double(TruncClamp((double(cp.g) * n - double(med.value) * n) * kMul + off));
        const uint8_t bw = v < tLevel ? 0 : 255;
        d[x] = TRGB{bw, bw, bw};
      }
    }
    if (Stopped(aborting)) return false;
  }
  for (int32_t y = std::max(innerEnd, std::min(hh, h)); y < h; ++y) {
    borderRow(y);
    progress(y);
    if (Stopped(aborting)) return false;
  }
  return CommitResult(bitmap, result);
}

// --- sharpen ---

bool SharpenAgainstMean(TIEBitmap& bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t neighbourhood,
                        const TIESharpenFactors& factors, const std::function<void(int32_t y)>& rowDone,
                        const std::atomic<bool>* aborting) {
  if (bitmap.PixelFormat != ie24RGB || bitmap.IsEmpty()) return true;
  const int32_t w = bitmap.GetWidth(), h = bitmap.GetHeight();
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  const int32_t xlast = IMin(x2, w) - 1, ylast = IMin(y2, h) - 1;
  const int32_t half = std::clamp(neighbourhood / 2, 0, std::max(w, h));
  // A window of the pixel alone has no neighbours to sharpen against (its
  // mean would be 0 and every pixel brighter).
  if (half == 0 || x1 > xlast || y1 > ylast) return true;
  TIEBitmap result;
  if (!AllocateResult(result, bitmap)) return false;
  const bool whole = x1 == 0 && y1 == 0 && xlast == w - 1 && ylast == h - 1;
  if (!whole) bitmap.CopyRegionTo(result, 0, 0, 0, 0, w, h);
  RowWindow src(bitmap, half);
  std::vector<int64_t> colSum(static_cast<size_t>(w) * 3);
  std::vector<double> k(static_cast<size_t>(w));
  int32_t sumTop = 0, sumBottom = -1;  // the rows in colSum
  for (int32_t y = y1; y <= ylast; ++y) {
    const int32_t wy0 = IMax(0, y - half), wy1 = IMin(h - 1, y + half);
    // Column sums over rows wy0 .. wy1, kept as the window moves down (a
    // row leaves the sums before the row copy that replaces it is loaded).
    if (sumBottom < wy0 || sumTop > wy0) {
      std::fill(colSum.begin(), colSum.end(), 0);
      sumTop = wy0;
      sumBottom = wy0 - 1;
    }
    for (; sumTop < wy0; ++sumTop) {
      const uint8_t* p = src.Row(sumTop);
      for (size_t i = 0; i < colSum.size(); ++i) colSum[i] -= p[i];
    }
    src.LoadUpTo(wy1);
    for (; sumBottom < wy1;) {
      const uint8_t* p = src.Row(++sumBottom);
      for (size_t i = 0; i < colSum.size(); ++i) colSum[i] += p[i];
    }
    factors(y, k);
    const uint8_t* row = src.Row(y);
    auto* d = static_cast<uint8_t*>(result.GetScanline(y));
    if (!d) continue;
    const int64_t rows = wy1 - wy0;
    // Sums over the window's columns wx0 .. wx1 of the column sums and of
    // the centre row, kept as the window moves right.
    int64_t full[3] = {0, 0, 0}, seg[3] = {0, 0, 0};
    int32_t a0 = IMax(0, x1 - half), a1 = a0 - 1;
    for (int32_t x = x1; x <= xlast; ++x) {
      const int32_t wx0 = IMax(0, x - half), wx1 = IMin(w - 1, x + half);
      for (; a1 < wx1;) {
        ++a1;
        for (int ch = 0; ch < 3; ++ch) {
          full[ch] += colSum[size_t(a1) * 3 + size_t(ch)];
          seg[ch] += row[size_t(a1) * 3 + size_t(ch)];
        }
      }
      for (; a0 < wx0; ++a0)
        for (int ch = 0; ch < 3; ++ch) {
          full[ch] -= colSum[size_t(a0) * 3 + size_t(ch)];
          seg[ch] -= row[size_t(a0) * 3 + size_t(ch)];
        }
      const int64_t count = int64_t(wx1 - wx0) * rows;
      const double kx = k[size_t(x)];
      for (int ch = 0; ch < 3; ++ch) {
        const size_t i = size_t(x) * 3 + size_t(ch);
        const int32_t c = row[i];
        // The window without its centre row and centre column.
        const int64_t mean = count == 0 ? 0 : (full[ch] - seg[ch] - colSum[i] + c) / count;
        d[i] = TruncClamp((c - mean) * kx + c);
      }
    }
    rowDone(y);
    if (Stopped(aborting)) return false;
  }
  return CommitResult(bitmap, result);
}

bool SharpenCore(TIEBitmap& bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t intensity,
                 int32_t neighbourhood, const TIEProgressEvent& onProgress, void* sender,
                 const std::atomic<bool>* aborting) {
  const int32_t ylast = IMin(y2, bitmap.GetHeight()) - 1;
  const double step = 100.0 / (double(ylast - y1) + 0.5);
  return SharpenAgainstMean(
      bitmap, x1, y1, x2, y2, neighbourhood,
      [intensity](int32_t, std::vector<double>& k) { std::fill(k.begin(), k.end(), intensity / 10.0); },
      [&](int32_t y) {
        if (!onProgress) return;
        const double v = std::trunc(double(y - y1 + 1) * step);
        onProgress(sender, v > 100 ? 100 : int32_t(v));
      },
      aborting);
}

// --- red eyes ---

bool RedEyeCore(TIEBitmap& bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2, const TIEProgressEvent& onProgress,
                void* sender, const std::atomic<bool>* aborting) {
  if (bitmap.PixelFormat != ie24RGB || bitmap.IsEmpty()) return true;
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  const int32_t xlast = IMin(x2, bitmap.GetWidth()) - 1, ylast = IMin(y2, bitmap.GetHeight()) - 1;
  const double step = 100.0 / (double(ylast - y1) + 0.5);
  for (int32_t y = y1; y <= ylast; ++y) {
    auto* p = static_cast<TRGB*>(bitmap.GetScanline(y));
    for (int32_t x = x1; p && x <= xlast; ++x) {
      TRGB& c = p[x];
      const double s = std::max(double(c.g) + c.b, 1.0);
      const double ratio = c.g > 1 ? double(c.b) / c.g : double(c.b);
      const double f = DMax(0.5, DMin(1.5, std::sqrt(ratio)));
      const double red = c.r / s * f;
      if (red > 0.7) {
        double a = 1.775 - (0.75 * red + 0.25);
        if (a < 0) a = 0;
        a *= a;
        c.r = uint8_t(std::nearbyint(c.r * a));
        c.b = uint8_t(std::nearbyint(c.b * (1 - (1 - a) / 2)));
        c.g = uint8_t(std::nearbyint(c.g * (1 - (1 - a) / 4)));
      }
    }
    if (onProgress) {
      const double v = std::trunc(double(y - y1 + 1) * step);
      onProgress(sender, v > 100 ? 100 : int32_t(v));
    }
    if (Stopped(aborting)) {
      bitmap.ReleaseMappedRows();
      return false;
    }
  }
  bitmap.ReleaseMappedRows();
  return true;
}
