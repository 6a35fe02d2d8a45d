// The metafile jobs (platform/metafileworker.h): the editor hands over a
// metafile once, then asks for its bands one after another; each is drawn
// by the Qt player into the band the editor shares. Text needs a
// QGuiApplication, made before the first metafile call and outside its
// limits (on the offscreen platform, which the editor sets in the worker's
// environment).

#include <QFontDatabase>
#include <QGuiApplication>
#include <QSemaphore>
#include <QThreadPool>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "platform/metafileworker.h"
#include "platform/sharedbytes.h"
#include "platform/sharedmapping.h"
#include "qtadapters/qtmetafile.h"
#include "worker/workerjobs.h"

namespace {

std::unique_ptr<QGuiApplication> app;

// The editor's bands, mapped here: a loading thread of the editor draws
// its pictures into the same memory file, whose pages are then mapped once
// (the file told by its identity, as each session hands over a new
// descriptor of it). The few last used are kept, and past a session only
// those the editor keeps too: a larger band is the file of one picture,
// which no later session hands over again.
constexpr size_t kKeptBands = 3;
struct TBand {
  dev_t Device = 0;
  ino_t Inode = 0;
  uint64_t FileBytes = 0;
  lf::TSharedMapping Mapping;
};
std::vector<std::unique_ptr<TBand>> bands;

// The band of the file behind `fd`, `bytes` of it mapped (null with why in
// `error` when it cannot be).
TBand* BandOf(int fd, uint64_t bytes, std::string& error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = "the band cannot be seen";
    return nullptr;
  }
  for (auto at = bands.begin(); at != bands.end(); ++at) {
    if ((*at)->Device != st.st_dev || (*at)->Inode != st.st_ino) continue;
    std::unique_ptr<TBand> band = std::move(*at);
    bands.erase(at);
    if (band->Mapping.Size() < bytes) break;  // the file grew: mapped anew
    bands.insert(bands.begin(), std::move(band));
    return bands.front().get();
  }
  auto band = std::make_unique<TBand>();
  band->Device = st.st_dev;
  band->Inode = st.st_ino;
  band->FileBytes = uint64_t(std::max<off_t>(st.st_size, 0));
  if (!band->Mapping.MapForWriting(fd, bytes, error)) return nullptr;
  bands.insert(bands.begin(), std::move(band));
  if (bands.size() > kKeptBands) bands.pop_back();
  return bands.front().get();
}

// The records' memory file last mapped: a loading thread of the editor
// reads each picture's records into the same file while they are small,
// whose pages are then mapped here once, not for every picture (a
// drawing of 42 bitmaps took five times as long with its 2.6 MB mapped
// again). A larger file is mapped for its picture alone: kept, the mapping
// would hold the file after the editor let it go.
constexpr uint64_t kKeptRecordsMapping = uint64_t(8) << 20;
struct TRecordsMapping {
  dev_t Device = 0;
  ino_t Inode = 0;
  lf::TSharedBytes Mapping;
};
std::unique_ptr<TRecordsMapping> keptRecords;

// The first `bytes` of the records' file `fd`, to read (null with why in
// `error` when they cannot be mapped). What the last picture's records
// were read from may not be in use when this is asked.
std::unique_ptr<lf::TSharedBytes> RecordsOf(int fd, uint64_t bytes, std::string& error) {
  auto records = std::make_unique<lf::TSharedBytes>();
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < 0) {
    error = "the records cannot be seen";
    return nullptr;
  }
  const uint64_t fileBytes = uint64_t(st.st_size);
  if (fileBytes > kKeptRecordsMapping || bytes > fileBytes) {
    keptRecords.reset();
    return records->MapToRead(fd, bytes, error) ? std::move(records) : nullptr;
  }
  if (!keptRecords || keptRecords->Device != st.st_dev || keptRecords->Inode != st.st_ino ||
      keptRecords->Mapping.Size() < bytes) {
    keptRecords.reset();
    auto mapping = std::make_unique<TRecordsMapping>();
    mapping->Device = st.st_dev;
    mapping->Inode = st.st_ino;
    if (!mapping->Mapping.MapToRead(fd, fileBytes, error)) return nullptr;
    keptRecords = std::move(mapping);
  }
  return records->ViewOf(keptRecords->Mapping, bytes, error) ? std::move(records) : nullptr;
}

