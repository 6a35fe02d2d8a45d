// Hostile files through the IO component (tests/fixtures/bounds/): headers
// that claim pictures of 100 to 400 million pixels over 60 to 100 KB of
// data that draws a few thousand of them or none. Each load must end, loaded
// or refused, within 2 s and 256 MB in the release build. The peak resident
// memory is the process's: run one file alone to read its own
// (--benchmark_filter=BM_HostileLoad/1), or time one load with
// `/usr/bin/time -v bench_imageio_bounds --load FILE`; how soon a load ends
// once aborted: `bench_imageio_bounds --abort-after MS FILE`.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>

#include "imageio/formatregistry.h"
#include "imageio/viruzivio.h"

namespace {

const char* const kFiles[] = {
    "gif-16000sq-63KB.gif",
    "gif-20000sq-100KB.gif",
    "bmp-rle8-10000sq-100KB.bmp",
    "jpeg-10000sq-100KB.jpg",
};

// Loads the file as the editor opens it; true when it was refused.
bool Load(const std::string& path) {
  TViruzIvIO io;
  try {
    io.LoadFromFile(path);
  } catch (...) {
    return true;
  }
  return io.Aborting;
}

void BM_HostileLoad(benchmark::State& state) {
  const char* name = kFiles[state.range(0)];
  const std::string path = std::string(LF_BENCH_BOUNDS_DIR) + "/" + name;
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("fixture missing");
    return;
  }
  bool refused = false;
  for (auto _ : state) refused = Load(path);
  state.SetLabel(std::string(name) + (refused ? ", refused" : ", loaded"));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = double(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_HostileLoad)->DenseRange(0, int(std::size(kFiles)) - 1)->Unit(benchmark::kMillisecond);

}  // namespace

// Loads the file and raises the abort flag after `ms` milliseconds; prints
// how long the load took to end after that.
void LoadAndAbort(const std::string& path, int ms) {
  TViruzIvIO io;
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point raised{}, ended{};
  std::thread canceller([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    raised = std::chrono::steady_clock::now();
    io.Aborting = true;
  });
  try {
    io.LoadFromFile(path);
  } catch (...) {
  }
  ended = std::chrono::steady_clock::now();
  done = true;
  canceller.join();
  const double late = std::chrono::duration<double>(ended - raised).count();
  std::printf("%s, %s %.3f s after the abort\n", io.Aborting ? "refused" : "loaded",
              late >= 0 ? "ended" : "ended before", late >= 0 ? late : -late);
}

int main(int argc, char** argv) {
  BuildFileFormatRegistry();
  if (argc == 3 && std::strcmp(argv[1], "--load") == 0) {
    std::printf("%s\n", Load(argv[2]) ? "refused" : "loaded");
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--abort-after") == 0) {
    LoadAndAbort(argv[3], std::atoi(argv[2]));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
