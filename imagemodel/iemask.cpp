/*
 * Keeps a selection of image pixels at 1 or 8 bits each, with an inclusive bounding box X1, Y1,
 * X2, Y2 and a Full flag for a mask that is selected throughout. Editing calls adjust the box and
 * the flag cheaply, while SyncRect and SyncFull rescan the pixels to make them exact. Copies and
 * drawings do nothing when the box is empty, so the box has to be set before they run. Bitmap
 * copies clip the box to both bitmaps and write through the mask row by row. The outline and the
 * overlay first build a copy of the mask at display size and draw from that.
 */
#include "imagemodel/iemask.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/iemaskcanvas.h"
#include "platform/sysbitmap.h"

namespace {

// Whether every one of the first `width` bits of a row replicating byte v
// is set.
bool ByteFillsBits(uint8_t v, int32_t width) {
  if (width >= 8) return v == 0xFF;
  // Keeps the top `width` bits: for width 3, 0xFF00 >> 3 is 0x1FE0, whose low byte 0xE0 covers the
  // three leftmost pixels.
  const uint8_t lead = uint8_t(0xFF00u >> width);
  return (v & lead) == lead;
}

// x0 + n / d rounded to the nearest integer with halves toward x0 (n has
// the sign of the edge's dx; d > 0): the x of a polygon edge at a row.
int64_t EdgeX(int64_t x0, __int128 n, int64_t d) {
  // Division truncates toward zero and the remainder takes the sign of n. For n = 7, d = 2 the
  // quotient stays 3, since an exact half is not rounded up; for n = -5, d = 3 it goes from -1 to
  // -2.
  __int128 q = n / d;
  const __int128 r = n % d;
  if (2 * (r < 0 ? -r : r) > d) q += n < 0 ? -1 : 1;
  return x0 + int64_t(q);
}

int32_t ClampToInt32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

}  // namespace

// --- storage ---

bool TIEMask::AllocateBits(int32_t width, int32_t height, int32_t bitsPerPixel) {
  // The old pixels, box and display copy go before the arguments are checked, so a failed call
  // leaves the mask without storage. Resize moves the storage out beforehand for this reason.
  FreeScaled();
  store_ = TStorage{};
  SetBoxEmpty();
  Full = false;
  if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide) return false;
  if (bitsPerPixel != 1 && bitsPerPixel != 8) return false;
  const int64_t rowLen = CalcRowLen64(width, bitsPerPixel, 32);
  const int64_t size = CheckedMul(rowLen, height);
  const int64_t total = GetTotalPhysicalMemory();
  // A physical memory total of 0 or less counts as unknown and sets no limit.
  if (size <= 0 || (total > 0 && size > total)) return false;
  TStorage fresh;
  // The trailing parentheses zero the block, so a new mask has nothing selected and agrees with
  // the empty box and the cleared Full flag. A failed allocation gives a null pointer here, not an
  // exception.
  fresh.Block.reset(new (std::nothrow) uint8_t[size_t(size)]());
  if (!fresh.Block) return false;
  fresh.Bits = fresh.Block.get();
  fresh.Width = width;
  fresh.Height = height;
  fresh.BitsPerPixel = bitsPerPixel;
  fresh.RowLen = int32_t(rowLen);
  store_ = std::move(fresh);
  return true;
}

bool TIEMask::Resize(int32_t newWidth, int32_t newHeight) {
  if (!Bits || (BitsPerPixel != 1 && BitsPerPixel != 8)) return false;
  TIEMask old;
  // AllocateBits discards whatever store_ holds, so the pixels move to a temporary mask first.
  // They are copied from there on success and moved back on failure.
  old.store_ = std::exchange(store_, TStorage{});
  const int32_t x1 = X1, y1 = Y1, x2 = X2, y2 = Y2;
  const bool full = Full;
  if (!AllocateBits(newWidth, newHeight, old.BitsPerPixel)) {
    // Keep the mask as it was.
    store_ = std::move(old.store_);
    X1 = x1, Y1 = y1, X2 = x2, Y2 = y2;
    Full = full;
    return false;
  }
  const int32_t rows = std::min(old.Height, Height);
  const size_t bytes = size_t(std::min(old.RowLen, RowLen));
  // Rows are copied one by one because a row's place in the block depends on the height and the
  // row length. Row 0 stays row 0, so kept pixels keep their coordinates.
  for (int32_t y = 0; y < rows; ++y) std::memcpy(Scanline(y), old.Scanline(y), bytes);
  X1 = x1, Y1 = y1, X2 = x2, Y2 = y2;
  Full = full;
  if (X1 < X2) {
    X1 = std::min(X1, Width - 1);
    X2 = std::min(X2, Width - 1);
    Y1 = std::min(Y1, Height - 1);
    Y2 = std::min(Y2, Height - 1);
  }
  return true;
}

void TIEMask::FreeScaled() {
  ScaledColumns_.clear();
  ScaledRows_.clear();
  ScaledBits.clear();
  ScaledBits.shrink_to_fit();
  // With the sizes at 0, the next display copy of any other size allocates its buffer again.
  ScaledWidth = ScaledHeight = ScaledRowLen = 0;
}

// --- pixels and box ---

int32_t TIEMask::GetPixel(int32_t x, int32_t y) const {
  if (!Bits || x < 0 || y < 0 || x >= Width || y >= Height) return 0;
  const uint8_t* row = Scanline(y);
  // The leftmost pixel is the highest bit, and the bit is returned in place: a selected pixel at x
  // = 2 gives 32. Callers should test for nonzero, not for 1.
  if (BitsPerPixel == 1) return row[x >> 3] & (0x80 >> (x & 7));
  return row[x];
}

void TIEMask::ClipBox() {
  if (IsEmpty()) return;
  // The inner max keeps the upper bound from falling below 0, which std::clamp does not allow. A
  // box wholly outside moves to the border: in a mask 100 wide, columns 120..130 become 99..99.
  X1 = std::clamp(X1, 0, std::max(Width - 1, 0));
  X2 = std::clamp(X2, 0, std::max(Width - 1, 0));
  Y1 = std::clamp(Y1, 0, std::max(Height - 1, 0));
  Y2 = std::clamp(Y2, 0, std::max(Height - 1, 0));
}

