// Camera RAW: a real camera file decoded through our reader (the decoder
// reading through our buffered stream input, bilinear demosaicing, our
// output stage) against the same library doing what `dcraw_emu -q 0` does
// in the same process (its own file input and 8-bit output), and the
// half-size preview both ways (`dcraw_emu -h`). The decoding is the
// library's; the difference is the input and the output stage.
//
// The file: LF_BENCH_RAW, else the Canon EOS 30D CR2 (8.2 megapixels) of
// Debian's rawtran-doc.

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "imageio/codecs/raw/rawfilt.h"
#include "imageio/ioparams.h"
#include "imagemodel/iestreams.h"

namespace {

std::string CameraFile() {
  const char* env = std::getenv("LF_BENCH_RAW");
  return env && *env ? env : "/usr/share/doc/rawtran/IMG_5952.CR2";
}

void Ours(benchmark::State& state, bool half) {
  const std::string file = CameraFile();
  if (!std::filesystem::exists(file)) return state.SkipWithError(("no camera file " + file).c_str());
  for (auto _ : state) {
    TIEWideFileStream s(file, fmOpenRead | fmShareDenyWrite);
    TIEBitmap bitmap;
    TIOParamsVals params;
    params.RAW_HalfSize = half;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress;
    progress.Aborting = &aborting;
    ReadRawStream(s, bitmap, params, false, progress);
    if (aborting) state.SkipWithError("decode failed");
  }
}

void Library(benchmark::State& state, bool half) {
  const std::string file = CameraFile();
  if (!std::filesystem::exists(file)) return state.SkipWithError(("no camera file " + file).c_str());
  for (auto _ : state) {
    auto raw = std::make_unique<LibRaw>();
    raw->imgdata.params.user_qual = 0;
    raw->imgdata.params.half_size = half;
    int err = 0;
    libraw_processed_image_t* img = nullptr;
    if (raw->open_file(file.c_str()) == LIBRAW_SUCCESS && raw->unpack() == LIBRAW_SUCCESS &&
        raw->dcraw_process() == LIBRAW_SUCCESS)
      img = raw->dcraw_make_mem_image(&err);
    if (!img) state.SkipWithError("library decode failed");
    LibRaw::dcraw_clear_mem(img);
  }
}

void BM_RawBilinearOurs(benchmark::State& state) { Ours(state, false); }
void BM_RawBilinearLibrary(benchmark::State& state) { Library(state, false); }
void BM_RawHalfSizeOurs(benchmark::State& state) { Ours(state, true); }
void BM_RawHalfSizeLibrary(benchmark::State& state) { Library(state, true); }
BENCHMARK(BM_RawBilinearOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawBilinearLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawHalfSizeOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawHalfSizeLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
