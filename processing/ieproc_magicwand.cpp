// Magic-wand selection: a scan-line seed fill (after Heckbert) over bit
// maps of matching and visited pixels, the mask writers, and the outline
// tracer that turns the filled region into a polygon. Colours are matched
// one row at a time through the row kernels of the pixel formats, each row
// at most once.

#include "processing/iemagicwand.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/iemask.h"
#include "imagemodel/iepixelrow.h"
#include "processing/iekeyset.h"

namespace {

// Per channel, whether a value lies within the tolerance of the seed's.
class ColourMatch {
 public:
  ColourMatch(TIEBitmap& b, int32_t x, int32_t y, int32_t tolerance) : b_(b), rgb_(size_t(b.GetWidth())) {
    const TRGB seed = b.GetPixelAsRGB(x, y);
    const uint8_t s[3] = {seed.b, seed.g, seed.r};
    for (int c = 0; c < 3; ++c)
      for (int32_t v = 0; v < 256; ++v) ok_[size_t(c)][size_t(v)] = std::abs(v - s[c]) <= tolerance;
    b.ReleaseMappedRows();
  }
  // Bit x of `bits` := pixel x of row y matches (bits zeroed by the caller).
  void Row(int32_t y, uint8_t* bits) {
    const auto* row = static_cast<const uint8_t*>(b_.GetScanline(y));
    if (!row) return;
    const int32_t w = b_.GetWidth();
    const TRGB* px = reinterpret_cast<const TRGB*>(row);
    if (b_.GetPixelFormat() != ie24RGB) {
      RowToRGB(row, b_.GetPixelFormat(), b_.Palette.get(), 0, w, rgb_.data());
      px = rgb_.data();
    }
    for (int32_t x = 0; x < w; ++x)
      if (ok_[0][px[x].b] & ok_[1][px[x].g] & ok_[2][px[x].r]) bits[x >> 3] |= uint8_t(0x80u >> (x & 7));
  }

