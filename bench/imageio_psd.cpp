// Load of a 20-layer 6000 x 4000 PSD (the merged picture only, and every
// layer into a view) and its save, through the IO component.
// LF_BENCH_PSD_SIZE=WxH picks a smaller canvas on a slow machine.
//
// `bench_imageio_psd --write OUT` writes the benchmark's file and exits,
// so that peers can be timed on the same file.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_layerview.h"
#include "imageio/codecs/psd/psdfilt.h"
#include "imageio/formatregistry.h"
#include "imageio/ioparams.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iestreams.h"
#include "processing/iememview.h"

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int32_t kLayers = 20;

struct Size {
  int32_t w = 6000;
  int32_t h = 4000;
};

Size CanvasSize() {
  Size s;
  if (const char* e = std::getenv("LF_BENCH_PSD_SIZE")) std::sscanf(e, "%dx%d", &s.w, &s.h);
  return s;
}

// Layer i: a textured gradient with an alpha ramp, every layer a little
// smaller and further in, as a retouching stack looks.
std::unique_ptr<TIEBitmap> LayerPicture(int32_t w, int32_t h, uint32_t seed) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  uint32_t noise = seed * 2654435761u + 1;
  for (int32_t y = 0; y < h; ++y) {
    auto* p = static_cast<uint8_t*>(b->GetScanline(y));
    for (int32_t x = 0; x < w; ++x, p += 3) {
      noise = noise * 1664525u + 1013904223u;
      p[0] = uint8_t(x / 24 + seed + (noise >> 29));
      p[1] = uint8_t(y / 16 + (noise >> 30));
      p[2] = uint8_t((x + y) / 40 + seed * 7);
    }
  }
  TIEBitmap* a = b->GetAlphaChannel();
  for (int32_t y = 0; y < h; ++y) std::memset(a->GetScanline(y), uint8_t(128 + y * 127 / h), size_t(w));
  a->SetFull(false);
  return b;
}

struct Document {
  TPsdLayerList layers;
  std::unique_ptr<TIEBitmap> merged;
};

Document MakeDocument() {
  const Size s = CanvasSize();
  Document d;
  TPsdLayerList& layers = d.layers;
  for (int32_t i = 0; i < kLayers; ++i) {
    const int32_t inset = i * std::min(s.w, s.h) / 100;
    auto l = std::make_unique<TIELayer>(nullptr, LayerPicture(s.w - 2 * inset, s.h - 2 * inset, uint32_t(i)).release(),
                                        true);
    l->PosX = l->PosY = inset;
    l->Name = "Layer " + std::to_string(i);
    l->Opacity = 255 - i * 5;
    layers.push_back(std::move(l));
  }
  d.merged = LayerPicture(s.w, s.h, 99);
  d.merged->RemoveAlphaChannel();
  return d;
}

void WriteDocument(Document& d, const fs::path& out) {
  TIOParamsVals params;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  TIEWideFileStream f(out.string(), fmCreate);
  WritePsd(f, params, progress, d.layers, *d.merged);
}

void WriteFile(const fs::path& out) {
  Document d = MakeDocument();
  WriteDocument(d, out);
}

fs::path TestFile() {
  static const fs::path p = [] {
    const fs::path d = fs::temp_directory_path() / ("lf_bench_psd_" + std::to_string(::getpid()));
    fs::create_directories(d);
    const fs::path f = d / "layers.psd";
    WriteFile(f);
    return f;
  }();
  return p;
}

void BM_LoadMerged(benchmark::State& state) {
  BuildFileFormatRegistry();
  const fs::path in = TestFile();
  TViruzIvIO io;
  for (auto _ : state) {
    io.LoadFromFile(in.string());
    if (io.Aborting) state.SkipWithError("load failed");
  }
  state.counters["file_MB"] = double(fs::file_size(in)) / 1e6;
}

void BM_LoadLayers(benchmark::State& state) {
  BuildFileFormatRegistry();
  const fs::path in = TestFile();
  for (auto _ : state) {
    TIEMemView view;
    TBenchLayerLink link(view);
    TViruzIvIO io;
    io.SetAttachedViruzIv(&link);
    io.Params->PSD_LoadLayers = true;
    io.LoadFromFile(in.string());
    if (io.Aborting || view.GetLayersCount() < kLayers) state.SkipWithError("load failed");
  }
}

// The reference for the line above: the same file with every layer read
// and its channels decoded once, into no view. The IO component without a
// view gives the merged picture only, so the codec's reader is called
// directly, as the load into a view calls it.
void BM_DecodeLayersOnly(benchmark::State& state) {
  const fs::path in = TestFile();
  for (auto _ : state) {
    TIEWideFileStream f(in.string(), fmOpenRead | fmShareDenyWrite);
    TIEBitmap merged;
    TIOParamsVals params;
    TPsdLayerList layers;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress;
    progress.Aborting = &aborting;
    ReadPsd(f, &merged, params, &layers, true, progress);
    if (aborting || layers.size() < size_t(kLayers)) state.SkipWithError("load failed");
  }
}

void BM_Save(benchmark::State& state) {
  const fs::path out = TestFile().parent_path() / "save.psd";
  Document d = MakeDocument();
  for (auto _ : state) WriteDocument(d, out);
}

}  // namespace

BENCHMARK(BM_LoadMerged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadLayers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeLayersOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
    WriteFile(argv[2]);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(TestFile().parent_path(), ec);
  return 0;
}
