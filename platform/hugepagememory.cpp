#include "platform/hugepagememory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace lf {

size_t HugePageSpan(size_t bytes) {
  if (bytes > SIZE_MAX - (kHugePageBytes - 1)) return 0;
  return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
}

void* MapHugePageMemory(size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX - kHugePageBytes) return nullptr;
  void* m = MAP_FAILED;
  // A whole number of huge pages: the system lays it on a boundary itself.
  if (bytes % kHugePageBytes == 0) {
    m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED && reinterpret_cast<uintptr_t>(m) % kHugePageBytes != 0) {
      munmap(m, bytes);
      m = MAP_FAILED;
    }
  }
  if (m == MAP_FAILED) {
    // Otherwise a huge page more is mapped, and what lies before the first
    // boundary and past the block given back.
    const size_t mapped = bytes + kHugePageBytes;
    void* wide = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (wide == MAP_FAILED) return nullptr;
    const uintptr_t at = reinterpret_cast<uintptr_t>(wide);
    const uintptr_t start = (at + kHugePageBytes - 1) & ~uintptr_t(kHugePageBytes - 1);
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t end = (start + bytes + page - 1) / page * page;
    if (start > at) munmap(wide, start - at);
    if (at + mapped > end) munmap(reinterpret_cast<void*>(end), at + mapped - end);
    m = reinterpret_cast<void*>(start);
  }
  (void)madvise(m, bytes, MADV_HUGEPAGE);  // a hint; fine when refused
  return m;
}

void UnmapHugePageMemory(void* base, size_t bytes) {
  if (base) munmap(base, bytes);
}

}  // namespace lf