// Extends the box to take in one pixel. Nothing here shrinks it, so after pixels are cleared the
// box may be larger than the selection until SyncRect runs.
void TIEMask::GrowBox(int32_t x, int32_t y) {
  if (IsEmpty()) {
    X1 = X2 = x;
    Y1 = Y2 = y;
  } else {
    X1 = std::min(X1, x);
    Y1 = std::min(Y1, y);
    X2 = std::max(X2, x);
    Y2 = std::max(Y2, y);
  }
  ClipBox();
}

// Sets one pixel and ignores positions outside the mask. Full is only ever cleared here: selecting
// the last missing pixel does not set it, which takes a call to SyncFull.
void TIEMask::SetPixel(int32_t x, int32_t y, int32_t value) {
  if (!Bits || x < 0 || y < 0 || x >= Width || y >= Height) return;
  if (value != 0) GrowBox(x, y);
  uint8_t* row = Scanline(y);
  if (BitsPerPixel == 1) {
    SetPixelBit(row, x, value != 0);
    // Clearing a bit of a 1-bit mask unselects a pixel: no longer full.
    if (value == 0) Full = false;
  } else {
    row[x] = uint8_t(value);
    if (uint8_t(value) != 255) Full = false;
  }
}

void TIEMask::Fill(int32_t value) {
  if (!Bits) return;
  // The value is written as a whole byte, so on a 1-bit mask it is a pattern of eight pixels: 255
  // selects them all, while 1 selects only every eighth. The box is not touched, so the caller has
  // to set it, as Empty does.
  std::memset(Bits, uint8_t(value), size_t(int64_t(RowLen) * Height));
  Full = BitsPerPixel == 8 ? uint8_t(value) == 255 : ByteFillsBits(uint8_t(value), Width);
}

void TIEMask::Empty() {
  Fill(0);
  SetBoxEmpty();
}

void TIEMask::SyncRect() {
  SetBoxEmpty();
  if (!Bits) return;
  // These starting values lose to any real coordinate, and x2 still at -1 after the loop means
  // that nothing was selected.
  int32_t x1 = INT32_MAX, x2 = -1, y1 = INT32_MAX, y2 = -1;
  for (int32_t y = 0; y < Height; ++y) {
    const uint8_t* row = Scanline(y);
    int32_t first = -1, last = -1;
    if (BitsPerPixel == 8) {
      for (int32_t x = 0; x < Width; ++x)
        if (row[x]) {
          first = x;
          break;
        }
      // The backward scan stops at `first` at the latest, so a row with a selected pixel always
      // gets a valid `last`.
      if (first >= 0)
        for (int32_t x = Width - 1; x >= first; --x)
          if (row[x]) {
            last = x;
            break;
          }
    } else {
      const int32_t bytes = (Width + 7) / 8;
      // Zero bytes are skipped whole. In the last byte the search stops at Width, so padding bits
      // cannot widen the box: at width 10, byte 1 is searched only for x = 8 and 9.
      for (int32_t i = 0; i < bytes && first < 0; ++i)
        if (row[i])
          for (int32_t x = i * 8; x < std::min(Width, i * 8 + 8); ++x)
            if (GetPixelBit(row, x)) {
              first = x;
              break;
            }
      if (first >= 0)
        for (int32_t x = Width - 1; x >= first; --x)
          if (GetPixelBit(row, x)) {
            last = x;
            break;
          }
    }
    if (first < 0) continue;
    x1 = std::min(x1, first);
    x2 = std::max(x2, last);
    y1 = std::min(y1, y);
    // Rows are visited in increasing order, so the latest row with a hit is the lowest one.
    y2 = y;
  }
  if (x2 < 0) return;
  X1 = x1, Y1 = y1, X2 = x2, Y2 = y2;
}

void TIEMask::SyncFull() {
  Full = false;
  if (!Bits) return;
  // Splits a row into whole bytes and leftover bits. A 1-bit mask 10 wide has one whole byte and a
  // tail of 0xC0; an 8-bit mask has no leftover bits, so its tail is 0 and the tail test is
  // skipped.
  const int64_t bits = int64_t(Width) * BitsPerPixel;
  const size_t whole = size_t(bits / 8);
  const uint8_t tail = uint8_t(0xFF00u >> (bits % 8));
  for (int32_t y = 0; y < Height; ++y) {
    const uint8_t* row = Scanline(y);
    // For an 8-bit mask full means 255 everywhere, so one partly selected pixel ends the scan with
    // Full still false.
    for (size_t i = 0; i < whole; ++i)
      if (row[i] != 255) return;
    if (tail && (row[whole] & tail) != tail) return;
  }
  Full = true;
}

// --- polygons ---

int32_t TIEMask::FillSpan(int32_t value, int32_t x1, int32_t y, int32_t x2) {
  // Rows above or below the mask are not part of it: skipped.
  if (!Bits || y < 0 || y >= Height) return 0;
  // Clips the span to the row. The result is the number of pixels written, which FillPolygon adds
  // up; the box is left to the caller.
  x1 = std::max(x1, 0);
  x2 = std::min(x2, Width - 1);
  if (x1 > x2) return 0;
  uint8_t* row = Scanline(y);
  if (BitsPerPixel == 1) {
    // On a 1-bit mask the value 1 selects the span, and any other value clears it.
    const bool set = value == 1;
    for (int32_t x = x1; x <= x2; ++x) SetPixelBit(row, x, set);
    if (!set) Full = false;
  } else {
    std::memset(row + x1, uint8_t(value), size_t(x2 - x1 + 1));
    if (uint8_t(value) != 255) Full = false;
  }
  return x2 - x1 + 1;
}

