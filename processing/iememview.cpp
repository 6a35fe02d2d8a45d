/*
 * Holds a selection as three pieces of shared state, a pixel mask, an outline polygon and a flag,
 * that the select, deselect and load methods update together. The undo-like selection stack is
 * built on the stream format: pushing serialises the current selection into a memory stream,
 * popping parses it back. Opaque object bytes use the same integer helpers but are loaded under a
 * different failure rule. Coordinate mapping depends on the zoom factors alone.
 */
#include "processing/iememview.h"

#include <cmath>
#include <cstring>

#include "imagemodel/iehelpers.h"

TIEMemView::TIEMemView(std::unique_ptr<TIEBitmap> image) : TViruzIvView(std::move(image)) {}

TIEMemView::~TIEMemView() = default;

namespace {

// Shifting byte by byte fixes the order as little-endian whatever the host's own order is.
void WriteI32(TStream& s, int32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(uint32_t(v) >> (8 * i));
  s.WriteBuffer(b, 4);
}

// Leaves v untouched when fewer than four bytes arrive.
bool ReadI32(TStream& s, int32_t& v) {
  uint8_t b[4];
  if (s.Read(b, 4) != 4) return false;
  v = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  return true;
}

}  // namespace

void TIEMemView::SaveSelectionToStream(TStream& stream) {
  const uint8_t flag = selected_ ? 1 : 0;
  stream.WriteBuffer(&flag, 1);
  WriteI32(stream, int32_t(polygon_.size()));
  for (const TPoint& p : polygon_) {
    WriteI32(stream, p.x);
    WriteI32(stream, p.y);
  }
  // Without mask bits three zeros stand in for the geometry and no rows follow, so an empty
  // selection without points takes 1 + 4 + 12 = 17 bytes.
  const bool hasRows = mask_.Bits != nullptr;
  WriteI32(stream, hasRows ? mask_.Width : 0);
  WriteI32(stream, hasRows ? mask_.Height : 0);
  WriteI32(stream, hasRows ? mask_.BitsPerPixel : 0);
  if (hasRows)
    for (int32_t y = 0; y < mask_.Height; ++y) stream.WriteBuffer(mask_.Scanline(y), mask_.RowLen);
}

// The old selection is cleared before anything is read, so each early return leaves nothing
// selected.
void TIEMemView::LoadSelectionFromStream(TStream& stream, bool refresh) {
  selected_ = false;
  polygon_.clear();
  mask_.Empty();
  uint8_t flag = 0;
  int32_t count = 0;
  // A point takes 8 bytes, so a count of 3 needs 24 bytes still in the stream; checking this first
  // keeps a damaged count from causing a huge allocation.
  if (stream.Read(&flag, 1) != 1 || !ReadI32(stream, count) || count < 0 ||
      int64_t(count) * 8 > stream.Size() - stream.Position())
    return;
  std::vector<TPoint> polygon(static_cast<size_t>(count));
  for (TPoint& p : polygon)
    if (!ReadI32(stream, p.x) || !ReadI32(stream, p.y)) return;
  int32_t w = 0, h = 0, bpp = 0;
  if (!ReadI32(stream, w) || !ReadI32(stream, h) || !ReadI32(stream, bpp)) return;
  if (w > 0 && h > 0) {
    const int64_t rowLen = CalcRowLen64(w, bpp, 32);
    const int64_t need = CheckedMul(rowLen, h);
    if ((bpp != 1 && bpp != 8) || need < 0 || need > stream.Size() - stream.Position()) return;
    if (!mask_.AllocateBits(w, h, bpp)) return;
    for (int32_t y = 0; y < h; ++y)
      if (stream.Read(mask_.Scanline(y), mask_.RowLen) != mask_.RowLen) {
        mask_.Empty();
        return;
      }
    mask_.SyncRect();
    mask_.SyncFull();
  }
  // Polygon and flag are taken over only once the mask rows are in, so a cut stream cannot leave
  // an outline without its mask.
  polygon_ = std::move(polygon);
  selected_ = flag != 0;
  if (refresh) Update();
}

