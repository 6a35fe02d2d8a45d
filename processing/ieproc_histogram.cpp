// Statistics of the processing component (the histogram of the selection
// and the number of distinct colours) and the corrections driven by them:
// two-point levels, automatic equalisation, gray-world white balance,
// automatic gain and offset, and the histogram matching of the camera RAW
// reader. Every correction gathers its statistics in one pass, builds its
// per-level tables once and maps the pixels through them row by row.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieconvertrows.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/iemask.h"
#include "processing/iekeyset.h"
#include "processing/ieproc.h"
#include "processing/ierowloop.h"

namespace {

using Table = std::array<uint8_t, 256>;

inline uint8_t Clamp8(double v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The gray level split into three tables of products.
struct GrayTables {
  std::array<int32_t, 256> r, g, b;
  GrayTables() {
    for (int32_t v = 0; v < 256; ++v) {
      r[size_t(v)] = v * GrayWeightRed;
      g[size_t(v)] = v * GrayWeightGreen;
      b[size_t(v)] = v * GrayWeightBlue;
    }
  }
  int32_t Of(const uint8_t* bgr) const { return (r[bgr[2]] + g[bgr[1]] + b[bgr[0]]) / 100; }
};

// The rectangle of the selection (x2, y2 exclusive), cut to the picture.
struct Rect {
  int32_t x1, y1, x2, y2;
};
Rect SelectionRect(TViruzIvProc& proc, TIEMask*& mask) {
  int32_t x1, y1, x2, y2;
  std::vector<TPoint> polygon;
  proc.QuerySelection(x1, y1, x2, y2, polygon, mask);
  TIEBitmap& b = *proc.GetWorkBitmap();
  return Rect{std::max(x1, 0), std::max(y1, 0), std::min(x2, b.GetWidth()), std::min(y2, b.GetHeight())};
}

// One row of the mask as 0/1 per pixel of columns x1 .. x2 - 1 (0 where
// the mask does not reach).
void MaskRow(const TIEMask& mask, int32_t y, int32_t x1, int32_t x2, std::vector<uint8_t>& out) {
  out.assign(size_t(x2 - x1), 0);
  if (y < 0 || y >= mask.Height || !mask.Bits) return;
  const uint8_t* row = mask.Scanline(y);
  const int32_t end = std::min(x2, mask.Width);
  for (int32_t x = x1; x < end; ++x) out[size_t(x - x1)] = mask.BitsPerPixel == 1 ? GetPixelBit(row, x) : row[x] != 0;
}

// Channel value counters of a whole ie24RGB bitmap.
struct ChannelCounts {
  std::array<std::array<int64_t, 256>, 3> bgr{};
  std::array<int64_t, 256> gray{};
};

}  // namespace

// --- statistics ---

void TViruzIvProc::ComputeHistogram(TIEHistogram& histogram) {
  if (!workBitmap_) return;
  TIEBitmap& b = *workBitmap_;
  const TIEPixelFormat pf = b.GetPixelFormat();
  // Other formats are counted as their ie24RGB conversion, made one row at
  // a time: converting the picture itself would lose 16-bit, CMYK and Lab
  // pixels only to look at them.
  TRowConverter conv;
  if (pf != ie24RGB) {
    if (!AutoConvertFormat || !conv.Prepare(pf, ie24RGB, b.Palette.get())) return;
  }
  TIEMask* mask = nullptr;
  const Rect r = SelectionRect(*this, mask);
  if (mask && mask->IsEmpty()) mask = nullptr;
  histogram.fill(TIEHistogramEntry{});
  if (r.x2 <= r.x1 || r.y2 <= r.y1) return;
  const GrayTables gray;
  std::vector<uint8_t> rgb, selected;
  if (pf != ie24RGB) rgb.resize(size_t(b.GetWidth()) * 3);
  for (int32_t y = r.y1; y < r.y2; ++y) {
    const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
    if (!row) continue;
    if (pf != ie24RGB) {
      conv.Run(row, rgb.data(), b.GetWidth());
      row = rgb.data();
    }
    if (mask) MaskRow(*mask, y, r.x1, r.x2, selected);
    const uint8_t* p = row + 3 * int64_t(r.x1);
    for (int32_t x = r.x1; x < r.x2; ++x, p += 3) {
      if (mask && !selected[size_t(x - r.x1)]) continue;
      TIEHistogramEntry* e = histogram.data();
      ++e[p[2]].Red;
      ++e[p[1]].Green;
      ++e[p[0]].Blue;
      ++e[gray.Of(p)].Gray;
    }
  }
  b.ReleaseMappedRows();
}

int64_t TViruzIvProc::CountColors() {
  if (!PrepareBitmap(AllowAnyFormat)) return 0;
  TIEBitmap& b = *workBitmap_;
  TIEMask* mask = nullptr;
  const Rect r = SelectionRect(*this, mask);
  if (r.x2 <= r.x1 || r.y2 <= r.y1) return 0;
  const TIEPixelFormat pf = b.GetPixelFormat();
  // Values of up to 24 bits are marked in a bit set over their whole range;
  // deeper ones go into a set that grows with the colours found.
  std::vector<uint64_t> bits;
  TIEKeySet keys;
  auto mark = [&bits](uint32_t v) { bits[v >> 6] |= uint64_t(1) << (v & 63); };
  try {
    switch (pf) {
      case ie1g:
      case ie8p:
      case ie8g:
        bits.assign(4, 0);
        break;
      case ieGray16:
        bits.assign(1024, 0);
        break;
      case ie24RGB:
      case ieCIELab:
      case ieRGBA32:
        bits.assign(size_t(1) << 18, 0);
        break;
      case ie32f:
      case ieCMYK:
      case ieRGB48:
        break;
      default:
        return 0;
    }
    for (int32_t y = r.y1; y < r.y2; ++y) {
      const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
      if (!row) continue;
      switch (pf) {
        case ie1g:
          for (int32_t x = r.x1; x < r.x2; ++x) mark(GetPixelBit(row, x));
          break;
        case ie8p:
        case ie8g:
          for (int32_t x = r.x1; x < r.x2; ++x) mark(row[x]);
          break;
        case ieGray16:
          for (int32_t x = r.x1; x < r.x2; ++x) {
            uint16_t v;
            std::memcpy(&v, row + 2 * int64_t(x), 2);
            mark(v);
          }
          break;
        case ie24RGB:
        case ieCIELab:
          for (const uint8_t* p = row + 3 * int64_t(r.x1); p < row + 3 * int64_t(r.x2); p += 3)
            mark(p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16);
          break;
        case ieRGBA32:
          for (const uint8_t* p = row + 4 * int64_t(r.x1); p < row + 4 * int64_t(r.x2); p += 4)
            mark(p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16);
          break;
        case ie32f:
        case ieCMYK:
          for (int32_t x = r.x1; x < r.x2; ++x) {
            uint32_t v;
            std::memcpy(&v, row + 4 * int64_t(x), 4);
            keys.Insert(v);
          }
          break;
        case ieRGB48:
          for (int32_t x = r.x1; x < r.x2; ++x) {
            uint64_t v = 0;
            std::memcpy(&v, row + 6 * int64_t(x), 6);
            keys.Insert(v);
          }
          break;
        default:
          break;
      }
    }
  } catch (const std::bad_alloc&) {
    b.ReleaseMappedRows();
    return 0;
  }
  b.ReleaseMappedRows();
  if (pf == ie8p && b.Palette) {
    // Distinct colours among the palette entries in use.
    std::vector<uint64_t> used;
    used.swap(bits);
    bits.assign(size_t(1) << 18, 0);
    for (uint32_t i = 0; i < 256; ++i)
      if (used[i >> 6] >> (i & 63) & 1) mark(PackRGB(b.Palette[i]));
  }
  int64_t count = keys.Count();
  for (uint64_t w : bits) count += std::popcount(w);
  return count;
}

// --- corrections ---

void TViruzIvProc::HistEqualize(TRGB low, TRGB high) {
  Aborting = false;
  const bool snapshot = ierowloop::TakesSnapshot(*this);
  TIEOperationFrame f;
  if (!BeginOperation(Allow24RGB, "HistEqualize", f)) return;
  high = TRGB{std::max<uint8_t>(high.b, 1), std::max<uint8_t>(high.g, 1), std::max<uint8_t>(high.r, 1)};
  bool done = true;
  if (!(low == high)) {
    // Per channel: the low stretch, then the high scaling of its result.
    std::array<Table, 3> t;
    const uint8_t lows[3] = {low.b, low.g, low.r}, highs[3] = {high.b, high.g, high.r};
    for (int c = 0; c < 3; ++c) {
      const double d = 255 - lows[c] == 0 ? 1 : 255 - lows[c];
      for (int32_t v = 0; v < 256; ++v) {
        const uint8_t a = Clamp8(std::nearbyint((v - lows[c]) / d * 255));
        t[size_t(c)][size_t(v)] = Clamp8(std::nearbyint(double(a) / highs[c] * 255));
      }
    }
    done = ierowloop::FrameRows(*this, f, [&t](uint8_t* row, int32_t x1, int32_t count) {
      uint8_t* p = row + 3 * int64_t(x1);
      for (int32_t i = 0; i < count; ++i, p += 3) {
        p[0] = t[0][p[0]];
        p[1] = t[1][p[1]];
        p[2] = t[2][p[2]];
      }
    });
  }
  ierowloop::Finish(*this, f, done, snapshot);
}

namespace {

// Counts of every channel and gray level of a whole ie24RGB bitmap; false
// when cancelled.
bool CountChannels(TViruzIvProc& proc, TIEBitmap& b, ChannelCounts& counts) {
  const GrayTables gray;
  return ierowloop::BitmapRows(proc, b, false, [&](uint8_t* row, int32_t, int32_t w) {
    for (const uint8_t* p = row; p < row + 3 * int64_t(w); p += 3) {
      ++counts.bgr[0][p[0]];
      ++counts.bgr[1][p[1]];
      ++counts.bgr[2][p[2]];
      ++counts.gray[size_t(gray.Of(p))];
    }
  });
}

// Three source rows kept while the result overwrites the picture: the row
// above, the row and the row below, each clamped to the picture.
class RowWindow {
 public:
  explicit RowWindow(TIEBitmap& b) : b_(b), len_(size_t(b.GetWidth()) * 3) {
    for (auto& r : rows_) r.resize(len_);
  }
  // Loads rows y - 1, y and y + 1 for the first row.
  bool Start() {
    if (!Load(0, 1)) return false;
    rows_[0] = rows_[1];
    return Load(std::min(1, b_.GetHeight() - 1), 2);
  }
  // Moves on to row y + 1 (before row y is overwritten).
  bool Next(int32_t y) {
    std::swap(rows_[0], rows_[1]);
    std::swap(rows_[1], rows_[2]);
    return Load(std::min(y + 2, b_.GetHeight() - 1), 2);
  }
  const uint8_t* Above() const { return rows_[0].data(); }
  const uint8_t* Here() const { return rows_[1].data(); }
  const uint8_t* Below() const { return rows_[2].data(); }