void TIEMask::FillPolygon(int32_t value, const TPoint* points, int32_t count) {
  if (count <= 0 || !points) return;
  int32_t ymin = points[0].y, ymax = points[0].y;
  for (int32_t i = 0; i < count; ++i) {
    const TPoint& p = points[i];
    ymin = std::min(ymin, p.y);
    ymax = std::max(ymax, p.y);
    // Filled spans stop one pixel short of the right edge and one row short of the lowest point,
    // hence the - 1: a square from (0, 0) to (10, 10) gives the box 0..9 both ways. Filling with 0
    // does not change the box here.
    if (value != 0) {
      X1 = std::min(X1, p.x);
      if (p.x > X2) X2 = p.x - 1;
      if (p.y < Y1) Y1 = p.y;
      if (p.y > Y2) Y2 = p.y - 1;
    }
  }
  ClipBox();

  // Edges from the upper point down, covering rows y0 .. y1 - 1. Edges of
  // one starting row enter the active list in reverse order of the points.
  struct Edge {
    int64_t x0;
    int32_t y0, y1;
    int64_t dx, dy;
    int64_t x;  // at the current row
  };
  std::vector<Edge> edges;
  edges.reserve(size_t(count));
  for (int32_t i = 0; i < count; ++i) {
    // The modulo closes the polygon by joining the last point to the first.
    TPoint a = points[i], b = points[(i + 1) % count];
    // A horizontal edge bounds no span, and skipping it also guarantees the positive dy that EdgeX
    // divides by.
    if (a.y == b.y) continue;
    if (a.y > b.y) std::swap(a, b);
    edges.push_back(Edge{a.x, a.y, b.y, int64_t(b.x) - a.x, int64_t(b.y) - a.y, a.x});
  }
  std::reverse(edges.begin(), edges.end());
  // The sort has to be stable, or the reversed order of edges that start on the same row would be
  // lost.
  std::stable_sort(edges.begin(), edges.end(), [](const Edge& l, const Edge& r) { return l.y0 < r.y0; });

  std::vector<Edge*> active;
  size_t next = 0;
  int64_t written = 0;
  const int64_t yLast = std::min<int64_t>(ymax, int64_t(Height) - 1);
  int64_t y = ymin;
  while (y <= yLast && (next < edges.size() || !active.empty())) {
    // Edges that end at this row leave; the others step to it.
    std::erase_if(active, [y](const Edge* e) { return e->y1 <= y; });
    // Each x is computed afresh from the edge's upper point, so rounding errors do not build up
    // from row to row. The product of two full-range differences can exceed 64 bits, hence
    // __int128.
    for (Edge* e : active) e->x = EdgeX(e->x0, __int128(y - e->y0) * e->dx, e->dy);
    for (; next < edges.size() && edges[next].y0 == y; ++next) {
      Edge* n = &edges[next];
      auto pos = active.begin();
      // Finds the place by x, then by slope dx / dy for edges that leave the same point. The
      // slopes are compared by cross-multiplying, which keeps the order because dy is positive. Of
      // two edges with slopes -1 and 1, the first goes to the left.
      while (pos != active.end() &&
             ((*pos)->x < n->x || ((*pos)->x == n->x && __int128((*pos)->dx) * n->dy < __int128((*pos)->dy) * n->dx)))
        ++pos;
      active.insert(pos, n);
    }
    if (y >= 0) {
      // Edges are taken in pairs, left and right. A pair at x = 2 and x = 7 fills columns 2..6, so
      // shapes that share an edge do not both fill the same column; a pair that meets fills
      // nothing.
      for (size_t i = 0; i + 1 < active.size(); i += 2) {
        const int64_t xa = active[i]->x, xb = active[i + 1]->x - 1;
        if (xa <= xb) written += FillSpan(value, ClampToInt32(xa), int32_t(y), ClampToInt32(xb));
      }
      ++y;
    } else {
      // Rows above the mask fill nothing: jump to the next row where the
      // list changes, or to row 0.
      int64_t to = 0;
      // Starting at row -1000 with an active edge ending at -200 and the next one beginning at
      // -500, the scan goes straight to -500. Far-off points therefore cost no row-by-row work
      // above the mask.
      if (next < edges.size()) to = std::min<int64_t>(to, edges[next].y0);
      for (const Edge* e : active) to = std::min<int64_t>(to, e->y1);
      y = std::max(to, y + 1);
    }
  }
  if (written == 0) SetBoxEmpty();
}

// Splits the array at points whose x is kPolygonSeparator and fills each part by itself, so
// overlapping polygons add up instead of cancelling out. Three points, a separator and four points
// become calls with 3 and 4 points.
void TIEMask::FillPolygons(int32_t value, const TPoint* points, int32_t count) {
  int32_t start = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (points[i].x == kPolygonSeparator) {
      FillPolygon(value, points + start, i - start);
      start = i + 1;
    }
  }
  // The last polygon needs no separator after it.
  if (count > 0 && start < count) FillPolygon(value, points + start, count - start);
  // FillSpan can only clear Full, so the pixels are scanned once after all polygons.
  SyncFull();
}

// --- moves and inversion ---

