// Load and save of a 6000 x 4000 picture (RGB and RGBA) as BMP and as PNG
// at compression level 6 through the IO component, and content
// recognition over a folder of 1,000 small files of mixed formats.
//
// Where pkg-config finds libvips, `BM_LoadVips` decodes the same PNG files
// with libvips in this process, on one thread and without its operation
// cache, into a picture in memory: run both with
// --benchmark_filter='Load(Vips)?/png.*(cpu|process)' --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=N for interleaved rounds.
//
// `bench_imageio_bmp_png --convert IN OUT` loads IN and saves OUT through
// the IO component and exits; bench/compare_io.sh times it beside peers.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_convert.h"
#include "bench_pictures.h"
#include "imageio/formatregistry.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iestreams.h"

#include <unistd.h>

#ifdef LF_BENCH_HAVE_VIPS
#include <vips/vips.h>
#endif

namespace {

namespace fs = std::filesystem;

constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

// A photo-like picture: smooth gradients with some texture, so that PNG has
// real work to do and does not compress to nothing.
std::unique_ptr<TIEBitmap> MakePicture(bool alpha) {
  auto b = std::make_unique<TIEBitmap>(kWidth, kHeight, ie24RGB);
  uint32_t seed = 12345;
  for (int32_t y = 0; y < kHeight; ++y) {
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    for (int32_t x = 0; x < kWidth; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int n = int(seed >> 29);  // 0..7 of noise
      row[3 * x] = uint8_t((x / 24 + n) & 255);
      row[3 * x + 1] = uint8_t((y / 16 + n) & 255);
      row[3 * x + 2] = uint8_t(((x + y) / 40 + n) & 255);
    }
  }
  if (alpha) {
    TIEBitmap* a = b->GetAlphaChannel();
    for (int32_t y = 0; y < kHeight; ++y) std::memset(a->GetScanline(y), uint8_t(y * 255 / kHeight), size_t(kWidth));
    a->SetFull(false);
  }
  return b;
}

fs::path ScratchFolder() { return benchpictures::ScratchFolder("lf_bench_io_"); }

struct Case {
  const char* ext;
  bool alpha;
};

void Configure(TViruzIvIO& io, bool alpha) {
  io.Params->PNG_Compression = 6;
  io.Params->BMP_UseAlpha = alpha;
}

void BM_Save(benchmark::State& state, Case c) {
  BuildFileFormatRegistry();
  auto pic = MakePicture(c.alpha);
  TViruzIvIO io;
  io.SetAttachedIEBitmap(pic.get());
  Configure(io, c.alpha);
  const fs::path out = ScratchFolder() / (std::string("save") + (c.alpha ? "_rgba" : "_rgb") + c.ext);
  for (auto _ : state) {
    io.SaveToFile(out.string());
    if (io.Aborting) state.SkipWithError("save failed");
  }
  state.counters["MB/s"] = benchmark::Counter(double(kWidth) * kHeight * (c.alpha ? 4 : 3) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_MB"] = double(fs::file_size(out)) / 1e6;
}

// The file BM_Load and BM_LoadVips read, written once per run.
fs::path LoadFile(Case c) {
  const fs::path in = ScratchFolder() / (std::string("load") + (c.alpha ? "_rgba" : "_rgb") + c.ext);
  if (!fs::exists(in)) {
    auto pic = MakePicture(c.alpha);
    TViruzIvIO w;
    w.SetAttachedIEBitmap(pic.get());
    Configure(w, c.alpha);
    w.SaveToFile(in.string());
  }
  return in;
}

void BM_Load(benchmark::State& state, Case c) {
  BuildFileFormatRegistry();
  const fs::path in = LoadFile(c);
  // A fresh IO object (and so a fresh picture) each round, as libvips gets
  // a fresh block each round in BM_LoadVips and as the editor's open gets
  // one: reloading into the same picture would reuse its warm pages.
  for (auto _ : state) {
    TViruzIvIO io;
    Configure(io, c.alpha);
    io.LoadFromFile(in.string());
    if (io.Aborting) state.SkipWithError("load failed");
  }
  state.counters["MB/s"] = benchmark::Counter(double(kWidth) * kHeight * (c.alpha ? 4 : 3) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

#ifdef LF_BENCH_HAVE_VIPS
// libvips reads the file in order, a few rows at a time (its fastest way),
// into a picture in memory as ours does; with `kept` false its rows go only
// into an average (its decode without the picture: a floor, not the same
// work).
void BM_LoadVips(benchmark::State& state, Case c, bool kept) {
  BuildFileFormatRegistry();
  const fs::path in = LoadFile(c);
  static const bool started = [] {
    if (VIPS_INIT("bench_imageio_bmp_png")) return false;
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    return true;
  }();
  if (!started) state.SkipWithError("libvips did not start");
  for (auto _ : state) {
    VipsImage* image = vips_image_new_from_file(in.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    bool ok = image && image->Xsize == kWidth && image->Ysize == kHeight;
    if (ok && kept) {
      size_t size = 0;
      void* pixels = vips_image_write_to_memory(image, &size);
      ok = pixels && size == size_t(kWidth) * kHeight * (c.alpha ? 4 : 3);
      g_free(pixels);
    } else if (ok) {
      double average = 0;
      ok = vips_avg(image, &average, nullptr) == 0;
      benchmark::DoNotOptimize(average);
    }
    if (!ok) state.SkipWithError("vips load failed");
    if (image) g_object_unref(image);
  }
  state.counters["MB/s"] = benchmark::Counter(double(kWidth) * kHeight * (c.alpha ? 4 : 3) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
#endif

std::unique_ptr<TIEBitmap> MakeSmall() {
  auto b = std::make_unique<TIEBitmap>(32, 24, ie24RGB);
  b->Fill(0x336699);
  return b;
}

// 1,000 small files: our BMP and PNG variants and the leading bytes of
// other formats, as a folder of a camera card or a download folder holds.
void BM_FindFileFormat(benchmark::State& state) {
  BuildFileFormatRegistry();
  const fs::path dir = ScratchFolder() / "mixed";
  fs::create_directories(dir);
  std::vector<std::string> files;
  auto small = MakeSmall();
  for (int i = 0; i < 1000; ++i) {
    const fs::path p = dir / ("f" + std::to_string(i) + ".dat");
    files.push_back(p.string());
    if (fs::exists(p)) continue;
    switch (i % 5) {
      case 0:
      case 1: {
        TViruzIvIO w;
        w.SetAttachedIEBitmap(small.get());
        TIEWideFileStream out(p.string(), fmCreate);
        w.SaveToStream(out, i % 5 ? ioPNG : ioBMP);
        break;
      }
      default: {
        static const char* const kHeads[] = {"GIF89a\x10\x00\x10\x00\x80\x00\x00", "\xFF\xD8\xFF\xE0\x00\x10JFIF",
                                             "II*\x00\x08\x00\x00\x00"};
        std::ofstream f(p, std::ios::binary);
        f << kHeads[i % 3] << std::string(200, char(i));
      }
    }
  }
  size_t found = 0;
  for (auto _ : state) {
    for (const auto& f : files) found += FindFileFormat(f, false) != ioUnknown;
  }
  benchmark::DoNotOptimize(found);
  state.counters["files/s"] = benchmark::Counter(double(files.size()), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Save, bmp_rgb, Case{".bmp", false})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Save, bmp_rgba, Case{".bmp", true})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Save, png_rgb, Case{".png", false})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Save, png_rgba, Case{".png", true})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Load, bmp_rgb, Case{".bmp", false})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Load, bmp_rgba, Case{".bmp", true})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Load, png_rgb, Case{".png", false})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Load, png_rgba, Case{".png", true})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Load, png_rgb_cpu, Case{".png", false})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Load, png_rgba_cpu, Case{".png", true})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
#ifdef LF_BENCH_HAVE_VIPS
// Processor time of the whole process: libvips decodes on a worker thread.
BENCHMARK_CAPTURE(BM_LoadVips, png_rgb, Case{".png", false}, true)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_LoadVips, png_rgba, Case{".png", true}, true)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_LoadVips, png_rgb_avg, Case{".png", false}, false)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_LoadVips, png_rgba_avg, Case{".png", true}, false)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
#endif
BENCHMARK(BM_FindFileFormat)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--convert") == 0) {
    BuildFileFormatRegistry();
    return ConvertThroughIO(argv[2], argv[3], [](TViruzIvIO& io) { io.Params->PNG_Compression = 6; });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(ScratchFolder(), ec);
  return 0;
}
