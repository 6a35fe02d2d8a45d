#include "imageio/videosession_worker.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

#include "imageio/videojobprotocol.h"
#include "imagemodel/blockprefault.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iestreams.h"
#include "platform/workerprotocol.h"

namespace {

using lf::TWorkerOutcome;

// The load's budget as the worker rebuilds it.
videojob::TBudget LoadBudget() {
  videojob::TBudget b;
  if (const TIEResourceBudget* budget = CurrentResourceBudget()) {
    b.present = true;
    b.maxPixels = budget->Limits().MaxPixels;
    b.maxMemory = budget->Limits().MaxMemory;
    b.committed = budget->Committed();
  }
  return b;
}

// Gives the worker's outcome to the load's progress record, as the local
// session would have given it, raising again what the call raised.
void TakeOutcome(const videojob::TOutcome& outcome, const TIOProgressRecord& progress) {
  using lf::workerproto::CappedWorkerText;
  if (outcome.thrown == videojob::TOutcome::kOther) throw std::runtime_error(CappedWorkerText(outcome.thrownText));
  if (outcome.aborting)
    progress.Abort(TIEAbortKind(outcome.kind), CappedWorkerText(outcome.text));
  else if (outcome.kind != iearNone)
    progress.Warn(TIEAbortKind(outcome.kind), CappedWorkerText(outcome.text));
}

// Asks the owner's progress handler before a frame is given, as the local
// session's guard asks it between packets; true, the load cancelled, when
// it asks to stop.
bool StopAsked(const TIOProgressRecord& progress) {
  progress.ReportRow(progress.Value);
  if (!progress.IsAborting()) return false;
  progress.Abort(iearCancelled);
  return true;
}

// Whether the frame memory `fd` is sealed against shrinking (the worker
// cannot take the bytes from under a read of them) and holds `bytes`.
bool HoldsFrame(int fd, uint64_t bytes) {
  struct stat st {};
  const int seals = fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (seals & F_SEAL_SHRINK) && fstat(fd, &st) == 0 && st.st_size >= 0 &&
         uint64_t(st.st_size) >= bytes;
}

// A frame is read out of its memory file in slices of this size, the
// owner's stop check asked between them: a few milliseconds each, where
// the whole of a 12000 x 12000 frame took a second.
constexpr int64_t kFrameSliceBytes = int64_t(4) << 20;

// The memory a memory file holds: its pages, not its size.
int64_t FileMemory(int fd) {
  struct stat st {};
  return fd >= 0 && fstat(fd, &st) == 0 ? int64_t(st.st_blocks) * 512 : 0;
}

// Lets go of the pages of `bytes` at `offset` of the memory file `fd`
// (its size stays; what is written there next gets new pages).
void LetGo(int fd, uint64_t offset, uint64_t bytes) {
  (void)fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(bytes));
}

// Reads `bytes` at `offset` of `fd` into `into`; false when it holds fewer.
bool ReadAt(int fd, uint8_t* into, size_t bytes, uint64_t offset) {
  while (bytes > 0) {
    const ssize_t n = pread(fd, into, bytes, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    bytes -= size_t(n);
    offset += uint64_t(n);
  }
  return true;
}

std::string SignalText(int signal) {
  if (signal <= 0) return "made the decoder stop without an answer";
  const char* name = strsignal(signal);
  return "made the decoder stop with signal " + std::to_string(signal) +
         (name ? " (" + ReasonPhrase(name) + ")" : std::string());
}

// The load's memory is charged as the worker's calls grow it and as the
// frame comes into the picture: a refusal knows a part of its need.
void NeedKnownInPart() {
  if (TIEResourceBudget* budget = CurrentResourceBudget()) budget->PartOfNeedKnown();
}

}  // namespace

TWorkerVideoSession::~TWorkerVideoSession() { Close(); }

bool TWorkerVideoSession::Open(const std::string& fileName, TIEVideoFile::TContainer container,
                               const TIOProgressRecord& progress, int64_t firstFrame) {
  NeedKnownInPart();
  Close();
  {
    // The file's own open error, as the local session raises it.
    TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    file_.Reset(fcntl(file.Handle(), F_DUPFD_CLOEXEC, 0));
  }
  if (file_.Get() < 0) throw std::bad_alloc();
  container_ = container;
  if (OpenInWorker(progress, firstFrame)) return true;
  Close();
  return false;
}