void TIEMask::Translate(int32_t& dx, int32_t& dy, bool crop) {
  if (!Bits) return;
  // An empty box may simply not have been updated after a Fill, so the pixels are scanned before
  // the mask is taken as having nothing to move.
  if (IsEmpty()) SyncRect();
  if (IsEmpty()) return;
  // In 64 bits: a move from a caller may be any int32.
  if (crop) {
    // Cropping cuts off the part of the box that would leave the mask: columns 10..20 moved by -15
    // become 15..20, which land on 0..5.
    if (int64_t(X1) + dx < 0) X1 = ClampToInt32(-int64_t(dx));
    if (int64_t(X2) + dx >= Width) X2 = ClampToInt32(int64_t(Width) - 1 - dx);
    if (int64_t(Y1) + dy < 0) Y1 = ClampToInt32(-int64_t(dy));
    if (int64_t(Y2) + dy >= Height) Y2 = ClampToInt32(int64_t(Height) - 1 - dy);
  } else {
    // Without cropping the move itself is shortened, and the caller sees this through dx and dy.
    // In a mask 100 wide, columns 10..20 moved by 90 move by 79 and end at 89..99.
    if (int64_t(X1) + dx < 0) dx = -X1;
    if (int64_t(X2) + dx >= Width) dx = int32_t(int64_t(Width) - 1 - X2);
    if (int64_t(Y1) + dy < 0) dy = -Y1;
    if (int64_t(Y2) + dy >= Height) dy = int32_t(int64_t(Height) - 1 - Y2);
  }
  if (dx == 0 && dy == 0) return;
  const size_t size = size_t(int64_t(RowLen) * Height);
  if (BitsPerPixel == 1) {
    const int64_t w64 = int64_t(X2) - X1 + 1, h64 = int64_t(Y2) - Y1 + 1;
    // After cropping, the box can turn inside out when nothing of it stays in the mask. For
    // example, columns 10..20 moved by -50 start at 50 and end at 20.
    if (w64 < 1 || h64 < 1) {
      Empty();
      return;
    }
    const int32_t w = int32_t(w64), h = int32_t(h64);
    const int32_t boxRow = (w + 7) / 8;
    std::vector<uint8_t> saved(size_t(boxRow) * size_t(h));
    // The box is saved before the mask is cleared, because its old and new places may overlap.
    // Each saved row starts at bit 0, whatever bit X1 falls on.
    for (int32_t r = 0; r < h; ++r) CopyBits(&saved[size_t(r) * boxRow], Scanline(Y1 + r), 0, X1, w, RowLen);
    std::memset(Bits, 0, size);
    for (int32_t r = 0; r < h; ++r) CopyBits(Scanline(Y1 + r + dy), &saved[size_t(r) * boxRow], X1 + dx, 0, w, boxRow);
  } else {
    std::vector<uint8_t> saved(Bits, Bits + size);
    std::memset(Bits, 0, size);
    // Limits the columns to those whose target lies inside the mask, so that the memcpy below
    // stays within the row.
    const int64_t xa = std::max<int64_t>(X1, -int64_t(dx)), xb = std::min<int64_t>(X2, int64_t(Width) - 1 - dx);
    for (int32_t y = Y1; y <= Y2; ++y) {
      const int64_t ty = int64_t(y) + dy;
      if (ty < 0 || ty >= Height || xa > xb) continue;
      // Scanline reads the mask, not the saved copy, so the row offset is worked out here. Rows
      // are stored bottom-up: in a mask 10 high, row 0 lies at 9 * RowLen.
      const uint8_t* s = saved.data() + (int64_t(Height) - y - 1) * RowLen;
      std::memcpy(Scanline(int32_t(ty)) + xa + dx, s + xa, size_t(xb - xa + 1));
    }
  }
  X1 = ClampToInt32(int64_t(X1) + dx);
  X2 = ClampToInt32(int64_t(X2) + dx);
  Y1 = ClampToInt32(int64_t(Y1) + dy);
  Y2 = ClampToInt32(int64_t(Y2) + dy);
  ClipBox();
  // Pixels moved out of place: the mask is no longer known to be full.
  Full = false;
}

// Swaps selected and unselected pixels, writing `value` for the newly selected ones. With an empty
// box it returns at once, so inverting an empty selection leaves it empty.
void TIEMask::Invert(int32_t value) {
  if (!Bits || IsEmpty()) return;
  Full = false;
  SetBoxEmpty();
  for (int32_t y = 0; y < Height; ++y) {
    uint8_t* row = Scanline(y);
    if (BitsPerPixel == 1) {
      const int32_t bytes = (Width + 7) / 8;
      // Padding bits in the last byte are flipped too; SyncRect and SyncFull look only at the
      // first Width pixels of a row. A value of 0 clears the mask.
      for (int32_t i = 0; i < bytes; ++i) row[i] = value != 0 ? uint8_t(~row[i]) : 0;
    } else {
      // Every nonzero value becomes 0, so partial selection is lost: with value 255, a 40 turns
      // into 0 and a second inversion makes it 255.
      for (int32_t x = 0; x < Width; ++x) row[x] = row[x] == 0 ? uint8_t(value) : 0;
    }
  }
  if (value != 0) SyncRect();
}

// --- copies through the mask ---

void TIEMask::CopyFromBitmap(TIEBitmap& bitmap, int32_t x, int32_t y, bool updateBox) {
  const TIEPixelFormat pf = bitmap.GetPixelFormat();
  if (!Bits || (pf != ie8g && pf != ie8p)) return;
  // Rows and columns that fall outside the mask on any side are skipped.
  const int64_t c0 = std::max<int64_t>(0, -int64_t(x)), r0 = std::max<int64_t>(0, -int64_t(y));
  // With a mask 100 wide and a bitmap 50 wide placed at x = 80, only bitmap columns 0..19 are
  // used; at x = -5 they start at column 5.
  const int64_t c1 = std::min<int64_t>(bitmap.Width, int64_t(Width) - x);
  const int64_t r1 = std::min<int64_t>(bitmap.Height, int64_t(Height) - y);
  for (int64_t r = r0; r < r1; ++r) {
    const uint8_t* s = static_cast<const uint8_t*>(bitmap.GetScanline(int32_t(r)));
    uint8_t* d = Scanline(int32_t(y + r));
    for (int64_t c = c0; c < c1; ++c) {
      const int32_t mx = int32_t(x + c);
      if (BitsPerPixel == 1) {
        // The bitmap can only take selection away: zero clears a bit, any other value leaves it,
        // and 8-bit masks keep the smaller value. Mask pixels the bitmap does not cover stay as
        // they are.
        if (s[c] == 0) SetPixelBit(d, mx, 0);
      } else {
        d[mx] = std::min(d[mx], s[c]);
      }
    }
  }
  bitmap.ReleaseMappedRows();
  // Without updateBox the old box remains, and it may now be larger than the selection.
  if (updateBox) SyncRect();
  SyncFull();
}

namespace {

// Blend by 8-bit mask values m: d + floor((s - d) * m / 256), with 255
// taken as 256 so that a fully selected pixel becomes the source exactly
// (and 0 keeps the destination exactly). `scales` holds one scale per byte.
void BlendRowByScales(uint8_t* d, const uint8_t* s, const uint16_t* scales, int64_t n) {
  // The difference is signed and the shift rounds down. At scale 128, going from 10 to 200 gives
  // 10 + 95 = 105. At scale 1 the same pair stays 10, while 200 toward 10 gives 199.
  for (int64_t i = 0; i < n; ++i) d[i] = uint8_t(d[i] + (((int32_t(s[i]) - int32_t(d[i])) * int32_t(scales[i])) >> 8));
}

enum class TCopyKind { kNone, kBit, kByte, kRGB, kPixelBytes };

// Picks how pixels are copied, and only between bitmaps of the same format, since nothing here
// converts. The wider formats are copied as whole pixels through a 1-bit mask and are not blended
// through an 8-bit one.
TCopyKind CopyKindOf(TIEPixelFormat s, TIEPixelFormat d, int32_t maskBits) {
  if (s != d) return TCopyKind::kNone;
  switch (s) {
    case ie24RGB:
      return TCopyKind::kRGB;
    case ie8g:
    case ie8p:
      return TCopyKind::kByte;
    case ie1g:
      return TCopyKind::kBit;
    case ieGray16:
    case ie32f:
    case ieCMYK:
    case ieRGB48:
    case ieCIELab:
      return maskBits == 1 ? TCopyKind::kPixelBytes : TCopyKind::kNone;
    default:
      return TCopyKind::kNone;
  }
}

}  // namespace

