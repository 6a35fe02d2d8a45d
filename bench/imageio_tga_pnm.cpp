// Load and save of a 6000 x 4000 picture as run-length coded TGA and as
// P6 through the IO component.
//
// `bench_imageio_tga_pnm --convert IN OUT` loads IN and saves OUT through
// the IO component and exits, for timing beside peers.

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "bench_convert.h"
#include "bench_pictures.h"
#include "imageio/formatregistry.h"
#include "imageio/viruzivio.h"

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The folder is made on the first call and the same path returned after that. The process id in
// its name keeps two runs at the same time from sharing files.
fs::path ScratchFolder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("lf_bench_tga_pnm_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void Configure(TViruzIvIO& io) {
  io.Params->TGA_Compressed = true;
  io.Params->BitsPerSample = 8;
  io.Params->SamplesPerPixel = 3;
}

// Size of the decoded pixels, not of the file: 6000 x 4000 x 3 = 72,000,000 bytes, so the
// run-length and P6 rates compare directly.
constexpr double kPixelBytes = double(benchpictures::kWidth) * benchpictures::kHeight * 3;

void BM_Save(benchmark::State& state, const char* ext) {
  BuildFileFormatRegistry();
  // Declared before io, so the bitmap outlives the component that is given a raw pointer to it.
  auto pic = benchpictures::Picture(1);
  TViruzIvIO io;
  io.SetAttachedIEBitmap(pic.get());
  Configure(io);
  const fs::path out = ScratchFolder() / (std::string("save") + ext);
  for (auto _ : state) {
    io.SaveToFile(out.string());
    if (io.Aborting) state.SkipWithError("save failed");
  }
  // The counter is multiplied by the iterations and divided by the elapsed time: 72 MB at 0.1 s a
  // save shows as 720 MB/s.
  state.counters["MB/s"] = benchmark::Counter(kPixelBytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_MB"] = double(fs::file_size(out)) / 1e6;
}

void BM_Load(benchmark::State& state, const char* ext) {
  BuildFileFormatRegistry();
  const fs::path in = ScratchFolder() / (std::string("load") + ext);
  {
    // The input is written here, outside the timed loop and under its own name, so a load case
    // also runs when a filter leaves out the saves.
    auto pic = benchpictures::Picture(1);
    TViruzIvIO w;
    w.SetAttachedIEBitmap(pic.get());
    Configure(w);
    w.SaveToFile(in.string());
  }
  TViruzIvIO io;
  for (auto _ : state) {
    io.LoadFromFile(in.string());
    if (io.Aborting) state.SkipWithError("load failed");
  }
  state.counters["MB/s"] = benchmark::Counter(kPixelBytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// The extension is all that differs between the cases.
BENCHMARK_CAPTURE(BM_Save, tga_rle, ".tga")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Load, tga_rle, ".tga")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Save, ppm_p6, ".ppm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Load, ppm_p6, ".ppm")->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--convert") == 0) {
    // The benchmarks build the registry themselves; this path runs none of them.
    BuildFileFormatRegistry();
    return ConvertThroughIO(argv[2], argv[3], Configure);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // With an error code, a failed removal does not throw.
  std::error_code ec;
  fs::remove_all(ScratchFolder(), ec);
  return 0;
}
