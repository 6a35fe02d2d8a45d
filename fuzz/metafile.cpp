// The metafile loader and the Qt record player over arbitrary bytes: the
// record chain check must refuse what the player cannot walk, and the
// player must stay inside every record, whatever counts, offsets, DIBs,
// transforms and clip regions the records claim. The first two bytes pick
// the size drawn at (small, so that a run stays fast). The drawing runs
// under the load's resource policy, which charges the pictures that bitmap
// records carry as whole JPEG or PNG files.
//
// The player draws here in this process, where the editor's worker and
// its processor limit are not: the drawing is stopped between records
// once it has taken kDrawSeconds of processor time, as the worker would
// be ended. A single call into Qt is not cut (a record may still take
// longer than the run's time limit per input).

#include <QGuiApplication>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "fuzz/readerinput.h"
#include "imageio/codecs/metafile/metafilefilt.h"
#include "imagemodel/iestreams.h"
#include "qtadapters/qtmetafile.h"

// Qt's font set-up leaves blocks of fontconfig's caches allocated at exit
// (the tests suppress them through tests/lsan.supp): those of that library
// alone are not reported, so that a leak of ours still ends the run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace {

constexpr double kDrawSeconds = 1;

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QGuiApplication app(*argc, *argv);
  InstallQtMetafilePlayer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t width = 1 + data[0] % 200, height = 1 + data[1] % 200;
  TIEMemStream stream(data + 2, int64_t(size - 2));
  TMetafile metafile;
  if (!metafile.LoadFromStream(stream) || !SetMetafileDrawSize(metafile, width, height)) return 0;
  TIEBitmap bitmap;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  const double start = ThreadSeconds();
  // Asked between records (the drawing's progress).
  progress.fOnProgress = [&](void*, int32_t) {
    if (ThreadSeconds() - start > kDrawSeconds) aborting = true;
  };
  TIEResourceScope scope(std::make_shared<TIEResourceBudget>(kFuzzResourceLimits, &progress));
  DrawMetafile(metafile, bitmap, 0, true, progress);
  return 0;
}
