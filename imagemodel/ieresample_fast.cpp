#include "imagemodel/ieresample_fast.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "imagemodel/iehelpers.h"
#include "imagemodel/ieworkbitmap.h"
#include "platform/rowbands.h"

namespace {

// 1.0 in the fixed point of the interpolating passes.
constexpr int32_t kFracOne = 131072;
constexpr int kFracBits = 17;

// Integer division of a sum of at most n bytes by n through a multiply:
// with m = ceil(2^40 / n) the error of m stays below what could change the
// quotient for sums below 255 n when n < 65536 (and every such sum times m
// fits in 64 bits). Larger blocks divide.
class ByteMeanDivider {
 public:
  explicit ByteMeanDivider(uint32_t n = 1) : n_(n), m_(n < 65536 ? ((uint64_t(1) << 40) + n - 1) / n : 0) {}
  uint8_t operator()(uint32_t sum) const { return uint8_t(m_ ? (sum * m_) >> 40 : sum / n_); }

 private:
  uint32_t n_;
  uint64_t m_;
};

// Trunc(v) limited to lo..hi; a NaN gives lo. Table indices computed in
// floating point go through it, so rounding can never leave a row.
int32_t TruncClamp(long double v, int32_t lo, int32_t hi) {
  if (!(v > lo)) return lo;
  if (!(v < hi)) return hi;
  return int32_t(v);
}

void Report(const TIEProgressEvent& onProgress, void* sender, long double value) {
  if (onProgress) onProgress(sender, int32_t(std::trunc(value)));
}

// Sets the source to read only and the destination to write only for the
// duration of a pass that writes every pixel of each destination row, so
// that temporary-file rows are neither read in nor written back needlessly.
class AccessScope {
 public:
  AccessScope(TIEBitmap& src, TIEBitmap& dst) : src_(src), dst_(dst), srcAccess_(src.Access), dstAccess_(dst.Access) {
    src.Access = ieaRead;
    dst.Access = ieaWrite;
  }
  ~AccessScope() {
    dst_.ReleaseMappedRows();
    src_.ReleaseMappedRows();
    src_.Access = srcAccess_;
    dst_.Access = dstAccess_;
  }
  AccessScope(const AccessScope&) = delete;
  AccessScope& operator=(const AccessScope&) = delete;