void TIEMask::CopyBitmap(TIEBitmap& dest, TIEBitmap& source, bool destBoxRelative, bool sourceBoxRelative,
                         bool alsoAlpha) {
  if (!Bits || IsEmpty()) return;
  const int32_t sw = source.GetWidth(), sh = source.GetHeight();
  const int32_t dw = dest.GetWidth(), dh = dest.GetHeight();
  int64_t bx1 = X1, by1 = Y1, bx2 = X2, by2 = Y2;
  if (sourceBoxRelative) {
    bx2 = bx1 + std::min<int64_t>({int64_t(X2) - X1, int64_t(sw) - 1, int64_t(dw) - 1});
    by2 = by1 + std::min<int64_t>({int64_t(Y2) - Y1, int64_t(sh) - 1, int64_t(dh) - 1});
  }
  // These origins turn mask coordinates into bitmap coordinates. With X1 = 100 and only the
  // destination relative to the box, mask column 105 reads source column 105 and writes
  // destination column 5.
  const int64_t sx = sourceBoxRelative ? X1 : 0, sy = sourceBoxRelative ? Y1 : 0;
  const int64_t ox = destBoxRelative ? X1 : 0, oy = destBoxRelative ? Y1 : 0;
  // Every mask position used must map inside both buffers.
  bx1 = std::max({bx1, sx, ox});
  by1 = std::max({by1, sy, oy});
  // As x - sx may not exceed sw - 1, x may not exceed sw - 1 + sx; the destination limits follow
  // in the same way.
  bx2 = std::min({bx2, sw - 1 + sx, dw - 1 + ox, int64_t(Width) - 1});
  by2 = std::min({by2, sh - 1 + sy, dh - 1 + oy, int64_t(Height) - 1});
  if (bx1 > bx2 || by1 > by2) return;

  const TCopyKind kind = CopyKindOf(source.GetPixelFormat(), dest.GetPixelFormat(), BitsPerPixel);
  const int64_t bpp = source.BitCount / 8;
  const bool self = &source == &dest;
  std::vector<uint16_t> scales;
  // With kNone the pixel loop is skipped, but the alpha part below can still run.
  for (int64_t y = by1; y <= by2 && kind != TCopyKind::kNone; ++y) {
    const uint8_t* m = Scanline(int32_t(y));
    const int32_t srow = int32_t(y - sy);
    const uint8_t* s = static_cast<const uint8_t*>(source.LockScanline(srow));
    uint8_t* d = static_cast<uint8_t*>(dest.GetScanlineForWrite(int32_t(y - oy)));
    if (s && d) {
      if (BitsPerPixel == 1) {
        if (kind == TCopyKind::kBit) {
          for (int64_t x = bx1; x <= bx2; ++x)
            if (GetPixelBit(m, int32_t(x))) SetPixelBit(d, int32_t(x - ox), GetPixelBit(s, int32_t(x - sx)));
        } else {
          // Whole pixels of `bpp` bytes (1 for ie8g and ie8p, 3 for ie24RGB).
          for (int64_t x = bx1; x <= bx2; ++x)
            if (GetPixelBit(m, int32_t(x))) std::memcpy(d + bpp * (x - ox), s + bpp * (x - sx), size_t(bpp));
        }
      } else if (kind == TCopyKind::kRGB || kind == TCopyKind::kByte) {
        // The row's scales spread over its bytes first, so that the blend
        // itself is one flat loop the compiler vectorises.
        const int32_t channels = kind == TCopyKind::kRGB ? 3 : 1;
        const int64_t n = (bx2 - bx1 + 1) * channels;
        scales.resize(size_t(n));
        for (int64_t x = bx1, i = 0; x <= bx2; ++x) {
          // Only 255 is raised, to 256, so the shift by 8 then gives the source value exactly.
          const uint16_t a = uint16_t(m[x] + (m[x] == 255));
          for (int32_t c = 0; c < channels; ++c) scales[size_t(i++)] = a;
        }
        // The scales begin at the first copied column, so both row pointers are moved to that
        // column as well.
        BlendRowByScales(d + channels * (bx1 - ox), s + channels * (bx1 - sx), scales.data(), n);
      } else if (kind == TCopyKind::kBit) {
        // A single bit cannot be blended, so any nonzero mask value copies it.
        for (int64_t x = bx1; x <= bx2; ++x)
          if (m[x]) SetPixelBit(d, int32_t(x - ox), GetPixelBit(s, int32_t(x - sx)));
      }
    }
    // Runs even when a row pointer was null, so that each LockScanline has its UnlockScanline.
    source.UnlockScanline(srow);
  }
  source.ReleaseMappedRows();
  // When source and destination are the same bitmap, its rows have just been released.
  if (!self) dest.ReleaseMappedRows();

  if (!alsoAlpha) return;
  TIEBitmap* da = dest.GetAlphaChannel();
  if (!da) return;
  TIEBitmap* sa = source.HasAlphaChannel() ? source.GetAlphaChannel() : nullptr;
  // A source alpha smaller than its bitmap could be read past its end, so it is left out and the
  // source counts as opaque.
  if (sa && (sa->Width < sw || sa->Height < sh)) sa = nullptr;
  for (int64_t y = by1; y <= by2; ++y) {
    const uint8_t* m = Scanline(int32_t(y));
    const uint8_t* s = sa ? static_cast<const uint8_t*>(sa->GetScanline(int32_t(y - sy))) : nullptr;
    uint8_t* d = static_cast<uint8_t*>(da->GetScanlineForWrite(int32_t(y - oy)));
    if (!d) continue;
    for (int64_t x = bx1; x <= bx2; ++x) {
      // Inside the box the destination alpha is overwritten: unselected pixels get 0, selected
      // ones the source alpha or 255, limited by an 8-bit mask value. A source alpha of 200 under
      // a mask value of 128 gives 128.
      const uint8_t sv = s ? s[x - sx] : 255;
      uint8_t v = 0;
      if (BitsPerPixel == 1) {
        if (GetPixelBit(m, int32_t(x))) v = sv;
      } else if (m[x]) {
        v = std::min(sv, m[x]);
      }
      d[x - ox] = v;
    }
  }
  if (sa) sa->ReleaseMappedRows();
  da->ReleaseMappedRows();
}

