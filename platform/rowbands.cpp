#include "platform/rowbands.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace lf {

namespace {

std::atomic<int32_t> threadsSet{0};
std::function<void(int32_t)> startHook;

// Pieces per worker: enough that a worker held back by the system leaves
// its share to the others, few enough that each is still a long run.
constexpr int32_t kPiecesPerWorker = 4;

}  // namespace

int32_t UsableProcessors() {
  // hardware_concurrency counts the machine's processors, not the ones
  // this process is allowed on.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, int32_t(std::thread::hardware_concurrency()));
}

void SetRowBandThreads(int32_t threads) { threadsSet.store(std::max(0, threads), std::memory_order_relaxed); }

void SetRowBandStartHook(std::function<void(int32_t worker)> hook) { startHook = std::move(hook); }

int32_t RowBandWorkers(int32_t rows, int64_t workPerRow) {
  if (rows < 2 || workPerRow <= 0) return 1;
  const int32_t set = threadsSet.load(std::memory_order_relaxed);
  int64_t n = set > 0 ? set : UsableProcessors();
  // A row worth a worker on its own leaves the rows as the limit; capping
  // it there keeps the product within 64 bits.
  n = std::min<int64_t>(n, int64_t(rows) * std::min(workPerRow, kMinBandWork) / kMinBandWork);
  return int32_t(std::clamp<int64_t>(n, 1, rows));
}

void RowBands(int32_t rows, int32_t workers,
              const std::function<void(int32_t first, int32_t end, int32_t worker)>& piece) {
  if (rows <= 0) return;
  workers = std::clamp(workers, 1, rows);
  if (workers == 1) {
    piece(0, rows, 0);
    return;
  }
  const int32_t pieces = int32_t(std::min<int64_t>(rows, int64_t(workers) * kPiecesPerWorker));
  const auto first = [&](int32_t i) { return int32_t(int64_t(rows) * i / pieces); };
  std::atomic<int32_t> next{0};
  // An exception must not leave a started thread (that ends the program):
  // the first one stops the handing out of pieces and is raised again on
  // the calling thread once every worker has ended.
  std::exception_ptr failure;
  std::mutex failureLock;
  const auto work = [&](int32_t worker) {
    try {
      for (int32_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < pieces;)
        piece(first(i), first(i + 1), worker);
    } catch (...) {
      next.store(pieces, std::memory_order_relaxed);
      const std::lock_guard<std::mutex> hold(failureLock);
      if (!failure) failure = std::current_exception();
    }
  };
  // A thread that cannot be started (no thread left: system_error; no
  // memory for its record or stack: bad_alloc) leaves its pieces to the
  // workers that did start, at worst to the calling thread alone.
  std::vector<std::thread> threads;
  try {
    threads.reserve(size_t(workers - 1));
    for (int32_t w = 1; w < workers; ++w) {
      if (startHook) startHook(w);
      threads.emplace_back(work, w);
    }
  } catch (const std::exception&) {
  }
  work(0);
  for (std::thread& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace lf
