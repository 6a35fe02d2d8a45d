// PostScript and PDF writes of a 6000 x 4000 RGB page through the IO
// component, to a file: PostScript with its colour RunLength and DCT
// pages, PDF with its plain and DCT images. The peer is ImageMagick
// (`convert picture.ppm out.ps` / `out.pdf`): `bench_imageio_ps_pdf --ppm
// OUT` writes the benchmark's picture as a PPM for it and exits.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_pictures.h"
#include "imageio/codecs/tifflzw.h"
#include "imageio/formatregistry.h"
#include "imageio/viruzivio.h"

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Case {
  TIOFileType type;
  int compression;  // PS_Compression or PDF_Compression
};

void BM_WritePage(benchmark::State& state, Case c) {
  BuildFileFormatRegistry();
  static auto picture = benchpictures::Picture(7);
  TViruzIvIO io;
  io.SetAttachedIEBitmap(picture.get());
  io.Params->PS_Compression = uint8_t(c.compression);
  io.Params->PDF_Compression = uint8_t(c.compression);
  io.Params->TIFF_LZWCompress = &TiffLzwEncode;
  const fs::path out =
      fs::temp_directory_path() / ("lf_bench_page_" + std::to_string(::getpid()) + (c.type == ioPS ? ".ps" : ".pdf"));
  for (auto _ : state) {
    io.SaveToFile(out.string());
    if (io.Aborting) state.SkipWithError("save failed");
  }
  state.counters["MB"] = double(fs::file_size(out)) / 1e6;
  fs::remove(out);
}

BENCHMARK_CAPTURE(BM_WritePage, ps_runlength, Case{ioPS, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_WritePage, ps_dct, Case{ioPS, 3})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_WritePage, pdf_plain, Case{ioPDF, 0})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_WritePage, pdf_dct, Case{ioPDF, 4})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_WritePage, pdf_lzw, Case{ioPDF, 5})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--ppm") {
    auto picture = benchpictures::Picture(7);
    return picture && benchpictures::WritePPM(*picture, argv[2]) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