// --- display ---

uint8_t TIEMask::ScaledPixel(int32_t c, int32_t r) const {
  return ScaledBits[size_t(int64_t(ScaledHeight - 1 - r) * ScaledRowLen + c)];
}

void TIEMask::BuildScaledCopy(int32_t destWidth, int32_t destHeight, int32_t offX, int32_t offY, int32_t srcWidth,
                              int32_t srcHeight) {
  // Display pixel (c, r) shows mask pixel ((xs c) shr 14 + offX, (ys r)
  // shr 14 + offY), 16.14 fixed point; -1 marks a source outside the mask.
  const int64_t xs = int64_t(std::trunc(double(srcWidth) / destWidth * 16384));
  // The divisions need sizes of at least 1, which the callers check with DisplaySizeOk. Showing
  // 100 mask rows on 200 display rows gives a step of 8192, so display row 3 reads 24576 >> 14 =
  // mask row 1.
  const int64_t ys = int64_t(std::trunc(double(srcHeight) / destHeight * 16384));
  const auto table = [](int32_t size, int64_t step, int64_t off, int64_t limit) {
    std::vector<int32_t> t(static_cast<size_t>(size));
    for (int64_t i = 0; i < size; ++i) {
      const int64_t v = ((step * i) >> 14) + off;
      t[size_t(i)] = v >= 0 && v < limit ? int32_t(v) : -1;
    }
    return t;
  };
  ScaledColumns_ = table(destWidth, xs, offX, Width);
  ScaledRows_ = table(destHeight, ys, offY, Height);
  BuildScaledCopyMapped(ScaledColumns_, ScaledRows_);
}

void TIEMask::BuildScaledCopyMapped(std::span<const int32_t> cols, std::span<const int32_t> rows) {
  // One byte per display pixel (1: selected), rows bottom-up.
  if (cols.data() != ScaledColumns_.data()) ScaledColumns_.assign(cols.begin(), cols.end());
  // BuildScaledCopy passes the member tables themselves, and a vector must not be assigned from
  // its own elements, so the addresses are compared first.
  if (rows.data() != ScaledRows_.data()) ScaledRows_.assign(rows.begin(), rows.end());
  const int32_t w = int32_t(cols.size()), h = int32_t(rows.size());
  if (w != ScaledWidth || h != ScaledHeight) {
    ScaledBits.assign(size_t(int64_t(w) * h), 0);
    ScaledWidth = w;
    ScaledHeight = h;
    ScaledRowLen = w;
  } else {
    std::fill(ScaledBits.begin(), ScaledBits.end(), 0);
  }
  // The copy is already zeroed here, so an empty selection yields a valid copy with nothing set.
  if (IsEmpty() || !Bits) return;
  // Only the display columns and rows of the selection's box can be set.
  std::vector<int32_t> used;
  int32_t first = -1;
  for (int32_t c = 0; c < w; ++c) {
    if (cols[size_t(c)] < X1 || cols[size_t(c)] > X2) continue;
    if (first < 0) first = c;
    // Tables do not decrease: the box's columns are one run.
    if (c - first != int32_t(used.size())) break;
    // Entry i belongs to display column first + i. At double size, box columns 3..4 cover display
    // columns 6..9 and `used` holds 3, 3, 4, 4.
    used.push_back(cols[size_t(c)]);
  }
  if (used.empty()) return;
  const size_t n = used.size();
  for (int32_t r = 0; r < h; ++r) {
    const int32_t sr = rows[size_t(r)];
    if (sr < Y1 || sr > Y2 || sr < 0 || sr >= Height) continue;
    const uint8_t* src = Scanline(sr);
    uint8_t* out = &ScaledBits[size_t(int64_t(ScaledHeight - 1 - r) * ScaledRowLen + first)];
    if (BitsPerPixel == 8) {
      // Any mask value becomes exactly 1, because DrawScaledOutline searches for the byte 1 and
      // combines these values bit by bit.
      for (size_t i = 0; i < n; ++i) out[i] = src[used[i]] != 0;
    } else {
      for (size_t i = 0; i < n; ++i) out[i] = (src[used[i] >> 3] >> (7 - (used[i] & 7))) & 1;
    }
  }
}

namespace {

// The largest display copy the outline and overlay drawings make (a
// display far larger than any screen comes only from a bad caller).
constexpr int64_t kMaxDisplayPixels = int64_t(1) << 26;

bool DisplaySizeOk(int32_t dw, int32_t dh, int32_t sw, int32_t sh) {
  // Also keeps zero sizes away from the divisions that follow. The area is multiplied in 64 bits;
  // 8192 x 8192 is just allowed.
  return dw >= 1 && dh >= 1 && sw >= 1 && sh >= 1 && int64_t(dw) * dh <= kMaxDisplayPixels;
}

// Clips a display origin left of (or above) the bitmap along one axis: the
// hidden display pixels are dropped and the source start advances by the
// source pixels they showed (rounded). False when nothing stays visible.
bool ClipHiddenStart(int32_t& dst, int32_t& destSize, int32_t& off, int32_t& srcSize) {
  if (dst >= 0) return true;
  const int64_t hidden = -int64_t(dst);
  if (hidden >= destSize) return false;
  // Source and display shrink together, so the scale is kept up to rounding. With dst -50, 200
  // display pixels and 100 source pixels, 25 source pixels are skipped, leaving 150 showing 75.
  const int64_t skip = int64_t(std::nearbyint(double(hidden) * srcSize / destSize));
  off = ClampToInt32(int64_t(off) + skip);
  destSize = int32_t(destSize - hidden);
  srcSize = ClampToInt32(int64_t(srcSize) - skip);
  dst = 0;
  return true;
}

}  // namespace

void TIEMask::DrawInverting(TIEMaskCanvas& canvas, int32_t xDst, int32_t yDst, int32_t dstWidth, int32_t dstHeight,
                            int32_t xSrc, int32_t ySrc, int32_t srcWidth, int32_t srcHeight) {
  if (!Bits || BitsPerPixel != 1 || IsEmpty()) return;
  // The mask is stored bottom-up, so the source row is counted from the bottom: with Height 100,
  // rows 10..29 start at 100 - 10 - 20 = 70.
  canvas.XorStretchBits(xDst, yDst, dstWidth, dstHeight, Bits, Width, Height, RowLen, xSrc, Height - ySrc - srcHeight,
                        srcWidth, srcHeight);
}

