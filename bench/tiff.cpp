// TIFF load and save through the IO component: a 6000 x 4000 RGB photo
// with LZW and the horizontal predictor, and an A4 page at 600 dpi
// (4960 x 7016, bilevel) with T.6 (G4) fax coding.
//
// Hostile files (tests/fixtures/bounds) whose tags claim pictures their
// data cannot fill: each load is refused within kHostileBoundMB of
// resident memory above what the process held before (peak_extra_MB; the
// run is marked an error beyond it) and in a small part of a second.
//
// `bench_tiff --convert IN OUT [compression]` loads IN and saves OUT with
// TIFF_Compression (5 LZW, 4 G4) and exits, to be timed beside tiffcp.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_convert.h"
#include "bench_memory.h"
#include "bench_pictures.h"
#include "imageio/formatregistry.h"
#include "imageio/ioinit.h"
#include "imageio/viruzivio.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kPageWidth = 4960;
constexpr int32_t kPageHeight = 7016;

// Lines of "text": short black strokes on white, as a scanned letter.
std::unique_ptr<TIEBitmap> MakePage() {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocation(ieInMemory);
  b->MemoryThreshold = INT64_MAX;
  b->Allocate(kPageWidth, kPageHeight, ie1g);
  uint32_t seed = 7;
  for (int32_t y = 0; y < kPageHeight; ++y) {
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    std::memset(row, 0xFF, size_t(b->RowLen));
    const bool textLine = y > 400 && y < kPageHeight - 400 && (y / 40) % 2 == 0 && y % 40 > 8;
    if (!textLine) continue;
    for (int32_t x = 300; x < kPageWidth - 300; x += 8) {
      seed = seed * 1664525u + 1013904223u;
      if ((seed >> 28) < 5) row[x / 8] = uint8_t(seed >> 20);
    }
  }
  return b;
}

fs::path Scratch() { return benchpictures::ScratchFolder("lf_bench_tiff_"); }

std::unique_ptr<TIEBitmap> MakePicture(bool page) { return page ? MakePage() : benchpictures::Picture(3); }

void BM_Save(benchmark::State& state, bool page) {
  auto pic = MakePicture(page);
  TViruzIvIO io;
  io.SetAttachedIEBitmap(pic.get());
  io.Params->TIFF_Compression = page ? 4 : 5;
  const fs::path out = Scratch() / (page ? "save_g4.tif" : "save_lzw.tif");
  for (auto _ : state) {
    io.SaveToFile(out.string());
    if (io.Aborting) state.SkipWithError("save failed");
  }
  state.counters["file_MB"] = double(fs::file_size(out)) / 1e6;
}

void BM_Load(benchmark::State& state, bool page) {
  const fs::path in = Scratch() / (page ? "load_g4.tif" : "load_lzw.tif");
  {
    auto pic = MakePicture(page);
    TViruzIvIO w;
    w.SetAttachedIEBitmap(pic.get());
    w.Params->TIFF_Compression = page ? 4 : 5;
    w.SaveToFile(in.string());
  }
  TViruzIvIO io;
  for (auto _ : state) {
    io.LoadFromFile(in.string());
    if (io.Aborting) state.SkipWithError("load failed");
  }
}

constexpr double kHostileBoundMB = 256;

void BM_LoadHostile(benchmark::State& state, const char* name) {
  const fs::path in = fs::path(LF_BENCH_FIXTURES) / "bounds" / name;
  TViruzIvIO io;
  double peak = 0;
  for (auto _ : state) {
    peak = std::max(peak, benchmemory::PeakMiBOf([&] { io.LoadFromFile(in.string()); }));
    if (!io.Aborting) state.SkipWithError("the hostile file was loaded");
  }
  state.counters["peak_extra_MB"] = peak;
  if (peak > kHostileBoundMB) state.SkipWithError("past the memory bound");
}

}  // namespace

BENCHMARK_CAPTURE(BM_LoadHostile, g4_200000_blank_rows, "tiff-g4-16384x200000-25KB.tif")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LoadHostile, g4_800000_blank_rows, "tiff-g4-16384x800000-100KB.tif")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LoadHostile, g4_blank_rows_65449_wide, "tiff-g4-blank-rows-134MB.tif")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LoadHostile, lzw_20000sq_cut_short, "tiff-lzw-20000sq-100KB.tif")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Save, lzw_predictor_rgb, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Load, lzw_predictor_rgb, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Save, g4_a4_600dpi, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Load, g4_a4_600dpi, true)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  ViruzIvIOInitialization();
  if (argc >= 4 && std::strcmp(argv[1], "--convert") == 0) {
    const auto compression = uint8_t(argc > 4 ? std::atoi(argv[4]) : 5);
    return ConvertThroughIO(argv[2], argv[3], [&](TViruzIvIO& io) { io.Params->TIFF_Compression = compression; });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(Scratch(), ec);
  return 0;
}
