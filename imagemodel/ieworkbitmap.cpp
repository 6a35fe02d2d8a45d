#include "imagemodel/ieworkbitmap.h"

#include "imagemodel/iebitmap.h"
#include "imagemodel/iehelpers.h"

TIEWorkBitmap::TIEWorkBitmap(int32_t width, int32_t height, int32_t bitsPerPixel) {
  if (width >= 1 && height >= 1) Allocate(width, height, bitsPerPixel);
}

TIEWorkBitmap::~TIEWorkBitmap() { Free(); }

void TIEWorkBitmap::Free() {
  void* block = Bits;
  LargeFree(block);
  Bits = nullptr;
  Width = Height = BitsPerPixel = RowLen = 0;
}

bool TIEWorkBitmap::Allocate(int32_t width, int32_t height, int32_t bitsPerPixel) {
  if (Bits && width == Width && height == Height && bitsPerPixel == BitsPerPixel) return true;
  Free();
  if (width < 1 || height < 1 || bitsPerPixel < 1 || bitsPerPixel > 64) return false;
  const int64_t rowLen = CalcRowLen64(width, bitsPerPixel, 32);
  const int64_t size = CheckedMul(rowLen, height);
  if (rowLen > INT32_MAX || size < 0) return false;
  const int64_t total = GetTotalPhysicalMemory();
  if (total > 0 && size > total) return false;
  Bits = static_cast<uint8_t*>(LargeAlloc(uint64_t(size)));
  if (!Bits) return false;
  Width = width;
  Height = height;
  BitsPerPixel = bitsPerPixel;
  RowLen = int32_t(rowLen);
  return true;
}
