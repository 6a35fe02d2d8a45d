// Rotation of a 6000 x 4000 picture (an exact quarter turn, the
// antialiased three shears and the bicubic rotation by 17.5 degrees) and
// the ICC row transform from sRGB to a wide-gamut RGB profile.
//
// Besides the Google Benchmark cases, the program serves
// bench/compare_rotate_icc.sh, so that the peers work on the same picture
// and profiles:
//   bench_rotate_icc --write-picture FILE.ppm      the picture, binary PPM
//   bench_rotate_icc --write-profile srgb|wide FILE.icc
//   bench_rotate_icc --time OP                     OP: rot90, shears17.5,
//                                                  bicubic17.5, icc
// --time prints the best of three times in seconds; the result's memory is
// allocated inside the timing, copying the source picture is not.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_pictures.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/ieicc.h"
#include "imagemodel/ierotate.h"
#include "processing/ierotateinterp.h"
#include "tests/support/iccprofiles.h"

namespace {

constexpr int32_t kW = 6000, kH = 4000;

void FillPicture(TIEBitmap& b) {
  for (int32_t y = 0; y < b.Height; ++y) {
    auto* row = static_cast<uint8_t*>(b.GetScanline(y));
    for (int32_t x = 0; x < b.RowLen; ++x) row[x] = uint8_t(x * 7 + y * 3);
  }
}

std::unique_ptr<TIEBitmap> Picture() {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocation(ieInMemory);
  b->MemoryThreshold = INT64_MAX;
  b->Allocate(kW, kH, ie24RGB);
  FillPicture(*b);
  return b;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3);
  state.counters["Mpx/s"] =
      benchmark::Counter(double(kW) * kH * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

// The quarter turn into a second buffer: the bare memory traffic.
void BM_QuarterTurnInto(benchmark::State& state) {
  auto src = Picture();
  TIEBitmap dst;
  dst.SetLocation(ieInMemory);
  dst.MemoryThreshold = INT64_MAX;
  for (auto _ : state) {
    OrientBitmap(*src, dst, TIEOrientOp::Rotate90CW);
    benchmark::DoNotOptimize(dst.Bits);
  }
  SetBytes(state);
}
BENCHMARK(BM_QuarterTurnInto)->Unit(benchmark::kMillisecond);

// RotateBitmap by 90 degrees in place (the turned buffer replaces the old).
void BM_RotateBitmap90(benchmark::State& state) {
  auto b = Picture();
  for (auto _ : state) RotateBitmap(*b, true, nullptr, nullptr, TRGB{}, 90);
  SetBytes(state);
}
BENCHMARK(BM_RotateBitmap90)->Unit(benchmark::kMillisecond);

// Times `rotate` on a fresh copy of the picture each iteration (the
// rotation changes the picture's size).
template <class F>
void RotateFreshPicture(benchmark::State& state, F rotate) {
  for (auto _ : state) {
    state.PauseTiming();
    auto b = Picture();
    state.ResumeTiming();
    rotate(*b);
    benchmark::DoNotOptimize(b->Bits);
  }
  SetBytes(state);
}

void BM_RotateShearsAntialiased17_5(benchmark::State& state) {
  RotateFreshPicture(state, [](TIEBitmap& b) { RotateBitmap(b, true, nullptr, nullptr, TRGB{}, 17.5); });
}
BENCHMARK(BM_RotateShearsAntialiased17_5)->Unit(benchmark::kMillisecond);

void BM_RotateBicubic17_5(benchmark::State& state) {
  RotateFreshPicture(state, [](TIEBitmap& b) { RotateInterpolated24(b, 0, 2, nullptr, nullptr, 17.5); });
}
BENCHMARK(BM_RotateBicubic17_5)->Unit(benchmark::kMillisecond);

// sRGB to the wide profile, every row of the picture converted in place
// (blue, green, red bytes on both sides), the transform made once.
void BM_ICCRowTransformSRGBToProfile(benchmark::State& state) {
  auto b = Picture();
  TIEICC srgb, wide;
  srgb.LoadSRGB();
  const auto bytes = lftest::WideRGBProfile();
  wide.LoadFromBuffer(bytes.data(), int64_t(bytes.size()));
  for (auto _ : state) {
    for (int32_t y = 0; y < kH; ++y) {
      void* row = b->GetScanline(y);
      srgb.TransformRow(wide, iccBGR8, iccBGR8, 0, 0, row, row, kW);
    }
  }
  SetBytes(state);
}
BENCHMARK(BM_ICCRowTransformSRGBToProfile)->Unit(benchmark::kMillisecond);

// --- the command modes of compare_rotate_icc.sh ---

bool WriteProfile(const std::string& which, const std::string& path) {
  std::vector<uint8_t> bytes;
  if (which == "srgb")
    bytes = lftest::SaveProfile(cmsCreate_sRGBProfile());
  else if (which == "wide")
    bytes = lftest::WideRGBProfile();
  else
    return false;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

// The whole picture from sRGB to the wide profile into a new buffer, the
// transform made on the first row.
void TransformPicture(TIEBitmap& src) {
  TIEICC srgb, wide;
  srgb.LoadSRGB();
  const auto bytes = lftest::WideRGBProfile();
  wide.LoadFromBuffer(bytes.data(), int64_t(bytes.size()));
  TIEBitmap dst;
  dst.SetLocation(ieInMemory);
  dst.MemoryThreshold = INT64_MAX;
  dst.Allocate(src.Width, src.Height, ie24RGB);
  for (int32_t y = 0; y < src.Height; ++y)
    srgb.TransformRow(wide, iccBGR8, iccBGR8, 0, 0, src.GetScanline(y), dst.GetScanline(y), src.Width);
  benchmark::DoNotOptimize(dst.Bits);
}

int TimeOperation(const std::string& op) {
  std::function<void(TIEBitmap&)> run;
  if (op == "rot90")
    run = [](TIEBitmap& b) { RotateBitmap(b, true, nullptr, nullptr, TRGB{}, 90); };
  else if (op == "shears17.5")
    run = [](TIEBitmap& b) { RotateBitmap(b, true, nullptr, nullptr, TRGB{}, 17.5); };
  else if (op == "bicubic17.5")
    run = [](TIEBitmap& b) { RotateInterpolated24(b, 0, 2, nullptr, nullptr, 17.5); };
  else if (op == "icc")
    run = TransformPicture;
  else {
    std::fprintf(stderr, "unknown operation %s\n", op.c_str());
    return 2;
  }
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    auto b = Picture();
    const auto start = std::chrono::steady_clock::now();
    run(*b);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(b->Bits);
    best = std::min(best, took.count());
  }
  std::printf("%.4f\n", best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-picture") == 0)
    return benchpictures::WritePPM(*Picture(), argv[2]) ? 0 : 1;
  if (argc == 4 && std::strcmp(argv[1], "--write-profile") == 0) return WriteProfile(argv[2], argv[3]) ? 0 : 1;
  if (argc == 3 && std::strcmp(argv[1], "--time") == 0) return TimeOperation(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
