// Hostile files through the IO component (tests/fixtures/bounds/): headers
// that claim pictures of 100 to 400 million pixels over 60 to 100 KB of
// data that draws a few thousand of them or none. Each load must end, loaded
// or refused, within 2 s and 256 MB in the release build. The peak resident
// memory is the process's: run one file alone to read its own
// (--benchmark_filter=BM_HostileLoad/1), or time one load with
// `/usr/bin/time -v bench_imageio_bounds --load FILE`.
//
// One file, one process (bench/hostile_bounds.py runs these over folders):
//   --load FILE          the editor's Open: the IO component's load
//   --layers FILE        the load into a layered document (a PSD's layers)
//   --thumbnail FILE     the folder browser's thumbnail (90 x 80 box)
//   --last FILE          the last frame or page, as the editor's frame
//                        dialog asks it: the file's images counted
//                        (ImageCountOfFile, which sees the abort too),
//                        then the last one loaded, the two as one load
//                        (one budget)
//   --abort-after MS     with any of them: another thread raises the abort
//                        (the editor's Cancel; the browser's cancel flag for
//                        a thumbnail) MS milliseconds into the work
// Prints the processor seconds of the work alone, every thread of the
// process counted and the worker's calls (a metafile's drawing, a video's
// decoding) with them ("work_cpu_seconds S", without the start-up that a
// whole process's time carries), for a load the picture it gave ("pixels W x H,
// format F, alpha A, digest D", a digest of its pixels and alpha, so that
// two builds can be shown to load a file alike), then one line: the outcome (loaded, refused),
// the reason's kind and text, the seconds of the work, and for an abort how
// many milliseconds the work took to end after it was raised (-1: it ended
// before).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bench_layerview.h"
#include "imageio/formatregistry.h"
#include "imageio/imagecount.h"
#include "imageio/ioinit.h"
#include "imageio/videosession_worker.h"
#include "imageio/viruzivio.h"
#include "imagemodel/ieresources.h"
#include "platform/limitedworker.h"

#ifdef LF_BOUNDS_HAVE_APP
#include <QGuiApplication>

#include "app/thumbnailloader.h"
#include "platform/metafileworker.h"
#endif

namespace {

const char* const kFiles[] = {
    "gif-16000sq-63KB.gif",
    "gif-20000sq-100KB.gif",
    "bmp-rle8-10000sq-100KB.bmp",
    "jpeg-10000sq-100KB.jpg",
};

// Loads the file as the editor opens it; true when it was refused.
bool Load(const std::string& path) {
  TViruzIvIO io;
  try {
    io.LoadFromFile(path);
  } catch (...) {
    return true;
  }
  return io.Aborting;
}

void BM_HostileLoad(benchmark::State& state) {
  const char* name = kFiles[state.range(0)];
  const std::string path = std::string(LF_BENCH_BOUNDS_DIR) + "/" + name;
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("fixture missing");
    return;
  }
  bool refused = false;
  for (auto _ : state) refused = Load(path);
  state.SetLabel(std::string(name) + (refused ? ", refused" : ", loaded"));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = double(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_HostileLoad)->DenseRange(0, int(std::size(kFiles)) - 1)->Unit(benchmark::kMillisecond);

using Clock = std::chrono::steady_clock;

double MillisecondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Processor seconds of the whole process so far, every thread counted.
// This process's and, as the editor draws metafiles and decodes video in
// its worker, the worker's for the calls made.
double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9 + lf::WorkerCallProcessorSeconds();
}

const char* KindName(TIEAbortKind kind) {
  switch (kind) {
    case iearNone:
      return "none";
    case iearCancelled:
      return "cancelled";
    case iearTruncated:
      return "truncated";
    case iearDamaged:
      return "damaged";
    case iearUnsupported:
      return "unsupported";
    case iearTooLarge:
      return "too-large";
    case iearFileAccess:
      return "file-access";
  }
  return "?";
}

// Runs `work` on this thread; with abortAfterMs >= 0 another thread calls
// `raise` that many milliseconds after the start unless the work ended
// first. Gives the work's milliseconds and how long after the raise it
// ended (-1 when it ended first), and its processor seconds.
void TimeWithAbort(const std::function<void()>& work, const std::function<void()>& raise, int abortAfterMs,
                   double& workMs, double& latencyMs, double& cpuSeconds) {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  Clock::time_point raisedAt{};
  bool raised = false;
  const Clock::time_point start = Clock::now();
  const double cpuStart = ProcessCpuSeconds();
  std::thread aborter;
  if (abortAfterMs >= 0)
    aborter = std::thread([&] {
      std::unique_lock lock(mutex);
      if (ended.wait_until(lock, start + std::chrono::milliseconds(abortAfterMs), [&] { return done; })) return;
      raisedAt = Clock::now();
      raised = true;
      raise();
    });
  work();
  const Clock::time_point end = Clock::now();
  cpuSeconds = ProcessCpuSeconds() - cpuStart;
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_all();
  if (aborter.joinable()) aborter.join();
  workMs = MillisecondsBetween(start, end);
  latencyMs = raised ? MillisecondsBetween(raisedAt, end) : -1;
}

