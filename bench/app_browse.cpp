// The thumbnail browser on a folder of JPEG photos (6000 x 4000; 1,000 of
// them, or LF_BENCH_BROWSE_COUNT): the time from filling the strip until
// the first screen of thumbnails has arrived, until all have, and the GUI
// thread's longest stall meanwhile (the event loop is sampled by a timer
// every millisecond); against vipsthumbnail making the same thumbnails in
// one process. The photos are hard links to one file, so the folder costs
// the disk one photo and every run reads from the page cache. Runs on Qt's
// offscreen platform.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>

#include "app/browseform.h"
#include "app/thumbnailstrip.h"
#include "app_editor.h"
#include "bench_pictures.h"
#include "imageio/viruzivio.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFirstScreen = 12;  // the cells a 1200-pixel strip shows

int PhotoCount() {
  const char* env = std::getenv("LF_BENCH_BROWSE_COUNT");
  const int n = env ? std::atoi(env) : 1000;
  return std::clamp(n, 1, 100000);
}

const fs::path& PhotoFolder() {
  static fs::path folder = [] {
    const fs::path dir = appbench::Scratch() / "photos";
    fs::create_directories(dir);
    const fs::path first = dir / "photo00000.jpg";
    auto picture = benchpictures::Picture(7);
    TViruzIvIO io;
    io.SetAttachedIEBitmap(picture.get());
    io.Params->JPEG_Quality = 90;
    io.SaveToFile(first.string());
    for (int i = 1; i < PhotoCount(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "photo%05d.jpg", i);
      fs::create_hard_link(first, dir / name);
    }
    return dir;
  }();
  return folder;
}

void BM_BrowserFolder(benchmark::State& state) {
  auto form = appbench::NewEditor();
  const QString folder = QString::fromStdString(PhotoFolder().string());
  double firstScreen = 0, allLoaded = 0, stall = 0;
  for (auto _ : state) {
    TBrowseForm browser(form.get());
    browser.resize(1200, 800);
    browser.show();
    QApplication::processEvents();
    TThumbnailModel& model = *browser.Strip()->Model();
    QElapsedTimer clock;
    qint64 lastTick = 0, longest = 0, first = -1;
    QTimer sampler;
    sampler.setInterval(1);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
      const qint64 now = clock.elapsed();
      longest = std::max(longest, now - lastTick);
      lastTick = now;
    });
    QObject::connect(&model, &TThumbnailModel::ThumbnailArrived, [&](int) {
      if (first < 0 && model.LoadedCount() >= std::min(kFirstScreen, PhotoCount())) first = clock.elapsed();
    });
    clock.start();
    sampler.start();
    browser.FillFromFolder(folder);
    while (model.Loading()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const qint64 done = clock.elapsed();
    sampler.stop();
    state.SetIterationTime(double(done) / 1000.0);
    firstScreen = double(first);
    allLoaded = double(done);
    stall = double(longest);
    if (model.LoadedCount() != PhotoCount()) state.SkipWithError("not every thumbnail arrived");
  }
  state.counters["first_screen_ms"] = firstScreen;
  state.counters["all_loaded_ms"] = allLoaded;
  state.counters["gui_longest_stall_ms"] = stall;
  state.counters["photos"] = PhotoCount();
}
BENCHMARK(BM_BrowserFolder)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Showing one photo of the folder in the large view, entries 1 and 2 in
// turn: how long the selection holds the GUI thread (gui_held_ms, the
// call's own time) and how long until the picture is shown (shown_ms).
void BM_BrowserShowPhoto(benchmark::State& state) {
  auto form = appbench::NewEditor();
  TBrowseForm browser(form.get());
  browser.resize(1200, 800);
  browser.show();
  browser.FillFromFolder(QString::fromStdString(PhotoFolder().string()));
  TThumbnailModel& model = *browser.Strip()->Model();
  while (model.Loading()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  QElapsedTimer first;
  first.start();
  while (browser.ShownFile().empty() && first.elapsed() < 60000) QApplication::processEvents(QEventLoop::AllEvents, 5);
  if (model.rowCount() < 3) state.SkipWithError("the folder needs three photos");
  double held = 0, shown = 0;
  int row = 2;
  for (auto _ : state) {
    row = row == 1 ? 2 : 1;
    const std::string wanted = model.FileName(row);
    QElapsedTimer clock;
    clock.start();
    browser.ImageSelect(row);
    held = double(clock.nsecsElapsed()) / 1e6;
    while (browser.ShownFile() != wanted && clock.elapsed() < 60000)
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    shown = double(clock.nsecsElapsed()) / 1e6;
    state.SetIterationTime(shown / 1000.0);
  }
  state.counters["gui_held_ms"] = held;
  state.counters["shown_ms"] = shown;
}
BENCHMARK(BM_BrowserShowPhoto)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same thumbnails (90 x 80 boxes) by libvips' own tool, one process
// for the folder.
void BM_VipsThumbnail(benchmark::State& state) {
  const fs::path out = appbench::Scratch() / "vips";
  fs::create_directories(out);
  QStringList args{QStringLiteral("--size"), QStringLiteral("90x80"), QStringLiteral("-o"),
                   QString::fromStdString((out / "%s.jpg").string())};
  for (const auto& entry : fs::directory_iterator(PhotoFolder())) args << QString::fromStdString(entry.path().string());
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = QProcess::execute(QStringLiteral("vipsthumbnail"), args);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (rc != 0) state.SkipWithError("vipsthumbnail is not installed or failed");
  }
}
BENCHMARK(BM_VipsThumbnail)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return appbench::RunBenchmarks(argc, argv); }
