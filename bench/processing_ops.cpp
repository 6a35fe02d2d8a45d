// The colour and tone operations through the whole operation frame on a
// 6000 x 4000 ie24RGB picture, with and without the undo snapshot (in a
// temporary file, as the editor keeps it), and the composition of two
// full-size layers.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieblend.h"
#include "processing/ielayercompose.h"
#include "processing/ieproc.h"

namespace {

constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

std::unique_ptr<TIEBitmap> Picture(uint32_t seed) {
  auto bmp = std::make_unique<TIEBitmap>();
  bmp->Location = ieInMemory;
  bmp->MemoryThreshold = INT64_MAX;
  if (!bmp->Allocate(kWidth, kHeight, ie24RGB)) return nullptr;
  uint32_t noise = seed * 2654435761u + 1;
  for (int32_t y = 0; y < kHeight; ++y) {
    auto* p = static_cast<uint8_t*>(bmp->GetScanline(y));
    for (int32_t x = 0; x < kWidth; ++x, p += 3) {
      noise = noise * 1664525u + 1013904223u;
      p[0] = uint8_t((x * 255) / kWidth + (noise >> 28));
      p[1] = uint8_t((y * 255) / kHeight + (seed * 37));
      p[2] = uint8_t(((x + y) * 131 + (noise >> 24)) >> 3);
    }
  }
  return bmp;
}

using Operation = std::function<void(TViruzIvProc&)>;

// Runs the operation on the same picture again and again; with `undo` each
// run first stores its snapshot (one entry kept, as the editor's limit).
void RunOperation(benchmark::State& state, const Operation& op) {
  const bool undo = state.range(0) != 0;
  auto picture = Picture(1);
  if (!picture) {
    state.SkipWithError("allocation failed");
    return;
  }
  TViruzIvProc proc;
  proc.SetAttachedIEBitmap(picture.get());
  proc.AutoUndo = undo;
  for (auto _ : state) {
    op(proc);
    benchmark::DoNotOptimize(picture->GetScanline(0));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
  state.SetLabel(undo ? "with undo snapshot" : "no undo");
}

void BM_BrightnessContrastSaturation(benchmark::State& state) {
  RunOperation(state, [](TViruzIvProc& p) { p.AdjustBrightnessContrastSaturation(10, 20, 30); });
}
void BM_Gamma(benchmark::State& state) {
  RunOperation(state, [](TViruzIvProc& p) { p.GammaCorrect(1.8); });
}
void BM_Hue(benchmark::State& state) {
  RunOperation(state, [](TViruzIvProc& p) { p.HSLvar(30, 0, 0); });
}
void BM_Negative(benchmark::State& state) {
  RunOperation(state, [](TViruzIvProc& p) { p.Negative(); });
}
void BM_ConvertToGray(benchmark::State& state) {
  RunOperation(state, [](TViruzIvProc& p) { p.ConvertToGray(); });
}
// The snapshot alone, to compare with the cost of one copy of the picture.
void BM_UndoSnapshot(benchmark::State& state) {
  auto picture = Picture(1);
  if (!picture) {
    state.SkipWithError("allocation failed");
    return;
  }
  TViruzIvProc proc;
  proc.UndoLocation = TIELocation(state.range(0));
  proc.SetAttachedIEBitmap(picture.get());
  for (auto _ : state) proc.SaveUndo();
  state.SetBytesProcessed(int64_t(state.iterations()) * picture->StorageSize());
  state.SetLabel(state.range(0) == ieInTempFile ? "temporary file" : "memory");
}
void BM_PlainCopy(benchmark::State& state) {
  auto picture = Picture(1);
  auto copy = Picture(2);
  for (auto _ : state) copy->Assign(*picture);
  state.SetBytesProcessed(int64_t(state.iterations()) * picture->StorageSize());
}

void BM_ComposeLayers(benchmark::State& state) {
  TIELayer lower(nullptr, Picture(1).release(), true);
  TIELayer upper(nullptr, Picture(2).release(), true);
  upper.BlendOperation = TIEBlendOperation(state.range(0));
  upper.Opacity = 160;
  TIEBitmap dest;
  // The destination's memory is had once, outside the timing.
  ComposeLayerPair(lower, upper, nullptr, dest, rfNone, 0, false);
  for (auto _ : state) ComposeLayerPair(lower, upper, nullptr, dest, rfNone, 0, false);
  state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}

}  // namespace

BENCHMARK(BM_BrightnessContrastSaturation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gamma)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Hue)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Negative)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertToGray)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UndoSnapshot)->Arg(ieInTempFile)->Arg(ieInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ComposeLayers)
    ->Arg(ieboCopy)
    ->Arg(ieboMultiply)
    ->Arg(ieboScreen)
    ->Arg(ieboSoftLight)
    ->Arg(ieboHue)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
