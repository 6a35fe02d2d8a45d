// Printing a 6000 x 4000 picture on a Letter page at 600 dpi (5100 x 6600
// device pixels): as large as fits within 1-inch margins (3900 x 2600,
// reduced with the printing filter) and stretched to the margins (3900 x
// 5400). Timed by the wall clock, with the memory the print takes beyond
// the picture itself (peak resident set during one print minus the
// resident set before it). "device" draws on a canvas that takes the bands
// and drops them: the rendering alone. "pdf" draws on a QPdfWriter page,
// what the printer receives here (Qt spools print jobs as PDF).
// Beside them, "whole" resamples the page at once into one buffer, as a
// renderer without bands would: the memory the bands save.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QPdfWriter>
#include <QPageSize>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_memory.h"
#include "bench_pictures.h"
#include "imageio/printrender.h"
#include "imageio/viruzivio.h"
#include "imagemodel/ierender.h"
#include "qtadapters/qtprint.h"

namespace {

constexpr int32_t kDpi = 600;
constexpr int32_t kPageW = 5100, kPageH = 6600;

// A page that takes the bands and drops them.
class DropCanvas : public TIEPrintCanvas {
 public:
  double GetDpiX() const override { return kDpi; }
  double GetDpiY() const override { return kDpi; }
  int32_t GetPixelWidth() const override { return kPageW; }
  int32_t GetPixelHeight() const override { return kPageH; }
  bool DrawBand(int32_t, int32_t, int32_t, int32_t rows, const uint8_t* pixels, int64_t stride) override {
    benchmark::DoNotOptimize(pixels[(rows - 1) * stride]);
    return true;
  }
};

TViruzIvIO& Io(TResampleFilter filter) {
  static TViruzIvIO io;
  static bool loaded = false;
  if (!loaded) {
    auto picture = benchpictures::Picture(3);
    io.WorkBitmap->SetLocation(ieInMemory);
    io.WorkBitmap->MemoryThreshold = INT64_MAX;
    io.WorkBitmap->Assign(*picture);
    loaded = true;
  }
  io.PrintingFilter = filter;
  return io;
}

enum Target { kDevice, kPdf, kWhole };

// One print of the picture in size mode `size` on the target.
bool PrintOnce(Target target, uint8_t size, TResampleFilter filter) {
  TViruzIvIO& io = Io(filter);
  if (target == kDevice) {
    DropCanvas canvas;
    return io.PrintImage(&canvas, 1, 1, 1, 1, 1, 1, size, -1, -1, 1.0).Ok;
  }
  if (target == kPdf) {
    const std::string file = std::filesystem::temp_directory_path() / "lumaforge_bench_print.pdf";
    bool ok;
    {
      QPdfWriter pdf(QString::fromStdString(file));
      pdf.setResolution(kDpi);
      pdf.setPageSize(QPageSize(QPageSize::Letter));
      pdf.setPageMargins(QMarginsF(0, 0, 0, 0));
      QPainter painter(&pdf);
      TQtPrintCanvas canvas(painter);
      ok = io.PrintImage(&canvas, 1, 1, 1, 1, 1, 1, size, -1, -1, 1.0).Ok;
    }
    std::remove(file.c_str());
    return ok;
  }
  // The page at once: the same device size resampled into one buffer.
  TIEBitmap page;
  page.SetLocation(ieInMemory);
  page.MemoryThreshold = INT64_MAX;
  const int32_t h = size == 1 ? 2600 : 5400;
  return page.Allocate(3900, h, ie24RGB) &&
         IEResampleForDisplay(*io.WorkBitmap, page, filter == rfNone ? rfFastLinear : filter);
}

struct Case {
  Target target;
  uint8_t size;  // 1 as large as fits, 2 stretched
  TResampleFilter filter;
};

void BM_PrintPage(benchmark::State& state, Case c) {
  Io(c.filter);
  const double extra = benchmemory::PeakMiBOf([&] {
    if (!PrintOnce(c.target, c.size, c.filter)) state.SkipWithError("print failed");
  });
  for (auto _ : state)
    if (!PrintOnce(c.target, c.size, c.filter)) state.SkipWithError("print failed");
  state.counters["extra_MB"] = extra;
  state.counters["picture_MB"] = double(benchpictures::kWidth) * benchpictures::kHeight * 3 / (1 << 20);
}

#define PRINT_CASE(name, ...) \
  BENCHMARK_CAPTURE(BM_PrintPage, name, Case{__VA_ARGS__})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)

PRINT_CASE(device_fit_fastlinear, kDevice, 1, rfFastLinear);
PRINT_CASE(whole_fit_fastlinear, kWhole, 1, rfFastLinear);
PRINT_CASE(device_fit_lanczos3, kDevice, 1, rfLanczos3);
PRINT_CASE(whole_fit_lanczos3, kWhole, 1, rfLanczos3);
PRINT_CASE(pdf_fit_fastlinear, kPdf, 1, rfFastLinear);
PRINT_CASE(device_stretched_fastlinear, kDevice, 2, rfFastLinear);
PRINT_CASE(whole_stretched_fastlinear, kWhole, 2, rfFastLinear);
PRINT_CASE(pdf_stretched_fastlinear, kPdf, 2, rfFastLinear);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
