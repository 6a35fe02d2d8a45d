// Large blocks mapped for transparent huge pages: from a huge-page
// boundary, as long as asked, zero when made, and gone once freed.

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

TEST(HugePageMemory, BlocksStartOnABoundaryAtTheLengthAsked) {
  const size_t huge = lf::kHugePageBytes;
  // Bytes of a 720p frame, of a 1080p one, sizes about a boundary, and a
  // block asked in whole huge pages.
  for (const size_t bytes : {size_t(1), huge - 1, huge, huge + 1, size_t(1280) * 720 * 3, size_t(1920) * 1088 * 3,
                             lf::HugePageSpan(size_t(1280) * 720 * 3)}) {
    SCOPED_TRACE(bytes);
    auto* block = static_cast<uint8_t*>(lf::MapHugePageMemory(bytes));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(uintptr_t(block) % huge, 0u);
    EXPECT_TRUE(Mapped(block, bytes));
    uint64_t sum = 0;
    for (size_t i = 0; i < bytes; i += 4096) sum += block[i];
    EXPECT_EQ(sum + block[bytes - 1], 0u);
    block[bytes - 1] = 1;
    lf::UnmapHugePageMemory(block, bytes);
    EXPECT_FALSE(Mapped(block, bytes));
  }
  EXPECT_EQ(lf::MapHugePageMemory(0), nullptr);
}

TEST(HugePageMemory, SpansAreWholeHugePages) {
  const size_t huge = lf::kHugePageBytes;
  for (const size_t bytes : {size_t(1), huge - 1, huge, huge + 1, 5 * huge - 4096}) {
    SCOPED_TRACE(bytes);
    const size_t span = lf::HugePageSpan(bytes);
    EXPECT_EQ(span % huge, 0u);
    EXPECT_GE(span, bytes);
    EXPECT_LT(span - bytes, huge);
  }
  EXPECT_EQ(lf::HugePageSpan(SIZE_MAX), 0u);
}

}  // namespace
