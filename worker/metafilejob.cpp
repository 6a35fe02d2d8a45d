// The metafile jobs (platform/metafileworker.h): the editor hands over a
// metafile once, then asks for its bands one after another; each is drawn
// by the Qt player into the band the editor shares. Text needs a
// QGuiApplication, made before the worker says it is ready (on the
// offscreen platform, which the editor sets in the worker's environment).

#include <QGuiApplication>

#include <cstring>
#include <memory>
#include <new>

#include "platform/metafileworker.h"
#include "platform/sharedmapping.h"
#include "qtadapters/qtmetafile.h"
#include "worker/workerjobs.h"

namespace {

std::unique_ptr<QGuiApplication> app;

// The metafile of the session and the band it is drawn into.
struct TOpenMetafile {
  TMetafile Metafile;
  lf::TSharedMapping Band;
};
std::unique_ptr<TOpenMetafile> open;

}  // namespace

void PrepareMetafileJobs(int& argc, char** argv) { app = std::make_unique<QGuiApplication>(argc, argv); }

void ResetMetafileJobs() { open.reset(); }

bool RunMetafileOpenJob(TWorkerCall& call) {
  open.reset();
  TMetafileOpenRequest r;
  if (!Decode(call.Request, r) || call.Fds.size() != 2 || r.RecordBytes == 0 || r.Width <= 0 || r.Height <= 0 ||
      r.BandBytes == 0) {
    call.Why = "a metafile needs its records, its band and a size";
    return false;
  }
  lf::TSharedMapping records;
  auto opened = std::make_unique<TOpenMetafile>();
  if (!records.Map(call.Fds[0].Get(), r.RecordBytes, false, call.Why) ||
      !opened->Band.Map(call.Fds[1].Get(), r.BandBytes, true, call.Why))
    return false;
  TMetafile& m = opened->Metafile;
  m.AssignChecked(std::vector<uint8_t>(records.Base(), records.Base() + r.RecordBytes), r.Enhanced != 0,
                  r.Damaged != 0);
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
      uint64_t(r.Stride) > open->Band.Size() / uint64_t(r.Rows)) {
    call.Why = "the band lies outside the picture or its memory";
    return false;
  }
  uint8_t* band = open->Band.Base();
  std::memset(band, 0, size_t(r.Stride * r.Rows));
  // Cancel and the limits are the editor's: it ends this process.
  TMetafileDrawControl control;
  if (!DrawMetafileWithQt(m, r.Top, r.Rows, band, r.Stride, control)) throw std::bad_alloc();
  call.Answer.U8(uint8_t(control.LeftOut)).Str(control.LeftOutText);
  return true;
}
