#pragma once
// TIEDibbitmap: a second implementation of the image-buffer interface whose
// 1-bit or 24-bit pixels live in a device-independent bitmap section
// selected into its own memory device context, so that drawing calls
// (IEDrawDibDraw) can write into it. Rows are stored bottom-up; row 0 is
// still the top row for callers.

#include <cstdint>
#include <memory>

#include "imagemodel/iebitmap.h"
#include "platform/dibsection.h"

class TIEDibbitmap : public TIEBaseBitmap {
 public:
  TIEDibbitmap();
  ~TIEDibbitmap() override;
  TIEDibbitmap(const TIEDibbitmap&) = delete;
  TIEDibbitmap& operator=(const TIEDibbitmap&) = delete;

  void* GetScanline(int32_t row) override;
  int32_t GetBitCount() const override { return BitCount; }
  int32_t GetHeight() const override { return Height; }
  int32_t GetWidth() const override { return Width; }
  // ie1g for 1 bit, ie24RGB for 24, ieNoFormat when empty.
  TIEPixelFormat GetPixelFormat() const override;
  int32_t GetRowLen() const override { return RowLen; }
  // The device colours are not a palette: always black, length 0.
  void GetPaletteEntry(int32_t index, TRGB& color) const override;
  void SetPaletteEntry(int32_t, const TRGB&) override {}
  int32_t GetPaletteLength() const override { return 0; }
  // ie1g and ie24RGB only; any other format returns false and leaves the
  // bitmap as it was.
  bool Allocate(int32_t width, int32_t height, TIEPixelFormat pixelFormat) override;
  // Copies another TIEDibbitmap; other sources are ignored.
  void Assign(TIEBaseBitmap* source) override;

  // A 0 width or height returns false and leaves the bitmap as it was.
  bool AllocateBits(int32_t width, int32_t height, int32_t bitCount);
  void FreeImage();

  int32_t Width = 0;
  int32_t Height = 0;
  int32_t BitCount = 0;
  int32_t RowLen = 0;  // CalcRowLen(Width, BitCount, 32)
  std::unique_ptr<TMemoryDC> DC;
  std::unique_ptr<TDibSection> DIBSection;
  // Header and the two device colours (0 black, 1 white).
  struct {
    TBitmapInfoHeader bmiHeader;
    TRGBQuad bmiColors[2];
  } BitmapInfo;
  uint8_t* Bits = nullptr;
};
