// Lossless JPEG DICOM loads: a CT series of 200 slices of 512 x 512
// (12 bits in 16, one frame per fragment, read frame by frame as a viewer
// steps through a series) and one 3000 x 3000 CR, with the 16-bit tone
// pass, and the CR's decode alone. The streams come from dcmtk's encoder
// (dcmcjpeg, first-order prediction), which the DICOM tests use too; the
// encoded files stay in $TMPDIR/lf_bench_dicom for timing dcmdjpeg on the
// same work.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "imageio/codecs/dicom/dicomfilt.h"
#include "imageio/codecs/dicom/losslessjpeg.h"
#include "imageio/ioparams.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/iestreams.h"
#include "tests/imageio/dicomtest_util.h"

namespace {

using dicomtest::Bytes;

// A body-like picture: a disc of soft tissue with noise over air.
dicomtest::TNativeImage MakeScan(int32_t side, int32_t frames) {
  dicomtest::TNativeImage img;
  img.Width = img.Height = side;
  img.Frames = frames;
  img.BitsAllocated = 16;
  img.BitsStored = 12;
  img.Rescale = "-1024\\1";
  img.Window = "40\\400";
  img.Values.reserve(size_t(side) * size_t(side) * size_t(frames));
  uint32_t noise = 99;
  const double r = side * 0.45;
  for (int32_t f = 0; f < frames; ++f)
    for (int32_t y = 0; y < side; ++y)
      for (int32_t x = 0; x < side; ++x) {
        noise = noise * 1103515245u + 12345u;
        const double d = std::hypot(x - side / 2.0, y - side / 2.0);
        const int32_t base = d < r ? 1000 + int32_t(40 * std::sin((x + f) / 17.0) * std::cos(y / 23.0)) : 24;
        img.Values.push_back(uint16_t(std::clamp(base + int32_t(noise >> 28) - 8, 0, 4095)));
      }
  return img;
}

// dcmcjpeg's lossless encoding of the picture (empty without dcmtk).
Bytes Encode(const dicomtest::TNativeImage& img, const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() / "lf_bench_dicom";
  std::filesystem::create_directories(dir);
  const auto native = dir / (name + "_native.dcm"), encoded = dir / (name + ".dcm");
  if (!std::filesystem::exists(encoded)) {
    iotest::WriteFileBytes(native, dicomtest::NativeFile(img));
    if (!iotest::Run("dcmcjpeg +e1 '" + native.string() + "' '" + encoded.string() + "'")) return {};
  }
  return iotest::ReadFileBytes(encoded);
}

bool Load(const Bytes& file, int32_t frame, TIEBitmap& bmp) {
  TIEMemStream s(file.data(), int64_t(file.size()));
  TIOParamsVals params;
  params.ImageIndex = frame;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  ReadDicom(s, &bmp, params, progress, false);
  return !aborting.load();
}

void BM_DicomLosslessCtSeries(benchmark::State& state) {
  static const Bytes series = Encode(MakeScan(512, 200), "ct_series");
  if (series.empty()) return state.SkipWithError("dcmcjpeg is not installed");
  TIEBitmap bmp;
  for (auto _ : state) {
    for (int32_t f = 0; f < 200; ++f) {
      if (!Load(series, f, bmp)) return state.SkipWithError("load failed");
      benchmark::DoNotOptimize(bmp.GetScanline(0));
    }
  }
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_DicomLosslessCtSeries)->Unit(benchmark::kMillisecond);

const Bytes& Cr() {
  static const Bytes cr = Encode(MakeScan(3000, 1), "cr");
  return cr;
}

void BM_DicomLosslessCr(benchmark::State& state) {
  if (Cr().empty()) return state.SkipWithError("dcmcjpeg is not installed");
  TIEBitmap bmp;
  for (auto _ : state) {
    if (!Load(Cr(), 0, bmp)) return state.SkipWithError("load failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
}
BENCHMARK(BM_DicomLosslessCr)->Unit(benchmark::kMillisecond);

void BM_LosslessJpegDecodeCr(benchmark::State& state) {
  const Bytes stream = dicomtest::FirstJpegStream(Cr());
  if (stream.empty()) return state.SkipWithError("dcmcjpeg is not installed");
  std::vector<uint16_t> out(size_t(3000) * 3000);
  for (auto _ : state) {
    if (DecodeLosslessJpeg(stream, std::span<uint16_t>(out)) != TLosslessJpegResult::Ok)
      return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(out.size()) * 2);
}
BENCHMARK(BM_LosslessJpegDecodeCr)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
