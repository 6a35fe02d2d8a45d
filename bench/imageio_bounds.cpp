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
//   --reload FILE        the editor's Open of a file opened once before in
//                        the same process (the second is timed): the
//                        worker, its memory and the libraries' first use
//                        warm, as in an editor that has opened a file
//   --thumbnail FILE     the folder browser's thumbnail (90 x 80 box)
//   --last FILE          the last frame or page, as the editor's frame
//                        dialog asks it: the file's images counted
//                        (ImageCountOfFile, which sees the abort too),
//                        then the last one loaded, the two as one load
//                        (one budget)
//   --thumbnails FOLDER  the browser's thumbnails of every file of the
//                        folder, one after another in this process, as its
//                        strip makes them
//   --thumbnails-again FOLDER  the same made a second time, timed: a
//                        folder the browser visits again (its loader is a
//                        new thread at each visit, and so is each run here)
//   --abort-after MS     with any of them: another thread raises the abort
//                        (the editor's Cancel; the browser's cancel flag for
//                        a thumbnail) MS milliseconds into the work
// LF_BENCH_MAX_MEMORY_MB sets MaxMemoryMB as the editor's settings do, and
// LF_BENCH_IMAGE_INDEX the frame or page a load asks for.
// Metafiles are drawn and videos decoded in the worker, as in the editor
// (the release build's lumaforge-worker, found as the editor finds it),
// set up as the editor's main sets it up: the pool's first worker started
// first thing, and the work begun at once, without waiting for the worker
// (an open as soon as the editor's window shows); with
// LF_BENCH_WORKER_READY set, the work waits a second, and then until the
// worker has said it is ready (an editor started long before the open; the
// build before the worker waits the second too). With LF_BENCH_IN_PROCESS
// set they run in this process, as the editor did before it had its
// worker, so that the two can be timed in one build.
// Prints the processor seconds of the work alone, every thread of the
// process and the worker's time with them ("work_cpu_seconds S", without
// the start-up that a whole process's time carries; "worker_cpu_seconds W"
// the worker's share), the peak resident memory of this process and of
// the largest worker and the largest seen of the two and every other
// worker together with their memory files, each file once
// ("peak_mb editor E worker W tree T"; T is 0 with
// LF_BENCH_NO_TREE_SAMPLES set, which a timing sets), for a load the picture it gave ("pixels W x H,
// format F, alpha A, digest D", a digest of its pixels and alpha, so that
// two builds can be shown to load a file alike), then one line: the outcome (loaded, refused),
// the reason's kind and text, the wall seconds of the work, and for an abort how
// many milliseconds the work took to end after it was raised (-1: it ended
// before).
//
// The file builds in the editor before it had its worker too (the worker's
// parts left out where its headers are not), as the baseline of
// bench/paired_builds.py.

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
#include <vector>

#include "bench_layerview.h"
#include "imageio/formatregistry.h"
#include "imageio/imagecount.h"
#include "imageio/ioinit.h"
#include "imageio/viruzivio.h"
#include "imagemodel/ieresources.h"

#include "bench_children.h"

#if __has_include("platform/limitedworker.h")
#define LF_BENCH_WORKER 1
#include "imageio/videosession_worker.h"
#include "platform/limitedworker.h"
#include "platform/sharedmapping.h"
#include "platform/workerprotocol.h"
#else
#define LF_BENCH_WORKER 0
#endif
// The editor's workers come from a template forked as it starts (an older
// build being compared starts them as programs).
#if __has_include("platform/workertemplate.h")
#define LF_BENCH_WORKER_TEMPLATE 1
#include "platform/workertemplate.h"
#include "worker/workermain.h"
#else
#define LF_BENCH_WORKER_TEMPLATE 0
#endif

// The editor's heap rules, where the tree has them (the build before the
// worker, which this file is built in too, has none).
#if __has_include("platform/heappolicy.h")
#include "platform/heappolicy.h"
#define LF_BENCH_HEAP_POLICY 1
#else
#define LF_BENCH_HEAP_POLICY 0
#endif

#ifdef LF_BOUNDS_HAVE_APP
#include <QGuiApplication>

#include "app/thumbnailloader.h"
#include "qtadapters/qtmetafile.h"
#if LF_BENCH_WORKER
#include "platform/metafileworker.h"

#endif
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

// Processor seconds of this process so far, every thread counted but the
// one that samples its memory.
double OwnCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9 - benchchildren::treeSamplingSeconds;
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

// The processor seconds of this process's children (its workers), and the
// largest peak of one of them in MiB.
double ChildrenCpuSeconds() {
#if LF_BENCH_WORKER
  return benchchildren::ChildrenUsage().CpuSeconds;
#else
  return 0;
#endif
}