 private:
  TIEBitmap& b_;
  std::array<std::array<uint8_t, 256>, 3> ok_;
  std::vector<TRGB> rgb_;
};

// One bit per pixel, rows of (width div 8) + 1 bytes.
struct BitMap {
  int32_t width = 0, height = 0;
  int64_t rowBytes = 0;
  std::vector<uint8_t> bits;
  void Allocate(int32_t w, int32_t h) {
    width = w;
    height = h;
    rowBytes = int64_t(w / 8) + 1;
    bits.assign(size_t(rowBytes * h), 0);
  }
  uint8_t* Row(int32_t y) { return bits.data() + rowBytes * y; }
  const uint8_t* Row(int32_t y) const { return bits.data() + rowBytes * y; }
  bool Get(int32_t x, int32_t y) const { return GetPixelBit(Row(y), x); }
  void Set(int32_t x, int32_t y) { Row(y)[x >> 3] |= uint8_t(0x80u >> (x & 7)); }
};

// The filled region: visited pixels and their bounding box.
struct Region {
  BitMap visited;
  int32_t minX = INT32_MAX, minY = INT32_MAX, maxX = 0, maxY = 0;
  bool Empty() const { return minX == INT32_MAX; }
};

// The 4-connected region of matching pixels around the seed (Heckbert's
// scan-line fill). Throws std::bad_alloc when its maps cannot be had.
void FillRegion(TIEBitmap& b, int32_t seedX, int32_t seedY, int32_t tolerance, Region& region) {
  const int32_t w = b.GetWidth(), h = b.GetHeight();
  region.visited.Allocate(w, h);
  BitMap matches;
  matches.Allocate(w, h);
  std::vector<uint8_t> ready(size_t(h), 0);
  ColourMatch colour(b, seedX, seedY, tolerance);
  // A pixel is taken when it matches and is not visited yet.
  auto inside = [&](int32_t x, int32_t y) {
    if (!ready[size_t(y)]) {
      colour.Row(y, matches.Row(y));
      ready[size_t(y)] = 1;
    }
    return matches.Get(x, y) && !region.visited.Get(x, y);
  };
  auto take = [&](int32_t x, int32_t y) {
    region.visited.Set(x, y);
    region.minX = std::min(region.minX, x);
    region.minY = std::min(region.minY, y);
    region.maxX = std::max(region.maxX, x);
    region.maxY = std::max(region.maxY, y);
  };
  struct Span {
    int32_t y, xl, xr, dy;
  };
  std::vector<Span> stack;
  stack.reserve(size_t(2) * size_t(w));
  stack.push_back({seedY, seedX, seedX, 1});
  stack.push_back({seedY + 1, seedX, seedX, -1});
  while (!stack.empty()) {
    Span s = stack.back();
    stack.pop_back();
    const int32_t y = s.y + s.dy;
    if (y < 0) continue;
    // Below the picture nothing is filled: such a span only leads back
    // into visited pixels.
    if (y >= h) continue;
    int32_t dy = s.dy, xr = s.xr, x = s.xl, l = 0;
    while (x >= 0 && inside(x, y)) {
      take(x, y);
      --x;
    }
    bool skip = true;
    if (x < s.xl) {
      l = x + 1;
      if (l < s.xl) stack.push_back({y, l, s.xl - 1, -dy});
      x = s.xl + 1;
      skip = false;
    }
    do {
      if (!skip) {
        while (x < w && inside(x, y)) {
          take(x, y);
          ++x;
        }
        stack.push_back({y, l, x - 1, dy});
        if (x > xr + 1) stack.push_back({y, xr + 1, x - 1, -dy});
      }
      skip = false;
      ++x;
      xr = std::min(xr, w - 1);
      while (x <= xr && !inside(x, y)) ++x;
      l = x;
    } while (x <= xr);
  }
  b.ReleaseMappedRows();
}

// Writes pixels x1..x2 of row y of the mask as TIEMask::SetPixel would,
// one span at a time.
void MaskSpan(TIEMask& mask, int32_t x1, int32_t x2, int32_t y, int32_t value) {
  x1 = std::max(x1, 0);
  x2 = std::min(x2, mask.Width - 1);
  if (x1 > x2 || y < 0 || y >= mask.Height) return;
  mask.SetPixel(x1, y, value);
  mask.SetPixel(x2, y, value);
  if (x2 - x1 > 1) mask.FillSpan(mask.BitsPerPixel == 1 ? (value != 0 ? 1 : 0) : value, x1 + 1, y, x2 - 1);
}

// Calls span(x1, x2) for every run of set bits among columns 0..w-1.
template <typename Span>
void ForEachRun(const uint8_t* bits, int32_t w, Span&& span) {
  int32_t x = 0;
  while (x < w) {
    if (!bits[x >> 3]) {
      x = (x | 7) + 1;
      continue;
    }
    if (!GetPixelBit(bits, x)) {
      ++x;
      continue;
    }
    const int32_t start = x;
    while (x < w && GetPixelBit(bits, x)) ++x;
    span(start, x - 1);
  }
}

// Row y of `src` (columns 0..w-1), with maxFilter ORed with its upper and
// lower neighbours and widened by a pixel on each side, into `out`.
void GrownRow(const BitMap& src, int32_t y, bool maxFilter, std::vector<uint8_t>& out) {
  const int32_t w = src.width;
  out.assign(size_t(src.rowBytes), 0);
  if (!maxFilter) {
    std::copy_n(src.Row(y), src.rowBytes, out.begin());
    return;
  }
  std::vector<uint8_t> rows(size_t(src.rowBytes), 0);
  for (int32_t r = std::max(y - 1, 0); r <= std::min(y + 1, src.height - 1); ++r)
    for (int64_t i = 0; i < src.rowBytes; ++i) rows[size_t(i)] |= src.Row(r)[i];
  ForEachRun(rows.data(), w, [&](int32_t x1, int32_t x2) {
    for (int32_t x = std::max(x1 - 1, 0); x <= std::min(x2 + 1, w - 1); ++x) SetPixelBit(out.data(), x, 1);
  });
}

// --- outline ---

// The outline grid, four cells per pixel of the region's box in each
// direction plus two cells of margin: a cell is inside when its pixel is
// set, and a border cell when it is not inside but one of its four
// neighbours is. Traced border cells are remembered in a bit per cell, or,
// when that would pass the limit, in a set of the traced cells only.
class OutlineGrid {
 public:
  OutlineGrid(const BitMap& box, int64_t denseLimit)
      : box_(box), gw_(4 * int64_t(box.width) + 4), gh_(4 * int64_t(box.height) + 4) {
    const int64_t cells = gw_ * gh_;
    if (cells / 8 + 1 <= denseLimit) traced_.assign(size_t(cells / 8 + 1), 0);
  }
  int64_t Width() const { return gw_; }
  int64_t Height() const { return gh_; }
  bool Inside(int64_t cx, int64_t cy) const {
    if (cx < 2 || cy < 2) return false;
    const int64_t px = (cx - 2) >> 2, py = (cy - 2) >> 2;
    return px < box_.width && py < box_.height && box_.Get(int32_t(px), int32_t(py));
  }
  bool Border(int64_t cx, int64_t cy) const {
    return !Inside(cx, cy) && (Inside(cx - 1, cy) || Inside(cx + 1, cy) || Inside(cx, cy - 1) || Inside(cx, cy + 1));
  }
  // A border cell not traced yet.
  bool Open(int64_t cx, int64_t cy) const { return Border(cx, cy) && !Traced(cx, cy); }
  void MarkTraced(int64_t cx, int64_t cy) {
    const uint64_t i = uint64_t(cy * gw_ + cx);
    if (!traced_.empty())
      traced_[i >> 3] |= uint8_t(1u << (i & 7));
    else
      tracedSet_.Insert(i);
  }

