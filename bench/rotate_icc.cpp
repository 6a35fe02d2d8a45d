// Rotation of a 6000 x 4000 picture (an exact quarter turn, the
// antialiased three shears and the bicubic rotation by 17.5 degrees) and
// the ICC row transform from sRGB to a wide-gamut RGB profile.

#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <cstring>
#include <memory>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieicc.h"
#include "imagemodel/ierotate.h"
#include "processing/ierotateinterp.h"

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

void BM_RotateShearsAntialiased17_5(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto b = Picture();
    state.ResumeTiming();
    RotateBitmap(*b, true, nullptr, nullptr, TRGB{}, 17.5);
    benchmark::DoNotOptimize(b->Bits);
  }
  SetBytes(state);
}
BENCHMARK(BM_RotateShearsAntialiased17_5)->Unit(benchmark::kMillisecond);

void BM_RotateBicubic17_5(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto b = Picture();
    state.ResumeTiming();
    RotateInterpolated24(*b, 0, 2, nullptr, nullptr, 17.5);
    benchmark::DoNotOptimize(b->Bits);
  }
  SetBytes(state);
}
BENCHMARK(BM_RotateBicubic17_5)->Unit(benchmark::kMillisecond);

std::vector<uint8_t> WideRGBProfile() {
  cmsCIExyY d65;
  cmsWhitePointFromTemp(&d65, 6504);
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};
  cmsToneCurve* g = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {g, g, g};
  cmsHPROFILE p = cmsCreateRGBProfile(&d65, &primaries, curves);
  cmsFreeToneCurve(g);
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  std::vector<uint8_t> bytes(n);
  cmsSaveProfileToMem(p, bytes.data(), &n);
  cmsCloseProfile(p);
  return bytes;
}

// sRGB to the wide profile, every row of the picture converted in place
// (blue, green, red bytes on both sides), the transform made once.
void BM_ICCRowTransformSRGBToProfile(benchmark::State& state) {
  auto b = Picture();
  TIEICC srgb, wide;
  srgb.LoadSRGB();
  const auto bytes = WideRGBProfile();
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
