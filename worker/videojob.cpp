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
#include "platform/hugepagememory.h"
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
// larger frame is converted in bands, each written into the memory file
// as it comes and its pages let go of here, and, for a stream whose frames
// are decoded each on its own, the decoder's pictures once it is written:
// the frame is not held three times at once, here twice and in the editor.
constexpr size_t kKeptPixelBytes = size_t(kBandedFramePixels) * 3;

// The memory a frame is converted into and the memory file it is handed
// over in, both made once and kept from frame to frame (and from session to
// session up to kKeptPixelBytes). The rows are converted into memory of
// this process (huge pages where the system gives them) and written into
// the file through its descriptor, as the editor reads them: a mapping of
// the file here would have each of its pages set up in this process too,
// which for a first frame cost more than its decoding. The file is sealed
// at its size, so that no read of the editor's can find it cut short.
class TFrameMemory {
 public:
  ~TFrameMemory() { Free(); }
  // At least `bytes` to convert a frame into, and a file as large (new
  // ones when there are fewer); nullptr when they cannot be had.
  uint8_t* Get(int64_t bytes) {
    if (rows_ && bytes > 0 && size_t(bytes) <= bytes_) return rows_;
    Free();
    if (bytes <= 0) return nullptr;
    void* m = lf::MapHugePageMemory(size_t(bytes));
    if (!m) return nullptr;
    rows_ = static_cast<uint8_t*>(m);
    bytes_ = size_t(bytes);
    fd_.Reset(memfd_create("lumaforge-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd_.Get() < 0 || ftruncate(fd_.Get(), off_t(bytes)) != 0 ||
        fcntl(fd_.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
      Free();
      return nullptr;
    }
    return rows_;
  }
  // Writes bytes [from, to) of what was converted into the file at the
  // same place; with `release`, lets go of the whole pages among them here.
  bool Hand(size_t from, size_t to, bool release) {
    if (!rows_ || from > to || to > bytes_) return false;
    for (size_t at = from; at < to;) {
      const ssize_t n = pwrite(fd_.Get(), rows_ + at, to - at, off_t(at));
      if (n <= 0) return false;
      at += size_t(n);
    }
    if (release) {
      const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
      const uintptr_t first = (uintptr_t(rows_ + from) + page - 1) / page * page;
      const uintptr_t last = uintptr_t(rows_ + to) / page * page;
      if (page > 0 && first < last) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    }
    return true;
  }
  // Makes memory and a file of `bytes` ahead of the first frame, the file's
  // pages given by the system now (see PrepareVideoJobs).
  void Prepare(int64_t bytes) {
    if (Get(bytes)) (void)fallocate(fd_.Get(), 0, 0, off_t(bytes));
  }
  int Fd() const { return fd_.Get(); }
  size_t Bytes() const { return bytes_; }
  void Free() {
    lf::UnmapHugePageMemory(rows_, bytes_);
    rows_ = nullptr;
    bytes_ = 0;
    fd_.Reset();
  }

 private:
  uint8_t* rows_ = nullptr;
  size_t bytes_ = 0;
  lf::TUniqueFd fd_;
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
  // The rows converted, bottom up from the end of the memory, written into
  // the file as they come for a frame converted in bands (whose pages are
  // let go of here then), else all at once at its end: `handed` rows so far.
  int32_t handed = 0;
  bool handFailed = false;
  const auto hand = [&](int32_t rows, bool release) {
    if (rows <= handed || rows > answer.height) return;
    const size_t end = size_t(answer.rowBytes) * size_t(answer.height);
    if (!job.pixels.Hand(end - size_t(answer.rowBytes) * size_t(rows), end - size_t(answer.rowBytes) * size_t(handed),
                         release))
      handFailed = true;
    handed = rows;
  };
  const auto converted = [&](int32_t rows) { hand(rows, true); };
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
    return rows + (h - 1) * rowBytes;
  };
  bool read = false;
  answer.outcome = record.Run([&] {
    read = job.session.ReadFrameInto(index, target, record.progress, converted);
    if (int64_t(answer.width) * answer.height > kBandedFramePixels) job.session.ReleaseIntraPictures();
  });
  answer.read = read && answer.width > 0 && answer.outcome.thrown == videojob::TOutcome::kNothing;
  if (answer.read) hand(answer.height, false);
  // No memory for the file: refused as a frame with no memory for its rows.
  if (answer.read && handFailed) {
    answer.read = false;
    answer.outcome.aborting = true;
    answer.outcome.kind = uint8_t(iearTooLarge);
  }
  answer.Write(call.Answer);
  if (answer.read) call.AnswerFds.push_back(job.pixels.Fd());
}

}  // namespace

// The frame memory of a 1080p frame is made before the worker says it is
// ready (the pool starts workers ahead of need): a new memory file's pages,
// given by the system as they are first written, cost a fresh worker's
// first frame of a 720p clip a third of its time on some machines.
constexpr int64_t kPreparedPixelBytes = int64_t(1920) * 1088 * 3;

void PrepareVideoJobs() {
  ViruzIvIOInitialization();
  Job().pixels.Prepare(kPreparedPixelBytes);
}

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
