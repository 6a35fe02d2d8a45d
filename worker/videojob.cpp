// The worker's side of a video session (imageio/videojobprotocol.h): the
// local session over the file the editor handed over, one session at a
// time (the worker's reset ends it), each frame written into a memory file
// that goes back with the answer and serves every frame of the session.

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "imageio/codecs/avi/videosession_local.h"
#include "imageio/ioinit.h"
#include "imageio/videojobprotocol.h"
#include "imagemodel/ieresources.h"
#include "worker/workerjobs.h"

namespace {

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
  // The outcome of `work`: the record's flag and reason, and what it
  // raised, which the editor raises again. A failed allocation ends the
  // job (the worker says so, and the editor refuses the load, naming the
  // memory limit).
  template <typename Work>
  videojob::TOutcome Run(Work&& work) {
    videojob::TOutcome o;
    try {
      work();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      o.thrown = videojob::TOutcome::kOther;
      o.thrownText = e.what();
    } catch (...) {
      o.thrown = videojob::TOutcome::kOther;
    }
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

// The frame memory kept from one session to the next: a 4K frame.
constexpr size_t kKeptPixelBytes = size_t(3840) * 2160 * 3;

// The session: its file, and the memory its frames are written into.
struct TVideoJob {
  TLocalVideoSession session;
  lf::TUniqueFd file;
  lf::TUniqueFd pixels;
  uint8_t* mapped = nullptr;
  size_t mappedBytes = 0;

  ~TVideoJob() { FreePixels(); }
  void Close() {
    session.Close();
    file.Reset();
    if (mappedBytes > kKeptPixelBytes) FreePixels();
  }
  // At least `bytes` of frame memory; nullptr when it cannot be had.
  uint8_t* Pixels(int64_t bytes) {
    if (bytes <= 0) return nullptr;
    if (mapped && size_t(bytes) <= mappedBytes) return mapped;
    FreePixels();
    pixels.Reset(memfd_create("lumaforge-frame", MFD_CLOEXEC));
    if (pixels.Get() < 0 || ftruncate(pixels.Get(), off_t(bytes)) != 0) {
      pixels.Reset();
      return nullptr;
    }
    void* m = mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, pixels.Get(), 0);
    if (m == MAP_FAILED) {
      pixels.Reset();
      return nullptr;
    }
    mapped = static_cast<uint8_t*>(m);
    mappedBytes = size_t(bytes);
    return mapped;
  }
  void FreePixels() {
    if (mapped) munmap(mapped, mappedBytes);
    mapped = nullptr;
    mappedBytes = 0;
    pixels.Reset();
  }
};

TVideoJob& Job() {
  static TVideoJob job;
  return job;
}

}  // namespace

void PrepareVideoJobs() { ViruzIvIOInitialization(); }

void ResetVideoJobs() { Job().Close(); }

bool RunVideoOpenJob(TWorkerCall& call) {
  TVideoJob& job = Job();
  job.Close();
  const uint8_t container = call.Request.U8();
  videojob::TBudget load;
  load.Read(call.Request);
  if (!call.Request.ok() || call.Fds.size() != 1 || container > uint8_t(TIEVideoFile::TContainer::Avi)) {
    call.Why = "a video open without its file";
    return false;
  }
  job.file = std::move(call.Fds[0]);
  TCallRecord record(load);
  // The file as the editor opened it, whatever became of its name since.
  const std::string name = "/proc/self/fd/" + std::to_string(job.file.Get());
  bool opened = false;
  const videojob::TOutcome outcome =
      record.Run([&] { opened = job.session.Open(name, TIEVideoFile::TContainer(container), record.progress); });
  call.Answer.U8(opened);
  videojob::WriteFacts(call.Answer, opened ? job.session.Facts() : TVideoFacts{});
  outcome.Write(call.Answer);
  return true;
}

bool RunVideoFrameJob(TWorkerCall& call) {
  TVideoJob& job = Job();
  const int64_t index = call.Request.I64();
  videojob::TBudget load;
  load.Read(call.Request);
  if (!call.Request.ok()) {
    call.Why = "a video frame asked without its index";
    return false;
  }
  TCallRecord record(load);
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
    uint8_t* rows = job.Pixels(bytes);
    if (!rows) return nullptr;
    width = w;
    height = h;
    stride = int64_t(w) * 3;
    return rows;
  };
  bool read = false;
  const videojob::TOutcome outcome =
      record.Run([&] { read = job.session.ReadFrameInto(index, target, record.progress); });
  read = read && width > 0 && outcome.thrown == videojob::TOutcome::kNothing;
  call.Answer.U8(read).I32(width).I32(height);
  outcome.Write(call.Answer);
  if (read) call.AnswerFds.push_back(job.pixels.Get());
  return true;
}