void TIEMask::DrawOutline(TIEMaskCanvas& canvas, int32_t xOff, int32_t yOff, int32_t destWidth, int32_t destHeight,
                          int32_t offX, int32_t offY, int32_t srcWidth, int32_t srcHeight, int32_t phase, TColor color1,
                          TColor color2) {
  if (!Bits || IsEmpty() || !DisplaySizeOk(destWidth, destHeight, srcWidth, srcHeight)) return;
  // Has to come first, because the outline is drawn from the display copy and the tables built
  // here.
  BuildScaledCopy(destWidth, destHeight, offX, offY, srcWidth, srcHeight);
  DrawScaledOutline(canvas, xOff, yOff, offX <= X1, srcWidth == Width, offY <= Y1, srcHeight == Height, phase, color1,
                    color2);
}

void TIEMask::DrawOutlineMapped(TIEMaskCanvas& canvas, int32_t xOff, int32_t yOff, std::span<const int32_t> cols,
                                std::span<const int32_t> rows, int32_t phase, TColor color1, TColor color2) {
  if (!Bits || IsEmpty() || cols.empty() || rows.empty()) return;
  if (int64_t(cols.size()) * int64_t(rows.size()) > kMaxDisplayPixels) return;
  BuildScaledCopyMapped(cols, rows);
  // A table may begin before the mask or run past its end, so the comparisons accept more than the
  // exact first and last column.
  const bool wholeWidth = cols.front() <= 0 && cols.back() >= Width - 1;
  const bool wholeHeight = rows.front() <= 0 && rows.back() >= Height - 1;
  DrawScaledOutline(canvas, xOff, yOff, cols.front() <= X1, wholeWidth, rows.front() <= Y1, wholeHeight, phase, color1,
                    color2);
}

void TIEMask::DrawScaledOutline(TIEMaskCanvas& canvas, int32_t xOff, int32_t yOff, bool firstColumnEdge,
                                bool wholeWidth, bool firstRowEdge, bool wholeHeight, int32_t phase, TColor color1,
                                TColor color2) {
  const int32_t w = ScaledWidth, h = ScaledHeight;
  if (w < 1 || h < 1) return;
  const TRGB col1 = TColor2TRGB(color1), col2 = TColor2TRGB(color2);
  const auto row = [&](int64_t r) { return &ScaledBits[size_t((ScaledHeight - 1 - r) * ScaledRowLen)]; };
  // The drawn range: the display rows and columns of the selected pixels.
  int64_t r0 = h, r1 = -1, c0 = w, c1 = -1;
  for (int64_t r = 0; r < h; ++r) {
    const uint8_t* cur = row(r);
    const uint8_t* hit = static_cast<const uint8_t*>(std::memchr(cur, 1, size_t(w)));
    if (!hit) continue;
    r0 = std::min(r0, r);
    r1 = r;
    c0 = std::min<int64_t>(c0, hit - cur);
    int64_t last = w - 1;
    while (!cur[last]) --last;
    c1 = std::max(c1, last);
  }
  // The selection may lie wholly outside the part being shown.
  if (r1 < 0) return;
  // The border rules, for a selected display pixel (c, r), first that
  // applies: the copy's first column is the selection's left edge when the
  // display starts at or before the box; its last column when it reaches
  // the box's right column or the whole width is shown; the same for the
  // first and last rows; anywhere else, when a pixel of its 3 x 3
  // neighbourhood is not selected. Worked a row at a time; the border
  // pixels reach the canvas as runs.
  const auto lastColumnEdge = [&](int64_t c) { return wholeWidth || ScaledColumns_[size_t(c)] >= X2; };
  const auto lastRowEdge = [&](int64_t r) { return wholeHeight || ScaledRows_[size_t(r)] >= Y2; };
  // One column of margin on each side, where the copy has one, lets the outermost selected pixels
  // see their unselected neighbours.
  const int64_t lo = std::max<int64_t>(c0 - 1, 0), hi = std::min<int64_t>(c1 + 1, w - 1);
  const int64_t span = hi - lo + 1;
  // all3 holds, per column, whether the pixel and the ones above and below
  // are selected; padded by one copy at each end (the neighbourhood is
  // clamped to the copy).
  std::vector<uint8_t> all3(static_cast<size_t>(span + 2)), border(static_cast<size_t>(span));
  std::vector<TRGB> colors(static_cast<size_t>(span));
  for (int64_t r = r0; r <= r1; ++r) {
    const uint8_t* cur = row(r) + lo;
    const uint8_t* up = row(std::max<int64_t>(r - 1, 0)) + lo;
    const uint8_t* down = row(std::min<int64_t>(r + 1, h - 1)) + lo;
    uint8_t* a3 = all3.data() + 1;
    // Joining three rows per column first means that the 3 x 3 test needs only three adjacent
    // values: a pixel is inside when a3 is 1 at i - 1, i and i + 1.
    for (int64_t i = 0; i < span; ++i) a3[i] = up[i] & cur[i] & down[i];
    all3[0] =
        lo > 0
            ? (row(std::max<int64_t>(r - 1, 0))[lo - 1] & row(r)[lo - 1] & row(std::min<int64_t>(r + 1, h - 1))[lo - 1])
            : a3[0];
    // Repeating the last value is enough: either this is the copy's last column, where the
    // neighbourhood is clamped, or the column lies beyond the selection and cannot be border.
    all3[size_t(span + 1)] = a3[span - 1];
    uint8_t* b = border.data();
    for (int64_t i = 0; i < span; ++i) b[i] = cur[i] & uint8_t(~(a3[i - 1] & a3[i] & a3[i + 1]) & 1);
    // The copy's edges follow their own rules.
    if (r == 0 || r == h - 1) {
      const uint8_t edge = r == 0 ? firstRowEdge : lastRowEdge(r);
      for (int64_t i = 0; i < span; ++i) b[i] = cur[i] & edge;
    }
    // The column rules are applied after the row rules, and the first column last, so corners
    // follow the order given above.
    if (hi == w - 1) b[span - 1] = cur[span - 1] & uint8_t(lastColumnEdge(w - 1));
    if (lo == 0) b[0] = cur[0] & uint8_t(firstColumnEdge);
    const int64_t py = int64_t(yOff) + r;
    // Rows and columns beyond the device's coordinate range are not drawn.
    if (py > INT32_MAX || py < INT32_MIN) continue;
    for (int64_t i = 0; i < span;) {
      const uint8_t* next = static_cast<const uint8_t*>(std::memchr(b + i, 1, size_t(span - i)));
      if (!next) break;
      i = next - b;
      const int64_t start = i;
      // The colour depends on x + y + phase, giving diagonal dashes of four pixels: sums 0..3 take
      // color2 and 4..7 color1. Raising phase by 1 shifts the dashes by one pixel.
      for (; i < span && b[i]; ++i)
        colors[size_t(i - start)] = (int64_t(xOff) + lo + i + py + phase) % 8 < 4 ? col2 : col1;
      // The run's part within the device's columns.
      const int64_t x0 = std::max<int64_t>(int64_t(xOff) + lo + start, INT32_MIN);
      // The end is exclusive, so it may be one more than INT32_MAX. When the start is clipped, the
      // colour pointer advances by the same number of pixels.
      const int64_t x1 = std::min<int64_t>(int64_t(xOff) + lo + i, int64_t(INT32_MAX) + 1);
      if (x0 < x1)
        canvas.PlotRun(int32_t(x0), int32_t(py), colors.data() + (x0 - (int64_t(xOff) + lo + start)), int32_t(x1 - x0));
    }
  }
}

