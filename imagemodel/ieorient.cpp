// The eight right-angle transforms of an image buffer and the EXIF
// orientation built on them. Rows that keep their axis are copied row by
// row; the four transforms that exchange the axes walk the destination in
// small tiles so that both buffers are read and written a cache line at a
// time. A source in a temporary file is read once per band of destination
// rows, one row at a time.

#include <algorithm>
#include <cstring>
#include <vector>

#include "imagemodel/ierotate.h"
#include "imagemodel/ieaccessscope.h"
#include "imagemodel/ierebuild.h"

namespace {

// Pixel movers: one per pixel size, chosen once per call.
template <int B>
struct BytePixel {
  static constexpr int kBytes = B;
  static void Copy(uint8_t* d, int32_t dx, const uint8_t* s, int32_t sx) {
    std::memcpy(d + int64_t(dx) * B, s + int64_t(sx) * B, B);
  }
};
struct BitPixel {
  static constexpr int kBytes = 0;  // packed bits
  static void Copy(uint8_t* d, int32_t dx, const uint8_t* s, int32_t sx) { SetPixelBit(d, dx, GetPixelBit(s, sx)); }
};

bool SwapsAxes(TIEOrientOp op) {
  return op == TIEOrientOp::Transpose || op == TIEOrientOp::Rotate90CW || op == TIEOrientOp::Rotate90CCW ||
         op == TIEOrientOp::Transverse;
}

// For the axis-swapping transforms, destination pixel (x, y) reads source
// column sx(y) of source row sy(x).
struct SwapMap {
  bool columnFromEnd;  // sx = W-1-y instead of y
  bool rowFromEnd;     // sy = H-1-x instead of x
};
SwapMap SwapMapOf(TIEOrientOp op) {
  switch (op) {
    case TIEOrientOp::Transpose:
      return {false, false};
    case TIEOrientOp::Rotate90CW:
      return {false, true};
    case TIEOrientOp::Rotate90CCW:
      return {true, false};
    default:
      return {true, true};  // Transverse
  }
}

template <class Px>
void CopyRowMirrored(uint8_t* d, const uint8_t* s, int32_t w) {
  for (int32_t x = 0; x < w; ++x) Px::Copy(d, x, s, w - 1 - x);
}

template <class Px>
void OrientKeepAxes(TIEBitmap& src, TIEBitmap& dst, TIEOrientOp op) {
  const int32_t w = src.Width, h = src.Height;
  const bool mirror = op == TIEOrientOp::FlipH || op == TIEOrientOp::Rotate180;
  const bool upsideDown = op == TIEOrientOp::FlipV || op == TIEOrientOp::Rotate180;
  const size_t rowBytes = size_t(std::min(src.RowLen, dst.RowLen));
  for (int32_t y = 0; y < h; ++y) {
    const auto* s = static_cast<const uint8_t*>(src.GetScanline(upsideDown ? h - 1 - y : y));
    auto* d = static_cast<uint8_t*>(dst.GetScanline(y));
    if (!s || !d) continue;
    if (!mirror)
      std::memcpy(d, s, rowBytes);
    else
      CopyRowMirrored<Px>(d, s, w);
  }
}

// Destination rows [y0, y1) from a source whose rows are all at hand.
template <class Px>
void SwapBandFromTable(const std::vector<uint8_t*>& srcRows, int32_t srcW, int32_t srcH, uint8_t* const* dstRows,
                       int32_t y0, int32_t y1, int32_t dstW, SwapMap map) {
  constexpr int32_t kTile = 32;
  for (int32_t ty = y0; ty < y1; ty += kTile) {
    const int32_t tyEnd = std::min(ty + kTile, y1);
    for (int32_t tx = 0; tx < dstW; tx += kTile) {
      const int32_t txEnd = std::min(tx + kTile, dstW);
      for (int32_t y = ty; y < tyEnd; ++y) {
        uint8_t* d = dstRows[y - y0];
        const int32_t sx = map.columnFromEnd ? srcW - 1 - y : y;
        if (map.rowFromEnd) {
          for (int32_t x = tx; x < txEnd; ++x) Px::Copy(d, x, srcRows[size_t(srcH - 1 - x)], sx);
        } else {
          for (int32_t x = tx; x < txEnd; ++x) Px::Copy(d, x, srcRows[size_t(x)], sx);
        }
      }
    }
  }
}

// The same for whole-byte pixels of a source whose rows lie at one fixed
// distance from each other: the source pointer walks down a column.
template <int B>
void SwapBandStrided(const uint8_t* srcRow0, std::ptrdiff_t srcStride, int32_t srcW, int32_t srcH,
                     uint8_t* const* dstRows, int32_t y0, int32_t y1, int32_t dstW, SwapMap map) {
  // 16 x 16 pixels: the stretches of source and destination rows that one
  // tile touches stay in the first-level cache together.
  constexpr int32_t kTileY = 16, kTileX = 16;
  const std::ptrdiff_t step = map.rowFromEnd ? -srcStride : srcStride;
  for (int32_t ty = y0; ty < y1; ty += kTileY) {
    const int32_t tyEnd = std::min(ty + kTileY, y1);
    for (int32_t tx = 0; tx < dstW; tx += kTileX) {
      const int32_t txEnd = std::min(tx + kTileX, dstW);
      const int32_t firstRow = map.rowFromEnd ? srcH - 1 - tx : tx;
      for (int32_t y = ty; y < tyEnd; ++y) {
        const int32_t sx = map.columnFromEnd ? srcW - 1 - y : y;
        const uint8_t* s = srcRow0 + firstRow * srcStride + std::ptrdiff_t(sx) * B;
        uint8_t* d = dstRows[y - y0] + std::ptrdiff_t(tx) * B;
        for (int32_t x = tx; x < txEnd; ++x, s += step, d += B) std::memcpy(d, s, B);
      }
    }
  }
}

// The fixed distance between consecutive rows, or 0 when there is none.
std::ptrdiff_t FixedStride(const std::vector<uint8_t*>& rows) {
  if (rows.size() < 2) return 0;
  const std::ptrdiff_t stride = rows[1] - rows[0];
  for (size_t i = 2; i < rows.size(); ++i)
    if (rows[i] - rows[i - 1] != stride) return 0;
  return stride;
}

// Destination rows [y0, y1) from a source read one row at a time.
template <class Px>
void SwapBandFromRows(TIEBitmap& src, uint8_t* const* dstRows, int32_t y0, int32_t y1, SwapMap map) {
  const int32_t srcW = src.Width, srcH = src.Height;
  for (int32_t sy = 0; sy < srcH; ++sy) {
    const auto* s = static_cast<const uint8_t*>(src.GetScanline(sy));
    if (!s) continue;
    const int32_t x = map.rowFromEnd ? srcH - 1 - sy : sy;
    for (int32_t y = y0; y < y1; ++y) Px::Copy(dstRows[y - y0], x, s, map.columnFromEnd ? srcW - 1 - y : y);
  }
}

template <class Px>
bool OrientSwapAxes(TIEBitmap& src, TIEBitmap& dst, TIEOrientOp op) {
  const SwapMap map = SwapMapOf(op);
  const int32_t dstW = dst.Width, dstH = dst.Height;
  const bool srcStable = src.Location != ieInTempFile;
  const bool dstStable = dst.Location != ieInTempFile;
  std::vector<uint8_t*> srcRows;
  if (srcStable) srcRows = StableRowTable(src);
  const std::ptrdiff_t stride = FixedStride(srcRows);

  // Destination rows in a file are built in memory a band at a time.
  constexpr int64_t kBandBytes = 32 << 20;
  const int32_t band = dstStable ? dstH : int32_t(std::clamp<int64_t>(kBandBytes / dst.RowLen, 1, dstH));
  std::vector<uint8_t> scratch;
  std::vector<uint8_t*> rows(static_cast<size_t>(band));
  if (!dstStable) {
    const int64_t bytes = CheckedMul(band, dst.RowLen);
    if (bytes < 0) return false;
    scratch.assign(size_t(bytes), 0);
  } else {
    const auto all = StableRowTable(dst);
    std::copy(all.begin(), all.end(), rows.begin());
  }
  for (int32_t y0 = 0; y0 < dstH; y0 += band) {
    const int32_t y1 = std::min(y0 + band, dstH);
    if (!dstStable)
      for (int32_t y = y0; y < y1; ++y) rows[size_t(y - y0)] = scratch.data() + int64_t(y - y0) * dst.RowLen;
    uint8_t* const* bandRows = dstStable ? rows.data() + y0 : rows.data();
    [&] {
      if constexpr (Px::kBytes > 0) {
        if (srcStable && stride != 0)
          return SwapBandStrided<Px::kBytes>(srcRows[0], stride, src.Width, src.Height, bandRows, y0, y1, dstW, map);
      }
      if (srcStable)
        SwapBandFromTable<Px>(srcRows, src.Width, src.Height, bandRows, y0, y1, dstW, map);
      else
        SwapBandFromRows<Px>(src, bandRows, y0, y1, map);
    }();
    if (!dstStable)
      for (int32_t y = y0; y < y1; ++y) {
        void* d = dst.GetScanline(y);
        if (d) std::memcpy(d, bandRows[y - y0], size_t(dst.RowLen));
      }
  }
  return true;
}

template <class Px>
bool OrientWith(TIEBitmap& src, TIEBitmap& dst, TIEOrientOp op) {
  if (SwapsAxes(op)) return OrientSwapAxes<Px>(src, dst, op);
  OrientKeepAxes<Px>(src, dst, op);
  return true;
}

}  // namespace