 private:
  bool Traced(int64_t cx, int64_t cy) const {
    const uint64_t i = uint64_t(cy * gw_ + cx);
    if (!traced_.empty()) return (traced_[i >> 3] >> (i & 7)) & 1;
    return tracedSet_.Contains(i);
  }
  const BitMap& box_;
  int64_t gw_, gh_;
  std::vector<uint8_t> traced_;
  TIEKeySet tracedSet_;
};

// Neighbours in the tracer's order: the four straight ones, then the
// diagonals; each with its chain code.
constexpr int32_t kDx[8] = {1, 0, -1, 0, 1, -1, -1, 1};
constexpr int32_t kDy[8] = {0, -1, 0, 1, -1, -1, 1, 1};
constexpr uint8_t kCode[8] = {0, 2, 4, 6, 1, 3, 5, 7};
// The move of each chain code.
constexpr int32_t kCodeDx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
constexpr int32_t kCodeDy[8] = {0, -1, -1, -1, 0, 1, 1, 1};

// The border cell to start from: the one nearest to the corner made of the
// smallest column and the smallest row holding border cells, the first in
// rows from the top and columns from the left on ties.
bool StartCell(const BitMap& box, const OutlineGrid& g, int64_t& sx, int64_t& sy) {
  // Border cells lie next to inside cells: one column left of the cells of
  // the first column, and one row above those of the first row, that hold
  // set pixels.
  int32_t firstX = INT32_MAX, firstY = INT32_MAX;
  for (int32_t y = 0; y < box.height; ++y)
    ForEachRun(box.Row(y), box.width, [&](int32_t x1, int32_t) {
      firstX = std::min(firstX, x1);
      firstY = std::min(firstY, y);
    });
  if (firstX == INT32_MAX) return false;
  const int64_t minCol = 4 * int64_t(firstX) + 1, minRow = 4 * int64_t(firstY) + 1;
  int64_t best = INT64_MAX;
  for (int64_t cy = minRow; cy < g.Height(); ++cy) {
    const int64_t dy2 = (cy - minRow) * (cy - minRow);
    if (dy2 >= best) break;
    for (int64_t cx = minCol; cx < g.Width(); ++cx) {
      const int64_t d = dy2 + (cx - minCol) * (cx - minCol);
      if (d >= best) break;
      if (g.Border(cx, cy)) {
        best = d;
        sx = cx;
        sy = cy;
      }
    }
  }
  return best != INT64_MAX;
}

std::vector<TPoint> TraceOutline(const BitMap& box, int32_t boxX, int32_t boxY, int64_t denseLimit) {
  OutlineGrid g(box, denseLimit);
  int64_t sx = 0, sy = 0;
  if (!StartCell(box, g, sx, sy)) return {};
  std::vector<uint8_t> codes;
  int64_t cx = sx, cy = sy;
  g.MarkTraced(sx, sy);
  int d = 4;
  for (;;) {
    if (g.Open(cx + kDx[d], cy + kDy[d])) {
      cx += kDx[d];
      cy += kDy[d];
      g.MarkTraced(cx, cy);
      codes.push_back(kCode[d]);
    }
    int next = -1;
    for (int i = 0; i < 8 && next < 0; ++i)
      if (g.Open(cx + kDx[i], cy + kDy[i])) next = i;
    if (next < 0) break;
    cx += kDx[next];
    cy += kDy[next];
    g.MarkTraced(cx, cy);
    codes.push_back(kCode[next]);
    d = next;
  }
  for (int i = 0; i < 8; ++i)
    if (sx - cx == kDx[i] && sy - cy == kDy[i]) {
      codes.push_back(kCode[i]);
      break;
    }
  // Vertices where the direction changes, in quarter pixels, then in
  // pixel corners.
  std::vector<TPoint> points;
  int64_t px = sx - 1 + 4 * int64_t(boxX), py = sy - 1 + 4 * int64_t(boxY);
  auto emit = [&] { points.push_back(TPoint{int32_t(px >> 2), int32_t(py >> 2)}); };
  emit();
  uint8_t previous = codes.empty() ? 0 : codes.front();
  for (uint8_t c : codes) {
    if (c != previous) emit();
    previous = c;
    px += kCodeDx[c];
    py += kCodeDy[c];
  }
  return points;
}

bool SeedInside(TIEBitmap& b, int32_t x, int32_t y) {
  return !b.IsEmpty() && x >= 0 && y >= 0 && x < b.GetWidth() && y < b.GetHeight();
}

}  // namespace

