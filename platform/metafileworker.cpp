#include "platform/metafileworker.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "platform/limitedworker.h"
#include "platform/sharedmapping.h"
#include "platform/workerprotocol.h"

namespace {

using lf::TWorkerOutcome;
using lf::TWorkerReply;
using lf::TWorkerRequest;

// The longest note of a part left out that the editor takes from the
// worker.
constexpr size_t kMaxLeftOutText = 512;

// What a picture's drawing keeps from band to band.
struct TWorkerDrawing {
  lf::TWorkerSession Session;
  // The worker that holds the records (its serial) and what it holds.
  uint64_t OpenIn = 0;
  const TMetafile* Metafile = nullptr;
  int32_t Width = 0, Height = 0;
  // The band it draws into (the descriptor handed over, and its size).
  int BandFd = -1;
  uint64_t BandBytes = 0;
  // The drawing's own band, where the caller's pixels are in no memory
  // file (they are copied there).
  std::unique_ptr<lf::TSharedMapping> OwnBand;
};

// Ends the drawing as the reply says, for any outcome but Done; true when
// what was drawn stays.
bool Ended(const TWorkerReply& reply, TMetafileDrawControl& control) {
  const auto end = [&](TMetafileDrawEnd why, std::string text) {
    if (control.End == TMetafileDrawEnd::None) {
      control.End = why;
      control.EndText = std::move(text);
    }
  };
  switch (reply.Outcome) {
    case TWorkerOutcome::Done:
    case TWorkerOutcome::Stopped:  // the caller sees its own abort, and says the load was cancelled
      return true;
    case TWorkerOutcome::ProcessorLimit:
      end(TMetafileDrawEnd::ProcessorLimit, reply.Text);
      return true;
    case TWorkerOutcome::MemoryLimit:
      end(TMetafileDrawEnd::MemoryLimit, reply.Text);
      return false;
    case TWorkerOutcome::Signal:
      end(TMetafileDrawEnd::Crashed, reply.Text);
      return false;
    case TWorkerOutcome::Unresponsive:
      end(TMetafileDrawEnd::Unresponsive, reply.Text);
      return false;
    case TWorkerOutcome::Failed:
    case TWorkerOutcome::StartFailed:
      break;
  }
  end(TMetafileDrawEnd::Failed, reply.Text);
  return false;
}

// Whether the drawing has processor time left; ends it past the limit
// otherwise (what was drawn stays).
bool TimeLeft(TMetafileDrawControl& control) {
  if (control.ProcessorSeconds <= 0 || control.ProcessorSecondsUsed < control.ProcessorSeconds) return true;
  if (control.End == TMetafileDrawEnd::None) {
    control.End = TMetafileDrawEnd::ProcessorLimit;
    control.EndText = "no processor time was left for the drawing";
  }
  return false;
}

TWorkerRequest Request(uint32_t job, const TMetafileDrawControl& control) {
  TWorkerRequest request;
  request.Job = job;
  request.Limits.MemoryBytes = control.MemoryLimit;
  if (control.ProcessorSeconds > 0)
    request.Limits.ProcessorSeconds = control.ProcessorSeconds - control.ProcessorSecondsUsed;
  request.Stop = control.Stop;
  return request;
}

// The memory file of the band the worker is to draw bandBytes into: the
// caller's, when `pixels` are its start, else the drawing's own (made when it has none that large);
// -1 with control.End set when none can be made.
int BandFile(TWorkerDrawing& drawing, const uint8_t* pixels, uint64_t bandBytes, TMetafileDrawControl& control) {
  if (control.BandFd >= 0 && pixels == control.BandMemory && control.BandBytes >= 0 &&
      uint64_t(control.BandBytes) >= bandBytes)
    return control.BandFd;
  if (!drawing.OwnBand || drawing.OwnBand->Size() < bandBytes) {
    std::string error;
    drawing.OwnBand = std::make_unique<lf::TSharedMapping>();
    if (!drawing.OwnBand->CreateUnnamed(bandBytes, error)) {
      drawing.OwnBand.reset();
      control.End = TMetafileDrawEnd::MemoryLimit;
      control.EndText = error;
      return -1;
    }
  }
  return drawing.OwnBand->Fd();
}

// Hands the metafile and the band (the memory file bandFd of bandBytes) to
// the drawing's worker (a new one when the last was ended); false with
// control.End set when it cannot be, and false with none set when the stop
// check asked to stop (as the worker started or took the metafile).
bool Open(TWorkerDrawing& drawing, const TMetafile& metafile, int bandFd, uint64_t bandBytes,
          TMetafileDrawControl& control) {
  // The records are handed over in the memory file the load read them
  // into.
  const int records = metafile.RecordsFd();
  if (records < 0) {
    control.End = TMetafileDrawEnd::Failed;
    control.EndText = "the records are in no memory file";
    return false;
  }
  TWorkerRequest request = Request(lf::workerproto::kMetafileOpen, control);
  Encode(request.Payload, MetafileOpenRequest(metafile, bandBytes));
  request.Fds = {records, bandFd};
  const TWorkerReply reply = drawing.Session.Call(request);
  control.ProcessorSecondsUsed += reply.ProcessorSeconds;
  if (reply.Outcome != TWorkerOutcome::Done) {
    Ended(reply, control);
    return false;
  }
  drawing.OpenIn = drawing.Session.Serial();
  drawing.Metafile = &metafile;
  drawing.Width = metafile.Width;
  drawing.Height = metafile.Height;
  drawing.BandFd = bandFd;
  drawing.BandBytes = bandBytes;
  return true;
}

}  // namespace

