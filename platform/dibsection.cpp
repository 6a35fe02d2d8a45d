/*
 * Keeps an uncompressed bitmap in memory and draws device-independent bitmaps into it, scaled and
 * converted to its bit depth. Create allocates the pixels and ScanLine finds a row by its number
 * from the top. IEDrawDibDraw checks the header and the length of the source, then takes each
 * destination pixel inside the section back to a source pixel, which SourcePixel reads as a colour
 * and PutPixel stores. A section must have been created and selected into the device context
 * before anything is drawn.
 */
#include "platform/dibsection.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr int32_t kMaxSide = 1000000;

// Rows are padded to whole 32-bit words: 5 pixels of 24 bits are 120 bits, which take 4 words, so
// 16 bytes.
int64_t RowBytes(int64_t width, int32_t bitCount) { return ((width * bitCount + 31) / 32) * 4; }

struct Rgb {
  uint8_t b, g, r;
};

// One pixel of source row `row` at column x.
Rgb SourcePixel(const uint8_t* row, int32_t x, int32_t bitCount, std::span<const TRGBQuad> colors) {
  auto fromIndex = [&](uint32_t i) {
    // A colour table shorter than the bit depth allows is accepted: an index past its end gives
    // black.
    if (i >= colors.size()) return Rgb{0, 0, 0};
    const TRGBQuad& q = colors[i];
    return Rgb{q.rgbBlue, q.rgbGreen, q.rgbRed};
  };
  switch (bitCount) {
    case 1:
      // The leftmost pixel is the highest bit: x = 10 is in byte 1, shifted down by 5.
      return fromIndex((row[x >> 3] >> (7 - (x & 7))) & 1);
    case 4:
      return fromIndex((row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15);
    case 8:
      return fromIndex(row[x]);
    case 16: {
      const uint32_t v = uint32_t(row[2 * x]) | (uint32_t(row[2 * x + 1]) << 8);
      // The top bits are repeated at the bottom so that the full range is reached: 31 becomes 255,
      // not 248, and 0 stays 0.
      auto expand = [](uint32_t c) { return uint8_t((c << 3) | (c >> 2)); };
      return Rgb{expand(v & 31), expand((v >> 5) & 31), expand((v >> 10) & 31)};
    }
    case 24:
      return Rgb{row[3 * x], row[3 * x + 1], row[3 * x + 2]};
    default:
      return Rgb{row[4 * x], row[4 * x + 1], row[4 * x + 2]};
  }
}

void PutPixel(uint8_t* row, int32_t x, int32_t bitCount, Rgb c) {
  switch (bitCount) {
    case 1: {
      // The nearer of the two device colours.
      const bool white = int32_t(c.r) + c.g + c.b > 382;
      const auto mask = uint8_t(0x80u >> (x & 7));
      if (white)
        row[x >> 3] |= mask;
      else
        row[x >> 3] &= uint8_t(~mask);
      break;
    }
    case 24:
      row[3 * x] = c.b;
      row[3 * x + 1] = c.g;
      row[3 * x + 2] = c.r;
      break;
    default:
      row[4 * x] = c.b;
      row[4 * x + 1] = c.g;
      row[4 * x + 2] = c.r;
      row[4 * x + 3] = 0;
      break;
  }
}

}  // namespace

bool TDibSection::Create(int32_t width, int32_t height, int32_t bitCount) {
  // The old pixels go first, so a refused size or a failed allocation leaves the section empty.
  Free();
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return false;
  if (bitCount != 1 && bitCount != 24 && bitCount != 32) return false;
  const int64_t rowLen = RowBytes(width, bitCount);
  const int64_t size = rowLen * height;  // at most 4e6 x 1e6: no overflow
  bits_.reset(new (std::nothrow) uint8_t[size_t(size)]());
  if (!bits_) return false;
  width_ = width;
  height_ = height;
  bitCount_ = bitCount;
  rowLen_ = int32_t(rowLen);
  return true;
}

void TDibSection::Free() {
  bits_.reset();
  width_ = height_ = bitCount_ = rowLen_ = 0;
}

uint8_t* TDibSection::ScanLine(int32_t row) const {
  if (!bits_ || row < 0 || row >= height_) return nullptr;
  // The bottom row comes first in memory: with 3 rows, row 0 starts at 2 * rowLen_.
  return bits_.get() + (int64_t(height_) - row - 1) * rowLen_;
}

std::unique_ptr<TDrawDibContext> IEDrawDibOpen() { return std::make_unique<TDrawDibContext>(); }

bool IEDrawDibClose(std::unique_ptr<TDrawDibContext>& context) {
  const bool had = context != nullptr;
  context.reset();
  return had;
}

int32_t IEDrawDibRealize(TDrawDibContext*, TMemoryDC*, bool) { return 0; }

bool IEDrawDibDraw(TDrawDibContext* context, TMemoryDC* dc, int32_t xDst, int32_t yDst, int32_t dstWidth,
                   int32_t dstHeight, const TBitmapInfoHeader& header, std::span<const TRGBQuad> colors,
                   std::span<const uint8_t> bits, int32_t xSrc, int32_t ySrc, int32_t srcWidth, int32_t srcHeight,
                   uint32_t /*flags*/) {
  if (!context || !dc || !dc->Selected || !dc->Selected->Bits()) return false;
  TDibSection& target = *dc->Selected;
  // The header is checked as it would come from a file or the clipboard.
  const int32_t bpp = header.biBitCount;
  if (header.biCompression != kBiRgb || header.biPlanes != 1) return false;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return false;
  const int64_t w = header.biWidth;
  // Widened before the sign is turned, as the negative of the lowest int32_t does not fit in 32
  // bits.
  const int64_t hAbs = header.biHeight < 0 ? -int64_t(header.biHeight) : int64_t(header.biHeight);
  if (w < 1 || hAbs < 1 || w > kMaxSide || hAbs > kMaxSide) return false;
  const int64_t rowLen = RowBytes(w, bpp);
  // Only whole rows count, so a cut-off last row is refused before any pixel is read.
  if (int64_t(bits.size()) / rowLen < hAbs) return false;
  if (dstWidth < 1 || dstHeight < 1 || srcWidth < 1 || srcHeight < 1) return false;
  const bool bottomUp = header.biHeight > 0;

  // Destination pixels outside the section are clipped; a source pixel
  // outside the bitmap is not drawn.
  const int64_t x0 = std::max<int64_t>(xDst, 0), x1 = std::min<int64_t>(int64_t(xDst) + dstWidth, target.Width());
  const int64_t y0 = std::max<int64_t>(yDst, 0), y1 = std::min<int64_t>(int64_t(yDst) + dstHeight, target.Height());
  for (int64_t y = y0; y < y1; ++y) {
    // Measured from yDst, not from the clipped y0, so clipping does not shift the picture. The
    // division rounds down: 2 source rows over 4 destination rows give 0, 0, 1, 1.
    const int64_t sy = ySrc + (y - yDst) * srcHeight / dstHeight;
    if (sy < 0 || sy >= hAbs) continue;
    const uint8_t* srow = bits.data() + (bottomUp ? hAbs - 1 - sy : sy) * rowLen;
    uint8_t* drow = target.ScanLine(int32_t(y));
    for (int64_t x = x0; x < x1; ++x) {
      const int64_t sx = xSrc + (x - xDst) * srcWidth / dstWidth;
      if (sx < 0 || sx >= w) continue;
      PutPixel(drow, int32_t(x), target.BitCount(), SourcePixel(srow, int32_t(sx), bpp, colors));
    }
  }
  return true;
}