// The metafile of the session and the band it is drawn into.
struct TOpenMetafile {
  TMetafile Metafile;
  TBand* Band = nullptr;
};
std::unique_ptr<TOpenMetafile> open;

}  // namespace

// Qt's painter hands long spans of a pattern or gradient fill (a hatched
// brush) and large image conversions to the threads of Qt's pool, and waits
// for them: a thread the pool starts under a call's memory limit may fail
// to start, and the drawing then waits for ever. Every thread the pool may
// have is started here, before any limit, and kept for the worker's life.
void StartPaintingThreads() {
  QThreadPool& pool = *QThreadPool::globalInstance();
  pool.setExpiryTimeout(-1);
  const int threads = std::max(pool.maxThreadCount(), 1);
  // Each task holds its thread until all have one (the semaphores outlive
  // the tasks' last touch of them).
  static QSemaphore started, go;
  for (int i = 0; i < threads; ++i)
    pool.start([&] {
      started.release();
      go.acquire();
    });
  started.acquire(threads);
  go.release(threads);
}

void PrepareMetafileJobs(int& argc, char** argv) {
  app = std::make_unique<QGuiApplication>(argc, argv);
  StartPaintingThreads();
  // The font configuration is read at the first text drawn: under a call's
  // limit it could fail, and every letter would then be drawn in no font
  // at all, with no word of it.
  (void)QFontDatabase::families();
}

void ResetMetafileJobs() {
  open.reset();
  std::erase_if(bands, [](const std::unique_ptr<TBand>& band) { return band->FileBytes > kKeptMetafileBandBytes; });
}

bool RunMetafileOpenJob(TWorkerCall& call) {
  open.reset();
  TMetafileOpenRequest r;
  if (!Decode(call.Request, r) || call.Fds.size() != 2 || r.RecordBytes == 0 || r.Width <= 0 || r.Height <= 0 ||
      r.BandBytes == 0) {
    call.Why = "a metafile needs its records, its band and a size";
    return false;
  }
  auto opened = std::make_unique<TOpenMetafile>();
  // The records are read where the editor put them, not copied.
  std::unique_ptr<lf::TSharedBytes> records = RecordsOf(call.Fds[0].Get(), r.RecordBytes, call.Why);
  if (!records) return false;
  opened->Band = BandOf(call.Fds[1].Get(), r.BandBytes, call.Why);
  if (!opened->Band) return false;
  TMetafile& m = opened->Metafile;
  m.AssignChecked(std::move(records), r.Enhanced != 0, r.Damaged != 0);
  m.Width = r.Width;
  m.Height = r.Height;
  m.FrameLeft = r.FrameLeft;
  m.FrameTop = r.FrameTop;
  m.FrameWidth = r.FrameWidth;
  m.FrameHeight = r.FrameHeight;
  m.DevicePixelsPerMmX = r.DevicePixelsPerMmX;
  m.DevicePixelsPerMmY = r.DevicePixelsPerMmY;
  open = std::move(opened);
  return true;
}

bool RunMetafileDrawJob(TWorkerCall& call) {
  TMetafileDrawRequest r;
  if (!Decode(call.Request, r) || !open) {
    call.Why = "no metafile to draw";
    return false;
  }
  const TMetafile& m = open->Metafile;
  if (r.Top < 0 || r.Rows <= 0 || r.Rows > m.Height - r.Top || r.Stride < int64_t(m.Width) * 4 ||
      uint64_t(r.Stride) > open->Band->Mapping.Size() / uint64_t(r.Rows)) {
    call.Why = "the band lies outside the picture or its memory";
    return false;
  }
  // The editor cleared the band. Cancel and the limits are the editor's:
  // it ends this process.
  TMetafileDrawControl control;
  if (!DrawMetafileWithQt(m, r.Top, r.Rows, open->Band->Mapping.Base(), r.Stride, control)) throw std::bad_alloc();
  call.Answer.U8(uint8_t(control.LeftOut)).Str(control.LeftOutText);
  return true;
}
