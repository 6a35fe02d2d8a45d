// EMF drawing through the IO component and the Qt record player: a
// 4000 x 3000 drawing of filled polygons, outlined ellipses, polylines,
// rotated text, clipped shapes and a stretched bitmap, drawn at its own
// size with the transparency mask (as files are loaded) and without it.
// The peak resident memory is reported beside the time: the picture is
// drawn in bands, so it stays near the working bitmap's own size (run the
// largest case alone to read its peak: --benchmark_filter=Largest).

#include <QGuiApplication>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "imageio/formatregistry.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iestreams.h"
#include "qtadapters/qtmetafile.h"
#include "tests/support/metafilebuilder.h"

namespace {

using mftest::Bytes;

const Bytes& File() {
  static const Bytes file = mftest::RealShapedDrawing(4000, 3000, 600, 300, 2000, 40);
  return file;
}

void Report(benchmark::State& state, int64_t pixels) {
  state.SetItemsProcessed(int64_t(state.iterations()) * pixels);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = double(usage.ru_maxrss) / 1024.0;
}

// What loading an .emf file does: recognition skipped, drawn at its own
// size with the mask.
void BM_EmfLoad(benchmark::State& state) {
  TViruzIvIO io;
  for (auto _ : state) {
    io.LoadFromBuffer(File().data(), int64_t(File().size()), ioEMF);
    if (io.Aborting) state.SkipWithError("the drawing was refused");
  }
  Report(state, 4000 * 3000);
}

// The drawing alone at side x side (0: its own size, 4000 x 3000), with or
// without its mask. At 16000 x 16000 with the mask the working bitmap and
// its alpha channel take 1 GiB; the drawing adds one band of 16 MiB, not a
// second picture.
void BM_EmfDraw(benchmark::State& state) {
  const int32_t side = int32_t(state.range(0));
  const bool mask = state.range(1) != 0;
  TMetafile graphic;
  TIEMemStream s(File().data(), int64_t(File().size()));
  if (!graphic.LoadFromStream(s)) {
    state.SkipWithError("the drawing was refused");
    return;
  }
  TViruzIvIO io;
  for (auto _ : state) io.LoadFromMetafile(graphic, side ? side : -1, side ? side : -1, mask);
  Report(state, side ? int64_t(side) * side : 4000 * 3000);
}

}  // namespace

BENCHMARK(BM_EmfDraw)->ArgNames({"side", "mask"})->Args({16000, 1})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EmfLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EmfDraw)->ArgNames({"side", "mask"})->Args({0, 0})->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  InstallQtMetafilePlayer();
  BuildFileFormatRegistry();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