bool OrientBitmap(TIEBitmap& src, TIEBitmap& dst, TIEOrientOp op) {
  if (&src == &dst || src.IsEmpty()) return false;
  const int32_t w = src.GetWidth(), h = src.GetHeight();
  const TIEPixelFormat pf = src.GetPixelFormat();
  const bool swap = SwapsAxes(op);
  if (dst.RowAlign != src.RowAlign) {
    dst.RowAlign = src.RowAlign;
    dst.Reallocate = true;
  }
  if (!dst.Allocate(swap ? h : w, swap ? w : h, pf)) return false;
  CopyPalette(src, dst);

  TIEAccessScope readOnly(src, ieaRead);
  TIEAccessScope writeOnly(dst, ieaWrite);
  bool ok = false;
  switch (src.BitCount) {
    case 1:
      ok = OrientWith<BitPixel>(src, dst, op);
      break;
    case 8:
      ok = OrientWith<BytePixel<1>>(src, dst, op);
      break;
    case 16:
      ok = OrientWith<BytePixel<2>>(src, dst, op);
      break;
    case 24:
      ok = OrientWith<BytePixel<3>>(src, dst, op);
      break;
    case 32:
      ok = OrientWith<BytePixel<4>>(src, dst, op);
      break;
    case 48:
      ok = OrientWith<BytePixel<6>>(src, dst, op);
      break;
    default:
      ok = false;
      break;
  }
  // A flip or turn moves pixels without changing one: src's Full holds.
  dst.SetFull(ok && src.Full);
  return ok;
}

