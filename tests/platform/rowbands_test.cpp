#include "platform/rowbands.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Piece {
  int32_t first, end, worker;
  bool callingThread;
  size_t taken;  // the order in which the pieces were taken
};

// The pieces of one RowBands call, in the order of their rows.
std::vector<Piece> PiecesOf(int32_t rows, int32_t workers) {
  std::mutex m;
  std::vector<Piece> pieces;
  const std::thread::id caller = std::this_thread::get_id();
  lf::RowBands(rows, workers, [&](int32_t first, int32_t end, int32_t worker) {
    const std::lock_guard lock(m);
    pieces.push_back({first, end, worker, std::this_thread::get_id() == caller, pieces.size()});
  });
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.first < b.first; });
  return pieces;
}

TEST(RowBands, WorkersByTheThreadsAndTheWork) {
  struct Case {
    int32_t threads, rows;
    int64_t workPerRow;
    int32_t workers;
  } cases[] = {
      {5, 1000, lf::kMinBandWork, 5},         // as many as threads
      {5, 3, lf::kMinBandWork, 3},            // no more than rows
      {8, 1000, lf::kMinBandWork / 400, 2},   // each worth a thread
      {8, 1000, lf::kMinBandWork / 1000, 1},  // a small picture stays on one thread
      {1, 1000, lf::kMinBandWork, 1},         // one thread asked for
      {4, 1, lf::kMinBandWork * 100, 1},      // one row
      {4, 7, 0, 1},                           // no work
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.rows << " rows of " << c.workPerRow);
    lf::SetRowBandThreads(c.threads);
    EXPECT_EQ(lf::RowBandWorkers(c.rows, c.workPerRow), c.workers);
  }
  lf::SetRowBandThreads(0);
  const int32_t n = lf::UsableProcessors();
  EXPECT_GE(n, 1);
  EXPECT_LE(n, int32_t(std::max(1u, std::thread::hardware_concurrency())));
  EXPECT_EQ(lf::RowBandWorkers(100000, lf::kMinBandWork), n);
}

TEST(RowBands, PiecesCoverEveryRowOnceAndWorkerZeroIsTheCallingThread) {
  for (const auto& [rows, workers] :
       std::vector<std::pair<int32_t, int32_t>>{{1000, 5}, {7, 3}, {3, 8}, {1, 4}, {500, 1}, {999, 8}}) {
    SCOPED_TRACE(testing::Message() << rows << " rows, " << workers << " workers");
    const std::vector<Piece> pieces = PiecesOf(rows, workers);
    int32_t next = 0;
    std::vector<size_t> lastTaken(size_t(std::max(workers, 1)), 0);
    for (const Piece& p : pieces) {
      EXPECT_EQ(p.first, next);
      EXPECT_LT(p.first, p.end);
      ASSERT_GE(p.worker, 0);
      ASSERT_LT(p.worker, std::min(workers, rows));
      EXPECT_EQ(p.callingThread, p.worker == 0);
      // A worker takes its pieces in the order of the rows.
      EXPECT_GT(p.taken + 1, lastTaken[size_t(p.worker)]);
      lastTaken[size_t(p.worker)] = p.taken + 1;
      next = p.end;
    }
    EXPECT_EQ(next, rows);
    if (workers == 1) {
      EXPECT_EQ(pieces.size(), 1u);
    }
  }
  EXPECT_TRUE(PiecesOf(0, 4).empty());
}

// A thread that cannot be started, for want of memory or of threads,
// leaves its pieces to the workers that did start: every row is still
// done once, by the calling thread and the threads started before it.
TEST(RowBands, AThreadThatCannotStartLeavesItsPiecesToTheOthers) {
  struct Case {
    const char* name;
    int32_t failingWorker;
    std::function<void()> fail;
  };
  const Case cases[] = {
      {"no memory for the first thread", 1, [] { throw std::bad_alloc(); }},
      {"no memory for the third thread", 3, [] { throw std::bad_alloc(); }},
      {"no thread left for the second", 2,
       [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lf::SetRowBandStartHook([&](int32_t worker) {
      if (worker == c.failingWorker) c.fail();
    });
    const std::vector<Piece> pieces = PiecesOf(100, 5);
    lf::SetRowBandStartHook(nullptr);
    int32_t next = 0;
    for (const Piece& p : pieces) {
      EXPECT_EQ(p.first, next);
      EXPECT_LT(p.worker, c.failingWorker);
      EXPECT_EQ(p.callingThread, p.worker == 0);
      next = p.end;
    }
    EXPECT_EQ(next, 100);
  }
}

// A piece that raises on a started thread does not end the program: the
// exception comes back on the calling thread once every worker has ended.
// The calling thread waits in its first piece until a started thread has
// raised, so that one certainly does.
TEST(RowBands, AnExceptionOfAWorkerIsRaisedOnTheCallingThread) {
  std::atomic<bool> raised{false};
  EXPECT_THROW(lf::RowBands(400, 4,
                            [&](int32_t, int32_t, int32_t worker) {
                              if (worker != 0) {
                                raised = true;
                                throw std::bad_alloc();
                              }
                              for (int i = 0; i < 2000 && !raised; ++i)
                                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            }),
               std::bad_alloc);
  EXPECT_TRUE(raised);
  // Raised on the calling thread itself, it passes the same way. The
  // started threads wait in their first piece until it has raised: on a
  // busy machine they could otherwise take every piece before the calling
  // thread asks for one.
  std::atomic<bool> raisedHere{false};
  EXPECT_THROW(lf::RowBands(400, 4,
                            [&](int32_t, int32_t, int32_t worker) {
                              if (worker == 0) {
                                raisedHere = true;
                                throw std::bad_alloc();
                              }
                              for (int i = 0; i < 2000 && !raisedHere; ++i)
                                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            }),
               std::bad_alloc);
  EXPECT_TRUE(raisedHere);
}

}  // namespace
