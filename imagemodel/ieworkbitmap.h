#pragma once
// TIEWorkBitmap: a bare scratch raster for the intermediate results of the
// resamplers and filters. Rows are stored bottom-up like a device-
// independent bitmap; Scanline(0) is still the top row. The memory is not
// cleared.

#include <cstdint>

class TIEWorkBitmap {
 public:
  TIEWorkBitmap() = default;
  // Allocated when width >= 1 and height >= 1.
  TIEWorkBitmap(int32_t width, int32_t height, int32_t bitsPerPixel);
  ~TIEWorkBitmap();
  TIEWorkBitmap(const TIEWorkBitmap&) = delete;
  TIEWorkBitmap& operator=(const TIEWorkBitmap&) = delete;

  // Keeps the block when the three values are the current ones; else frees
  // it and allocates Height x RowLen bytes. False (and an empty raster)
  // when a side is below 1, the depth is not 1..64 bits or the size does
  // not fit in memory.
  bool Allocate(int32_t width, int32_t height, int32_t bitsPerPixel);
  // Frees the block and zeroes the fields.
  void Free();
  bool IsEmpty() const { return Bits == nullptr; }

  uint8_t* Scanline(int32_t row) const { return Bits + (int64_t(Height) - row - 1) * int64_t(RowLen); }
  uint8_t* BytePtr(int32_t row, int32_t x) const { return Scanline(row) + x; }
  float* FloatPtr(int32_t row, int32_t x) const { return reinterpret_cast<float*>(Scanline(row) + 4 * int64_t(x)); }

  int32_t Width = 0;
  int32_t Height = 0;
  int32_t BitsPerPixel = 0;
  int32_t RowLen = 0;  // CalcRowLen(Width, BitsPerPixel, 32)
  uint8_t* Bits = nullptr;
};
