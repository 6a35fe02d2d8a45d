// Fuzzes the selection mask and the region copies with arbitrary geometry:
// polygons with any points (separators included), moves, inversion, the
// display copies and the copies through the mask and between buffers. A
// selection restored from a stream or the clipboard carries such values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iemask.h"
#include "imagemodel/iemaskcanvas.h"
#include "platform/sysbitmap.h"

namespace {

// Hands out the fuzz input piece by piece. Once the data run out Byte() keeps returning 0 without
// moving, so the target needs no length checks and a short input still goes through the calls
// below.
class TReader {
 public:
  TReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Puts the first byte highest: 00 00 01 02 gives 258, and FF FF FF FF gives -1. Any 32-bit value
  // can come out, the extremes included.
  int32_t Int() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
    return int32_t(v);
  }
  bool More() const { return pos_ < size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class TNullCanvas : public TIEMaskCanvas {
 public:
  void PlotPixel(int32_t, int32_t, TRGB) override { ++plotted; }
  void XorStretchBits(int32_t, int32_t, int32_t, int32_t, const uint8_t*, int32_t, int32_t, int32_t, int32_t, int32_t,
                      int32_t, int32_t) override {}
  int64_t plotted = 0;
};

// Never returns null: when Allocate fails the bitmap comes back without the fill, so callers may
// dereference the result either way.
std::unique_ptr<TIEBitmap> SmallBuffer(int32_t w, int32_t h, TIEPixelFormat pf) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocation(ieInMemory);
  b->MemoryThreshold = int64_t(1) << 40;
  if (b->Allocate(w, h, pf)) b->Fill(0x808080);
  return b;
}

}  // namespace

// The order of the reads is the input's format. A read added or removed in the middle changes what
// every later byte means for inputs already saved.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TReader in(data, size);
  // Sizes run from 1 to 64, never zero: a byte of 200 gives 1 + 200 % 64 = 9.
  const int32_t w = 1 + in.Byte() % 64, h = 1 + in.Byte() % 64;
  const int32_t depth = (in.Byte() & 1) ? 8 : 1;
  TIEMask mask;
  if (!mask.AllocateBits(w, h, depth)) return 0;
  // Stays 0 to 255 even when the mask is 1 bit deep.
  const int32_t value = in.Byte();
  const int32_t count = in.Byte() % 24;
  std::vector<TPoint> points;
  for (int32_t i = 0; i < count; ++i) {
    // Of 256 kinds, 16 give a separator, 32 a full-range point and 208 a point from -64 to 191,
    // which can miss the mask on either side. After the data end kind is 0, so the remaining
    // points are separators.
    const uint8_t kind = in.Byte();
    // Mostly coordinates near the mask, sometimes anything, sometimes a separator.
    if (kind < 16)
      points.push_back({TIEMask::kPolygonSeparator, 0});
    else if (kind < 48)
      points.push_back({in.Int(), in.Int()});
    else
      points.push_back({int32_t(in.Byte()) - 64, int32_t(in.Byte()) - 64});
  }
  mask.FillPolygons(value, points.data(), int32_t(points.size()));

  int32_t dx = in.Int(), dy = in.Int();
  mask.Translate(dx, dy, (in.Byte() & 1) != 0);
  if (in.Byte() & 1) mask.Invert(in.Byte());
  mask.SyncRect();

  const TIEPixelFormat formats[] = {ie1g, ie8g, ie8p, ie24RGB, ieGray16, ie32f, ieCMYK, ieRGB48, ieCIELab, ieRGBA32};
  // The modulus must equal the number of entries in formats.
  const TIEPixelFormat pf = formats[in.Byte() % 10];
  // Both buffers share a format, but their sizes are drawn separately from each other and from the
  // mask, so the copies meet mismatched bounds.
  auto a = SmallBuffer(1 + in.Byte() % 80, 1 + in.Byte() % 80, pf);
  auto b = SmallBuffer(1 + in.Byte() % 80, 1 + in.Byte() % 80, pf);
  const uint8_t flags = in.Byte();
  mask.CopyBitmap(*b, *a, flags & 1, flags & 2, flags & 4);
  a->CopyRegionTo(*b, in.Int(), in.Int(), in.Int(), in.Int(), in.Int(), in.Int());
  a->CopyAlphaRegionTo(*b, in.Int(), in.Int(), in.Int(), in.Int(), in.Int(), in.Int());
  b->FillRect(in.Int(), in.Int(), in.Int(), in.Int(), 0x123456);
  // Positions and sizes reach 89, past the largest buffer side of 80, and the offsets run from
  // -100 to 155.
  b->MoveRegion(in.Byte() % 90, in.Byte() % 90, in.Byte() % 90, in.Byte() % 90, int32_t(in.Byte()) - 100,
                int32_t(in.Byte()) - 100, 7);
  if (pf == ie24RGB || pf == ie8g) {
    TIEBitmap cut;
    a->CopySelectionTo(cut, mask);
    cut.CopyThroughMask(*b, mask);
  }
  b->SetCanvasSize(1 + in.Byte() % 90, 1 + in.Byte() % 90, 3, 9, in.Byte() % 4, in.Byte() % 4);

  // The display copies, with display and source rectangles of any placement.
  TNullCanvas canvas;
  const int32_t dw = 1 + in.Byte() % 200, dh = 1 + in.Byte() % 200;
  // Unlike dw and dh, the source sizes may be zero or negative: a byte of 8 gives 0, and 0 gives
  // -8.
  const int32_t sw = int32_t(in.Byte()) - 8, sh = int32_t(in.Byte()) - 8;
  const int32_t ox = int32_t(in.Byte()) - 128, oy = int32_t(in.Byte()) - 128;
  mask.DrawOutline(canvas, in.Int(), in.Int(), dw, dh, ox, oy, sw, sh, in.Int(), 0xFF, 0);
  TBitmap overlay;
  if (overlay.SetPixelFormat(pf24bit) && overlay.SetSize(1 + in.Byte() % 100, 1 + in.Byte() % 100))
    mask.DrawOverlay(overlay, int32_t(in.Byte()) - 128, int32_t(in.Byte()) - 128, dw, dh, ox, oy, sw, sh);
  return 0;
}
