#include "imagemodel/ieworkbitmap.h"

#include <cstdlib>

#include "imagemodel/blockprefault.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/iehelpers.h"
#include "platform/hugepagememory.h"

namespace {

// Scratch rasters are written before they are read, so their memory is
// not cleared. Large ones are mapped directly and offered huge pages: a
// resampler's intermediate of a big picture is touched once from end to
// end, and taking it 2 MiB at a time saves most of the page faults.
constexpr uint64_t kMapAbove = uint64_t(4) << 20;

uint8_t* AllocateScratch(uint64_t size) {
  if (size < kMapAbove) return static_cast<uint8_t*>(std::malloc(size_t(size)));
  void* p = lf::MapHugePageMemory(lf::HugePageSpan(size_t(size)));
  if (!p) return nullptr;
  StartBlockPrefault(p, lf::HugePageSpan(size_t(size)));
  return static_cast<uint8_t*>(p);
}

void FreeScratch(uint8_t* p, uint64_t size) {
  if (!p) return;
  if (size < kMapAbove)
    std::free(p);
  else {
    StopBlockPrefault(p);
    lf::UnmapHugePageMemory(p, lf::HugePageSpan(size_t(size)));
  }
}

}  // namespace

TIEWorkBitmap::TIEWorkBitmap(int32_t width, int32_t height, int32_t bitsPerPixel) {
  if (width >= 1 && height >= 1) Allocate(width, height, bitsPerPixel);
}

TIEWorkBitmap::~TIEWorkBitmap() { Free(); }

void TIEWorkBitmap::Free() {
  FreeScratch(Bits, uint64_t(RowLen) * uint64_t(Height));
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
  Bits = AllocateScratch(uint64_t(size));
  if (!Bits) return false;
  Width = width;
  Height = height;
  BitsPerPixel = bitsPerPixel;
  RowLen = int32_t(rowLen);
  return true;
}