bool TWorkerVideoSession::OpenInWorker(const TIOProgressRecord& progress, int64_t firstFrame) {
  ahead_ = {};
  if (!HoldInLoad()) EndWorker();
  if (!worker_) worker_ = std::make_unique<lf::TWorkerSession>();
  lf::TWorkerRequest request;
  request.Job = lf::workerproto::kVideoOpen;
  request.Payload.U8(uint8_t(container_));
  LoadBudget().Write(request.Payload);
  request.Payload.I64(firstFrame);
  request.Fds = {file_.Get()};
  lf::TWorkerReply reply;
  if (!Call(request, reply, progress)) return false;
  lf::wire::Reader r(reply.Payload);
  const bool opened = r.U8() != 0;
  TVideoFacts facts;
  videojob::ReadFacts(r, facts);
  videojob::TOutcome outcome;
  outcome.Read(r);
  TAnsweredFrame frame;
  const bool withFrame = r.U8() != 0;
  if ((withFrame && !ReadAnswer(r, reply, frame)) || !r.ok() || (!withFrame && !reply.Fds.empty())) {
    EndWorker();
    progress.Abort(iearDamaged, SignalText(0));
    return false;
  }
  if (!ChargeHeld(progress)) return false;
  TakeOutcome(outcome, progress);
  if (!opened) return false;
  facts_ = facts;
  openIn_ = worker_->Serial();
  if (withFrame) {
    frame.index = firstFrame;
    ahead_ = std::move(frame);
  }
  return true;
}

bool TWorkerVideoSession::ReadFrame(int64_t index, TIEBitmap& bitmap, const TIOProgressRecord& progress) {
  NeedKnownInPart();
  progress.Aborting->store(false);
  TAnsweredFrame frame = std::move(ahead_);
  ahead_ = {};
  // What the worker holds is this load's from now on; with no room for it,
  // the file opens again in a fresh worker.
  if (!HoldInLoad()) EndWorker();
  if (frame.index == index && frame.index >= 0 && worker_ && worker_->Serial() == openIn_) {
    // Read along with the open: a stop asked since is seen as before a
    // call.
    if (StopAsked(progress)) return false;
    return TakeFrame(frame, bitmap, progress);
  }
  // A worker ended under an earlier frame took the file with it.
  if ((!worker_ || worker_->Serial() != openIn_) && !OpenInWorker(progress, -1)) {
    progress.Abort();
    return false;
  }
  lf::TWorkerRequest request;
  request.Job = lf::workerproto::kVideoFrame;
  request.Payload.I64(index);
  LoadBudget().Write(request.Payload);
  lf::TWorkerReply reply;
  if (!Call(request, reply, progress)) return false;
  lf::wire::Reader r(reply.Payload);
  if (!ReadAnswer(r, reply, frame) || !r.ok()) {
    EndWorker();
    progress.Abort(iearDamaged, SignalText(0));
    return false;
  }
  if (!ChargeHeld(progress)) return false;
  return TakeFrame(frame, bitmap, progress);
}

bool TWorkerVideoSession::ReadAnswer(lf::wire::Reader& r, lf::TWorkerReply& reply, TAnsweredFrame& frame) {
  frame.answer.Read(r);
  // The memory file comes with a frame read, and only then.
  if (!r.ok() || !frame.answer.Plausible() || reply.Fds.size() != (frame.answer.read ? 1u : 0u)) return false;
  if (frame.answer.read) frameFile_ = std::move(reply.Fds[0]);
  return true;
}

