// The editor's image view as a person meets it: frames per second of the
// view widget repainting a 6000 x 4000 picture in a 1920 x 1080 window at
// fit, 100 % and 400 %, with and without an alpha channel and a selection
// (the whole paint: back buffer, outline and the copy to the window); and
// the time from Open to the first painted frame of a 6000 x 4000 JPEG
// against decoding the same file alone, in a warm loop and in a fresh
// process each time. Goals: 60 frames per second or
// more at fit and 100 %; first paint within 1.2 x the decode.
// Runs on Qt's offscreen platform.
//
//   bench_app_view --open-once FILE
//   bench_app_view --decode-once FILE
//
// The first makes an editor as the editor's main makes it (its first
// worker started first thing, the video sessions and the metafile player
// of the worker installed; a build before the worker draws metafiles in
// its own process, as its editor did), opens FILE as soon as the window shows and
// paints its window once, as a user's first open in a fresh editor meets
// it (the line it prints comes at once: the time from the program's
// launch to it is the cold start); the second only loads FILE
// through the IO component into a picture of its own (fresh memory, no
// window). Each prints the processor seconds of that work (every thread;
// the wall clock's with LF_BENCH_CLOCK=wall) as "operation_seconds S": the forms bench/compare_open.sh times beside
// the decode alone.

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include <QApplication>
#include <QMdiSubWindow>

#include "app/childform.h"
#include "app/imageview.h"
#include "app/mainform.h"
#include "app_editor.h"
#include "bench_pictures.h"
#include "imageio/ioinit.h"
#include "imageio/viruzivio.h"
// This file also builds in a build from before the worker (copied there
// to compare with it, see paired_builds.py), whose editor drew metafiles
// in its own process.
#if __has_include("platform/limitedworker.h")
#define LF_BENCH_WORKER 1
#include "imageio/videosession_worker.h"
#include "platform/limitedworker.h"
#include "platform/metafileworker.h"
#else
#define LF_BENCH_WORKER 0
#include "qtadapters/qtmetafile.h"
#endif
// The editor's workers come from a template forked as it starts; a build
// without one (an older build being compared) starts them as programs.
#if __has_include("platform/workertemplate.h")
#define LF_BENCH_WORKER_TEMPLATE 1
#include "platform/workertemplate.h"
#include "worker/workermain.h"
#endif
// The editor's heap rules, where the tree has them (the build before the
// worker, which this file is built in too, has none).
#if __has_include("platform/heappolicy.h")
#include "platform/heappolicy.h"
#define LF_BENCH_HEAP_POLICY 1
#else
#define LF_BENCH_HEAP_POLICY 0
#endif
// The editor's first worker starts once its window has painted (an older
// build being compared starts it first thing).
#if __has_include("app/workerstart.h")
#define LF_BENCH_WORKER_AFTER_PAINT 1
#include "app/workerstart.h"

#else
#define LF_BENCH_WORKER_AFTER_PAINT 0
#endif

namespace {

namespace fs = std::filesystem;
constexpr int kViewW = 1920;
constexpr int kViewH = 1080;
using appbench::JpegFile;
using appbench::NewEditor;
using appbench::Scratch;

// A view of exactly kViewW x kViewH showing the picture.
struct ViewScene {
  std::unique_ptr<TMainForm> form = NewEditor();
  TIEQtView* view = nullptr;
  ViewScene(bool alpha) {
    TChildForm* child = form->File().New1Click();
    child->SubWindow()->showMaximized();
    view = child->View();
    auto picture = benchpictures::Picture(1);
    view->GetIEBitmap()->Assign(*picture);
    if (alpha) {
      TIEBitmap* a = view->GetIEBitmap()->GetAlphaChannel();
      for (int32_t y = 0; y < a->Height; ++y) {
        auto* p = static_cast<uint8_t*>(a->GetScanline(y));
        for (int32_t x = 0; x < a->Width; ++x) p[x] = uint8_t((x + y) & 255);
      }
      a->SetFull(false);
    }
    view->viewport()->setFixedSize(kViewW, kViewH);
    view->Update();
    QApplication::processEvents();
  }
};

void BM_ViewRepaint(benchmark::State& state) {
  const int zoom = int(state.range(0));
  ViewScene scene(state.range(1) != 0);
  TIEQtView* v = scene.view;
  v->SetAutoShrink(zoom == 0);
  if (zoom != 0) v->SetZoom(zoom == 1 ? 100 : 400);
  if (state.range(2) != 0) {
    std::vector<TPoint> ellipse;
    for (int i = 0; i < 720; ++i) {
      const double a = 2 * M_PI * i / 720;
      ellipse.push_back(TPoint{int32_t(3000 + 2700 * std::cos(a)), int32_t(2000 + 1800 * std::sin(a))});
    }
    v->SelectShape(ellipse);
  }
  QApplication::processEvents();
  // Every frame is drawn anew, as while scrolling or previewing.
  for (auto _ : state) {
    v->Update();
    v->viewport()->repaint();
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["zoom%"] = v->Zoom();
}

void ViewArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"zoom", "alpha", "selection"});
  for (int zoom : {0, 1, 2})
    for (int alpha : {0, 1})
      for (int selection : {0, 1}) b->Args({zoom, alpha, selection});
  b->Unit(benchmark::kMillisecond);
}