// FNV-1a over the bytes of each row that hold pixels (padding left out).
uint64_t RowsDigest(TIEBitmap& b, uint64_t h) {
  const size_t used = size_t((int64_t(b.Width) * b.BitCount + 7) / 8);
  for (int32_t y = 0; y < b.Height; ++y) {
    const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
    for (size_t i = 0; i < used; ++i) h = (h ^ row[i]) * 0x100000001b3ull;
  }
  return h;
}

void PrintPixels(TIEBitmap& b) {
  uint64_t h = RowsDigest(b, 0xcbf29ce484222325ull);
  const bool alpha = b.HasAlphaChannel();
  if (alpha) h = RowsDigest(*b.GetAlphaChannel(), h);
  std::printf("pixels %d x %d, format %d, alpha %d, digest %016llx\n", b.Width, b.Height, int(b.PixelFormat),
              int(alpha), static_cast<unsigned long long>(h));
}

int RunOne(const std::string& mode, const std::string& path, int abortAfterMs) {
  double workMs = 0, latencyMs = -1, cpuSeconds = 0;
  bool loaded = false;
  std::string kind = "-", text;
  if (mode == "--thumbnail") {
#ifdef LF_BOUNDS_HAVE_APP
    // The browser's thumbnail maker, with its cancel flag; it gives no
    // reason for a thumbnail it does not make.
    std::atomic<bool> cancel{false};
    TimeWithAbort([&] { loaded = MakeThumbnail(path, 90, 80, &cancel) != nullptr; }, [&] { cancel = true; },
                  abortAfterMs, workMs, latencyMs, cpuSeconds);
#else
    std::fprintf(stderr, "this build has no editor: --thumbnail is not available\n");
    return 2;
#endif
  } else {
    // The document outlives the component attached to it.
    TIEMemView view;
    TBenchLayerLink link(view);
    TViruzIvIO io;
    if (mode == "--layers") {
      io.SetAttachedViruzIv(&link);
      io.Params->PSD_LoadLayers = true;
    }
    // The abort is seen by the count too: the load would start afresh and
    // clear the component's flag.
    std::atomic<bool> stop{false};
    TimeWithAbort(
        [&] {
          // The count and the load of the image it found are one load.
          std::optional<TIEResourceScope> load;
          if (mode == "--last") load.emplace(std::make_shared<TIEResourceBudget>(io.Params->LoadLimits()));
          try {
            if (mode == "--last") {
              const int32_t count = ImageCountOfFile(path, &stop);
              if (stop) {
                io.AbortReason.Set(iearCancelled);
                io.Aborting = true;
                return;
              }
              std::printf("image_asked %d of %d\n", std::max(count - 1, 0), count);
              io.Params->SetImageIndex(std::max(count - 1, 0));
            }
            io.LoadFromFile(path);
          } catch (...) {
            io.Aborting = true;
          }
        },
        [&] {
          stop = true;
          io.Aborting = true;
        },
        abortAfterMs, workMs, latencyMs, cpuSeconds);
    loaded = !io.Aborting;
    if (loaded) PrintPixels(*io.WorkBitmap);
    kind = KindName(io.AbortReason.Kind());
    text = io.AbortReason.Text();
    for (char& c : text)
      if (c == '\n' || c == '\t') c = ' ';
  }
  std::printf("work_cpu_seconds %.4f\n", cpuSeconds);
  std::printf("%s kind=%s seconds=%.3f abort_latency_ms=%.0f reason=%s\n", loaded ? "loaded" : "refused", kind.c_str(),
              workMs / 1000, latencyMs, text.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && (std::strcmp(argv[1], "--load") == 0 || std::strcmp(argv[1], "--layers") == 0 ||
                    std::strcmp(argv[1], "--last") == 0 || std::strcmp(argv[1], "--thumbnail") == 0)) {
    int abortAfterMs = -1;
    if (argc == 5 && std::strcmp(argv[3], "--abort-after") == 0) {
      abortAfterMs = std::atoi(argv[4]);
    } else if (argc != 3) {
      std::fprintf(stderr, "usage: %s --load|--layers|--last|--thumbnail FILE [--abort-after MS]\n", argv[0]);
      return 2;
    }
    ViruzIvIOInitialization();
    // Video is decoded in the worker, as in the editor.
    InstallWorkerVideoSessions();
#ifdef LF_BOUNDS_HAVE_APP
    // Metafiles are drawn in the worker, as in the editor.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    InstallWorkerMetafilePlayer();
#endif
    const int result = RunOne(argv[1], argv[2], abortAfterMs);
    ViruzIvIOFinalization();
    return result;
  }
  BuildFileFormatRegistry();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
