#include "imagemodel/blockprefault.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieworkbitmap.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

constexpr uint64_t kBlock = uint64_t(48) << 20;

bool KernelPopulates() {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  void* m = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return false;
  const bool populates = ::madvise(m, page, MADV_POPULATE_WRITE) == 0;
  ::munmap(m, page);
  return populates;
}

bool Resident(const void* p) {
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  unsigned char present = 0;
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1));
  return ::mincore(start, page, &present) == 0 && (present & 1);
}

// Waits (without a speed goal: ten seconds is only a bound against a hang)
// for the page at p to be made present by the block's helper.
bool BecomesResident(const void* p) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Resident(p)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool AllBytesAre(const uint8_t* p, uint64_t n, uint8_t value) {
  return std::all_of(p, p + n, [value](uint8_t b) { return b == value; });
}

// A reader writes a new picture from its first row while the helper brings
// in the pages from the end: what was written stays, the rest reads zero.
TEST(BlockPrefault, PagesComeInBehindTheWriterWithoutTouchingItsBytes) {
  if (!KernelPopulates()) GTEST_SKIP() << "this kernel has no MADV_POPULATE_WRITE";
  auto* p = static_cast<uint8_t*>(IEGlobalAlloc(kBlock));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xA5, kBlock / 2);
  EXPECT_TRUE(BecomesResident(p + kBlock - 1));
  EXPECT_TRUE(BecomesResident(p + kBlock / 2));
  EXPECT_TRUE(AllBytesAre(p, kBlock / 2, 0xA5));
  EXPECT_TRUE(AllBytesAre(p + kBlock / 2, kBlock / 2, 0));
  void* block = p;
  IEGlobalFree(block);
}

// A range about to be written whole (a video frame read into its picture)
// has every page inside it made present at once, on the caller's thread;
// what the range held stays, the pages it shares with memory around it
// (its first and last, when it does not start or end on a page) are left
// to their writers.
TEST(BlockPrefault, ARangeAboutToBeWrittenIsMadePresentAsItIs) {
  if (!KernelPopulates()) GTEST_SKIP() << "this kernel has no MADV_POPULATE_WRITE";
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t pages = 64;
  void* m = ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* p = static_cast<uint8_t*>(m);
  std::memset(p + 3 * page, 0x5A, page);  // one page written before
  PopulateForWriting(p + page / 2, (pages - 1) * page);
  EXPECT_FALSE(Resident(p));                       // shared with what lies before the range
  EXPECT_FALSE(Resident(p + (pages - 1) * page));  // and with what lies after it
  for (size_t k = 1; k + 1 < pages; ++k) EXPECT_TRUE(Resident(p + k * page)) << k;
  EXPECT_TRUE(AllBytesAre(p + 3 * page, page, 0x5A));
  EXPECT_TRUE(AllBytesAre(p + 4 * page, (pages - 5) * page, 0));
  PopulateForWriting(nullptr, page);           // nothing, and no fault
  PopulateForWriting(p + page + 1, page - 2);  // no whole page inside
  ::munmap(m, pages * page);
}

// Blocks freed while their pages are still coming in end their helper; the
// helpers are free again afterwards (a next block is populated), and every
// block, also beyond the number of helpers, is zeroed and writable.
TEST(BlockPrefault, FreedAndConcurrentBlocksLeaveTheHelpersFree) {
  for (int round = 0; round < 16; ++round) {
    void* p = IEGlobalAlloc(kBlock);
    ASSERT_NE(p, nullptr);
    IEGlobalFree(p);
  }
  std::vector<TIEWorkBitmap> scratch(2);
  std::vector<uint8_t*> blocks;
  for (int i = 0; i < 4; ++i) {
    auto* p = static_cast<uint8_t*>(IEGlobalAlloc(kBlock / 2));
    ASSERT_NE(p, nullptr);
    blocks.push_back(p);
  }
  for (TIEWorkBitmap& w : scratch) ASSERT_TRUE(w.Allocate(3000, 2000, 32));
  for (uint8_t* p : blocks) {
    EXPECT_TRUE(AllBytesAre(p, kBlock / 2, 0));
    std::memset(p, 0x5A, kBlock / 2);
    EXPECT_TRUE(AllBytesAre(p, kBlock / 2, 0x5A));
  }
  for (TIEWorkBitmap& w : scratch) {
    std::memset(w.Bits, 0x33, size_t(w.RowLen) * size_t(w.Height));
    w.Free();
  }
  for (uint8_t* p : blocks) {
    void* block = p;
    IEGlobalFree(block);
  }
  if (!KernelPopulates()) return;
  auto* next = static_cast<uint8_t*>(IEGlobalAlloc(kBlock));
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(BecomesResident(next + kBlock - 1));
  void* block = next;
  IEGlobalFree(block);
}

}  // namespace