bool TWorkerVideoSession::TakeFrame(TAnsweredFrame& frame, TIEBitmap& bitmap, const TIOProgressRecord& progress) {
  const videojob::TFrameAnswer& a = frame.answer;
  TakeOutcome(a.outcome, progress);
  if (!a.read) {
    progress.Abort();
    return false;
  }
  const int fd = frameFile_.Get();
  const uint64_t bytes = uint64_t(a.rowBytes) * uint64_t(a.height);  // bounded by Plausible
  const auto wrong = [&] {
    // A memory file that does not hold what the answer says.
    EndWorker();
    progress.Abort(iearDamaged, SignalText(0));
    return false;
  };
  if (!HoldsFrame(fd, bytes)) return wrong();
  // The frame moves from the memory file into the picture, whose charge
  // it is from now on: the file's pages are let go of as they are read
  // (but for the worker's prepared file's), and the picture's are not made
  // present ahead of the reading.
  struct stat st {};
  const bool keepPages = fstat(fd, &st) == 0 && st.st_size <= videojob::kPreparedFrameBytes;
  heldBytes_ = std::max<int64_t>(heldBytes_ - FileMemory(fd), 0);
  (void)HoldInLoad();  // less than it held
  // With room in the load for the frame twice, the picture's pages are
  // made present from its end while the reading fills it from its start
  // (imagemodel/blockprefault.h), and the room is held until the reading
  // ends; without, they come as the reading writes them, so that the frame
  // is held once.
  TIEResourceCharge both;
  const TIEResourceBudget* budget = CurrentResourceBudget();
  const bool roomForBoth =
      !keepPages && (!budget || (budget->Available() / 2 >= int64_t(bytes) && both.Charge(int64_t(bytes))));
  {
    std::optional<TBlockPrefaultPause> pause;
    if (!roomForBoth) pause.emplace();
    if (!bitmap.Allocate(a.width, a.height, ie24RGB)) {
      progress.Abort(iearTooLarge);
      return false;
    }
  }
  // Read, not mapped: a mapping's pages would be set up in this process for
  // every frame. Both hold blue, green, red rows, bottom up from the start:
  // a picture in memory of rows of the same length takes them at once.
  const bool whole = bitmap.Location == ieInMemory && bitmap.RowLen == a.rowBytes;
  // A frame of the worker's prepared file, whose pages stay there, is held
  // twice in any case: the picture's pages are made present in one call
  // rather than faulted in one by one under the reading (a 720p frame's
  // 4 ms of 8 on a virtual machine, at each thumbnail of a video).
  if (keepPages && whole) PopulateForWriting(bitmap.GetScanline(a.height - 1), bytes);
  const int32_t sliceRows = int32_t(std::clamp<int64_t>(kFrameSliceBytes / a.rowBytes, 1, a.height));
  for (int32_t row = 0; row < a.height; row += sliceRows) {
    if (row > 0 && StopAsked(progress)) return false;
    const int32_t rows = std::min(sliceRows, a.height - row);
    const uint64_t at = uint64_t(row) * uint64_t(a.rowBytes);
    if (whole) {
      auto* bottom = static_cast<uint8_t*>(bitmap.GetScanline(a.height - 1));
      if (!ReadAt(fd, bottom + at, size_t(rows) * size_t(a.rowBytes), at)) return wrong();
    } else {
      for (int32_t k = 0; k < rows; ++k)
        if (!ReadAt(fd, static_cast<uint8_t*>(bitmap.GetScanline(a.height - 1 - row - k)), size_t(a.width) * 3,
                    at + uint64_t(k) * uint64_t(a.rowBytes)))
          return wrong();
    }
    if (!keepPages) LetGo(fd, at, uint64_t(rows) * uint64_t(a.rowBytes));
  }
  // The file's pages past the frame (a larger frame's) hold nothing the
  // editor wants.
  if (!keepPages && uint64_t(st.st_size) > bytes) LetGo(fd, bytes, uint64_t(st.st_size) - bytes);
  return !progress.IsAborting();
}