 private:
  TIEBitmap& src_;
  TIEBitmap& dst_;
  TIEAccess srcAccess_;
  TIEAccess dstAccess_;
};

bool Usable(const TIEBitmap& b) { return !b.IsEmpty() && b.Width >= 1 && b.Height >= 1; }

// A resampler reads one buffer while it writes the other.
bool Distinct(const TIEBitmap& src, const TIEBitmap& dst) { return &src != &dst; }

// --- nearest neighbour ---

template <int Size>
void StretchRow(uint8_t* d, const uint8_t* s, const int32_t* col, int32_t dw) {
  for (int32_t x = 0; x < dw; ++x, d += Size) std::memcpy(d, s + int64_t(col[x]) * Size, Size);
}

void StretchRowBits(uint8_t* d, const uint8_t* s, const int32_t* col, int32_t dw) {
  for (int32_t x = 0; x < dw; ++x) SetPixelBit(d, x, GetPixelBit(s, col[x]));
}

using StretchRowFn = void (*)(uint8_t*, const uint8_t*, const int32_t*, int32_t);

StretchRowFn StretchRowFor(TIEPixelFormat pf) {
  switch (pf) {
    case ie1g:
      return &StretchRowBits;
    case ie8p:
    case ie8g:
      return &StretchRow<1>;
    case ieGray16:
      return &StretchRow<2>;
    case ie24RGB:
    case ieCIELab:
      return &StretchRow<3>;
    case ie32f:
    case ieCMYK:
    case ieRGBA32:
      return &StretchRow<4>;
    case ieRGB48:
      return &StretchRow<6>;
    default:
      return nullptr;
  }
}

// --- fast linear ---

// Column tables of the horizontal pass.
struct Columns {
  std::vector<int32_t> start, frac, end;
  std::vector<ByteMeanDivider> mean;  // by end - start + 1
};

// pos = x / xs; start = Trunc(pos); frac = Trunc((pos - start) x 2^17);
// end = Trunc(min(x + 1, dw - 1) / xs + 1e-10). The indices are kept
// inside the source row whatever the rounding.
Columns MakeColumns(int32_t sw, int32_t dw, double xs) {
  Columns c;
  c.start.resize(size_t(dw));
  c.frac.resize(size_t(dw));
  c.end.resize(size_t(dw));
  c.mean.resize(size_t(dw));
  for (int32_t x = 0; x < dw; ++x) {
    const double pos = x / xs;
    const int32_t start = TruncClamp(pos, 0, sw - 1);
    c.start[size_t(x)] = start;
    c.frac[size_t(x)] = TruncClamp((pos - start) * kFracOne, 0, kFracOne - 1);
    c.end[size_t(x)] = TruncClamp(IMin(x + 1, dw - 1) / xs + 1e-10, start, sw - 1);
    c.mean[size_t(x)] = ByteMeanDivider(uint32_t(c.end[size_t(x)] - start + 1));
  }
  return c;
}

inline int32_t Lerp(int32_t a, int32_t b, int32_t f) { return a + (((b - a) * f) >> kFracBits); }

// Horizontal pass of one source row into one intermediate row, C channels.
template <int C>
void HorizontalEnlarge(uint8_t* t, const uint8_t* s, const Columns& c, int32_t sw, int32_t dw) {
  for (int32_t x = 0; x < dw; ++x, t += C) {
    const int32_t i = c.start[size_t(x)];
    const uint8_t* a = s + int64_t(i) * C;
    const uint8_t* b = s + int64_t(IMin(i + 1, sw - 1)) * C;
    const int32_t f = c.frac[size_t(x)];
    for (int k = 0; k < C; ++k) t[k] = uint8_t(Lerp(a[k], b[k], f));
  }
}

template <int C>
void HorizontalReduce(uint8_t* t, const uint8_t* s, const Columns& c, int32_t dw) {
  for (int32_t x = 0; x < dw; ++x, t += C) {
    const int32_t first = c.start[size_t(x)], last = c.end[size_t(x)];
    uint32_t sum[C] = {};
    for (const uint8_t* p = s + int64_t(first) * C; p <= s + int64_t(last) * C; p += C)
      for (int k = 0; k < C; ++k) sum[k] += p[k];
    const ByteMeanDivider& mean = c.mean[size_t(x)];
    for (int k = 0; k < C; ++k) t[k] = mean(sum[k]);
  }
}

// Vertical interpolation between intermediate rows a and b.
// Built for AVX2 too, whose 32-bit lane multiply the product needs.
__attribute__((target_clones("avx2", "default"))) void VerticalEnlarge(uint8_t* d, const uint8_t* a, const uint8_t* b,
                                                                       int32_t f, int64_t n) {
  for (int64_t i = 0; i < n; ++i) d[i] = uint8_t(Lerp(a[i], b[i], f));
}

// Rows first .. end - 1 of the enlarging vertical pass: pos = y / ys,
// r = Trunc(pos), f = Trunc((pos - r) x 2^17), rows r and r + 1 (r itself
// at the bottom).
void VerticalEnlargePass(TIEBitmap& dst, const TIEWorkBitmap& work, int32_t first, int32_t end, int32_t sh, double ys,
                         int64_t bytes, int32_t reportBase, long double step, void* sender,
                         const TIEProgressEvent& onProgress) {
  for (int32_t y = first; y < end; ++y) {
    const double pos = y / ys;
    const int32_t r = TruncClamp(pos, 0, sh - 1);
    const int32_t f = TruncClamp((pos - r) * kFracOne, 0, kFracOne - 1);
    const uint8_t* a = work.Scanline(r);
    const uint8_t* b = work.Scanline(r + 1 < sh ? r + 1 : r);
    auto* d = static_cast<uint8_t*>(dst.GetScanline(y));
    if (d) VerticalEnlarge(d, a, b, f, bytes);
    Report(onProgress, sender, (y + reportBase) * step);
  }
}

// Runs pass(first, end) over rows 0 .. rows - 1: in pieces on several
// threads when `banded`, else in one call. Every row of a pass is made
// from the rows of the pass before alone, so the bands give the bytes one
// call gives.
template <typename Pass>
void PassRows(bool banded, int32_t rows, int64_t workPerRow, const Pass& pass) {
  if (banded)
    lf::RowBands(rows, lf::RowBandWorkers(rows, workPerRow),
                 [&](int32_t first, int32_t end, int32_t) { pass(first, end); });
  else
    pass(0, rows);
}

template <int C>
bool FastLinearCore(TIEBitmap& src, TIEBitmap& dst, void* sender, const TIEProgressEvent& onProgress) {
  const int32_t sw = src.Width, sh = src.Height, dw = dst.Width, dh = dst.Height;
  const double xs = double(dw) / sw;
  const double ys = double(dh) / sh;
  if (xs == 1 && ys == 1) {
    dst.Assign(&src);
    return !dst.IsEmpty();
  }
  const Columns cols = MakeColumns(sw, dw, xs);
  const int64_t bytes = int64_t(dw) * C;
  // Source row y through the horizontal pass.
  const auto horizontal = [&](int32_t y, uint8_t* t) {
    const auto* s = static_cast<const uint8_t*>(src.GetScanline(y));
    if (!s)
      std::memset(t, 0, size_t(bytes));
    else if (xs > 1)
      HorizontalEnlarge<C>(t, s, cols, sw, dw);
    else
      HorizontalReduce<C>(t, s, cols, dw);
  };
  // Rows r1 .. r2 of the horizontal pass (No 1e-10 term on this axis)
  // averaged into destination row y.
  const auto rowSpan = [&](int32_t y) {
    const int32_t r1 = TruncClamp(y / ys, 0, sh - 1);
    return std::pair{r1, TruncClamp(IMin(y + 1, dh - 1) / ys, r1, sh - 1)};
  };
  const auto writeMean = [&](int32_t y, int32_t rows, const std::vector<uint32_t>& sum) {
    const ByteMeanDivider mean{uint32_t(rows)};
    auto* d = static_cast<uint8_t*>(dst.GetScanline(y));
    if (d)
      for (int64_t i = 0; i < bytes; ++i) d[i] = mean(sum[size_t(i)]);
  };
  // Progress goes out row by row from one thread, and rows of a temporary
  // file are mapped one at a time: those run on the calling thread alone.
  const bool banded = !onProgress && src.Location != ieInTempFile && dst.Location != ieInTempFile;

  if (banded && ys <= 1) {
    // Reducing in bands: each destination row sums its source rows as they
    // come out of the horizontal pass, so no intermediate of the picture's
    // height is made (at fit that was tens of megabytes of fresh pages per
    // frame). The last row of a span is kept, as the next span starts on it.
    const int64_t spanRows = std::min<int64_t>(sh / dh + 1, int64_t(1) << 20);  // keeps the product in range
    PassRows(true, dh, int64_t(std::max(sw, dw)) * C * spanRows, [&](int32_t first, int32_t end) {
      std::vector<uint32_t> sum(static_cast<size_t>(bytes));
      std::vector<uint8_t> row(static_cast<size_t>(bytes)), kept(static_cast<size_t>(bytes));
      int32_t keptRow = -1;
      for (int32_t y = first; y < end; ++y) {
        const auto [r1, r2] = rowSpan(y);
        std::fill(sum.begin(), sum.end(), 0u);
        for (int32_t r = r1; r <= r2; ++r) {
          if (r != keptRow) {
            horizontal(r, row.data());
            if (r == r2) {
              std::swap(row, kept);
              keptRow = r;
            }
          }
          const uint8_t* t = r == keptRow ? kept.data() : row.data();
          for (int64_t i = 0; i < bytes; ++i) sum[size_t(i)] += t[i];
        }
        writeMean(y, r2 - r1 + 1, sum);
      }
    });
    dst.ReleaseMappedRows();
    src.ReleaseMappedRows();
    return true;
  }

  TIEWorkBitmap work(dw, sh, 8 * C);
  if (work.IsEmpty()) return false;
  const long double step = 100.0L / (sh + dh + 0.5L);
  PassRows(banded, sh, int64_t(std::max(sw, dw)) * C, [&](int32_t first, int32_t end) {
    for (int32_t y = first; y < end; ++y) {
      horizontal(y, work.Scanline(y));
      Report(onProgress, sender, y * step);
    }
  });
  if (ys > 1) {
    PassRows(banded, dh, 2 * bytes, [&](int32_t first, int32_t end) {
      VerticalEnlargePass(dst, work, first, end, sh, ys, bytes, sh, step, sender, onProgress);
    });
  } else {
    std::vector<uint32_t> sum(static_cast<size_t>(bytes));
    for (int32_t y = 0; y < dh; ++y) {
      const auto [r1, r2] = rowSpan(y);
      std::fill(sum.begin(), sum.end(), 0u);
      for (int32_t r = r1; r <= r2; ++r) {
        const uint8_t* t = work.Scanline(r);
        for (int64_t i = 0; i < bytes; ++i) sum[size_t(i)] += t[i];
      }
      writeMean(y, r2 - r1 + 1, sum);
      Report(onProgress, sender, (y + sh) * step);
    }
  }
  dst.ReleaseMappedRows();
  src.ReleaseMappedRows();
  return true;
}

// Set bits among pixels first..last of a 1-bit row.
int64_t CountBits(const uint8_t* row, int32_t first, int32_t last) {
  int64_t n = 0;
  int32_t x = first;
  for (; x <= last && (x & 7); ++x) n += GetPixelBit(row, x);
  for (; x + 7 <= last; x += 8) n += __builtin_popcount(row[x >> 3]);
  for (; x <= last; ++x) n += GetPixelBit(row, x);
  return n;
}

}  // namespace

