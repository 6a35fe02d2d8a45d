// Pixel-format conversions of a 6000 x 4000 picture.
//
// Besides the Google Benchmark cases, the program converts one picture file
// for bench/compare.sh, so that the same picture is timed here and by the
// peer tools:
//   bench_imagemodel_convert --write-picture FILE.ppm [W H]
//   bench_imagemodel_convert --convert OP FILE.ppm
// --convert prints the best of three conversion times in seconds (the file
// is read, and the source format prepared, outside the timing).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench_pictures.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"

namespace {

constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

// A photograph-like picture: smooth gradients with a little noise, so that
// it has many colours and neighbouring pixels are alike but rarely equal.
std::unique_ptr<TIEBitmap> MakePicture(int32_t w, int32_t h) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocation(ieInMemory);
  if (!b->Allocate(w, h, ie24RGB)) return nullptr;
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    uint32_t s = uint32_t(y) * 2654435761u + 1;
    for (int32_t x = 0; x < w; ++x, row += 3) {
      s = s * 1103515245u + 12345u;
      const int32_t n = int32_t((s >> 24) & 15) - 8;
      row[2] = uint8_t(std::clamp(int32_t(int64_t(x) * 255 / w) + n, 0, 255));
      row[1] = uint8_t(std::clamp(int32_t(int64_t(y) * 255 / h) + n, 0, 255));
      row[0] = uint8_t(std::clamp(int32_t((int64_t(x) + y) * 200 / (w + h)) + 40 - n, 0, 255));
    }
  }
  return b;
}

const TIEBitmap& Picture() {
  static const std::unique_ptr<TIEBitmap> picture = MakePicture(kWidth, kHeight);
  return *picture;
}

// One conversion case: the source format the picture is put in first, the
// target, and the settings that pick the method.
struct Case {
  const char* name;
  TIEPixelFormat from;
  TIEPixelFormat to;
  int bw;      // BWConversion
  int method;  // QuantizerMethod
};

constexpr Case kCases[] = {
    {"rgb24_to_gray8", ie24RGB, ie8g, 1, -1},
    {"rgb24_to_bw_threshold", ie24RGB, ie1g, 1, -1},
    {"rgb24_to_bw_ordered", ie24RGB, ie1g, 0, -1},
    {"rgb24_to_palette_neuquant", ie24RGB, ie8p, 1, 0},
    {"rgb24_to_palette_mediancut", ie24RGB, ie8p, 1, 1},
    {"rgb48_to_rgb24", ieRGB48, ie24RGB, 1, -1},
    {"cmyk_to_rgb24", ieCMYK, ie24RGB, 1, -1},
    {"rgb24_to_cielab", ie24RGB, ieCIELab, 1, -1},
};

// A fresh source in the case's format, made from `picture`.
std::unique_ptr<TIEBitmap> PrepareSource(const TIEBitmap& picture, const Case& c) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocation(ieInMemory);
  b->Assign(const_cast<TIEBitmap*>(&picture));
  b->SetPixelFormat(c.from);
  b->BWConversion = uint8_t(c.bw);
  return b;
}

void BM_Convert(benchmark::State& state, Case c) {
  QuantizerMethod = c.method;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = PrepareSource(Picture(), c);
    state.ResumeTiming();
    if (!b->SetPixelFormat(c.to)) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(b->Bits);
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
  }
  QuantizerMethod = -1;
  state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}

// --- the file mode of compare.sh ---

int ConvertFile(const std::string& op, const std::string& path) {
  const Case* c = nullptr;
  for (const Case& k : kCases)
    if (op == k.name) c = &k;
  if (!c) {
    std::fprintf(stderr, "unknown operation %s\n", op.c_str());
    return 2;
  }
  auto picture = benchpictures::ReadPPM(path);
  if (!picture) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  QuantizerMethod = c->method;
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    auto b = PrepareSource(*picture, *c);
    const auto start = std::chrono::steady_clock::now();
    if (!b->SetPixelFormat(c->to)) return 1;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  std::printf("%.4f\n", best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--write-picture") == 0) {
    const int32_t w = argc >= 5 ? std::atoi(argv[3]) : kWidth;
    const int32_t h = argc >= 5 ? std::atoi(argv[4]) : kHeight;
    auto picture = MakePicture(w, h);
    return picture && benchpictures::WritePPM(*picture, argv[2]) ? 0 : 1;
  }
  if (argc >= 4 && std::strcmp(argv[1], "--convert") == 0) return ConvertFile(argv[2], argv[3]);
  for (const Case& c : kCases)
    benchmark::RegisterBenchmark(c.name, BM_Convert, c)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
