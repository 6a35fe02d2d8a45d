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

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "imageio/formatregistry.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iestreams.h"
#include "qtadapters/qtmetafile.h"
#include "tests/support/metafilebuilder.h"

namespace {

using mftest::Bytes;
using mftest::EmfBuilder;
using mftest::Put16;
using mftest::Put32;
using mftest::Rgb;

Bytes Drawing() {
  constexpr int32_t kW = 4000, kH = 3000;
  EmfBuilder emf(kW, kH);
  uint32_t seed = 7;
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  emf.Rec(38, {1, 0, 3, 0, Rgb(20, 20, 20)});  // pen 3 wide
  emf.Rec(37, {1});
  for (int i = 0; i < 600; ++i) {  // filled five-point polygons, 16-bit
    emf.Rec(39, {2, 0, Rgb(uint8_t(next(256)), uint8_t(next(256)), uint8_t(next(256))), 0});
    emf.Rec(37, {2});
    Bytes poly;
    for (uint32_t v : {0u, 0u, 0u, 0u, 5u}) Put32(poly, v);
    const int32_t cx = int32_t(next(kW)), cy = int32_t(next(kH)), r = 20 + int32_t(next(200));
    for (int k = 0; k < 5; ++k) {
      Put16(poly, uint32_t(cx + int32_t(r * std::cos(k * 2.513))));
      Put16(poly, uint32_t(cy + int32_t(r * std::sin(k * 2.513))));
    }
    emf.Raw(86, poly);
    emf.Rec(40, {2});
  }
  emf.Rec(37, {0x80000005});  // NULL_BRUSH
  for (int i = 0; i < 300; ++i) {
    const uint32_t x = next(kW), y = next(kH), s = 10 + next(300);
    emf.Rec(42, {x, y, x + s, y + s / 2});
  }
  Bytes line;  // a 32-bit polyline of 2000 points across the picture
  for (uint32_t v : {0u, 0u, 0u, 0u, 2000u}) Put32(line, v);
  for (int k = 0; k < 2000; ++k) {
    Put32(line, uint32_t(k * 2));
    Put32(line, uint32_t(1500 + int32_t(1200 * std::sin(k / 90.0))));
  }
  emf.Raw(4, line);
  // A 256 x 256 bitmap stretched over 1000 x 1000, inside a clip.
  emf.Rec(33, {});
  emf.Rec(30, {2500, 200, 3400, 1100});
  Bytes dib;
  for (uint32_t v : {0u, 0u, 0u, 0u, 2500u, 100u, 0u, 0u, 256u, 256u, 80u, 40u, 120u, 256u * 256u * 3u, 0u, 0x00CC0020u,
                     1000u, 1000u})
    Put32(dib, v);
  for (uint32_t v : {40u, 256u, 256u}) Put32(dib, v);
  Put16(dib, 1);
  Put16(dib, 24);
  for (uint32_t v : {0u, 0u, 0u, 0u, 0u, 0u}) Put32(dib, v);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) dib.insert(dib.end(), {uint8_t(x), uint8_t(y), uint8_t(x ^ y)});
  emf.Raw(81, dib);
  emf.Rec(34, {0xFFFFFFFF});
  // Text lines, every other one rotated by the world transform.
  Bytes font;
  for (uint32_t v : {3u, uint32_t(-48), 0u, 0u, 0u, 400u, 0u, 0u}) Put32(font, v);
  for (char c : std::string("DejaVu Sans")) Put16(font, uint32_t(c));
  font.resize(100, 0);
  emf.Raw(82, font);
  emf.Rec(37, {3});
  emf.Rec(18, {1});
  const std::string words = "Lumaforge metafile drawing";
  for (int i = 0; i < 40; ++i) {
    const float angle = (i % 2) ? 0.3f : 0.0f;
    const float c = std::cos(angle), s = std::sin(angle);
    uint32_t m[6];
    const float xf[6] = {c, s, -s, c, 0, 0};
    std::memcpy(m, xf, sizeof m);
    emf.Rec(35, {m[0], m[1], m[2], m[3], m[4], m[5]});
    Bytes text;
    for (uint32_t v : {0u, 0u, 0u, 0u, 1u, 0u, 0u, uint32_t(100 + 90 * (i % 4) * 10), uint32_t(60 + 70 * i),
                       uint32_t(words.size()), 76u, 0u, 0u, 0u, 0u, 0u, 0u})
      Put32(text, v);
    for (char ch : words) Put16(text, uint32_t(uint8_t(ch)));
    emf.Raw(84, text);
  }
  return emf.Finish();
}

const Bytes& File() {
  static const Bytes file = Drawing();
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