TMetafileOpenRequest MetafileOpenRequest(const TMetafile& metafile, uint64_t bandBytes) {
  TMetafileOpenRequest open;
  open.RecordBytes = metafile.Records().size();
  open.Enhanced = metafile.Enhanced();
  open.Damaged = metafile.Damaged();
  open.Width = metafile.Width;
  open.Height = metafile.Height;
  open.FrameLeft = metafile.FrameLeft;
  open.FrameTop = metafile.FrameTop;
  open.FrameWidth = metafile.FrameWidth;
  open.FrameHeight = metafile.FrameHeight;
  open.DevicePixelsPerMmX = metafile.DevicePixelsPerMmX;
  open.DevicePixelsPerMmY = metafile.DevicePixelsPerMmY;
  open.BandBytes = bandBytes;
  return open;
}

void Encode(lf::wire::Writer& w, const TMetafileOpenRequest& r) {
  w.U64(r.RecordBytes).U8(r.Enhanced).U8(r.Damaged).I32(r.Width).I32(r.Height);
  for (double v : {r.FrameLeft, r.FrameTop, r.FrameWidth, r.FrameHeight, r.DevicePixelsPerMmX, r.DevicePixelsPerMmY})
    w.F64(v);
  w.U64(r.BandBytes);
}

bool Decode(lf::wire::Reader& rd, TMetafileOpenRequest& r) {
  r.RecordBytes = rd.U64();
  r.Enhanced = rd.U8();
  r.Damaged = rd.U8();
  r.Width = rd.I32();
  r.Height = rd.I32();
  for (double* v :
       {&r.FrameLeft, &r.FrameTop, &r.FrameWidth, &r.FrameHeight, &r.DevicePixelsPerMmX, &r.DevicePixelsPerMmY})
    *v = rd.F64();
  r.BandBytes = rd.U64();
  return rd.ok();
}

void Encode(lf::wire::Writer& w, const TMetafileDrawRequest& r) { w.I32(r.Top).I32(r.Rows).I64(r.Stride); }

bool Decode(lf::wire::Reader& rd, TMetafileDrawRequest& r) {
  r.Top = rd.I32();
  r.Rows = rd.I32();
  r.Stride = rd.I64();
  return rd.ok();
}

bool DrawMetafileInWorker(const TMetafile& metafile, int32_t top, int32_t rows, uint8_t* pixels, int64_t stride,
                          TMetafileDrawControl& control) {
  if (metafile.Empty() || metafile.Width <= 0 || rows <= 0 || metafile.FrameWidth == 0 || metafile.FrameHeight == 0 ||
      stride < int64_t(metafile.Width) * 4)
    return false;
  auto drawing = std::static_pointer_cast<TWorkerDrawing>(control.PlayerState);
  if (!drawing) {
    drawing = std::make_shared<TWorkerDrawing>();
    control.PlayerState = drawing;
  }
  // Past the processor limit the rest of the picture stays empty.
  if (control.End == TMetafileDrawEnd::ProcessorLimit || !TimeLeft(control)) return true;
  const uint64_t bandBytes = uint64_t(rows) * uint64_t(stride);
  const int bandFd = BandFile(*drawing, pixels, bandBytes, control);
  if (bandFd < 0) return false;
  const bool held = drawing->Session.Serial() != 0 && drawing->OpenIn == drawing->Session.Serial() &&
                    drawing->Metafile == &metafile && drawing->Width == metafile.Width &&
                    drawing->Height == metafile.Height && drawing->BandFd == bandFd && drawing->BandBytes >= bandBytes;
  // Stopped: the caller sees its own abort.
  if (!held && !Open(*drawing, metafile, bandFd, bandBytes, control))
    return control.End == TMetafileDrawEnd::None || control.End == TMetafileDrawEnd::ProcessorLimit;
  // The caller's pixels are transparent; the drawing's own band is made so.
  uint8_t* const own = bandFd == control.BandFd ? nullptr : drawing->OwnBand->Base();
  if (own) std::memset(own, 0, size_t(bandBytes));
  if (!TimeLeft(control)) return true;

  TWorkerRequest request = Request(lf::workerproto::kMetafileDraw, control);
  Encode(request.Payload, TMetafileDrawRequest{top, rows, stride});
  const TWorkerReply reply = drawing->Session.Call(request);
  control.ProcessorSecondsUsed += reply.ProcessorSeconds;
  if (!Ended(reply, control)) return false;
  if (reply.Outcome == TWorkerOutcome::Stopped) return true;
  // Done, or ended past the processor limit with part of the band drawn.
  if (own) std::memcpy(pixels, own, size_t(bandBytes));
  if (reply.Outcome == TWorkerOutcome::Done) {
    lf::wire::Reader rd(reply.Payload);
    const uint8_t fault = rd.U8();
    std::string text = rd.Str();
    if (rd.ok() && fault <= uint8_t(TMetafileFault::TooLarge) && text.size() <= kMaxLeftOutText)
      control.NoteLeftOut(TMetafileFault(fault), std::move(text));
  }
  return true;
}

void InstallWorkerMetafilePlayer() { MetafileDrawer.store(&DrawMetafileInWorker); }
