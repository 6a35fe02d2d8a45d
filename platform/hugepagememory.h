#pragma once
// Anonymous memory for large blocks (a picture's pixels, a decoder's
// planes, a frame being converted) offered transparent huge pages. The
// system gives huge pages only to the whole 2 MiB-aligned stretches of a
// mapping, and lays a mapping on such a boundary only when its length is
// a whole number of them: a block mapped at any other length starts, as a
// rule, up to 2 MiB before the first boundary, and its first writes take
// one page fault per 4 KiB there (on a virtual machine about 10 us each).
// A block is therefore mapped from a boundary. Its length stays what the
// caller asks: one that wants its last part in a huge page too asks for
// HugePageSpan(bytes), and holds that much.

#include <cstddef>

namespace lf {

inline constexpr size_t kHugePageBytes = size_t(2) << 20;

// `bytes` rounded up to whole huge pages (0 when that would overflow).
size_t HugePageSpan(size_t bytes);

// Zeroed memory of `bytes` starting on a huge-page boundary and marked for
// transparent huge pages; nullptr when it cannot be had. Freed with
// UnmapHugePageMemory(base, bytes).
void* MapHugePageMemory(size_t bytes);
void UnmapHugePageMemory(void* base, size_t bytes);

}  // namespace lf
