// Pixel routines of the processing path on a 6000 x 4000 ie24RGB picture:
// composing two full-size pictures with each blend operation, and the fast
// linear and bicubic resamplers down to 1500 x 1000 and up by two.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieblend.h"
#include "imagemodel/ieresample_area.h"
#include "imagemodel/ieresample_fast.h"
#include "bench_pictures.h"

namespace {

using benchpictures::InMemory;
using benchpictures::kHeight;
using benchpictures::kWidth;
using benchpictures::Picture;

// Blends the top picture into the bottom one row by row, for one operation per run. The bottom
// picture is not restored between iterations, so each pass blends onto the result of the one
// before. Like BM_Resample below, it allocates before the loop and reports pixels per second.
void BM_ComposeBlend(benchmark::State& state) {
  const auto op = TIEBlendOperation(state.range(0));
  auto top = Picture(1);
  auto bottom = Picture(2);
  if (!top || !bottom) {
    state.SkipWithError("allocation failed");
    return;
  }
  for (auto _ : state) {
    for (int32_t y = 0; y < kHeight; ++y)
      BlendRow(static_cast<const TRGB*>(top->GetScanline(y)), static_cast<TRGB*>(bottom->GetScanline(y)), kWidth, op);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
  state.SetLabel(std::to_string(int(op)));
}
// DenseRange includes both ends, so the last operation is the count minus one.
BENCHMARK(BM_ComposeBlend)->DenseRange(0, kBlendOperationCount - 1)->Unit(benchmark::kMillisecond);

enum Resampler { kFastLinear, kBicubic, kBilinear };

void BM_Resample(benchmark::State& state) {
  const auto which = Resampler(state.range(0));
  const int32_t dw = int32_t(state.range(1)), dh = int32_t(state.range(2));
  auto src = Picture(3);
  auto dst = InMemory(dw, dh);
  if (!src || !dst) {
    state.SkipWithError("allocation failed");
    return;
  }
  for (auto _ : state) {
    // Only kFastLinear takes the first routine. The other two share AreaResample8, whose third
    // argument is true for kBicubic and false for kBilinear.
    const bool ok = which == kFastLinear ? FastLinearResample(*src, *dst, nullptr, nullptr)
                                         : AreaResample8(*src, *dst, which == kBicubic, nullptr, nullptr);
    if (!ok) state.SkipWithError("resample refused");
    benchmark::ClobberMemory();
  }
  // Items are destination pixels: 1.5 million per run at 1500 x 1000, but 96 million at 12000 x
  // 8000. Rates for reducing and enlarging therefore do not compare the work done on the source.
  state.SetItemsProcessed(state.iterations() * int64_t(dw) * dh);
}
// The order of each Args list must match the ranges read in BM_Resample: method, width, height.
BENCHMARK(BM_Resample)
    ->ArgNames({"method", "w", "h"})
    ->Args({kFastLinear, 1500, 1000})
    ->Args({kFastLinear, 2 * kWidth, 2 * kHeight})
    ->Args({kBicubic, 1500, 1000})
    ->Args({kBicubic, 2 * kWidth, 2 * kHeight})
    ->Args({kBilinear, 1500, 1000})
    ->Args({kBilinear, 2 * kWidth, 2 * kHeight})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
