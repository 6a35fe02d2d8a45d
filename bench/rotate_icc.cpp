// Rotation of a 6000 x 4000 picture (an exact quarter turn, the
// antialiased three shears and the bicubic rotation by 17.5 degrees) and
// the ICC row transform from sRGB to a wide-gamut RGB profile.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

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
  b->Location = ieInMemory;
  b->MemoryThreshold = INT64_MAX;
  b->Allocate(kW, kH, ie24RGB);
  FillPicture(*b);
  return b;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3);
  state.counters["Mpx/s"] = benchmark::Counter(double(kW) * kH * double(state.iterations()) / 1e6,
                                               benchmark::Counter::kIsRate);
}

// The quarter turn into a second buffer: the bare memory traffic.
void BM_QuarterTurnInto(benchmark::State& state) {
  auto src = Picture();
  TIEBitmap dst;
  dst.Location = ieInMemory;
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

}  // namespace

BENCHMARK_MAIN();