void TIEMemView::PushSelection() {
  auto s = std::make_unique<TMemoryStream>();
  SaveSelectionToStream(*s);
  selectionStack_.push_back(std::move(s));
}

void TIEMemView::PopSelection() {
  if (selectionStack_.empty()) return;
  TMemoryStream& s = *selectionStack_.back();
  // Saving left the position at the end of the stream, so it must be rewound before reading.
  s.SetPosition(0);
  LoadSelectionFromStream(s, false);
  selectionStack_.pop_back();
}

void TIEMemView::SelectRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t bitsPerPixel, int32_t value) {
  TIEBitmap* b = GetIEBitmap();
  if (!b || b->IsEmpty()) return;
  // The mask is reallocated only when its size or depth differs from what is needed; otherwise
  // clearing it is enough.
  if (mask_.Width != b->Width || mask_.Height != b->Height || mask_.BitsPerPixel != bitsPerPixel || !mask_.Bits)
    mask_.AllocateBits(b->Width, b->Height, bitsPerPixel);
  else
    mask_.Empty();
  for (int32_t y = y1; y <= y2; ++y) mask_.FillSpan(value, x1, y, x2);
  mask_.SyncRect();
  mask_.SyncFull();
  polygon_ = {TPoint{x1, y1}, TPoint{x2, y1}, TPoint{x2, y2}, TPoint{x1, y2}};
  selected_ = true;
}

void TIEMemView::SelectPolygon(std::span<const TPoint> points, int32_t bitsPerPixel, int32_t value) {
  TIEBitmap* b = GetIEBitmap();
  if (!b || b->IsEmpty() || points.size() < 3) {
    Deselect();
    return;
  }
  if (mask_.Width != b->Width || mask_.Height != b->Height || mask_.BitsPerPixel != bitsPerPixel || !mask_.Bits)
    mask_.AllocateBits(b->Width, b->Height, bitsPerPixel);
  else
    mask_.Empty();
  mask_.FillPolygon(value, points.data(), int32_t(points.size()));
  mask_.SyncRect();
  polygon_.assign(points.begin(), points.end());
  // The flag follows the mask, so a polygon that set no pixel does not count as a selection.
  selected_ = !mask_.IsEmpty();
}

void TIEMemView::Deselect() {
  mask_.Empty();
  polygon_.clear();
  selected_ = false;
}

// Truncation goes towards zero: at zoom 2, client 5 gives 2 and client -1 gives 0. The zoom test
// avoids dividing by zero.
int32_t TIEMemView::XScr2Bmp(int32_t x) const { return ZoomX > 0 ? int32_t(std::trunc(x / ZoomX)) : 0; }
int32_t TIEMemView::YScr2Bmp(int32_t y) const { return ZoomY > 0 ? int32_t(std::trunc(y / ZoomY)) : 0; }
// Not an exact inverse below zoom 1: at 0.5, image 5 maps to client 2, which maps back to 4.
int32_t TIEMemView::XBmp2Scr(int32_t x) const { return int32_t(std::trunc(x * ZoomX)); }
int32_t TIEMemView::YBmp2Scr(int32_t y) const { return int32_t(std::trunc(y * ZoomY)); }

void TIEMemView::SaveObjectsToStream(TStream& stream) {
  WriteI32(stream, int32_t(Objects.size()));
  if (!Objects.empty()) stream.WriteBuffer(Objects.data(), int64_t(Objects.size()));
}

void TIEMemView::LoadObjectsFromStream(TStream& stream) {
  int32_t n = 0;
  if (!ReadI32(stream, n) || n < 0 || n > stream.Size() - stream.Position()) return;
  // Read into a local buffer first, so a short read keeps the previous objects, unlike a failed
  // selection load. A stored count of 0 does replace them with nothing.
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  if (n > 0 && stream.Read(bytes.data(), n) != n) return;
  Objects = std::move(bytes);
}