std::vector<TPoint> MagicWandFill(TIEBitmap& bitmap, int32_t x, int32_t y, bool maxFilter, int32_t tolerance,
                                  int64_t denseLimit) {
  if (!SeedInside(bitmap, x, y) || tolerance < 0) return {};
  try {
    Region region;
    FillRegion(bitmap, x, y, tolerance, region);
    if (region.Empty()) return {};
    // The region cut to its bounding box (grown within the box).
    const int32_t bw = region.maxX - region.minX + 1, bh = region.maxY - region.minY + 1;
    BitMap inBox;
    inBox.Allocate(bw, bh);
    for (int32_t by = 0; by < bh; ++by) {
      const uint8_t* src = region.visited.Row(region.minY + by);
      for (int32_t bx = 0; bx < bw; ++bx)
        if (GetPixelBit(src, region.minX + bx)) inBox.Set(bx, by);
    }
    region.visited.bits = {};
    BitMap box;
    box.Allocate(bw, bh);
    std::vector<uint8_t> row;
    for (int32_t by = 0; by < bh; ++by) {
      GrownRow(inBox, by, maxFilter, row);
      std::copy(row.begin(), row.end(), box.Row(by));
    }
    return TraceOutline(box, region.minX, region.minY, denseLimit);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

void MagicWandFillMask(TIEBitmap& bitmap, int32_t x, int32_t y, bool maxFilter, int32_t tolerance, TIEMask& mask,
                       int32_t value) {
  if (!SeedInside(bitmap, x, y) || tolerance < 0) return;
  try {
    Region region;
    FillRegion(bitmap, x, y, tolerance, region);
    if (region.Empty()) return;
    const int32_t grow = maxFilter ? 1 : 0;
    const int32_t y1 = std::max(region.minY - grow, 0), y2 = std::min(region.maxY + grow, bitmap.GetHeight() - 1);
    std::vector<uint8_t> row;
    for (int32_t r = y1; r <= y2; ++r) {
      GrownRow(region.visited, r, maxFilter, row);
      ForEachRun(row.data(), bitmap.GetWidth(), [&](int32_t a, int32_t b) { MaskSpan(mask, a, b, r, value); });
    }
  } catch (const std::bad_alloc&) {
  }
}

void MagicWandGlobal(TIEBitmap& bitmap, int32_t x, int32_t y, int32_t tolerance, TIEMask& mask, int32_t value) {
  if (!SeedInside(bitmap, x, y) || tolerance < 0) return;
  ColourMatch colour(bitmap, x, y, tolerance);
  const int32_t w = bitmap.GetWidth();
  std::vector<uint8_t> bits(size_t(w / 8) + 1);
  for (int32_t r = 0; r < bitmap.GetHeight(); ++r) {
    std::fill(bits.begin(), bits.end(), 0);
    colour.Row(r, bits.data());
    ForEachRun(bits.data(), w, [&](int32_t a, int32_t b) { MaskSpan(mask, a, b, r, value); });
  }
  bitmap.ReleaseMappedRows();
}
