// Large blocks mapped for transparent huge pages: from a huge-page
// boundary, whole huge pages long, zero when made, and gone once freed.

#include "platform/hugepagememory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <vector>

namespace {

// Whether every page of [at, at + bytes) is mapped in this process.
bool Mapped(const void* at, size_t bytes) {
  std::vector<unsigned char> pages((bytes + 4095) / 4096);
  return mincore(const_cast<void*>(at), bytes, pages.data()) == 0;
}

TEST(HugePageMemory, BlocksStartOnABoundaryAndSpanWholeHugePages) {
  const size_t huge = lf::kHugePageBytes;
  // Bytes of a 720p frame, of a 1080p one, and sizes about a boundary.
  for (const size_t bytes : {size_t(1), huge - 1, huge, huge + 1, size_t(1280) * 720 * 3, size_t(1920) * 1088 * 3}) {
    SCOPED_TRACE(bytes);
    const size_t span = lf::HugePageSpan(bytes);
    EXPECT_EQ(span % huge, 0u);
    EXPECT_GE(span, bytes);
    EXPECT_LT(span - bytes, huge);
    auto* block = static_cast<uint8_t*>(lf::MapHugePageMemory(bytes));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(uintptr_t(block) % huge, 0u);
    EXPECT_TRUE(Mapped(block, span));
    uint64_t sum = 0;
    for (size_t i = 0; i < span; i += 4096) sum += block[i];
    EXPECT_EQ(sum, 0u);
    block[span - 1] = 1;
    lf::UnmapHugePageMemory(block, bytes);
    EXPECT_FALSE(Mapped(block, span));
  }
  EXPECT_EQ(lf::HugePageSpan(SIZE_MAX), 0u);
  EXPECT_EQ(lf::MapHugePageMemory(0), nullptr);
}

}  // namespace
