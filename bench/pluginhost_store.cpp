// The editor's share of a filter run: writing the output blocks the helper
// delivers back into the 32-bit picture (StoreOutput), for a 6000 x 4000
// picture in strips of 64 rows (63 blocks), in the layouts plug-ins ask
// for: red, green and blue interleaved; the same with a fourth, unused
// byte per pixel; red, green, blue and alpha; and one plane at a time (a
// pass per plane). Goal: memory speed, a few milliseconds per picture.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "platform/bitmap32.h"
#include "pluginhost/blockexchange.h"

namespace {

using namespace lf;

constexpr int kWidth = 6000, kHeight = 4000, kStrip = 64;

struct TLayout {
  int32_t LoPlane, HiPlane, ColumnBytes;
};

void BM_StoreOutput(benchmark::State& state, std::vector<TLayout> passes) {
  TBitmap32 picture(kWidth, kHeight);
  picture.Clear(Color32(1, 2, 3));
  const TPixelView target{reinterpret_cast<uint8_t*>(picture.Bits()), kWidth, kHeight, size_t(kWidth) * 4};
  std::vector<uint8_t> block(size_t(kWidth) * 4 * kStrip);
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7);
  for (auto _ : state) {
    for (const TLayout& pass : passes)
      for (int top = 0; top < kHeight; top += kStrip) {
        TBlockLayout b;
        b.Data = block.data();
        b.Rect = {int16_t(top), 0, int16_t(std::min(top + kStrip, kHeight)), int16_t(kWidth)};
        b.RowBytes = kWidth * pass.ColumnBytes;
        b.ColumnBytes = pass.ColumnBytes;
        b.LoPlane = pass.LoPlane;
        b.HiPlane = pass.HiPlane;
        StoreOutput(b, target, target, nullptr, false);
      }
    benchmark::DoNotOptimize(picture.Bits());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}

BENCHMARK_CAPTURE(BM_StoreOutput, rgb, std::vector<TLayout>{{0, 2, 3}})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StoreOutput, rgb_padded, std::vector<TLayout>{{0, 2, 4}})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StoreOutput, rgba, std::vector<TLayout>{{0, 3, 4}})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StoreOutput, planes, std::vector<TLayout>{{0, 0, 1}, {1, 1, 1}, {2, 2, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
