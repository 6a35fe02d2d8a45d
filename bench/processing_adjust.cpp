// The automatic enhancement, the reduction to 256 colours, the global magic
// wand and the outline of a picture-sized magic-wand region on a 6000 x 4000 ie24RGB picture in memory, without the
// undo snapshot. Each run starts from the same picture (restored outside the timing). The counter peak_extra_MB is how
// far the resident memory rose above what it was before one run of the operation (the picture itself not counted).
// BM_HueSaturationSmallPhoto is Hue/Saturation on a 1280 x 960 crop, one preview's work (goal: the preview within 100
// ms), with its rows banded over the usable processors (threads:0) or on one thread (threads:1, as before).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iemask.h"
#include "processing/iemagicwand.h"
#include "platform/rowbands.h"
#include "processing/ieproc.h"
#include "bench_memory.h"
#include "bench_pictures.h"

namespace {

using benchpictures::kHeight;
using benchpictures::kWidth;
using benchpictures::Picture;

using benchmemory::PeakMiBOf;

using Operation = std::function<void(TViruzIvProc&, TIEBitmap&)>;

void RunOnPicture(benchmark::State& state, const Operation& op) {
  auto original = Picture(1);
  auto picture = Picture(1);
  if (!original || !picture) {
    state.SkipWithError("allocation failed");
    return;
  }
  TViruzIvProc proc;
  proc.AutoUndo = false;
  proc.SetAttachedIEBitmap(picture.get());
  for (auto _ : state) {
    op(proc, *picture);
    benchmark::DoNotOptimize(picture->GetScanline(0));
    state.PauseTiming();
    picture->Assign(*original);
    state.ResumeTiming();
  }
  state.counters["peak_extra_MB"] = PeakMiBOf([&] { op(proc, *picture); });
  state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}

void BM_AutoEnhance(benchmark::State& state) {
  RunOnPicture(state, [](TViruzIvProc& p, TIEBitmap&) { p.AutoViruzIvhance3(80, 0.35); });
}

void BM_ReduceTo256Colours(benchmark::State& state) {
  RunOnPicture(state, [](TViruzIvProc& p, TIEBitmap&) { p.ConvertTo(256, false); });
}

void BM_MagicWandGlobal(benchmark::State& state) {
  TIEMask mask;
  mask.AllocateBits(kWidth, kHeight, 1);
  RunOnPicture(state, [&mask](TViruzIvProc&, TIEBitmap& b) {
    mask.Empty();
    MagicWandGlobal(b, kWidth / 2, kHeight / 2, 10, mask, 1);
  });
}

// The outline of a region covering the whole picture (tolerance 255): its
// grid would take 16 bytes per pixel of the region's box.
void BM_MagicWandOutline(benchmark::State& state) {
  RunOnPicture(state, [](TViruzIvProc&, TIEBitmap& b) {
    benchmark::DoNotOptimize(MagicWandFill(b, kWidth / 2, kHeight / 2, false, 255).size());
  });
}

// Hue/Saturation over a 1280 x 960 crop of the photo-like picture: the
// work of one preview of the dialog on a small photo, whose goal is a
// repaint within 100 ms of the slider's release (the whole release is
// bench_app_tone's BM_SmallPhotoPreviewPerRelease/2). The crop keeps the
// picture's grain, so most pixels miss the cache of recent colours.
void BM_HueSaturationSmallPhoto(benchmark::State& state) {
  constexpr int32_t kW = 1280, kH = 960;
  auto source = Picture(1);
  auto original = benchpictures::InMemory(kW, kH);
  auto picture = benchpictures::InMemory(kW, kH);
  if (!source || !original || !picture) {
    state.SkipWithError("allocation failed");
    return;
  }
  for (int32_t y = 0; y < kH; ++y) std::memcpy(original->GetScanline(y), source->GetScanline(y), size_t(kW) * 3);
  source.reset();
  TViruzIvProc proc;
  proc.AutoUndo = false;
  proc.SetAttachedIEBitmap(picture.get());
  lf::SetRowBandThreads(int32_t(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    picture->Assign(*original);
    state.ResumeTiming();
    proc.HSLvar(30, 20, 10);
    benchmark::DoNotOptimize(picture->GetScanline(0));
  }
  lf::SetRowBandThreads(0);
  state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}

}  // namespace

BENCHMARK(BM_AutoEnhance)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReduceTo256Colours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MagicWandGlobal)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MagicWandOutline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HueSaturationSmallPhoto)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