// File > Open of the JPEG up to the first frame drawn in its window.
void BM_OpenToFirstPaint(benchmark::State& state) {
  const std::string& file = JpegFile();
  auto form = NewEditor();
  for (auto _ : state) {
    form->File().OpenImageFile(QString::fromStdString(file));
    form->ActiveView()->viewport()->repaint();
    state.PauseTiming();
    form->ActiveChild()->Discard();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
    state.ResumeTiming();
  }
}

// The JPEG decode alone, into a buffer of the IO component's own.
void BM_DecodeOnly(benchmark::State& state) {
  const std::string& file = JpegFile();
  for (auto _ : state) {
    TViruzIvIO io;
    io.LoadFromFile(file);
    benchmark::DoNotOptimize(io.GetIEBitmap()->Width);
  }
}

// The same decode in a fresh process each time, as the editor's first open
// meets it: the process's pages are new, and the kernel (on a virtual
// machine, the host too) provides and clears every one of them, where
// BM_DecodeOnly's loop gets back the pages it has just freed. The child
// times its own decode and sends the milliseconds through a pipe.
void BM_DecodeOnlyCold(benchmark::State& state) {
  const std::string& file = JpegFile();
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      const auto start = std::chrono::steady_clock::now();
      {
        TViruzIvIO io;
        io.LoadFromFile(file);
        benchmark::DoNotOptimize(io.GetIEBitmap()->Width);
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const bool sent = ::write(fds[1], &seconds, sizeof seconds) == ssize_t(sizeof seconds);
      ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    double seconds = 0;
    const bool got = child > 0 && ::read(fds[0], &seconds, sizeof seconds) == ssize_t(sizeof seconds);
    ::close(fds[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    if (!got) {
      state.SkipWithError("the decoding process failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

// Processor seconds of every thread, or the wall clock with
// LF_BENCH_CLOCK=wall: the clock bench/paired_time.py times the process by.
double ProcessSeconds() {
  static const bool wall = [] {
    const char* clock = std::getenv("LF_BENCH_CLOCK");
    return clock && std::strcmp(clock, "wall") == 0;
  }();
  timespec t{};
  ::clock_gettime(wall ? CLOCK_MONOTONIC : CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

int OpenOnce(const char* file) {
#if LF_BENCH_WORKER
#if !LF_BENCH_WORKER_AFTER_PAINT
  lf::WorkerPool().WarmApart();
#endif
  InstallWorkerVideoSessions();
  appbench::App();
  InstallWorkerMetafilePlayer();
#else
  appbench::App();
  InstallQtMetafilePlayer();
#endif
#if LF_BENCH_WORKER_AFTER_PAINT
  // As the editor's main: the first worker once the window has painted.
  auto form = NewEditor([](TMainForm& made) { StartWorkerAfterFirstPaint(made); });
#else
  auto form = NewEditor();
#endif
  QApplication::processEvents();
  const double start = ProcessSeconds();
  if (!form->File().OpenImageFile(QString::fromLocal8Bit(file))) return 1;
  form->ActiveView()->viewport()->repaint();
  std::printf("operation_seconds %.6f\n", ProcessSeconds() - start);
  std::fflush(stdout);
  return 0;
}

int DecodeOnce(const char* file) {
  appbench::App();
  const double start = ProcessSeconds();
  TViruzIvIO io;
  io.LoadFromFile(file);
  if (io.Aborting || io.GetIEBitmap()->IsEmpty()) return 1;
  std::printf("operation_seconds %.6f\n", ProcessSeconds() - start);
  return 0;
}

}  // namespace

BENCHMARK(BM_ViewRepaint)->Apply(ViewArgs);
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeOnlyCold)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_OpenToFirstPaint)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
  const bool open = argc == 3 && std::strcmp(argv[1], "--open-once") == 0;
#if LF_BENCH_HEAP_POLICY
  UseEditorHeapPolicy();  // as the editor's main
#endif
#if LF_BENCH_WORKER_TEMPLATE
  // As the editor's main, before any thread is started.
  if (open) lf::InstallWorkerTemplate(&RunWorker);
#endif
  if (open || (argc == 3 && std::strcmp(argv[1], "--decode-once") == 0)) {
    const int status = open ? OpenOnce(argv[2]) : DecodeOnce(argv[2]);
    std::error_code ec;
    fs::remove_all(Scratch(), ec);
    return status;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(Scratch(), ec);
  return 0;
}
