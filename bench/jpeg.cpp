// JPEG load and save of a 6000 x 4000 picture (quality 90, 4:2:0), and the
// load at 1/8 scale, in memory. The save writes a file through the stream
// the editor saves with (a temporary file beside the target), without the
// final flush to disk and rename, which no encoder harness times. With LF_BENCH_JPEG set to a file name the
// loads read that file instead and the save writes its picture, so that
// bench/compare_jpeg.sh can time the other tools on the same work.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/ioparams.h"
#include "imageio/iosafefile.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/iestreams.h"

namespace {

constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

// A photograph-like picture: smooth gradients with a little texture.
std::unique_ptr<TIEBitmap> MakePicture() {
  auto b = std::make_unique<TIEBitmap>();
  b->MemoryThreshold = INT64_MAX;
  if (!b->Allocate(kWidth, kHeight, ie24RGB)) return nullptr;
  uint32_t noise = 12345;
  for (int32_t y = 0; y < kHeight; ++y) {
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    for (int32_t x = 0; x < kWidth; ++x) {
      noise = noise * 1103515245u + 12345u;
      const int n = int(noise >> 28);
      row[3 * x] = uint8_t((x / 24 + n) & 0xFF);
      row[3 * x + 1] = uint8_t((y / 16 + n) & 0xFF);
      row[3 * x + 2] = uint8_t(((x + y) / 40 + n) & 0xFF);
    }
  }
  return b;
}

std::vector<uint8_t> Encode(TIEBitmap& picture) {
  TMemoryStream ms;
  TIOParamsVals params;
  params.JPEG_Quality = 90;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  WriteJpegStream(ms, picture, params, progress);
  return std::vector<uint8_t>(ms.Memory(), ms.Memory() + ms.Size());
}

const std::vector<uint8_t>& SampleJpeg() {
  static const std::vector<uint8_t> data = [] {
    if (const char* file = std::getenv("LF_BENCH_JPEG")) {
      std::ifstream f(file, std::ios::binary);
      return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }
    auto picture = MakePicture();
    return picture ? Encode(*picture) : std::vector<uint8_t>();
  }();
  return data;
}

bool Decode(const std::vector<uint8_t>& data, TIEBitmap& bitmap, uint8_t scale) {
  TIEMemStream ms(data.data(), int64_t(data.size()));
  TIOParamsVals params;
  params.JPEG_Scale = scale;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  ReadJpegStream(ms, bitmap, params, progress);
  return !aborting;
}

// reuse 0: into a new picture each time (the memory is fresh and faults
// in page by page, as in a real load); 1: into a picture of that size
// already allocated, which shows the decoding alone.
void JpegLoad(benchmark::State& state) {
  const auto& data = SampleJpeg();
  const uint8_t scale = uint8_t(state.range(0));
  const bool reuse = state.range(1) != 0;
  TIEBitmap kept;
  kept.MemoryThreshold = INT64_MAX;
  if (reuse) Decode(data, kept, scale);  // fault the memory in once
  for (auto _ : state) {
    TIEBitmap fresh;
    fresh.MemoryThreshold = INT64_MAX;
    TIEBitmap& bitmap = reuse ? kept : fresh;
    if (!Decode(data, bitmap, scale)) {
      state.SkipWithError("decoding failed");
      return;
    }
    benchmark::DoNotOptimize(bitmap.GetScanline(0));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(JpegLoad)
    ->ArgNames({"scale", "reuse"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void JpegSave(benchmark::State& state) {
  TIEBitmap picture;
  picture.MemoryThreshold = INT64_MAX;
  if (!Decode(SampleJpeg(), picture, 1)) {
    state.SkipWithError("decoding failed");
    return;
  }
  const std::string target = (std::filesystem::temp_directory_path() / "lf_bench_jpeg_save.jpg").string();
  TIOParamsVals params;
  params.JPEG_Quality = 90;
  int64_t bytes = 0;
  for (auto _ : state) {
    TIESafeFileStream file(target);
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress;
    progress.Aborting = &aborting;
    WriteJpegStream(file, picture, params, progress);
    if (aborting) {
      state.SkipWithError("encoding failed");
      return;
    }
    bytes = file.GetSize();
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(JpegSave)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