double ChildrenPeakMb() {
#if LF_BENCH_WORKER
  return benchchildren::ChildrenUsage().PeakMb;
#else
  return 0;
#endif
}

// Runs `work` on this thread; with abortAfterMs >= 0 another thread calls
// `raise` that many milliseconds after the start unless the work ended
// first. Gives the work's milliseconds and how long after the raise it
// ended (-1 when it ended first), and its processor seconds, this
// process's and its workers'.
void TimeWithAbort(const std::function<void()>& work, const std::function<void()>& raise, int abortAfterMs,
                   double& workMs, double& latencyMs, double& cpuSeconds, double& workerCpuSeconds) {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  Clock::time_point raisedAt{};
  bool raised = false;
  const Clock::time_point start = Clock::now();
  const double cpuStart = OwnCpuSeconds();
  const double workerStart = ChildrenCpuSeconds();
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
  workerCpuSeconds = ChildrenCpuSeconds() - workerStart;
  cpuSeconds = OwnCpuSeconds() - cpuStart + workerCpuSeconds;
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

#if LF_BENCH_WORKER
// Makes sure the worker is ready (one call, an echo of a byte), once it
// has had the time to ready every family of jobs (a twentieth of a
// second; a call that came sooner would find it still readying them, and
// have it ready none but its own).
void ReadyTheWorker() {
  std::string error;
  const uint8_t byte = 1;
  const lf::TUniqueFd file = lf::MemoryFileOf(&byte, 1, error);
  lf::TWorkerRequest echo;
  echo.Job = lf::workerproto::kEcho;
  echo.Payload.U32(1);
  echo.Fds = {file.Get()};
  lf::TWorkerSession session;
  session.Call(echo);
}
#endif

int RunOne(const std::string& mode, const std::string& path, int abortAfterMs) {
#if LF_BENCH_WORKER
  // The tree's samples read the worker's memory map every few
  // milliseconds, which holds up the worker's own mapping and unmapping:
  // a timing that does not print the tree's peak leaves them out.
  std::optional<benchchildren::TTreeMemoryPeak> tree;
  if (!std::getenv("LF_BENCH_NO_TREE_SAMPLES")) tree.emplace();
  const auto treePeakMb = [&] { return tree ? tree->Stop() : 0.0; };
#else
  const auto treePeakMb = [] { return 0.0; };
#endif
  double workMs = 0, latencyMs = -1, cpuSeconds = 0, workerCpuSeconds = 0;
  bool loaded = false;
  std::string kind = "-", text;
  if (mode == "--thumbnails" || mode == "--thumbnails-again") {
#ifdef LF_BOUNDS_HAVE_APP
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(path))
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    std::atomic<bool> cancel{false};
    size_t made = 0;
    const auto visit = [&] {
      for (const std::string& file : files)
        if (!cancel && MakeThumbnail(file, 90, 80, &cancel)) ++made;
    };
    if (mode == "--thumbnails-again") {
      std::thread(visit).join();
      made = 0;
    }
    TimeWithAbort([&] { mode == "--thumbnails" ? visit() : std::thread(visit).join(); }, [&] { cancel = true; },
                  abortAfterMs, workMs, latencyMs, cpuSeconds, workerCpuSeconds);
    loaded = made == files.size();
    text = std::to_string(made) + " of " + std::to_string(files.size()) + " made";
#else
    std::fprintf(stderr, "this build has no editor: --thumbnails is not available\n");
    return 2;
#endif
  } else if (mode == "--thumbnail") {
#ifdef LF_BOUNDS_HAVE_APP
    // The browser's thumbnail maker, with its cancel flag; it gives no
    // reason for a thumbnail it does not make.
    std::atomic<bool> cancel{false};
    TimeWithAbort([&] { loaded = MakeThumbnail(path, 90, 80, &cancel) != nullptr; }, [&] { cancel = true; },
                  abortAfterMs, workMs, latencyMs, cpuSeconds, workerCpuSeconds);
#else
    std::fprintf(stderr, "this build has no editor: --thumbnail is not available\n");
    return 2;
#endif
  } else {
    // The document outlives the component attached to it.
    TIEMemView view;
    TBenchLayerLink link(view);
    TViruzIvIO io;
    if (const char* index = std::getenv("LF_BENCH_IMAGE_INDEX")) io.Params->ImageIndex = std::atoi(index);
    if (mode == "--layers") {
      io.SetAttachedViruzIv(&link);
      io.Params->PSD_LoadLayers = true;
    }
    // The abort is seen by the count too: the load would start afresh and
    // clear the component's flag.
    std::atomic<bool> stop{false};
    if (mode == "--reload") {
      TViruzIvIO first;
      try {
        first.LoadFromFile(path);
      } catch (...) {
      }
    }
    TimeWithAbort(
        [&] {
#if LF_BENCH_WORKER  // (the build before the worker counts frames without a budget or a stop)
          // The count and the load of the image it found are one load.
          std::optional<TIEResourceScope> load;
          if (mode == "--last") load.emplace(std::make_shared<TIEResourceBudget>(io.Params->LoadLimits()));
#endif
          try {
            if (mode == "--last") {
#if LF_BENCH_WORKER
              const int32_t count = ImageCountOfFile(path, &stop);
#else
              const int32_t count = ImageCountOfFile(path);
#endif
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
        abortAfterMs, workMs, latencyMs, cpuSeconds, workerCpuSeconds);
    loaded = !io.Aborting;
    if (loaded) PrintPixels(*io.WorkBitmap);
    kind = KindName(io.AbortReason.Kind());
    text = io.AbortReason.Text();
    for (char& c : text)
      if (c == '\n' || c == '\t') c = ' ';
  }
  std::printf("work_cpu_seconds %.4f\n", cpuSeconds);
  std::printf("worker_cpu_seconds %.4f\n", workerCpuSeconds);
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  std::printf("peak_mb editor %.0f worker %.0f tree %.0f\n", double(self.ru_maxrss) / 1024, ChildrenPeakMb(),
              treePeakMb());
  std::printf("%s kind=%s seconds=%.3f abort_latency_ms=%.0f reason=%s\n", loaded ? "loaded" : "refused", kind.c_str(),
              workMs / 1000, latencyMs, text.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && (std::strcmp(argv[1], "--load") == 0 || std::strcmp(argv[1], "--reload") == 0 ||
                    std::strcmp(argv[1], "--layers") == 0 || std::strcmp(argv[1], "--last") == 0 ||
                    std::strcmp(argv[1], "--thumbnail") == 0 || std::strcmp(argv[1], "--thumbnails") == 0 ||
                    std::strcmp(argv[1], "--thumbnails-again") == 0)) {
    int abortAfterMs = -1;
    if (argc == 5 && std::strcmp(argv[3], "--abort-after") == 0) {
      abortAfterMs = std::atoi(argv[4]);
    } else if (argc != 3) {
      std::fprintf(stderr,
                   "usage: %s --load|--reload|--layers|--last|--thumbnail FILE|--thumbnails|--thumbnails-again FOLDER "
                   "[--abort-after MS]\n",
                   argv[0]);
      return 2;
    }
#if LF_BENCH_HEAP_POLICY
    UseEditorHeapPolicy();  // as the editor's main
#endif
#if LF_BENCH_WORKER
    const bool inProcess = std::getenv("LF_BENCH_IN_PROCESS") != nullptr;
    // As the editor's main: the workers' template forked while this is the
    // only thread, and the first worker started first thing.
#if LF_BENCH_WORKER_TEMPLATE
    if (!inProcess) lf::InstallWorkerTemplate(&RunWorker);
#endif
    if (!inProcess) lf::WorkerPool().WarmApart();
    ViruzIvIOInitialization();
    if (!inProcess) InstallWorkerVideoSessions();
#else
    const bool inProcess = true;
    ViruzIvIOInitialization();
#endif
    // The editor's MaxMemoryMB and the frame or page asked, as its settings
    // and frame dialog give them.
    if (const char* mb = std::getenv("LF_BENCH_MAX_MEMORY_MB"); mb && std::atoi(mb) > 0)
      DefaultResourceLimits.MaxMemory = int64_t(std::atoi(mb)) << 20;
#ifdef LF_BOUNDS_HAVE_APP
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    // Metafiles are drawn in the worker, as in the editor (app/main.cpp),
    // unless LF_BENCH_IN_PROCESS asks for the editor's own process.
    if (inProcess) InstallQtMetafilePlayer();
#if LF_BENCH_WORKER
    if (!inProcess) InstallWorkerMetafilePlayer();
#endif
#endif
    // An editor started long before the open, in either build: a second
    // idle, then the open.
    if (std::getenv("LF_BENCH_WORKER_READY")) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
#if LF_BENCH_WORKER
      if (!inProcess) ReadyTheWorker();
#endif
    }
    const int result = RunOne(argv[1], argv[2], abortAfterMs);
#if LF_BENCH_WORKER
    if (!inProcess) RemoveWorkerVideoSessions();
#endif
    ViruzIvIOFinalization();
    return result;
  }
  BuildFileFormatRegistry();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
