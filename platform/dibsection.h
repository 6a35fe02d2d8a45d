#pragma once
// A device-independent bitmap section of our own: plain memory with rows
// stored bottom-up and padded to 32 bits, selected into a memory device
// context that drawing calls write through. Also the four DrawDib calls the
// image model uses, drawing a packed device-independent bitmap into such a
// context. Nothing here talks to a window system.

#include <cstdint>
#include <memory>
#include <span>

// The 40-byte header of a device-independent bitmap, little-endian when
// stored. A positive height stores rows bottom-up, a negative one top-down.
struct TBitmapInfoHeader {
  uint32_t biSize = 40;
  int32_t biWidth = 0;
  int32_t biHeight = 0;
  uint16_t biPlanes = 1;
  uint16_t biBitCount = 0;
  uint32_t biCompression = 0;  // 0: uncompressed RGB
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};

// One colour-table entry.
struct TRGBQuad {
  uint8_t rgbBlue = 0;
  uint8_t rgbGreen = 0;
  uint8_t rgbRed = 0;
  uint8_t rgbReserved = 0;
};

constexpr uint32_t kBiRgb = 0;

// The pixel memory of a section. 1-bit sections have the device colours
// black (0) and white (1).
class TDibSection {
 public:
  // 1, 24 or 32 bits per pixel; false (and an empty section) for another
  // depth, a side below 1 or above 1,000,000, or memory that cannot be had.
  bool Create(int32_t width, int32_t height, int32_t bitCount);
  void Free();

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  int32_t BitCount() const { return bitCount_; }
  int32_t RowLen() const { return rowLen_; }
  // First byte of the memory (the bottom row).
  uint8_t* Bits() const { return bits_.get(); }
  // Row `row` counted from the top; nullptr outside the section.
  uint8_t* ScanLine(int32_t row) const;

 private:
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t bitCount_ = 0;
  int32_t rowLen_ = 0;
  std::unique_ptr<uint8_t[]> bits_;
};

// A memory device context: drawing into it writes the pixels of the section
// selected into it.
struct TMemoryDC {
  TDibSection* Selected = nullptr;
};

// State of a DrawDib context (nothing is kept between draws here).
struct TDrawDibContext {};

std::unique_ptr<TDrawDibContext> IEDrawDibOpen();
bool IEDrawDibClose(std::unique_ptr<TDrawDibContext>& context);
// Draws source rectangle (xSrc, ySrc, srcWidth, srcHeight) of a packed
// uncompressed device-independent bitmap of 1, 4, 8, 16 (5-5-5), 24 or 32
// bits into rectangle (xDst, yDst, dstWidth, dstHeight) of the section
// selected into `dc`, stretching by nearest neighbour; source y counts from
// the top of the picture. A 1-bit section takes the nearer of black and
// white. False, with nothing drawn, when the header is not such a bitmap,
// `bits` is shorter than its rows or a rectangle is empty; indices past the
// colour table draw black; parts outside either bitmap are clipped.
bool IEDrawDibDraw(TDrawDibContext* context, TMemoryDC* dc, int32_t xDst, int32_t yDst, int32_t dstWidth,
                   int32_t dstHeight, const TBitmapInfoHeader& header, std::span<const TRGBQuad> colors,
                   std::span<const uint8_t> bits, int32_t xSrc, int32_t ySrc, int32_t srcWidth, int32_t srcHeight,
                   uint32_t flags);
// Colour sections need no palette: nothing to realise, 0 colours changed.
int32_t IEDrawDibRealize(TDrawDibContext* context, TMemoryDC* dc, bool background);
