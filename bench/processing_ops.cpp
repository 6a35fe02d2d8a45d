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
#include "bench_pictures.h"

namespace {

using benchpictures::kHeight;
using benchpictures::kWidth;
using benchpictures::Picture;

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
  // The store is kept full, as in an editing session: the first snapshot
  // is taken outside the timing.
  if (!proc.SaveUndo()) state.SkipWithError("no undo room");
  for (auto _ : state) benchmark::DoNotOptimize(proc.SaveUndo());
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
