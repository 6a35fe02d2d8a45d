// JPEG 2000 through our glue: decoding and encoding a 6000 x 4000 RGB
// picture (lossless, the library's defaults otherwise) in memory. The coding
// is the library's; against opj_decompress / opj_compress on the same file
// (`bench_imageio_jpeg2000 --make DIR` writes in.ppm and in.jp2) the
// difference is the glue: stream callbacks, component mapping, rows.

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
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