bool KeepResampledFull(TIEBitmap& src, TIEBitmap& dst, bool ok) {
  dst.SetFull(ok && src.Full && !src.StorageFailed());
  return ok;
}

bool _IEBmpStretchEx(TIEBitmap& src, TIEBitmap& dst, void* sender, const TIEProgressEvent& onProgress) {
  if (src.PixelFormat == ieNoFormat) return true;
  if (!Usable(src) || !Usable(dst) || !Distinct(src, dst) || dst.PixelFormat != src.PixelFormat) return false;
  const StretchRowFn rowFn = StretchRowFor(src.PixelFormat);
  if (!rowFn) return false;
  const int32_t sw = src.Width, sh = src.Height, dw = dst.Width, dh = dst.Height;
  const long double step = 100.0L / (dh + 0.5L);
  AccessScope access(src, dst);
  const long double xr = (long double)sw / dw, yr = (long double)sh / dh;
  std::vector<int32_t> col(static_cast<size_t>(dw));
  for (int32_t x = 0; x < dw; ++x) col[size_t(x)] = TruncClamp(x * xr, 0, sw - 1);
  for (int32_t y = 0; y < dh; ++y) {
    const auto* s = static_cast<const uint8_t*>(src.GetScanline(TruncClamp(y * yr, 0, sh - 1)));
    // Two buffers, so both rows stay valid together even in temporary files.
    auto* d = static_cast<uint8_t*>(dst.GetScanline(y));
    if (s && d) rowFn(d, s, col.data(), dw);
    Report(onProgress, sender, y * step);
  }
  return KeepResampledFull(src, dst, true);
}

