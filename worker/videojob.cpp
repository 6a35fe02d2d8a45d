// The worker's side of a video session (imageio/videojobprotocol.h): the
// local session over the file the editor handed over, one session at a
// time (the worker's reset ends it), each frame written into a memory file
// that goes back with the answer and serves every frame of the worker.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "imageio/codecs/avi/videosession_local.h"
#include "imageio/ioinit.h"
#include "imageio/videojobprotocol.h"
#include "imagemodel/ieresources.h"
#include "platform/videobounds.h"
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

// The frame memory kept from one session to the next: a 4K frame. A
// larger frame's rows are let go of here as they are written (they stay in
// the memory file, which the editor reads), and, for a stream whose frames
// are decoded each on its own, the decoder's pictures once it is written:
// the frame is not held three times at once, here twice and in the editor.
constexpr size_t kKeptPixelBytes = size_t(kBandedFramePixels) * 3;

// The memory file frames are written into: made once and kept from frame
// to frame (and from session to session up to kKeptPixelBytes), its pages
// mapped here once, so that a frame costs no new pages; the editor reads the
// rows from it. Sealed at its size, so that no read of the editor's can
// find it cut short.
class TFrameMemory {
 public:
  ~TFrameMemory() { Free(); }
  // At least `bytes` of it (a new file when it holds fewer); nullptr when
  // it cannot be had.
  uint8_t* Get(int64_t bytes) {
    if (mapped_ && bytes > 0 && size_t(bytes) <= bytes_) return mapped_;
    Free();
    if (bytes <= 0) return nullptr;
    fd_.Reset(memfd_create("lumaforge-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd_.Get() < 0 || ftruncate(fd_.Get(), off_t(bytes)) != 0 ||
        fcntl(fd_.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
      Free();
      return nullptr;
    }
    // The pages of memory that is kept made in one call, not one fault at
    // a time.
    const int populate = size_t(bytes) <= kKeptPixelBytes ? MAP_POPULATE : 0;
    void* m = mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_SHARED | populate, fd_.Get(), 0);
    if (m == MAP_FAILED) {
      Free();
      return nullptr;
    }
    mapped_ = static_cast<uint8_t*>(m);
    bytes_ = size_t(bytes);
    return mapped_;
  }
  int Fd() const { return fd_.Get(); }
  uint8_t* Mapped() const { return mapped_; }
  size_t Bytes() const { return bytes_; }
  void Free() {
    if (mapped_) munmap(mapped_, bytes_);
    mapped_ = nullptr;
    bytes_ = 0;
    fd_.Reset();
  }

 private:
  lf::TUniqueFd fd_;
  uint8_t* mapped_ = nullptr;
  size_t bytes_ = 0;
};

// The session: its file, and the memory its frames are written into.
struct TVideoJob {
  TLocalVideoSession session;
  lf::TUniqueFd file;
  TFrameMemory pixels;

  void Close() {
    session.Close();
    file.Reset();
    if (pixels.Bytes() > kKeptPixelBytes) pixels.Free();
  }
};

TVideoJob& Job() {
  static TVideoJob job;
  return job;
}

// Reads frame `index` of the session into the frame memory and answers it
// (the memory file beside the answer).
void AnswerFrame(TVideoJob& job, int64_t index, const videojob::TBudget& load, TWorkerCall& call) {
  TCallRecord record(load);
  videojob::TFrameAnswer answer;
  TIEResourceCharge charge;
  // The rows written, bottom up from the end of the memory: their whole
  // pages are let go of here as they come, and the next band's made in one
  // call (as the pages of memory that is kept are), not a fault at a time.
  uint8_t* keptUpTo = nullptr;
  const auto converted = [&](int32_t rows) {
    uint8_t* const base = job.pixels.Mapped();
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    if (!base || page == 0 || rows < 0 || rows > answer.height) return;
    const auto pageAt = [&](int32_t row) {
      const uintptr_t at = uintptr_t(base + answer.rowBytes * (answer.height - row));
      return reinterpret_cast<uint8_t*>((at + page - 1) / page * page);
    };
    if (!keptUpTo) keptUpTo = base + answer.rowBytes * answer.height;
    uint8_t* const start = pageAt(rows);
    if (start < keptUpTo) {
      (void)madvise(start, size_t(keptUpTo - start), MADV_DONTNEED);  // the memory file keeps them
      keptUpTo = start;
    }
    uint8_t* const next = pageAt(std::min(answer.height, rows + kConvertBandRows)) - page;
    if (next >= base && next < keptUpTo) (void)madvise(next, size_t(keptUpTo - next), MADV_POPULATE_WRITE);
  };
  // The frame's rows, checked and charged as the editor's picture of it
  // would be, bottom up as the picture keeps them.
  const auto target = [&](int32_t w, int32_t h, int64_t& stride) -> uint8_t* {
    if (w <= 0 || h <= 0) return nullptr;
    TIEResourceBudget* budget = CurrentResourceBudget();
    if (budget && !budget->AllowPixels(w, h)) return nullptr;
    const int64_t rowBytes = videojob::FrameRowBytes(w);
    const int64_t bytes = rowBytes * h;
    if (!charge.Charge(bytes)) return nullptr;
    uint8_t* rows = job.pixels.Get(bytes);
    if (!rows) return nullptr;
    answer.width = w;
    answer.height = h;
    answer.rowBytes = rowBytes;
    stride = -rowBytes;
    if (size_t(bytes) > kKeptPixelBytes) converted(0);  // the first band's pages
    return rows + (h - 1) * rowBytes;
  };
  bool read = false;
  answer.outcome = record.Run([&] {
    read = job.session.ReadFrameInto(index, target, record.progress, converted);
    if (int64_t(answer.width) * answer.height > kBandedFramePixels) job.session.ReleaseIntraPictures();
  });
  answer.read = read && answer.width > 0 && answer.outcome.thrown == videojob::TOutcome::kNothing;
  answer.Write(call.Answer);
  if (answer.read) call.AnswerFds.push_back(job.pixels.Fd());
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
  const int64_t firstFrame = call.Request.I64();
  if (!call.Request.ok() || call.Fds.size() != 1 || container > uint8_t(TIEVideoFile::TContainer::Avi)) {
    call.Why = "a video open without its file";
    return false;
  }
  job.file = std::move(call.Fds[0]);
  bool opened = false;
  videojob::TOutcome outcome;
  {
    TCallRecord record(load);
    // The file as the editor opened it, whatever became of its name since.
    const std::string name = "/proc/self/fd/" + std::to_string(job.file.Get());
    outcome =
        record.Run([&] { opened = job.session.Open(name, TIEVideoFile::TContainer(container), record.progress); });
  }
  call.Answer.U8(opened);
  videojob::WriteFacts(call.Answer, opened ? job.session.Facts() : TVideoFacts{});
  outcome.Write(call.Answer);
  // The frame the editor asks next, in the same answer.
  const bool frame = opened && firstFrame >= 0 && firstFrame < job.session.Facts().FrameCount;
  call.Answer.U8(frame);
  if (frame) AnswerFrame(job, firstFrame, load, call);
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
  AnswerFrame(job, index, load, call);
  return true;
}
