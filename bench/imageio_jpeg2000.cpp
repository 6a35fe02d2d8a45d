// JPEG 2000 through our glue: decoding and encoding a 6000 x 4000 RGB
// picture (lossless, the library's defaults otherwise) in memory. The coding
// is the library's; against opj_decompress / opj_compress on the same file
// (`bench_imageio_jpeg2000 --make DIR` writes in.ppm and in.jp2) the
// difference is the glue: stream callbacks, component mapping, rows.
//
// The hostile files of tests/fixtures/bounds/ (7000 x 7000 from 144 KB)
// are read whole, and for a thumbnail: goal under 2 s and 256 MB each.
// `bench_imageio_jpeg2000 --load FILE` reads one file once, for
// /usr/bin/time -v to measure.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_pictures.h"
#include "imageio/codecs/jpeg2000/jpeg2000filt.h"
#include "imageio/ioparams.h"
#include "imagemodel/iestreams.h"

namespace {

TMemoryStream& Encoded() {
  static TMemoryStream s = [] {
    TMemoryStream m;
    auto picture = benchpictures::Picture(1);
    TIOParamsVals params;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress;
    progress.Aborting = &aborting;
    WriteJ2000Stream(m, *picture, params, TJ2000Format::Jp2, progress);
    return m;
  }();
  return s;
}

void BM_Jpeg2000Decode(benchmark::State& state) {
  TMemoryStream& data = Encoded();
  for (auto _ : state) {
    TIEMemStream s(data.Memory(), data.GetSize());
    TIEBitmap bitmap;
    TIOParamsVals params;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress;
    progress.Aborting = &aborting;
    ReadJ2000Stream(s, bitmap, params, false, progress);
    if (aborting) state.SkipWithError("decode failed");
  }
}
BENCHMARK(BM_Jpeg2000Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Jpeg2000Encode(benchmark::State& state) {
  auto picture = benchpictures::Picture(1);
  for (auto _ : state) {
    TMemoryStream s;
    TIOParamsVals params;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress;
    progress.Aborting = &aborting;
    WriteJ2000Stream(s, *picture, params, TJ2000Format::Jp2, progress);
    if (aborting) state.SkipWithError("encode failed");
  }
}
BENCHMARK(BM_Jpeg2000Encode)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads a file; false when the reader aborted. A thumbnail load asks for
// 160 x 120 as the folder browser does.
bool ReadFile(const std::string& path, bool thumbnail, std::string* outcome = nullptr) {
  std::ifstream f(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  TIEBitmap bitmap;
  TIOParamsVals params;
  if (thumbnail) {
    params.JPEG_Scale = 0;
    params.Width = 160;
    params.Height = 120;
  }
  std::atomic<bool> aborting{false};
  TIEAbortReason reason;
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  progress.Reason = &reason;
  ReadJ2000Stream(s, bitmap, params, false, progress);
  if (outcome)
    *outcome = (aborting ? "refused (kind " : "loaded (kind ") + std::to_string(int(reason.Kind())) + "), " +
               std::to_string(bitmap.Width) + " x " + std::to_string(bitmap.Height);
  return !aborting;
}

void BM_Jpeg2000Hostile(benchmark::State& state, const char* name, bool thumbnail) {
  const std::string path = std::string(LF_BENCH_BOUNDS_DIR) + "/" + name;
  std::string outcome;
  for (auto _ : state) ReadFile(path, thumbnail, &outcome);
  state.SetLabel(outcome);
}
BENCHMARK_CAPTURE(BM_Jpeg2000Hostile, tiles784, "j2k-7000x7000-784tiles-144KB.j2k", false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Jpeg2000Hostile, tiles784_thumbnail, "j2k-7000x7000-784tiles-144KB.j2k", true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Jpeg2000Hostile, damaged1tile, "j2k-7000x7000-1tile-damaged-144KB.j2k", false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--load") == 0) {
    std::string outcome;
    ReadFile(argv[2], false, &outcome);
    std::printf("%s\n", outcome.c_str());
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--make") == 0) {
    const std::filesystem::path dir = argv[2];
    auto picture = benchpictures::Picture(1);
    if (!benchpictures::WritePPM(*picture, (dir / "in.ppm").string())) return 1;
    TMemoryStream& data = Encoded();
    std::ofstream f(dir / "in.jp2", std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.Memory()), std::streamsize(data.GetSize()));
    return f ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
