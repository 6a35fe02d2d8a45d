// The neighbourhood filters on a 6000 x 4000 picture: gaussian blur at
// radius 2, 10 and 100 with the picture in memory and in a temporary file,
// the 11 x 11 median and the automatic sharpening (time and peak memory).
//
// Besides the Google Benchmark cases the program writes the picture for
// peer tools and times one operation on its own:
//   bench_filters --write-picture FILE.ppm   the picture, binary PPM
//   bench_filters --time OP                  OP: blur2, blur10, blur100,
//                                            median11, autosharp
// --time prints the best of three times in seconds.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "bench_memory.h"
#include "bench_pictures.h"
#include "imagemodel/iebitmap.h"
#include "processing/ieautosharp.h"
#include "processing/ieblur.h"
#include "processing/iefilters.h"

namespace {

using benchpictures::kHeight;
using benchpictures::kWidth;

// The picture at a location: in memory, or in a temporary file.
std::unique_ptr<TIEBitmap> PictureAt(TIELocation loc) {
  auto mem = benchpictures::Picture(1);
  if (!mem || loc == ieInMemory) return mem;
  auto file = std::make_unique<TIEBitmap>();
  file->SetLocation(ieInTempFile);
  file->MemoryThreshold = 0;
  if (!file->Allocate(kWidth, kHeight, ie24RGB)) return nullptr;
  for (int32_t y = 0; y < kHeight; ++y) std::memcpy(file->GetScanline(y), mem->GetScanline(y), size_t(mem->RowLen));
  file->ReleaseMappedRows();
  return file;
}

void SetRate(benchmark::State& state) {
  state.counters["Mpx/s"] =
      benchmark::Counter(double(kWidth) * kHeight * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

void BM_GaussianBlur(benchmark::State& state) {
  const double radius = double(state.range(0));
  auto b = PictureAt(TIELocation(state.range(1)));
  if (!b) {
    state.SkipWithError("allocation failed");
    return;
  }
  for (auto _ : state) GaussianBlur(*b, radius, nullptr, nullptr);
  SetRate(state);
  state.SetLabel(state.range(1) == ieInTempFile ? "temporary file" : "memory");
}
BENCHMARK(BM_GaussianBlur)
    ->ArgNames({"radius", "loc"})
    ->Args({2, ieInMemory})
    ->Args({2, ieInTempFile})
    ->Args({10, ieInMemory})
    ->Args({10, ieInTempFile})
    ->Args({100, ieInMemory})
    ->Args({100, ieInTempFile})
    ->Unit(benchmark::kMillisecond);

// The editor's noise dialog at its largest window: MedianFilter(w, w, 50,
// 50, 1, 50, 0) with w = 11.
void BM_Median11(benchmark::State& state) {
  auto b = PictureAt(ieInMemory);
  for (auto _ : state) MedianFilterCore(*b, 11, 11, 50, 50, 1, 50, 0, nullptr, nullptr);
  SetRate(state);
}
BENCHMARK(BM_Median11)->Unit(benchmark::kMillisecond);

// The editor's command: intensity 68, rate 0.035. The peak is the memory
// the operation adds to the picture's.
void BM_AutoSharp(benchmark::State& state) {
  auto b = PictureAt(ieInMemory);
  double peak = 0;
  for (auto _ : state) {
    peak = std::max(peak, benchmemory::PeakMiBOf([&] { AutoSharpCore(*b, 68, nullptr, nullptr, 0.035); }));
  }
  SetRate(state);
  state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_AutoSharp)->Unit(benchmark::kMillisecond);

// --- the command modes ---

bool WritePicturePPM(const std::string& path) {
  auto b = benchpictures::Picture(1);
  return benchpictures::WritePPM(*b, path);
}

int TimeOperation(const std::string& op) {
  std::function<void(TIEBitmap&)> run;
  if (op == "blur2")
    run = [](TIEBitmap& b) { GaussianBlur(b, 2, nullptr, nullptr); };
  else if (op == "blur10")
    run = [](TIEBitmap& b) { GaussianBlur(b, 10, nullptr, nullptr); };
  else if (op == "blur100")
    run = [](TIEBitmap& b) { GaussianBlur(b, 100, nullptr, nullptr); };
  else if (op == "median11")
    run = [](TIEBitmap& b) { MedianFilterCore(b, 11, 11, 50, 50, 1, 50, 0, nullptr, nullptr); };
  else if (op == "autosharp")
    run = [](TIEBitmap& b) { AutoSharpCore(b, 68, nullptr, nullptr, 0.035); };
  else
    return 1;
  auto b = PictureAt(ieInMemory);
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run(*b);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("%.4f\n", best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-picture") return WritePicturePPM(argv[2]) ? 0 : 1;
  if (argc == 3 && std::string(argv[1]) == "--time") return TimeOperation(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
