#include "platform/rowbands.h"

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Band {
  int32_t first, end, index;
  bool callingThread;
};

std::vector<Band> BandsOf(int32_t rows, int64_t workPerRow) {
  std::mutex m;
  std::vector<Band> bands;
  const std::thread::id caller = std::this_thread::get_id();
  lf::RowBands(rows, workPerRow, [&](int32_t first, int32_t end, int32_t index) {
    const std::lock_guard lock(m);
    bands.push_back({first, end, index, std::this_thread::get_id() == caller});
  });
  std::sort(bands.begin(), bands.end(), [](const Band& a, const Band& b) { return a.index < b.index; });
  return bands;
}

TEST(RowBands, CoverEveryRowOnceInOrderWithTheFirstOnTheCallingThread) {
  struct Case {
    int32_t threads, rows;
    int64_t workPerRow;
    int32_t bands;
  } cases[] = {
      {5, 1000, lf::kMinBandWork, 5},      // as many bands as threads
      {5, 3, lf::kMinBandWork, 3},         // no more bands than rows
      {8, 1000, lf::kMinBandWork / 400, 2},  // each band worth a thread
      {8, 1000, lf::kMinBandWork / 1000, 1}, // a small picture stays on one thread
      {1, 1000, lf::kMinBandWork, 1},      // one thread asked for
      {4, 1, lf::kMinBandWork * 100, 1},   // one row
      {4, 7, 0, 1},                        // no work
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.rows << " rows of " << c.workPerRow);
    lf::SetRowBandThreads(c.threads);
    EXPECT_EQ(lf::RowBandCount(c.rows, c.workPerRow), c.bands);
    const std::vector<Band> bands = BandsOf(c.rows, c.workPerRow);
    ASSERT_EQ(int32_t(bands.size()), c.bands);
    int32_t next = 0;
    for (const Band& b : bands) {
      EXPECT_EQ(b.first, next);
      EXPECT_LT(b.first, b.end);
      EXPECT_EQ(b.callingThread, b.index == 0);
      next = b.end;
    }
    EXPECT_EQ(next, c.rows);
  }
  lf::SetRowBandThreads(0);
  EXPECT_TRUE(BandsOf(0, 100).empty());
}

TEST(RowBands, UsesTheProcessorsThisProcessMayRunOn) {
  const int32_t n = lf::UsableProcessors();
  EXPECT_GE(n, 1);
  EXPECT_LE(n, int32_t(std::max(1u, std::thread::hardware_concurrency())));
  EXPECT_EQ(lf::RowBandCount(100000, lf::kMinBandWork), std::min(n, 100000));
}

}  // namespace
