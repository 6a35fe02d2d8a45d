// A background load of a 100-megapixel PNG (10000 x 10000, RGB) through
// the IO component while the GUI thread runs Qt's event loop: the longest
// time the loop goes without turning (goal: under 16 ms, one frame at
// 60 Hz), measured with a 1 ms timer from the call to the finish event.
// The same load made on the GUI thread shows what the background run
// saves: there the loop stalls for the whole load. The idle loop's own
// longest gap is the floor the machine sets (on a busy machine the system
// preempts the GUI thread as well).

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_pictures.h"
#include "imageio/ioinit.h"
#include "imageio/viruzivio.h"
#include "qtadapters/qtguiqueue.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int32_t kSide = 10000;

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "bench_imageio_async";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// The scratch folder goes when the program ends.
struct Scratch {
  fs::path folder;
  ~Scratch() {
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
} scratch;

// The PNG, written once per run: smooth gradients with a little noise, so
// that inflating and unfiltering have real work to do.
const std::string& BigPng() {
  static const std::string name = [] {
    scratch.folder = benchpictures::ScratchFolder("lf_bench_async_");
    const fs::path p = scratch.folder / "big.png";
    if (fs::exists(p)) return p.string();
    auto picture = benchpictures::InMemory(kSide, kSide);
    if (!picture) return std::string();
    uint32_t seed = 12345;
    for (int32_t y = 0; y < kSide; ++y) {
      auto* row = static_cast<uint8_t*>(picture->GetScanline(y));
      for (int32_t x = 0; x < kSide; ++x, row += 3) {
        seed = seed * 1664525u + 1013904223u;
        const int n = int(seed >> 30);
        row[0] = uint8_t((x / 40 + n) & 255);
        row[1] = uint8_t((y / 40 + n) & 255);
        row[2] = uint8_t(((x + y) / 80 + n) & 255);
      }
    }
    TViruzIvIO io;
    io.SetAttachedIEBitmap(picture.get());
    io.Params->PNG_Compression = 1;
    io.SaveToFile(p.string());
    return io.Aborting ? std::string() : p.string();
  }();
  return name;
}

// Turns of the event loop, timed by a 1 ms timer from its making: the
// longest gap between two.
class StallMeter {
 public:
  StallMeter() {
    tick_.setTimerType(Qt::PreciseTimer);
    tick_.setInterval(1);
    QObject::connect(&tick_, &QTimer::timeout, [this] { Turn(); });
    tick_.start();
    last_ = Clock::now();
  }
  void Turn() {
    const Clock::time_point now = Clock::now();
    longest_ = std::max(longest_, std::chrono::duration<double, std::milli>(now - last_).count());
    last_ = now;
  }
  double LongestMs() const { return longest_; }

 private:
  QTimer tick_;
  Clock::time_point last_;
  double longest_ = 0;
};

// The loop running with nothing to do: what the machine itself costs (a
// busy machine preempts the GUI thread too), to read the figures of the
// loads against.
double IdleStallMs(std::chrono::milliseconds span) {
  QEventLoop loop;
  StallMeter meter;
  QTimer::singleShot(span, &loop, &QEventLoop::quit);
  loop.exec();
  return meter.LongestMs();
}

// Loads the PNG with the event loop running and answers the longest gap
// between two turns of the loop (the call itself counted as one).
double LongestStallMs(bool background, bool& failed) {
  auto target = std::make_unique<TIEBitmap>();
  TViruzIvIO io;
  io.SetAttachedIEBitmap(target.get());
  io.AsyncMode = background;
  QEventLoop loop;
  int32_t lastPercent = 0;
  io.OnProgress = [&](void*, int32_t per) { lastPercent = per; };  // a status bar would show it
  io.OnFinishWork = [&](TViruzIvIO*) { loop.quit(); };
  StallMeter meter;
  io.LoadFromFile(BigPng());
  meter.Turn();
  if (background) loop.exec();
  io.WaitThreads(false);
  failed = io.Aborting || target->Width != kSide || lastPercent != 100;
  return meter.LongestMs();
}

void BM_LoadStall(benchmark::State& state, bool background) {
  App();
  ViruzIvIOInitialization();
  InstallQtGuiQueue();
  if (BigPng().empty()) {
    state.SkipWithError("could not write the picture");
    return;
  }
  double longest = 0;
  for (auto _ : state) {
    bool failed = false;
    longest = std::max(longest, LongestStallMs(background, failed));
    if (failed) state.SkipWithError("load failed");
  }
  state.counters["longest_stall_ms"] = longest;
  state.counters["Mpixel/s"] =
      benchmark::Counter(double(kSide) * kSide / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  RemoveQtGuiQueue();
}

void BM_IdleLoopStall(benchmark::State& state) {
  App();
  double longest = 0;
  for (auto _ : state) longest = std::max(longest, IdleStallMs(std::chrono::milliseconds(2000)));
  state.counters["longest_stall_ms"] = longest;
}

BENCHMARK(BM_IdleLoopStall)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_LoadStall, background, true)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_LoadStall, on_gui_thread, false)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
