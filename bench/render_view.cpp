// Frames per second of a view repainting a 6000 x 4000 picture into a
// 1920 x 1080 back buffer at fit, 100 % and 400 %, with and without an
// alpha channel, with and without a selection outline, against
// QPainter::drawImage of a QImage (nearest neighbour) doing the same work.
// Goal: 60 frames per second or more at fit and 100 %. Timed by the wall
// clock: QPainter draws on several threads.
//
// BM_ZoomFilterFrame is the frame the view draws once the picture rests
// (after Undo or Redo at once): the 6000 x 4000 picture at fit resampled
// by the view's zoom filter (the fast linear filter, the editor's), with
// its rows banded over the usable processors (threads:0) or on one
// thread (threads:1, as before). Goal: within 0.3 s of the command also at
// a load of 12 and more, so the resample has to stay well under it.

#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>
#include <cmath>
#include <cstring>
#include <memory>

#include "bench_pictures.h"
#include "imagemodel/iemask.h"
#include "imagemodel/ierender.h"
#include "platform/rowbands.h"

namespace {

constexpr int32_t kViewW = 1920;
constexpr int32_t kViewH = 1080;

enum Zoom { kFit = 0, k100 = 1, k400 = 2 };

double ZoomOf(int zoom) {
  switch (zoom) {
    case kFit:
      return IEFitZoom(benchpictures::kWidth, benchpictures::kHeight, kViewW, kViewH, true);
    case k100:
      return 1.0;
    default:
      return 4.0;
  }
}

// The view scrolled to the picture's centre.
TIEViewPlacement Placement(int zoom) {
  const double z = ZoomOf(zoom);
  const int32_t w = int32_t(benchpictures::kWidth * z), h = int32_t(benchpictures::kHeight * z);
  return IEPlaceInView(benchpictures::kWidth, benchpictures::kHeight, z, kViewW, kViewH, (w - kViewW) / 2,
                       (h - kViewH) / 2);
}

struct Scene {
  std::unique_ptr<TIEBitmap> picture;
  std::unique_ptr<TIEBitmap> withAlpha;
  TIEMask selection;
  Scene() {
    picture = benchpictures::Picture(1);
    withAlpha = benchpictures::Picture(2);
    TIEBitmap* a = withAlpha->GetAlphaChannel();
    for (int32_t y = 0; y < a->Height; ++y) {
      auto* p = static_cast<uint8_t*>(a->GetScanline(y));
      for (int32_t x = 0; x < a->Width; ++x) p[x] = uint8_t((x + y) & 255);
    }
    a->SetFull(false);
    // An elliptic selection over most of the picture (8-bit, as the view's).
    selection.AllocateBits(benchpictures::kWidth, benchpictures::kHeight, 8);
    const double cx = benchpictures::kWidth / 2.0, cy = benchpictures::kHeight / 2.0;
    for (int32_t y = 0; y < benchpictures::kHeight; ++y) {
      const double dy = (y - cy) / (cy * 0.9);
      if (std::abs(dy) >= 1) continue;
      const int32_t half = int32_t(cx * 0.9 * std::sqrt(1 - dy * dy));
      selection.FillSpan(255, int32_t(cx) - half, y, int32_t(cx) + half);
    }
    selection.SyncRect();
  }
};

Scene& TheScene() {
  static Scene scene;
  return scene;
}

// Lumaforge: IERenderViewFrame (+ the outline) into a 32-bit system bitmap.
void BM_RenderView(benchmark::State& state) {
  Scene& scene = TheScene();
  const bool alpha = state.range(1) != 0, selection = state.range(2) != 0;
  TIEBitmap& picture = alpha ? *scene.withAlpha : *scene.picture;
  TBitmap bitmap;
  bitmap.SetPixelFormat(pf32bit);
  bitmap.SetSize(kViewW, kViewH);
  TIEBitmap back;
  back.WrapBitmap(&bitmap, false);
  const TIEViewPlacement place = Placement(int(state.range(0)));
  TIERenderTables tables;
  int32_t phase = 0;
  for (auto _ : state) {
    IERenderViewFrame(picture, back, place, 0x808080, true, rfNone, &tables);
    if (selection) IEDrawSelectionOutline(scene.selection, back, place, phase++, 0x000000, 0xFFFFFF);
    benchmark::DoNotOptimize(bitmap.ScanLine(kViewH / 2)[100]);
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The peer: QPainter::drawImage of the visible source rectangle, nearest
// neighbour, into a 1920 x 1080 QImage filled with the background first.
void BM_QPainterDrawImage(benchmark::State& state) {
  static QImage opaque, translucent;
  if (opaque.isNull()) {
    Scene& scene = TheScene();
    const auto toQImage = [](TIEBitmap& b, bool alpha) {
      QImage image(b.Width, b.Height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
      for (int32_t y = 0; y < b.Height; ++y) {
        const auto* s = static_cast<const uint8_t*>(b.GetScanline(y));
        const uint8_t* a = alpha ? static_cast<const uint8_t*>(b.AlphaChannel->GetScanline(y)) : nullptr;
        uchar* d = image.scanLine(y);
        for (int32_t x = 0; x < b.Width; ++x) {
          std::memcpy(d + 4 * x, s + 3 * x, 3);
          d[4 * x + 3] = a ? a[x] : 255;
        }
      }
      return image;
    };
    opaque = toQImage(*scene.picture, false);
    translucent = toQImage(*scene.withAlpha, true);
  }
  const bool alpha = state.range(1) != 0;
  const QImage& source = alpha ? translucent : opaque;
  QImage target(kViewW, kViewH, QImage::Format_RGB32);
  const TIEViewPlacement place = Placement(int(state.range(0)));
  const QRectF dest(place.X, place.Y, place.Width, place.Height);
  for (auto _ : state) {
    QPainter painter(&target);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.fillRect(target.rect(), QColor(0x80, 0x80, 0x80));
    painter.drawImage(dest, source, QRectF(0, 0, source.width(), source.height()));
    painter.end();
    benchmark::DoNotOptimize(target.constScanLine(kViewH / 2)[100]);
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ZoomFilterFrame(benchmark::State& state) {
  Scene& scene = TheScene();
  TBitmap bitmap;
  bitmap.SetPixelFormat(pf32bit);
  bitmap.SetSize(kViewW, kViewH);
  TIEBitmap back;
  back.WrapBitmap(&bitmap, false);
  const TIEViewPlacement place = Placement(kFit);
  const auto filter = TResampleFilter(state.range(0));
  lf::SetRowBandThreads(int32_t(state.range(1)));
  TIERenderTables tables;
  for (auto _ : state) {
    IERenderViewFrame(*scene.picture, back, place, 0x808080, true, filter, &tables);
    benchmark::DoNotOptimize(bitmap.ScanLine(kViewH / 2)[100]);
  }
  lf::SetRowBandThreads(0);
  state.counters["workers"] = lf::RowBandWorkers(benchpictures::kHeight, int64_t(benchpictures::kWidth) * 3);
}

// Arguments: zoom (0 fit, 1 100 %, 2 400 %), alpha, selection.
void ViewArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"zoom", "alpha", "selection"});
  for (int zoom : {kFit, k100, k400})
    for (int alpha : {0, 1})
      for (int selection : {0, 1}) b->Args({zoom, alpha, selection});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void PeerArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"zoom", "alpha"});
  for (int zoom : {kFit, k100, k400})
    for (int alpha : {0, 1}) b->Args({zoom, alpha});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_RenderView)->Apply(ViewArgs);
BENCHMARK(BM_QPainterDrawImage)->Apply(PeerArgs);
BENCHMARK(BM_ZoomFilterFrame)
    ->ArgNames({"filter", "threads"})
    ->Args({rfFastLinear, 0})
    ->Args({rfFastLinear, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
