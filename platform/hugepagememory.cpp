#include "platform/hugepagememory.h"

#include <sys/mman.h>

#include <cstdint>

namespace lf {

size_t HugePageSpan(size_t bytes) {
  if (bytes > SIZE_MAX - (kHugePageBytes - 1)) return 0;
  return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
}

void* MapHugePageMemory(size_t bytes) {
  const size_t span = HugePageSpan(bytes);
  if (bytes == 0 || span == 0) return nullptr;
  void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  if (reinterpret_cast<uintptr_t>(m) % kHugePageBytes != 0) {
    // A system that does not align such mappings itself: a huge page more
    // is mapped and what lies outside the boundaries given back.
    munmap(m, span);
    if (span > SIZE_MAX - kHugePageBytes) return nullptr;
    m = mmap(nullptr, span + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    const uintptr_t at = reinterpret_cast<uintptr_t>(m);
    const uintptr_t start = (at + kHugePageBytes - 1) & ~uintptr_t(kHugePageBytes - 1);
    if (start > at) munmap(m, start - at);
    const size_t tail = kHugePageBytes - (start - at);
    if (tail > 0) munmap(reinterpret_cast<void*>(start + span), tail);
    m = reinterpret_cast<void*>(start);
  }
  (void)madvise(m, span, MADV_HUGEPAGE);  // a hint; fine when refused
  return m;
}

void UnmapHugePageMemory(void* base, size_t bytes) {
  if (base) munmap(base, HugePageSpan(bytes));
}

}  // namespace lf
