// Memory goal of the browser's thumbnails: making the thumbnail of a
// picture costs no more than loading the picture itself. For each picture
// the program reports the peak resident memory of a plain load
// (`load_peak_MiB`) and of the thumbnail the browser makes
// (`thumb_peak_MiB`, 90 x 80 box), each in a child process of its own so
// that neither inherits what the other left, and `within_goal`: 1 when the
// thumbnail's peak is at most the load's plus 8 MiB (the thumbnail and the
// resampler's rows). Layouts other than colour and gray (1 bit from TIFF,
// PNG or BMP, 16 bits from DICOM) are scaled into colour a row at a time;
// converting the whole picture first cost several times its size (a 16384
// x 200000 G4 page, 410 MB as 1 bit, grew past 9 GB).
//
// The pictures are made here (a blank G4 page of 16384 x 100000, a
// 12000 x 12000 GIF and a 6000 x 4000 JPEG photo, which is decoded at
// 1/8), or are the files of the folder LF_BENCH_THUMB_DIR:
//   LF_BENCH_THUMB_DIR=/path/to/pictures bench_app_thumbnail_memory
// The seconds of each are reported too, but the goal is the memory.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "app/thumbnailloader.h"
#include "app_editor.h"
#include "bench_memory.h"
#include "bench_pictures.h"
#include "imageio/viruzivio.h"

namespace {

namespace fs = std::filesystem;

constexpr double kSlackMiB = 8;

void Save(TIEBitmap& picture, const fs::path& path, const std::function<void(TIOParamsVals&)>& options) {
  TViruzIvIO io;
  io.SetAttachedIEBitmap(&picture);
  if (options) options(*io.Params);
  io.SaveToFile(path.string());
}

std::vector<fs::path> MadePictures() {
  const fs::path dir = appbench::Scratch() / "thumbs";
  fs::create_directories(dir);
  std::vector<fs::path> made;
  {
    TIEBitmap page(16384, 100000, ie1g);
    page.Fill(1);
    made.push_back(dir / "g4-16384x100000.tif");
    Save(page, made.back(), [](TIOParamsVals& p) { p.TIFF_Compression = 4; });
  }
  {
    TIEBitmap palette(12000, 12000, ie8p);
    for (int32_t i = 0; i < 256; ++i) palette.SetPaletteEntry(i, TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
    for (int32_t y = 0; y < palette.Height; ++y) {
      auto* row = static_cast<uint8_t*>(palette.GetScanline(y));
      for (int32_t x = 0; x < palette.Width; ++x) row[x] = uint8_t((x / 64 + y / 64) * 7);
    }
    made.push_back(dir / "12000sq.gif");
    Save(palette, made.back(), nullptr);
  }
  {
    auto photo = benchpictures::Picture(5);
    made.push_back(dir / "photo-6000x4000.jpg");
    Save(*photo, made.back(), [](TIOParamsVals& p) { p.JPEG_Quality = 90; });
  }
  return made;
}

std::vector<fs::path> Pictures() {
  if (const char* dir = std::getenv("LF_BENCH_THUMB_DIR"); dir && *dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
  }
  return MadePictures();
}

void BM_ThumbnailMemory(benchmark::State& state, const fs::path& file) {
  double load = 0, thumb = 0, loadSeconds = 0, thumbSeconds = 0;
  int loaded = 0, made = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    load = benchmemory::PeakMiBInChild(
        [&] {
          TViruzIvIO io;
          io.LoadFromFile(file.string());
          return int(!io.Aborting && io.GetIEBitmap() && !io.GetIEBitmap()->IsEmpty());
        },
        loaded);
    const auto between = std::chrono::steady_clock::now();
    thumb = benchmemory::PeakMiBInChild([&] { return int(MakeThumbnail(file.string(), 90, 80) != nullptr); }, made);
    loadSeconds = std::chrono::duration<double>(between - start).count();
    thumbSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - between).count();
  }
  state.counters["load_peak_MiB"] = load;
  state.counters["thumb_peak_MiB"] = thumb;
  state.counters["load_s"] = loadSeconds;
  state.counters["thumb_s"] = thumbSeconds;
  state.counters["within_goal"] = thumb <= load + kSlackMiB ? 1 : 0;
  state.SetLabel(std::string(loaded == 1 ? "" : "load refused, ") + (made == 1 ? "thumbnail" : "no thumbnail"));
}

}  // namespace

int main(int argc, char** argv) {
  appbench::App();
  for (const fs::path& file : Pictures())
    benchmark::RegisterBenchmark(("BM_ThumbnailMemory/" + file.filename().string()).c_str(),
                                 [file](benchmark::State& s) { BM_ThumbnailMemory(s, file); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  return appbench::RunBenchmarks(argc, argv);
}
