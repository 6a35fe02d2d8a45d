// Resizing a 6000 x 4000 photo-like picture to 25 % (1500 x 1000) with the
// Lanczos 3, Mitchell and triangle kernels, with source and destination in
// memory and in temporary files.
//
// Besides the Google Benchmark cases, the program serves the comparison
// scripts, so that the peers work on the same picture:
//   bench_resample --write-picture FILE.ppm   the picture, binary PPM
//   bench_resample --time KERNEL [tempfile]   KERNEL: lanczos3, mitchell,
//                                             triangle
// --time prints the best of three times in seconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench_pictures.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/ieresample_filtered.h"

namespace {

constexpr int32_t kDstW = benchpictures::kWidth / 4, kDstH = benchpictures::kHeight / 4;

// The picture, in memory or moved into a temporary file.
std::unique_ptr<TIEBitmap> Source(bool tempFile) {
  auto b = benchpictures::Picture(1);
  if (tempFile) {
    b->MemoryThreshold = 0;
    b->SetLocation(ieInTempFile);
  }
  return b;
}

std::unique_ptr<TIEBitmap> Destination(bool tempFile) {
  auto d = std::make_unique<TIEBitmap>();
  d->SetLocation(tempFile ? ieInTempFile : ieInMemory);
  d->MemoryThreshold = tempFile ? 0 : INT64_MAX;
  d->Allocate(kDstW, kDstH, ie24RGB);
  return d;
}

void Resize(benchmark::State& state, TResampleFilter filter, bool tempFile) {
  auto src = Source(tempFile);
  auto dst = Destination(tempFile);
  if (!src || dst->IsEmpty() || (tempFile && src->Location != ieInTempFile)) {
    state.SkipWithError("no picture");
    return;
  }
  for (auto _ : state) {
    if (!_ResampleEx(*src, *dst, filter, nullptr, nullptr)) state.SkipWithError("resample failed");
    benchmark::ClobberMemory();
  }
  state.counters["Mpx/s"] =
      benchmark::Counter(double(benchpictures::kWidth) * benchpictures::kHeight * double(state.iterations()) / 1e6,
                         benchmark::Counter::kIsRate);
}

void BM_Resize25Lanczos3(benchmark::State& s) { Resize(s, rfLanczos3, false); }
void BM_Resize25Mitchell(benchmark::State& s) { Resize(s, rfMitchell, false); }
void BM_Resize25Triangle(benchmark::State& s) { Resize(s, rfTriangle, false); }
void BM_Resize25Lanczos3TempFile(benchmark::State& s) { Resize(s, rfLanczos3, true); }
void BM_Resize25MitchellTempFile(benchmark::State& s) { Resize(s, rfMitchell, true); }
void BM_Resize25TriangleTempFile(benchmark::State& s) { Resize(s, rfTriangle, true); }
BENCHMARK(BM_Resize25Lanczos3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resize25Mitchell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resize25Triangle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resize25Lanczos3TempFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resize25MitchellTempFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resize25TriangleTempFile)->Unit(benchmark::kMillisecond);

int TimeResize(const std::string& kernel, bool tempFile) {
  const TResampleFilter f = kernel == "lanczos3"   ? rfLanczos3
                            : kernel == "mitchell" ? rfMitchell
                            : kernel == "triangle" ? rfTriangle
                                                   : rfNone;
  if (f == rfNone) {
    std::fprintf(stderr, "unknown kernel %s\n", kernel.c_str());
    return 2;
  }
  auto src = Source(tempFile);
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto dst = Destination(tempFile);
    _ResampleEx(*src, *dst, f, nullptr, nullptr);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  std::printf("%.4f\n", best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-picture") == 0)
    return benchpictures::WritePPM(*Source(false), argv[2]) ? 0 : 1;
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--time") == 0)
    return TimeResize(argv[2], argc == 4 && std::strcmp(argv[3], "tempfile") == 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