void TIEMask::DrawOverlay(TBitmap& bitmap, int32_t xDst, int32_t yDst, int32_t destWidth, int32_t destHeight,
                          int32_t offX, int32_t offY, int32_t srcWidth, int32_t srcHeight) {
  if (!Bits || IsEmpty() || (bitmap.PixelFormat() != pf24bit && bitmap.PixelFormat() != pf32bit)) return;
  const int64_t bytesPerPixel = bitmap.PixelFormat() == pf32bit ? 4 : 3;
  if (!DisplaySizeOk(destWidth, destHeight, srcWidth, srcHeight)) return;
  if (!ClipHiddenStart(xDst, destWidth, offX, srcWidth) || !ClipHiddenStart(yDst, destHeight, offY, srcHeight)) return;
  // Checked again because clipping can round the source away: with 10 display pixels showing 1
  // source pixel and 6 of them hidden, the skip rounds to 1 and nothing is left.
  if (!DisplaySizeOk(destWidth, destHeight, srcWidth, srcHeight)) return;
  BuildScaledCopy(destWidth, destHeight, offX, offY, srcWidth, srcHeight);
  const int64_t xs = int64_t(std::trunc(double(srcWidth) / destWidth * 16384));
  const int64_t ys = int64_t(std::trunc(double(srcHeight) / destHeight * 16384));
  // The step becomes 0 when one source pixel covers more than 16384 display pixels, and the range
  // below divides by it.
  if (xs <= 0 || ys <= 0) return;
  // Finds the first display row that shows mask row 0. With offY = -10 and a step of 8192, that is
  // 10 * 16384 / 8192 = 20.
  const int64_t r0 = std::max<int64_t>(((0 - int64_t(offY)) * 16384) / ys, 0);
  const int64_t r1 = std::min<int64_t>(
      {((int64_t(Height) - offY) * 16384) / ys + 1, int64_t(destHeight) - 1, int64_t(bitmap.Height()) - 1});
  const int64_t c0 = std::max<int64_t>(((0 - int64_t(offX)) * 16384) / xs, 0);
  const int64_t c1 = std::min<int64_t>(
      {((int64_t(Width) - offX) * 16384) / xs + 1, int64_t(destWidth) - 1, int64_t(bitmap.Width()) - 1});
  for (int64_t r = r0; r <= r1; ++r) {
    if (yDst + r >= bitmap.Height()) break;
    uint8_t* row = bitmap.ScanLine(int32_t(yDst + r));
    for (int64_t c = c0; c <= c1; ++c) {
      if (xDst + c >= bitmap.Width()) break;
      // Greys every second unselected pixel in a checkerboard, so the image still shows through,
      // and leaves selected pixels as they are. In 32-bit bitmaps the fourth byte is not written.
      if (ScaledPixel(int32_t(c), int32_t(r)) == 0 && ((r + c) & 1) == 0) {
        uint8_t* p = row + bytesPerPixel * (xDst + c);
        p[0] = p[1] = p[2] = 97;
      }
    }
  }
}

// --- TIEBitmap selection copies ---

void TIEBitmap::CopySelectionTo(TIEBitmap& dest, TIEMask& mask) {
  if (mask.IsEmpty()) return;
  const int32_t w = mask.X2 - mask.X1 + 1, h = mask.Y2 - mask.Y1 + 1;
  // The destination takes the size of the box and the source's format; CopyBitmap copies pixels
  // only between equal formats.
  if (!dest.Allocate(w, h, GetPixelFormat())) return;
  if (PixelFormat == ie8p && Palette && dest.Palette)
    std::memcpy(dest.Palette.get(), Palette.get(), sizeof(TRGB) * size_t(std::min(PaletteLength, dest.PaletteLength)));
  CopyRegionTo(dest, mask.X1, mask.Y1, 0, 0, w, h);
  // The box corner lands on destination pixel (0, 0), while the source keeps image coordinates.
  // The last argument also writes the selection into the destination's alpha, with 0 for
  // unselected pixels.
  mask.CopyBitmap(dest, *this, true, false, true);
}

void TIEBitmap::CopyThroughMask(TIEBitmap& dest, TIEMask& mask) {
  if (mask.IsEmpty()) return;
  // Works the other way round from CopySelectionTo: this bitmap's pixel (0, 0) goes to the box
  // corner in dest. Alpha is left out here, because that path would set unselected pixels of the
  // box to 0.
  mask.CopyBitmap(dest, *this, false, true, false);
  if (AlphaChannel) {
    if (TIEBitmap* da = dest.GetAlphaChannel()) {
      // The alpha channel is copied through the mask like an ordinary bitmap, so the destination's
      // alpha is kept where nothing is selected.
      mask.CopyBitmap(*da, *AlphaChannel, false, true, false);
    }
  }
}