bool FastLinearResample(TIEBitmap& src, TIEBitmap& dst, void* sender, const TIEProgressEvent& onProgress) {
  if (!Usable(src) || !Usable(dst) || !Distinct(src, dst)) return false;
  if (src.PixelFormat != ie24RGB || dst.PixelFormat != ie24RGB) return false;
  return KeepResampledFull(src, dst, FastLinearCore<3>(src, dst, sender, onProgress));
}

bool FastLinearResampleGray8(TIEBitmap& src, TIEBitmap& dst, void* sender, const TIEProgressEvent& onProgress) {
  if (!Usable(src) || !Usable(dst) || !Distinct(src, dst) || src.BitCount != 8 || dst.BitCount != 8) return false;
  return KeepResampledFull(src, dst, FastLinearCore<1>(src, dst, sender, onProgress));
}

bool FastLinearResample1Bit(TIEBitmap& src, TIEBitmap& dst, void* sender, const TIEProgressEvent& onProgress) {
  if (!Usable(src) || !Usable(dst) || !Distinct(src, dst) || src.PixelFormat != ie1g) return false;
  const int32_t sw = src.Width, sh = src.Height, dw = dst.Width, dh = dst.Height;
  const double xs = double(dw) / sw;
  const double ys = double(dh) / sh;
  if (xs == 1 && ys == 1) {
    dst.Assign(&src);
    return !dst.IsEmpty();
  }
  if (dst.PixelFormat != ie24RGB) return false;
  if (xs < 1 && ys < 1) return ShrinkRectAverage(src, 0, 0, sw - 1, sh - 1, dst);

  // Interpolates on both axes whatever their ratios. The intermediate
  // holds one gray byte per pixel: all three channels would be equal.
  const Columns cols = MakeColumns(sw, dw, xs);
  TIEWorkBitmap work(dw, sh, 8);
  if (work.IsEmpty()) return false;
  const long double step = 100.0L / (sh + dh + 0.5L);
  for (int32_t y = 0; y < sh; ++y) {
    const auto* s = static_cast<const uint8_t*>(src.GetScanline(y));
    uint8_t* t = work.Scanline(y);
    for (int32_t x = 0; x < dw; ++x) {
      const int32_t i = cols.start[size_t(x)];
      const int32_t a = s && GetPixelBit(s, i) ? 255 : 0;
      const int32_t b = s && GetPixelBit(s, IMin(i + 1, sw - 1)) ? 255 : 0;
      t[x] = uint8_t(Lerp(a, b, cols.frac[size_t(x)]));
    }
    Report(onProgress, sender, y * step);
  }
  std::vector<uint8_t> gray(static_cast<size_t>(dw));
  for (int32_t y = 0; y < dh; ++y) {
    const double pos = y / ys;
    const int32_t r = TruncClamp(pos, 0, sh - 1);
    const int32_t f = TruncClamp((pos - r) * kFracOne, 0, kFracOne - 1);
    VerticalEnlarge(gray.data(), work.Scanline(r), work.Scanline(r + 1 < sh ? r + 1 : r), f, dw);
    auto* d = static_cast<uint8_t*>(dst.GetScanline(y));
    if (d)
      for (int32_t x = 0; x < dw; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = gray[size_t(x)];
    Report(onProgress, sender, (y + sh) * step);
  }
  dst.ReleaseMappedRows();
  src.ReleaseMappedRows();
  return true;
}

bool ShrinkRectAverage(TIEBitmap& src, int32_t x1, int32_t y1, int32_t x2, int32_t y2, TIEBitmap& dst) {
  if (!Usable(src) || !Usable(dst) || !Distinct(src, dst)) return false;
  if (src.PixelFormat != ie1g || dst.PixelFormat != ie24RGB || x2 < x1 || y2 < y1) return false;
  const int32_t sw = src.Width, sh = src.Height, dw = dst.Width, dh = dst.Height;
  const double xr = (double(x2) - x1 + 1) / dw;
  const double yr = (double(y2) - y1 + 1) / dh;
  // Columns: the offset is added before the clamp, so a block may start
  // left of the rectangle but never leaves the image.
  std::vector<int32_t> firstCol(static_cast<size_t>(dw)), lastCol(static_cast<size_t>(dw));
  for (int32_t x = 0; x < dw; ++x) {
    firstCol[size_t(x)] = TruncClamp(std::trunc(x * xr - xr / 2) + x1, 0, sw - 1);
    lastCol[size_t(x)] = TruncClamp(std::trunc(x * xr + xr / 2) + x1, firstCol[size_t(x)], sw - 1);
  }
  const double halfWhole = std::trunc(yr) / 2;
  std::vector<int64_t> setBits(static_cast<size_t>(dw));
  for (int32_t y = 0; y < dh; ++y) {
    // Rows: clamped to the image first, then offset, so that a block never
    // starts above the rectangle; rows past the image are not read.
    int64_t firstRow = int64_t(TruncClamp(y * yr - yr / 2, 0, sh - 1)) + y1;
    int64_t lastRow = int64_t(TruncClamp(y * yr + halfWhole, 0, sh - 1)) + y1;
    lastRow = std::min<int64_t>(lastRow, sh - 1);
    firstRow = std::clamp<int64_t>(firstRow, 0, lastRow);
    std::fill(setBits.begin(), setBits.end(), 0);
    for (int64_t r = firstRow; r <= lastRow; ++r) {
      const auto* s = static_cast<const uint8_t*>(src.GetScanline(int32_t(r)));
      if (!s) continue;
      for (int32_t x = 0; x < dw; ++x) setBits[size_t(x)] += CountBits(s, firstCol[size_t(x)], lastCol[size_t(x)]);
    }
    const int64_t rows = lastRow - firstRow + 1;
    auto* d = static_cast<uint8_t*>(dst.GetScanline(y));
    if (!d) continue;
    for (int32_t x = 0; x < dw; ++x) {
      const int64_t pixels = rows * (int64_t(lastCol[size_t(x)]) - firstCol[size_t(x)] + 1);
      const auto v = uint8_t((255 * setBits[size_t(x)]) / pixels);
      d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = v;
    }
  }
  dst.ReleaseMappedRows();
  src.ReleaseMappedRows();
  return true;
}

namespace {

// The projection of one source row onto a destination row: `hit` marks the
// source columns that decide, and destination pixel x takes its block
// col[x - 1] .. col[x] (column 0 alone for x = 0).
void ProjectRow(uint8_t* d, const std::vector<uint8_t>& hit, const std::vector<int32_t>& col, int32_t dw,
                bool whiteWins) {
  for (int32_t x = 0; x < dw; ++x) {
    const int32_t first = x > 0 ? col[size_t(x - 1)] : 0;
    const int32_t last = col[size_t(x)];
    for (int32_t c = first; c <= last; ++c) {
      if (hit[size_t(c)]) {
        SetPixelBit(d, x, whiteWins ? 1 : 0);
        break;
      }
    }
  }
}

// Common frame of the two projections; markRow fills `hit` for one source
// row (every column up to the last one any block reaches).
template <typename MarkRow>
bool ProjectCore(TIEBitmap& src, TIEBitmap& dst, bool whiteWins, const TIEProgressEvent& onProgress, void* sender,
                 MarkRow markRow) {
  if (!Usable(src) || !Usable(dst) || !Distinct(src, dst)) return false;
  if (dst.PixelFormat != ie1g && !dst.Allocate(dst.Width, dst.Height, ie1g)) return false;
  const int32_t sw = src.Width, sh = src.Height, dw = dst.Width, dh = dst.Height;
  const long double step = 100.0L / (dh + 0.5L);
  AccessScope access(src, dst);
  const long double xr = (long double)sw / dw, yr = (long double)sh / dh;
  std::vector<int32_t> col(static_cast<size_t>(dw));
  for (int32_t x = 0; x < dw; ++x) col[size_t(x)] = TruncClamp(x * xr, 0, sw - 1);
  const int32_t reach = col[size_t(dw - 1)] + 1;
  std::vector<uint8_t> hit(static_cast<size_t>(reach));
  const size_t rowBytes = size_t(dst.RowLen);
  for (int32_t y = 0; y < dh; ++y) {
    auto* d = static_cast<uint8_t*>(dst.GetScanline(y));
    if (!d) continue;
    std::memset(d, whiteWins ? 0x00 : 0xFF, rowBytes);
    const int32_t lastRow = TruncClamp(y * yr, 0, sh - 1);
    const int32_t firstRow = y > 0 ? TruncClamp((y - 1) * yr, 0, lastRow) : 0;
    for (int32_t r = firstRow; r <= (y > 0 ? lastRow : 0); ++r) {
      const auto* s = static_cast<const uint8_t*>(src.GetScanline(r));
      if (!s) continue;
      markRow(s, hit.data(), reach);
      ProjectRow(d, hit, col, dw, whiteWins);
    }
    Report(onProgress, sender, y * step);
  }
  return true;
}

}  // namespace

bool ProjectResample(TIEBitmap& src, TIEBitmap& dst, bool whiteWins, const TIEProgressEvent& onProgress, void* sender) {
  if (src.PixelFormat != ie24RGB) return false;
  return ProjectCore(src, dst, whiteWins, onProgress, sender, [whiteWins](const uint8_t* s, uint8_t* hit, int32_t n) {
    for (int32_t c = 0; c < n; ++c, s += 3)
      hit[c] = whiteWins ? (s[0] > 128 && s[1] > 128 && s[2] > 128) : (s[0] < 128 && s[1] < 128 && s[2] < 128);
  });
}

bool ProjectResample1Bit(TIEBitmap& src, TIEBitmap& dst, bool whiteWins, const TIEProgressEvent& onProgress,
                         void* sender) {
  if (src.PixelFormat != ie1g) return false;
  return ProjectCore(src, dst, whiteWins, onProgress, sender, [whiteWins](const uint8_t* s, uint8_t* hit, int32_t n) {
    for (int32_t c = 0; c < n; ++c) hit[c] = GetPixelBit(s, c) == whiteWins;
  });
}
