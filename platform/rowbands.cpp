#include "platform/rowbands.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace lf {

namespace {

std::atomic<int32_t> threadsSet{0};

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

int32_t RowBandCount(int32_t rows, int64_t workPerRow) {
  if (rows < 2 || workPerRow <= 0) return 1;
  const int32_t set = threadsSet.load(std::memory_order_relaxed);
  int64_t n = set > 0 ? set : UsableProcessors();
  n = std::min<int64_t>(n, int64_t(rows) * workPerRow / kMinBandWork);
  return int32_t(std::clamp<int64_t>(n, 1, rows));
}

void RowBands(int32_t rows, int64_t workPerRow,
              const std::function<void(int32_t first, int32_t end, int32_t index)>& band) {
  if (rows <= 0) return;
  const int32_t n = RowBandCount(rows, workPerRow);
  const auto first = [&](int32_t i) { return int32_t(int64_t(rows) * i / n); };
  std::vector<std::thread> threads;
  threads.reserve(size_t(n));
  int32_t started = 1;
  for (; started < n; ++started) {
    try {
      threads.emplace_back([&band, a = first(started), b = first(started + 1), started] { band(a, b, started); });
    } catch (const std::system_error&) {
      break;
    }
  }
  band(0, first(1), 0);
  // Bands whose thread could not be started.
  for (int32_t i = started; i < n; ++i) band(first(i), first(i + 1), i);
  for (std::thread& t : threads) t.join();
}

}  // namespace lf
