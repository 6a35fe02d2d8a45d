/*
 * Keeps a 1-bit or 24-bit image in a DIB section that is selected into a memory device context.
 * AllocateBits sets up header, context and section together and FreeImage takes the last two down
 * together, so a non-null Bits means that pixels exist. GetScanline and Assign test it before they
 * touch a row.
 */
#include "imagemodel/iedibbitmap.h"

#include <cstring>

TIEDibbitmap::TIEDibbitmap() {
  BitmapInfo.bmiHeader = TBitmapInfoHeader{};
  BitmapInfo.bmiColors[0] = TRGBQuad{0, 0, 0, 0};
  BitmapInfo.bmiColors[1] = TRGBQuad{255, 255, 255, 0};
}

TIEDibbitmap::~TIEDibbitmap() { FreeImage(); }

void* TIEDibbitmap::GetScanline(int32_t row) {
  if (!Bits) return nullptr;
  // Rows lie bottom-up: with Height 3, row 0 starts at Bits + 2 * RowLen and row 2 at Bits. The
  // row must lie in 0..Height - 1.
  return Bits + (int64_t(Height) - row - 1) * int64_t(RowLen);
}

TIEPixelFormat TIEDibbitmap::GetPixelFormat() const {
  if (BitCount == 1) return ie1g;
  if (BitCount == 24) return ie24RGB;
  return ieNoFormat;
}

void TIEDibbitmap::GetPaletteEntry(int32_t, TRGB& color) const { color = TRGB{}; }

bool TIEDibbitmap::Allocate(int32_t width, int32_t height, TIEPixelFormat pixelFormat) {
  if (pixelFormat == ie1g) return AllocateBits(width, height, 1);
  if (pixelFormat == ie24RGB) return AllocateBits(width, height, 24);
  return false;
}

bool TIEDibbitmap::AllocateBits(int32_t width, int32_t height, int32_t bitCount) {
  // Zero sizes return before FreeImage and keep the old image; the refusals after it leave the
  // bitmap empty.
  if (width == 0 || height == 0) return false;
  FreeImage();
  if (width < 0 || height < 0 || width > kMaxImageSide || height > kMaxImageSide) return false;
  if (bitCount != 1 && bitCount != 24) return false;
  BitCount = bitCount;
  Width = width;
  Height = height;
  RowLen = CalcRowLen(width, bitCount, 32);
  DC = std::make_unique<TMemoryDC>();
  BitmapInfo.bmiHeader.biBitCount = uint16_t(bitCount);
  BitmapInfo.bmiHeader.biWidth = width;
  BitmapInfo.bmiHeader.biHeight = height;  // positive: rows bottom-up
  BitmapInfo.bmiHeader.biSizeImage = uint32_t(int64_t(RowLen) * height);
  auto section = std::make_unique<TDibSection>();
  if (!section->Create(width, height, bitCount)) {
    // Leave no sizes without pixels behind: row access would run off.
    FreeImage();
    return false;
  }
  DIBSection = std::move(section);
  Bits = DIBSection->Bits();
  DC->Selected = DIBSection.get();
  return true;
}

void TIEDibbitmap::FreeImage() {
  // Deselect first, so that the context never points at a destroyed section.
  if (DC) DC->Selected = nullptr;
  DIBSection.reset();
  DC.reset();
  Bits = nullptr;
  Width = Height = BitCount = 0;
}

void TIEDibbitmap::Assign(TIEBaseBitmap* source) {
  auto* src = dynamic_cast<TIEDibbitmap*>(source);
  if (!src || src == this || !src->Bits) return;
  if (!AllocateBits(src->Width, src->Height, src->BitCount)) return;
  // Equal width and bit count give equal RowLen, so one block copy carries the padding too.
  std::memcpy(Bits, src->Bits, size_t(int64_t(RowLen) * Height));
}
