#include "worker/videojob.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <optional>
#include <string>

#include "imageio/videojobprotocol.h"
#include "imagemodel/ieresources.h"

namespace {

// The frame memory a worker keeps between sessions: a 4K frame.
constexpr size_t kKeptPixelBytes = size_t(3840) * 2160 * 3;

// What one call of the editor's load sees: its progress record (the flag
// and the reason a reader sets) and its budget, rebuilt from the load's.
class TCallRecord {
 public:
  explicit TCallRecord(const videojob::TBudget& load) {
    progress.Aborting = &aborting_;
    progress.Reason = &reason_;
    if (!load.present) return;
    auto budget = std::make_shared<TIEResourceBudget>(TIEResourceLimits{load.maxPixels, load.maxMemory}, &progress);
    budget->Reserve(load.committed);  // what the load holds in the editor
    scope_.emplace(std::move(budget));
  }
  videojob::TOutcome Outcome() const {
    videojob::TOutcome o;
    o.aborting = progress.IsAborting();
    o.kind = uint8_t(reason_.Kind());
    o.text = reason_.Text();
    return o;
  }
  TIOProgressRecord progress;

 private:
  std::atomic<bool> aborting_{false};
  TIEAbortReason reason_;
  std::optional<TIEResourceScope> scope_;
};

// Runs `work`, turning what it raises into the outcome the editor raises
// again.
template <typename Work>
void Guarded(videojob::TOutcome& outcome, Work&& work) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    outcome.thrown = videojob::TOutcome::kNoMemory;
  } catch (const std::exception& e) {
    outcome.thrown = videojob::TOutcome::kOther;
    outcome.thrownText = e.what();
  } catch (...) {
    outcome.thrown = videojob::TOutcome::kOther;
  }
}

}  // namespace

TVideoJob::~TVideoJob() { FreePixels(); }

void TVideoJob::Handle(lf::TWorkerMessage& request, lf::TWorkerMessage& reply) {
  const uint8_t kind = request.Bytes.empty() ? 0 : request.Bytes[0];
  switch (kind) {
    case videojob::kOpen:
      Open(request, reply);
      break;
    case videojob::kFrame:
      Frame(request, reply);
      break;
    case videojob::kClose:
      Close();
      break;
    default:
      break;  // an empty reply: the editor ends a worker that answers so
  }
}

void TVideoJob::Open(lf::TWorkerMessage& request, lf::TWorkerMessage& reply) {
  Close();
  lf::TWireReader r(request.Bytes);
  r.U8();
  const uint8_t container = r.U8();
  videojob::TBudget load;
  load.Read(r);
  if (!r.Complete() || request.Fds.size() != 1 || container > uint8_t(TIEVideoFile::TContainer::Avi)) return;
  file_ = std::move(request.Fds[0]);
  TCallRecord call(load);
  bool opened = false;
  // The file as the editor opened it, whatever became of its name since.
  const std::string name = "/proc/self/fd/" + std::to_string(file_.Get());
  videojob::TOutcome outcome;
  Guarded(outcome, [&] { opened = session_.Open(name, TIEVideoFile::TContainer(container), call.progress); });
  const videojob::TOutcome found = call.Outcome();
  outcome.aborting = found.aborting;
  outcome.kind = found.kind;
  outcome.text = found.text;
  lf::TWireWriter w;
  w.U8(opened);
  videojob::WriteFacts(w, opened ? session_.Facts() : TVideoFacts{});
  outcome.Write(w);
  reply.Bytes = w.Take();
}

void TVideoJob::Frame(lf::TWorkerMessage& request, lf::TWorkerMessage& reply) {
  lf::TWireReader r(request.Bytes);
  r.U8();
  const int64_t index = r.I64();
  videojob::TBudget load;
  load.Read(r);
  if (!r.Complete()) return;
  TCallRecord call(load);
  int32_t width = 0, height = 0;
  TIEResourceCharge charge;
  // The frame's rows, checked and charged as the editor's picture of it
  // would be.
  const auto target = [&](int32_t w, int32_t h, int64_t& stride) -> uint8_t* {
    if (w <= 0 || h <= 0) return nullptr;
    TIEResourceBudget* budget = CurrentResourceBudget();
    if (budget && !budget->AllowPixels(w, h)) return nullptr;
    const int64_t bytes = int64_t(w) * 3 * h;
    if (!charge.Charge(bytes)) return nullptr;
    uint8_t* rows = Pixels(bytes);
    if (!rows) return nullptr;
    width = w;
    height = h;
    stride = int64_t(w) * 3;
    return rows;
  };
  bool read = false;
  videojob::TOutcome outcome;
  Guarded(outcome, [&] { read = session_.ReadFrameInto(index, target, call.progress); });
  const videojob::TOutcome found = call.Outcome();
  outcome.aborting = found.aborting;
  outcome.kind = found.kind;
  outcome.text = found.text;
  read = read && width > 0 && outcome.thrown == videojob::TOutcome::kNothing;
  lf::TWireWriter w;
  w.U8(read).I32(width).I32(height);
  outcome.Write(w);
  reply.Bytes = w.Take();
  if (read) reply.Fds.emplace_back(dup(pixels_.Get()));
}

void TVideoJob::Close() {
  session_.Close();
  file_.Reset();
  // The frame's memory stays for the next session, its pages already made
  // on both sides, unless it is large.
  if (mappedBytes_ > kKeptPixelBytes) FreePixels();
}

uint8_t* TVideoJob::Pixels(int64_t bytes) {
  if (bytes <= 0) return nullptr;
  if (mapped_ && size_t(bytes) <= mappedBytes_) return mapped_;
  FreePixels();
  pixels_.Reset(memfd_create("lumaforge-frame", MFD_CLOEXEC));
  if (pixels_.Get() < 0 || ftruncate(pixels_.Get(), off_t(bytes)) != 0) {
    pixels_.Reset();
    return nullptr;
  }
  void* mapped = mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, pixels_.Get(), 0);
  if (mapped == MAP_FAILED) {
    pixels_.Reset();
    return nullptr;
  }
  mapped_ = static_cast<uint8_t*>(mapped);
  mappedBytes_ = size_t(bytes);
  return mapped_;
}

void TVideoJob::FreePixels() {
  if (mapped_) munmap(mapped_, mappedBytes_);
  mapped_ = nullptr;
  mappedBytes_ = 0;
  pixels_.Reset();
}
