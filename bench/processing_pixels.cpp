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

namespace {

constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

std::unique_ptr<TIEBitmap> InMemory(int32_t w, int32_t h) {
  auto bmp = std::make_unique<TIEBitmap>();
  bmp->Location = ieInMemory;
  bmp->MemoryThreshold = INT64_MAX;
  if (!bmp->Allocate(w, h, ie24RGB)) return nullptr;
  // Touch every page, so that the first run does not time the system
  // handing out the memory.
  for (int32_t y = 0; y < h; ++y) std::memset(bmp->GetScanline(y), 0, size_t(bmp->RowLen));
  return bmp;
}

// A picture with smooth gradients and some texture, seeded so that the two
// layers of a composition differ.
std::unique_ptr<TIEBitmap> Picture(uint32_t seed) {
  auto bmp = InMemory(kWidth, kHeight);
  if (!bmp) return nullptr;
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
    const bool ok = which == kFastLinear ? FastLinearResample(*src, *dst, nullptr, nullptr)
                                         : AreaResample8(*src, *dst, which == kBicubic, nullptr, nullptr);
    if (!ok) state.SkipWithError("resample refused");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(dw) * dh);
}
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
