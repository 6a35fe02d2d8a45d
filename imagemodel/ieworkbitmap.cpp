#include "imagemodel/ieworkbitmap.h"

#include <sys/mman.h>

#include <cstdlib>

#include "imagemodel/blockprefault.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/iehelpers.h"

namespace {

// Scratch rasters are written before they are read, so their memory is
// not cleared. Large ones are mapped directly and offered huge pages: a
// resampler's intermediate of a big picture is touched once from end to
// end, and taking it 2 MiB at a time saves most of the page faults.
constexpr uint64_t kMapAbove = uint64_t(4) << 20;
constexpr uint64_t kHugePage = uint64_t(2) << 20;

uint64_t MappedSize(uint64_t size) { return (size + kHugePage - 1) & ~(kHugePage - 1); }

uint8_t* AllocateScratch(uint64_t size) {
  if (size < kMapAbove) return static_cast<uint8_t*>(std::malloc(size_t(size)));
  void* p = ::mmap(nullptr, size_t(MappedSize(size)), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  ::madvise(p, size_t(MappedSize(size)), MADV_HUGEPAGE);
  StartBlockPrefault(p, MappedSize(size));
  return static_cast<uint8_t*>(p);
}

void FreeScratch(uint8_t* p, uint64_t size) {
  if (!p) return;
  if (size < kMapAbove)
    std::free(p);
  else {
    StopBlockPrefault(p);
    ::munmap(p, size_t(MappedSize(size)));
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
