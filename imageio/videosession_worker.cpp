#include "imageio/videosession_worker.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "imageio/videojobprotocol.h"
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
  if (outcome.thrown == videojob::TOutcome::kOther) throw std::runtime_error(outcome.thrownText);
  if (outcome.aborting)
    progress.Abort(TIEAbortKind(outcome.kind), outcome.text);
  else if (outcome.kind != iearNone)
    progress.Warn(TIEAbortKind(outcome.kind), outcome.text);
}

std::string SignalText(int signal) {
  if (signal <= 0) return "made the decoder stop without an answer";
  const char* name = strsignal(signal);
  return "made the decoder stop with signal " + std::to_string(signal) +
         (name ? " (" + ReasonPhrase(name) + ")" : std::string());
}

}  // namespace

TWorkerVideoSession::~TWorkerVideoSession() { Close(); }

bool TWorkerVideoSession::Open(const std::string& fileName, TIEVideoFile::TContainer container,
                               const TIOProgressRecord& progress) {
  Close();
  {
    // The file's own open error, as the local session raises it.
    TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    file_.Reset(fcntl(file.Handle(), F_DUPFD_CLOEXEC, 0));
  }
  if (file_.Get() < 0) throw std::bad_alloc();
  container_ = container;
  if (OpenInWorker(progress)) return true;
  Close();
  return false;
}

bool TWorkerVideoSession::OpenInWorker(const TIOProgressRecord& progress) {
  if (!worker_) worker_ = std::make_unique<lf::TWorkerSession>();
  lf::TWorkerRequest request;
  request.Job = lf::workerproto::kVideoOpen;
  request.Payload.U8(uint8_t(container_));
  LoadBudget().Write(request.Payload);
  request.Fds = {file_.Get()};
  lf::TWorkerReply reply;
  if (!Call(request, reply, progress)) return false;
  lf::wire::Reader r(reply.Payload);
  const bool opened = r.U8() != 0;
  TVideoFacts facts;
  videojob::ReadFacts(r, facts);
  videojob::TOutcome outcome;
  outcome.Read(r);
  if (!r.ok()) {
    worker_->End();
    progress.Abort(iearDamaged, SignalText(0));
    return false;
  }
  TakeOutcome(outcome, progress);
  if (!opened) return false;
  facts_ = facts;
  openIn_ = worker_->Serial();
  return true;
}

bool TWorkerVideoSession::ReadFrame(int64_t index, TIEBitmap& bitmap, const TIOProgressRecord& progress) {
  progress.Aborting->store(false);
  // A worker ended under an earlier frame took the file with it.
  if ((!worker_ || worker_->Serial() != openIn_) && !OpenInWorker(progress)) {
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
  const bool read = r.U8() != 0;
  const int32_t width = r.I32(), height = r.I32();
  videojob::TOutcome outcome;
  outcome.Read(r);
  if (!r.ok() || (read && (width <= 0 || height <= 0 || reply.Fds.size() != 1))) {
    worker_->End();
    progress.Abort(iearDamaged, SignalText(0));
    return false;
  }
  TakeOutcome(outcome, progress);
  if (!read) {
    progress.Abort();
    return false;
  }
  const int64_t rowBytes = int64_t(width) * 3;
  const uint8_t* rows = MapFrame(std::move(reply.Fds[0]), rowBytes * height);
  if (!rows || !bitmap.Allocate(width, height, ie24RGB)) {
    progress.Abort(iearTooLarge);
    return false;
  }
  // Both sides hold blue, green, red rows of the same width.
  for (int32_t y = 0; y < height; ++y)
    std::memcpy(bitmap.GetScanline(y), rows + int64_t(y) * rowBytes, size_t(rowBytes));
  return !progress.IsAborting();
}

bool TWorkerVideoSession::Call(lf::TWorkerRequest& request, lf::TWorkerReply& reply,
                               const TIOProgressRecord& progress) {
  // The owner's progress handler is asked as the local session's guard asks
  // it between packets: before the call (a stop asked there is seen before
  // the frame is decoded) and every kWorkerWatchMs while the worker works.
  const auto stop = [&progress] {
    progress.ReportRow(progress.Value);
    return progress.IsAborting();
  };
  if (stop()) {
    progress.Abort(iearCancelled);
    return false;
  }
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
    case TWorkerOutcome::StartFailed:
      progress.Abort(iearUnsupported,
                     "cannot be decoded because Lumaforge's video worker cannot be started (" + reply.Text + ")");
      break;
  }
  return false;
}

const uint8_t* TWorkerVideoSession::MapFrame(lf::TUniqueFd memory, int64_t bytes) {
  struct stat st {};
  if (fstat(memory.Get(), &st) != 0 || st.st_size < bytes) return nullptr;
  if (frame_.base && st.st_dev == frame_.device && st.st_ino == frame_.inode && size_t(bytes) <= frame_.bytes)
    return static_cast<const uint8_t*>(frame_.base);
  UnmapFrame();
  // All of it, its pages brought in at once: the frame is read whole.
  void* base = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED | MAP_POPULATE, memory.Get(), 0);
  if (base == MAP_FAILED) return nullptr;
  frame_ = {st.st_dev, st.st_ino, base, size_t(st.st_size)};
  return static_cast<const uint8_t*>(base);
}

void TWorkerVideoSession::UnmapFrame() {
  if (frame_.base) munmap(frame_.base, frame_.bytes);
  frame_ = {};
}

void TWorkerVideoSession::Close() {
  // The worker goes back to the pool, whose reset closes the file there.
  worker_.reset();
  openIn_ = 0;
  file_.Reset();
  UnmapFrame();
  facts_ = {};
}

void InstallWorkerVideoSessions() {
  VideoSessionFactory = [] { return std::make_unique<TWorkerVideoSession>(); };
  lf::WorkerPool().Warm();
}

void RemoveWorkerVideoSessions() { VideoSessionFactory = nullptr; }
