// Hostile files through the IO component (tests/fixtures/bounds/): headers
// that claim pictures of 100 to 400 million pixels over 60 to 100 KB of
// data that draws a few thousand of them or none. Each load must end, loaded
// or refused, within 2 s and 256 MB in the release build. The peak resident
// memory is the process's: run one file alone to read its own
// (--benchmark_filter=BM_HostileLoad/1), or time one load with
// `/usr/bin/time -v bench_imageio_bounds --load FILE`.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>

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

int main(int argc, char** argv) {
  BuildFileFormatRegistry();
  if (argc == 3 && std::strcmp(argv[1], "--load") == 0) {
    std::printf("%s\n", Load(argv[2]) ? "refused" : "loaded");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