bool TWorkerVideoSession::Call(lf::TWorkerRequest& request, lf::TWorkerReply& reply,
                               const TIOProgressRecord& progress) {
  // The owner's progress handler is asked as the local session's guard asks
  // it between packets: before the call (a stop asked there is seen before
  // the frame is decoded) and every kWorkerWatchMs while the worker works.
  if (StopAsked(progress)) return false;
  const auto stop = [&progress] {
    progress.ReportRow(progress.Value);
    return progress.IsAborting();
  };
  TIEResourceBudget* budget = CurrentResourceBudget();
  const TIEResourceLimits& limits = budget ? budget->Limits() : DefaultResourceLimits;
  const auto overProcessorLimit = [&] {
    progress.Abort(iearTooLarge, "it needs more than " +
                                     TIEResourceBudget::ProcessorLimitText(limits.MaxProcessorSeconds) +
                                     TIEResourceBudget::RaiseText(kMaxProcessorSecondsKey));
    return false;
  };
  // The processor time is the load's in all: each call gets what the calls
  // before it left (a call outside a load, the whole limit).
  const bool timed = limits.MaxProcessorSeconds > 0;
  const double seconds = budget ? budget->ProcessorSecondsLeft() : limits.MaxProcessorSeconds;
  if (timed && seconds <= 0) return overProcessorLimit();
  const int64_t left = budget ? budget->Available() : limits.MaxMemory;
  // What the worker may take is the load's while it works.
  TIEResourceCharge charge;
  if (budget && limits.MaxMemory > 0) (void)charge.Charge(left);
  request.Limits = {limits.MaxMemory > 0 ? left : 0, timed ? seconds : 0};
  request.Stop = stop;
  reply = worker_->Call(request);
  charge.Reset();
  if (budget) budget->SpendProcessorSeconds(reply.ProcessorSeconds);
  if (reply.Outcome != TWorkerOutcome::Done) ForgetHeld();  // the worker is gone
  switch (reply.Outcome) {
    case TWorkerOutcome::Done:
      return true;
    case TWorkerOutcome::Stopped:
      progress.Abort(iearCancelled);
      break;
    case TWorkerOutcome::ProcessorLimit:
      return overProcessorLimit();
    case TWorkerOutcome::MemoryLimit:
      progress.Abort(iearTooLarge, TIEResourceBudget::OverMemoryText(limits.MaxMemory));
      break;
    case TWorkerOutcome::Signal:
      progress.Abort(iearDamaged, SignalText(reply.Signal));
      break;
    case TWorkerOutcome::Failed:
      progress.Abort(iearDamaged, SignalText(0));
      break;
    case TWorkerOutcome::Unresponsive:
      progress.Abort(iearUnsupported,
                     "cannot be decoded: its decoder in Lumaforge's worker stopped answering and was ended");
      break;
    case TWorkerOutcome::StartFailed:
      progress.Abort(iearUnsupported,
                     "cannot be decoded because Lumaforge's video worker cannot be started (" + reply.Text + ")");
      break;
  }
  return false;
}

bool TWorkerVideoSession::ChargeHeld(const TIOProgressRecord& progress) {
  heldBytes_ = (worker_ ? worker_->ResidentGrowth() : 0) + FileMemory(frameFile_.Get());
  if (HoldInLoad()) return true;
  EndWorker();
  progress.Abort(iearTooLarge, TIEResourceBudget::OverMemoryText(CurrentResourceBudget()->Limits().MaxMemory));
  return false;
}

bool TWorkerVideoSession::HoldInLoad() {
  held_.Reset();
  if (!worker_ || worker_->Serial() == 0) {
    ForgetHeld();
    return true;
  }
  const TIEResourceBudget* budget = CurrentResourceBudget();
  if (budget && heldBytes_ > budget->Available()) return false;
  return held_.Charge(heldBytes_);
}

void TWorkerVideoSession::EndWorker() {
  if (worker_) worker_->End();
  ForgetHeld();
}

void TWorkerVideoSession::ForgetHeld() {
  held_.Reset();
  heldBytes_ = 0;
  frameFile_.Reset();
}

void TWorkerVideoSession::Close() {
  // The worker goes back to the pool, whose reset closes the file there;
  // what it held is no load's any more.
  worker_.reset();
  ForgetHeld();
  openIn_ = 0;
  file_.Reset();
  ahead_ = {};
  facts_ = {};
}

void InstallWorkerVideoSessions() {
  VideoSessionFactory = [] { return std::make_unique<TWorkerVideoSession>(); };
}

void RemoveWorkerVideoSessions() { VideoSessionFactory = nullptr; }
