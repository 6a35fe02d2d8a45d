// The time from Execute to its return for the identity test plug-in on a
// 6000 x 4000 picture, with the helper warm (started and the plug-in loaded
// before) and cold (started for the run), split into helper start, transfer
// (the original into the shared mapping, the output blocks into the
// picture) and the helper's own time (block exchange and the plug-in).
// Goal: warm, under 50 ms plus the plug-in's own work.
//
// The native helper runs by default; LUMAFORGE_BENCH_WINE=1 adds the same
// runs with the Windows helper under Wine.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "platform/bitmap32.h"
#include "pluginhost/psfilterhost.h"

namespace {

using namespace lf;

constexpr int kWidth = 6000, kHeight = 4000;

std::unique_ptr<TPSFilterHost> MakeHost(bool wine) {
  auto host = std::make_unique<TPSFilterHost>();
  if (!wine) host->HelperCommand = {LF_BENCH_NATIVE_HELPER};
  return host;
}

TPSPluginInfo Identity(bool wine) {
  TPSPluginInfo info;
  info.FileName = std::string(LF_BENCH_PLUGIN_DIR) + (wine ? "/testfilters.8bf" : "/testfilters.so");
  info.EntryPoint = "Identity";
  return info;
}

struct Picture {
  Picture() : bitmap(kWidth, kHeight) {
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) *bitmap.PixelPtr(x, y) = Color32(uint8_t(x), uint8_t(y), uint8_t(x ^ y));
  }
  TBitmap32 bitmap;
};

void Report(benchmark::State& state, const TPSFilterHost::TRunTimes& t, double start) {
  state.counters["start_ms"] = start;
  state.counters["transfer_ms"] = t.Transfer;
  state.counters["helper_ms"] = t.HelperRun;
  state.counters["plugin_ms"] = t.Plugin;
  // What the host adds to the plug-in's own work.
  state.counters["host_ms"] = start + t.Total - t.Plugin;
  state.counters["total_ms"] = start + t.Total;
}

void BM_ExecuteWarm(benchmark::State& state, bool wine) {
  static Picture picture;
  auto host = MakeHost(wine);
  TBitmap32 bitmap;
  host->Bitmap = &bitmap;
  host->OriginalBitmap.Assign(picture.bitmap);
  if (!host->LoadPlugin(Identity(wine))) {
    state.SkipWithError("cannot load the identity plug-in");
    return;
  }
  // Warm: the helper runs and holds the shared mapping of this size.
  bitmap.Assign(picture.bitmap);
  host->Execute();
  for (auto _ : state) {
    state.PauseTiming();
    bitmap.Assign(picture.bitmap);
    state.ResumeTiming();
    host->Execute();
  }
  Report(state, host->LastRunTimes(), 0);
}

void BM_ExecuteCold(benchmark::State& state, bool wine) {
  static Picture picture;
  TPSFilterHost::TRunTimes times;
  double start = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto host = MakeHost(wine);
    TBitmap32 bitmap;
    bitmap.Assign(picture.bitmap);
    host->Bitmap = &bitmap;
    host->OriginalBitmap.Assign(picture.bitmap);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (!host->LoadPlugin(Identity(wine))) {
      state.SkipWithError("cannot load the identity plug-in");
      return;
    }
    start = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    host->Execute();
    times = host->LastRunTimes();
    state.PauseTiming();
    host.reset();  // stopping the helper is not part of the run
    state.ResumeTiming();
  }
  Report(state, times, start);
}

BENCHMARK_CAPTURE(BM_ExecuteWarm, native, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ExecuteCold, native, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

const bool kWineRegistered = [] {
  const char* wine = std::getenv("LUMAFORGE_BENCH_WINE");
  if (wine && *wine == '1') {
    benchmark::RegisterBenchmark("BM_ExecuteWarm/wine", BM_ExecuteWarm, true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
    benchmark::RegisterBenchmark("BM_ExecuteCold/wine", BM_ExecuteCold, true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