bool OrientBitmapInPlace(TIEBitmap& bitmap, TIEOrientOp op, bool withAlpha) {
  if (op == TIEOrientOp::Identity || bitmap.IsEmpty()) return true;
  TIEBitmap turned;
  turned.SetLocation(ScratchLike(bitmap.Location));
  if (!OrientBitmap(bitmap, turned, op)) return false;
  std::unique_ptr<TIEBitmap> alpha;
  if (withAlpha && bitmap.AlphaChannel && !bitmap.AlphaChannel->IsEmpty()) {
    alpha = std::make_unique<TIEBitmap>();
    alpha->IsAlphaChannel = true;
    alpha->SetLocation(turned.Location);
    if (!OrientBitmap(*bitmap.AlphaChannel, *alpha, op)) return false;
    alpha->IsAlphaChannel = true;
  }
  TakeContents(bitmap, turned);
  if (alpha) bitmap.ReplaceAlphaChannel(std::move(alpha));
  return true;
}

void Rotate90CW24(TIEBitmap& src, TIEBitmap& dst) { OrientBitmap(src, dst, TIEOrientOp::Rotate90CW); }
void Rotate90CCW24(TIEBitmap& src, TIEBitmap& dst) { OrientBitmap(src, dst, TIEOrientOp::Rotate90CCW); }
void Rotate90CW8(TIEBitmap& src, TIEBitmap& dst) { OrientBitmap(src, dst, TIEOrientOp::Rotate90CW); }
void Rotate90CCW8(TIEBitmap& src, TIEBitmap& dst) { OrientBitmap(src, dst, TIEOrientOp::Rotate90CCW); }

TIEOrientOp ExifOrientationOp(int32_t orientation) {
  // Each value names where the stored rows and columns are meant to be
  // seen: 5 stores the picture mirrored about its main diagonal (row 0 is
  // the left side, column 0 the top), 7 about the other diagonal (row 0 is
  // the right side, column 0 the bottom).
  switch (orientation) {
    case 2:
      return TIEOrientOp::FlipH;
    case 3:
      return TIEOrientOp::Rotate180;
    case 4:
      return TIEOrientOp::FlipV;
    case 5:
      return TIEOrientOp::Transpose;
    case 6:
      return TIEOrientOp::Rotate90CW;
    case 7:
      return TIEOrientOp::Transverse;
    case 8:
      return TIEOrientOp::Rotate90CCW;
    default:
      return TIEOrientOp::Identity;
  }
}

void ApplyExifOrientation(TIEBitmap& bitmap, int32_t orientation) {
  OrientBitmapInPlace(bitmap, ExifOrientationOp(orientation), true);
}