 private:
  bool Load(int32_t y, int slot) {
    const void* p = b_.GetScanline(y);
    if (!p) return false;
    std::memcpy(rows_[size_t(slot)].data(), p, len_);
    return true;
  }
  TIEBitmap& b_;
  size_t len_;
  std::array<std::vector<uint8_t>, 3> rows_;
};

}  // namespace

void TViruzIvProc::HistAutoEqualize() {
  Aborting = false;
  const bool snapshot = ierowloop::TakesSnapshot(*this);
  TIEOperationFrame f;
  if (!BeginOperation(Allow24RGB, "HistAutoEqualize", f)) return;
  TIEBitmap& b = *f.ProcBitmap;
  const int32_t w = b.GetWidth(), h = b.GetHeight();
  ChannelCounts counts;
  bool done = w > 0 && h > 0 && CountChannels(*this, b, counts);
  if (done) {
    // Each gray level gets the range of output levels its pixels would
    // take in a flat histogram.
    const double perLevel = (double(w) * h) / 256;
    Table low, high;
    double acc = 0;
    int32_t level = 0;
    for (int32_t i = 0; i < 256; ++i) {
      low[size_t(i)] = uint8_t(std::min(level, 255));
      acc += double(counts.gray[size_t(i)]);
      while (acc > perLevel) {
        acc -= perLevel;
        ++level;
      }
      high[size_t(i)] = uint8_t(std::min(level, 255));
    }
    // Each pixel is placed inside its level's range by the mean of its
    // 3 x 3 neighbourhood.
    const GrayTables gray;
    RowWindow window(b);
    std::vector<int32_t> sums(size_t(w) * 3);
    const TIERowProgress rows(OnProgress, this, 0, h - 1);
    done = window.Start();
    for (int32_t y = 0; done && y < h; ++y) {
      if (ierowloop::Cancelled(*this)) {
        done = false;
        break;
      }
      const uint8_t *a = window.Above(), *c = window.Here(), *d = window.Below();
      for (size_t i = 0; i < sums.size(); ++i) sums[i] = a[i] + c[i] + d[i];
      auto* out = static_cast<uint8_t*>(b.GetScanline(y));
      if (!out) {
        done = false;
        break;
      }
      for (int32_t x = 0; x < w; ++x) {
        const int32_t xl = 3 * std::max(x - 1, 0), xc = 3 * x, xr = 3 * std::min(x + 1, w - 1);
        uint8_t m[3];
        for (int k = 0; k < 3; ++k)
          m[k] = uint8_t((sums[size_t(xl + k)] + sums[size_t(xc + k)] + sums[size_t(xr + k)]) / 9);
        const uint8_t* p = c + xc;
        const int32_t g = gray.Of(p), gm = gray.Of(m);
        uint8_t* o = out + xc;
        if (low[size_t(g)] == high[size_t(g)] || gm < low[size_t(g)]) {
          for (int k = 0; k < 3; ++k) o[k] = low[p[k]];
        } else if (gm > high[size_t(g)]) {
          for (int k = 0; k < 3; ++k) o[k] = high[p[k]];
        } else {
          std::memcpy(o, m, 3);
        }
      }
      rows.Row(y);
      if (y + 1 < h && !window.Next(y)) done = false;
    }
    b.ReleaseMappedRows();
  }
  ierowloop::Finish(*this, f, done, snapshot);
}

void TViruzIvProc::WhiteBalance_GrayWorld() {
  Aborting = false;
  const bool snapshot = ierowloop::TakesSnapshot(*this);
  TIEOperationFrame f;
  if (!BeginOperation(Allow24RGB, "WhiteBalance_GrayWorld", f)) return;
  TIEBitmap& b = *f.ProcBitmap;
  ChannelCounts counts;
  bool done = CountChannels(*this, b, counts);
  if (done) {
    // The mean of each channel's non-zero values.
    double mean[3], top = 0;
    for (int c = 0; c < 3; ++c) {
      double sum = 0, n = 0;
      for (int32_t v = 1; v < 256; ++v) {
        sum += double(v) * double(counts.bgr[size_t(c)][size_t(v)]);
        n += double(counts.bgr[size_t(c)][size_t(v)]);
      }
      mean[c] = n > 0 ? sum / n : 0;
      top = std::max(top, mean[c]);
    }
    std::array<Table, 3> t;
    for (int c = 0; c < 3; ++c) {
      // A channel that is 0 everywhere has no mean to balance: it stays.
      const double gain = mean[c] > 0 ? top / mean[c] : 1;
      for (int32_t v = 0; v < 256; ++v) t[size_t(c)][size_t(v)] = Clamp8(std::trunc(v * gain));
    }
    done = ierowloop::BitmapRows(*this, b, true, [&t](uint8_t* row, int32_t, int32_t w) {
      for (uint8_t* p = row; p < row + 3 * int64_t(w); p += 3) {
        p[0] = t[0][p[0]];
        p[1] = t[1][p[1]];
        p[2] = t[2][p[2]];
      }
    });
  }
  ierowloop::Finish(*this, f, done, snapshot);
}

void TViruzIvProc::AdjustGainOffset() {
  Aborting = false;
  const bool snapshot = ierowloop::TakesSnapshot(*this);
  TIEOperationFrame f;
  if (!BeginOperation(Allow24RGBOrRGB48, "AdjustGainOffset", f)) return;
  TIEBitmap& b = *f.ProcBitmap;
  const bool deep = b.GetPixelFormat() == ieRGB48;
  const int32_t top = deep ? 65535 : 255;
  // Channels in memory order: blue, green, red bytes, or red, green, blue
  // words.
  int32_t lo[3] = {65535, 65535, 65535}, hi[3] = {0, 0, 0};
  bool done = ierowloop::BitmapRows(*this, b, false, [&](uint8_t* row, int32_t, int32_t w) {
    for (int64_t i = 0; i < 3 * int64_t(w); ++i) {
      int32_t v;
      if (deep) {
        uint16_t s;
        std::memcpy(&s, row + 2 * i, 2);
        v = s;
      } else {
        v = row[i];
      }
      const int c = int(i % 3);
      lo[c] = std::min(lo[c], v);
      hi[c] = std::max(hi[c], v);
    }
  });
  if (done) {
    std::array<std::vector<uint16_t>, 3> t;
    for (int c = 0; c < 3; ++c) {
      t[size_t(c)].resize(size_t(top) + 1);
      // A channel of one value has no range to stretch: it stays.
      const double gain = hi[c] > lo[c] ? double(top) / (hi[c] - lo[c]) : 0;
      for (int32_t v = 0; v <= top; ++v) {
        const double m = gain > 0 ? std::trunc((v - lo[c]) * gain) : v;
        t[size_t(c)][size_t(v)] = uint16_t(std::clamp(m, 0.0, double(top)));
      }
    }
    done = ierowloop::BitmapRows(*this, b, true, [&](uint8_t* row, int32_t, int32_t w) {
      if (deep) {
        for (int64_t i = 0; i < 3 * int64_t(w); ++i) {
          uint16_t s;
          std::memcpy(&s, row + 2 * i, 2);
          s = t[size_t(i % 3)][s];
          std::memcpy(row + 2 * i, &s, 2);
        }
      } else {
        for (uint8_t* p = row; p < row + 3 * int64_t(w); p += 3) {
          p[0] = uint8_t(t[0][p[0]]);
          p[1] = uint8_t(t[1][p[1]]);
          p[2] = uint8_t(t[2][p[2]]);
        }
      }
    });
  }
  ierowloop::Finish(*this, f, done, snapshot);
}

// --- histogram matching ---

void MatchHistogram(TIEBitmap& reference, TIEBitmap& target) {
  if (reference.GetPixelFormat() != ie24RGB || reference.IsEmpty() || target.IsEmpty()) return;
  const TIEPixelFormat pf = target.GetPixelFormat();
  if (pf != ie24RGB && pf != ieRGB48) return;
  const bool deep = pf == ieRGB48;
  // Histograms in 64 bits: a cumulative count times 255 passes 32 bits at
  // about 8.4 megapixels.
  std::array<std::array<int64_t, 256>, 3> ref{}, tgt{};
  for (int32_t y = 0; y < reference.Height; ++y) {
    const auto* p = static_cast<const uint8_t*>(reference.GetScanline(y));
    for (int32_t x = 0; p && x < reference.Width; ++x, p += 3) {
      ++ref[0][p[0]];
      ++ref[1][p[1]];
      ++ref[2][p[2]];
    }
  }
  reference.ReleaseMappedRows();
  // Target channel k (memory order) and the reference byte of its colour:
  // ie24RGB bytes are blue, green, red like the reference, ieRGB48 words
  // red, green, blue.
  const int refOf[3] = {deep ? 2 : 0, 1, deep ? 0 : 2};
  const int32_t w = target.Width, h = target.Height;
  auto sampleAt = [deep](const uint8_t* row, int64_t i) -> uint32_t {
    if (!deep) return row[i];
    uint16_t s;
    std::memcpy(&s, row + 2 * i, 2);
    return s >> 8;
  };
  for (int32_t y = 0; y < h; ++y) {
    const auto* row = static_cast<const uint8_t*>(target.GetScanline(y));
    for (int64_t i = 0; row && i < 3 * int64_t(w); ++i) ++tgt[size_t(i % 3)][sampleAt(row, i)];
  }
  // Equalising the channel (level v to Trunc(c[v])) and then mapping each
  // level to the reference level of the nearest cumulative share are done
  // by one table.
  const double nTarget = double(w) * double(h), nRef = double(reference.Width) * double(reference.Height);
  std::array<std::array<uint8_t, 256>, 3> final{};
  for (int k = 0; k < 3; ++k) {
    std::array<double, 256> c, r;
    int64_t accT = 0, accR = 0;
    for (int32_t i = 0; i < 256; ++i) {
      accT += tgt[size_t(k)][size_t(i)];
      accR += ref[size_t(refOf[k])][size_t(i)];
      c[size_t(i)] = double(accT) * 255 / nTarget;
      r[size_t(i)] = double(accR) * 255 / nRef;
    }
    std::array<uint8_t, 256> map;
    for (int32_t j = 0; j < 256; ++j) {
      int32_t best = 0;
      for (int32_t m = 1; m < 256; ++m)
        if (std::fabs(j - r[size_t(m)]) < std::fabs(j - r[size_t(best)])) best = m;
      map[size_t(j)] = uint8_t(best);
    }
    for (int32_t v = 0; v < 256; ++v) final[size_t(k)][size_t(v)] = map[size_t(Clamp8(std::trunc(c[size_t(v)])))];
  }
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(target.GetScanline(y));
    if (!row) continue;
    for (int64_t i = 0; i < 3 * int64_t(w); ++i) {
      const uint8_t v = final[size_t(i % 3)][sampleAt(row, i)];
      if (deep) {
        const uint16_t s = uint16_t(v * 257);
        std::memcpy(row + 2 * i, &s, 2);
      } else {
        row[i] = v;
      }
    }
  }
  target.ReleaseMappedRows();
}
