#include "imagemodel/ieflip.h"

#include <cstring>
#include <vector>

#include "imagemodel/iebitmap.h"

namespace {

// Whole pixels of `Size` bytes, taken from the right end.
template <int Size>
void MirrorPixels(uint8_t* dest, const uint8_t* source, int32_t width) {
  const uint8_t* s = source + int64_t(width - 1) * Size;
  for (int32_t x = 0; x < width; ++x, dest += Size, s -= Size) std::memcpy(dest, s, Size);
}

// Pixel x of a 1-bit row is bit 7 - (x and 7) of byte x shr 3. The bytes
// are taken in reverse order and bit-reversed; when the width is not a
// multiple of 8 the padding bits of the last byte land in front, so the row
// is shifted left by their number.
void MirrorBits(uint8_t* dest, const uint8_t* source, int32_t width, uint8_t* scratch) {
  const int32_t n = (width + 7) / 8;
  const int32_t padding = (8 - width % 8) % 8;
  uint8_t* out = padding == 0 ? dest : scratch;
  for (int32_t i = 0; i < n; ++i) {
    uint8_t b = source[n - 1 - i];
    ReverseBitsByte(b);
    out[i] = b;
  }
  if (padding != 0) CopyBits(dest, scratch, 0, padding, width, n);
}

}  // namespace

void MirrorRow(uint8_t* dest, const uint8_t* source, int32_t width, int32_t pixelFormat, uint8_t* scratch) {
  if (width <= 0) return;
  switch (pixelFormat) {
    case ie1g:
      MirrorBits(dest, source, width, scratch);
      break;
    case ie8p:
    case ie8g:
      MirrorPixels<1>(dest, source, width);
      break;
    case ieGray16:
      MirrorPixels<2>(dest, source, width);
      break;
    case ie24RGB:
    case ieCIELab:
      MirrorPixels<3>(dest, source, width);
      break;
    case ie32f:
    case ieCMYK:
    case ieRGBA32:
      MirrorPixels<4>(dest, source, width);
      break;
    case ieRGB48:
      MirrorPixels<6>(dest, source, width);
      break;
    default:
      break;
  }
}

void FlipBitmap(TIEBitmap& bitmap, uint8_t direction) {
  if (direction != kFlipHorizontal && direction != kFlipVertical) return;
  if (bitmap.IsEmpty()) return;
  const int32_t width = bitmap.GetWidth();
  const int32_t height = bitmap.GetHeight();
  const TIEPixelFormat pf = bitmap.GetPixelFormat();
  const size_t rowLen = size_t(bitmap.GetRowLen());
  // One scratch row stands in for a whole temporary image: rows are
  // exchanged in place (at most two held at once, through LockScanline for
  // temporary-file storage), so a flip needs no second picture's memory.
  std::vector<uint8_t> row(rowLen);
  std::vector<uint8_t> bits(pf == ie1g ? rowLen : 0);
  if (direction == kFlipHorizontal) {
    for (int32_t y = 0; y < height; ++y) {
      auto* line = static_cast<uint8_t*>(bitmap.GetScanline(y));
      if (!line) continue;
      std::memcpy(row.data(), line, rowLen);
      MirrorRow(line, row.data(), width, pf, bits.data());
    }
  } else {
    for (int32_t top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
      auto* a = static_cast<uint8_t*>(bitmap.LockScanline(top));
      auto* b = static_cast<uint8_t*>(bitmap.GetScanline(bottom));
      if (a && b) {
        std::memcpy(row.data(), a, rowLen);
        std::memcpy(a, b, rowLen);
        std::memcpy(b, row.data(), rowLen);
      }
      bitmap.UnlockScanline(top);
    }
  }
  bitmap.ReleaseMappedRows();
  if (bitmap.HasAlphaChannel()) FlipBitmap(*bitmap.AlphaChannel, direction);
}
