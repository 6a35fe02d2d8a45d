// The worker's side of a video session (imageio/videojobprotocol.h): the
// local session over the file the editor handed over, one session at a
// time (the worker's reset ends it), each frame written into a memory file
// that goes back with the answer and serves every frame of the worker.

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "imageio/codecs/avi/videosession_local.h"
#include "imageio/ioinit.h"
#include "imageio/videojobprotocol.h"
#include "imagemodel/ieresources.h"
#include "platform/videobounds.h"
#include "platform/videofile.h"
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

// Free heap a frame's reading may leave the worker holding while the
// editor reads the frame; what a decoder makes and frees from frame to
// frame stays well within it.
constexpr size_t kKeptFreedBytes = size_t(64) << 20;

// The memory file kept from one session to the next: a 4K frame. A larger
// frame gets a file of its own, let go of when the session ends.
constexpr size_t kKeptPixelBytes = size_t(kBandedFramePixels) * 3;

// The memory file a frame is handed over in, made once and kept from frame
// to frame (and from session to session up to kKeptPixelBytes), sealed at
// its size so that no read of the editor's can find it cut short. The rows
// come in bands from the reader's own small band (TIEVideoFile::TFrameBands)
// and are written into the file through its descriptor, as the editor reads
// them: a mapping of the file here would have each of its pages set up in
// this process too, which for a first frame cost more than its decoding.
class TFrameMemory {
 public:
  ~TFrameMemory() { Free(); }
  // A file of at least `bytes` (a new one when it holds fewer); false when
  // none can be had.
  bool File(int64_t bytes) {
    if (fd_.Get() >= 0 && bytes > 0 && size_t(bytes) <= fileBytes_) return true;
    Free();
    if (bytes <= 0) return false;
    fd_.Reset(memfd_create("lumaforge-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd_.Get() < 0 || ftruncate(fd_.Get(), off_t(bytes)) != 0 ||
        fcntl(fd_.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
      Free();
      return false;
    }
    fileBytes_ = size_t(bytes);
    return true;
  }
  // Writes `rows` rows of `rowBytes` into the file from `at` on, the last
  // of them first (the file keeps its rows bottom up): row k of them lies at
  // top + k * stride.
  bool WriteReversed(const uint8_t* top, int64_t stride, int32_t rows, int64_t rowBytes, size_t at) {
    if (rows < 0 || rowBytes <= 0 || at + size_t(rows) * size_t(rowBytes) > fileBytes_) return false;
    iovec iov[kRowsAWrite];
    for (int32_t done = 0; done < rows;) {
      const int n = int(std::min<int32_t>(kRowsAWrite, rows - done));
      for (int k = 0; k < n; ++k)
        iov[k] = {const_cast<uint8_t*>(top + (rows - 1 - done - k) * stride), size_t(rowBytes)};
      if (!WriteAll(iov, n, at)) return false;
      at += size_t(n) * size_t(rowBytes);
      done += n;
    }
    return true;
  }
  // Makes a file of `bytes` ahead of the first frame, its pages given by
  // the system now (see PrepareVideoJobs).
  void Prepare(int64_t bytes) {
    if (File(bytes)) GivePages(bytes);
  }
  // Has the system give the pages of the file's first `bytes` that it
  // lacks (the editor lets a large frame's go as it reads them).
  void GivePages(int64_t bytes) { (void)fallocate(fd_.Get(), 0, 0, off_t(bytes)); }
  // Lets go of the pages of the file past its first `bytes`.
  void LetGoPast(int64_t bytes) {
    if (fd_.Get() >= 0 && bytes >= 0 && fileBytes_ > size_t(bytes))
      (void)fallocate(fd_.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(bytes),
                      off_t(fileBytes_ - size_t(bytes)));
  }
  // Whether the file's first `bytes` have their pages.
  bool HasPages(int64_t bytes) const {
    struct stat st {};
    return fstat(fd_.Get(), &st) == 0 && int64_t(st.st_blocks) * 512 >= bytes;
  }
  int Fd() const { return fd_.Get(); }
  size_t Bytes() const { return fileBytes_; }
  void Free() {
    fileBytes_ = 0;
    fd_.Reset();
  }

 private:
  static constexpr int kRowsAWrite = 256;  // within any system's IOV_MAX
  bool WriteAll(iovec* iov, int count, size_t at) {
    while (count > 0) {
      const ssize_t n = pwritev(fd_.Get(), iov, count, off_t(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += size_t(n);
      for (size_t left = size_t(n); left > 0 && count > 0;) {
        const size_t part = std::min(left, iov->iov_len);
        iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + part;
        iov->iov_len -= part;
        left -= part;
        if (iov->iov_len == 0) {
          ++iov;
          --count;
        }
      }
    }
    return true;
  }
  size_t fileBytes_ = 0;
  lf::TUniqueFd fd_;
};

// The pages of the next frame's memory file, given on a thread of their
// own while the frame decodes: on some machines a 24 MB frame's new pages
// cost a tenth of its reading when they come as it is written. The size
// is the one the video's header gives, within what the load allows; the
// decoded frame's own size decides at its acceptance, which waits for the
// thread first (JoinPages).
class TPagesAhead {
 public:
  TPagesAhead(TFrameMemory& memory, const TVideoFacts& facts) {
    const int64_t w = facts.Width, h = facts.Height;
    if (w <= 0 || h <= 0 || w > kMaxImageSide || h > kMaxImageSide) return;
    const int64_t bytes = videojob::FrameRowBytes(int32_t(w)) * h;
    if (bytes > int64_t(kKeptPixelBytes)) return;
    if (const TIEResourceBudget* budget = CurrentResourceBudget()) {
      const TIEResourceLimits& limits = budget->Limits();
      if ((limits.MaxPixels > 0 && w * h > limits.MaxPixels) || bytes > budget->Available()) return;
    }
    if (!memory.File(bytes) || memory.HasPages(bytes)) return;
    try {
      thread_ = std::thread([&memory, bytes] { memory.GivePages(bytes); });
    } catch (const std::system_error&) {
      // No thread: the pages come as the frame is written.
    }
  }
  ~TPagesAhead() { JoinPages(); }
  void JoinPages() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// The session: its file, and the memory its frames are written into.
struct TVideoJob {
  TLocalVideoSession session;
  lf::TUniqueFd file;
  TFrameMemory pixels;

  // Between sessions the kept file holds no more pages than the prepared
  // file's (an idle worker holds its start-up memory): a large frame's
  // pages go, those of one the editor never took among them.
  void Close() {
    session.Close();
    file.Reset();
    if (pixels.Bytes() > kKeptPixelBytes) pixels.Free();
    pixels.LetGoPast(videojob::kPreparedFrameBytes);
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
  // No memory for the frame's file, or for the decoder: the call ends as a
  // failed allocation does, the editor naming the memory limit.
  bool noMemory = false;
  TPagesAhead pagesAhead(job.pixels, job.session.Facts());
  // The frame's size, checked and charged as the editor's picture of it
  // would be, with a memory file to hold it. A frame the reader moves into
  // the file (a JPEG 2000 picture given back as its bands are written) is
  // charged already, as that picture.
  const auto accept = [&](int32_t w, int32_t h, bool moved) {
    pagesAhead.JoinPages();
    if (w <= 0 || h <= 0) return false;
    TIEResourceBudget* budget = CurrentResourceBudget();
    if (budget && !budget->AllowPixels(w, h)) return false;
    const int64_t rowBytes = videojob::FrameRowBytes(w);
    if (!moved && !charge.Charge(rowBytes * h)) return false;
    noMemory = !job.pixels.File(rowBytes * h);
    if (noMemory) return false;
    answer.width = w;
    answer.height = h;
    answer.rowBytes = rowBytes;
    return true;
  };
  // Each band written into the file as it comes, bottom up as the
  // editor's picture keeps its rows.
  TIEVideoFile::TFrameBands bands;
  bands.accept = accept;
  bands.take = [&](int32_t y, int32_t rows, const uint8_t* top, int64_t stride) {
    const size_t at = size_t(answer.height - y - rows) * size_t(answer.rowBytes);
    noMemory = !job.pixels.WriteReversed(top, stride, rows, answer.rowBytes, at);
    return !noMemory;
  };
  bool read = false;
  answer.outcome = record.Run([&] {
    read = job.session.ReadFrameInto(index, {}, record.progress, &bands);
    if (int64_t(answer.width) * answer.height > kBandedFramePixels) job.session.ReleaseIntraPictures();
    if (noMemory || (!read && job.session.RanOutOfMemory())) throw std::bad_alloc();
  });
  answer.read = read && answer.width > 0 && answer.outcome.thrown == videojob::TOutcome::kNothing;
  // No frame, no pages past the prepared file's: those given ahead of it
  // would be charged to no load.
  pagesAhead.JoinPages();
  if (!answer.read) job.pixels.LetGoPast(videojob::kPreparedFrameBytes);
  // What the frame's reading made and freed (a JPEG 2000 frame's decoding,
  // 170 MB for 8000 x 8000) goes back before the editor reads the frame,
  // the load's peak: kept, it would be held (and charged) beside the frame
  // in the file and the editor's picture.
  if (mallinfo2().fordblks > kKeptFreedBytes) malloc_trim(0);
  answer.Write(call.Answer);
  if (answer.read) call.AnswerFds.push_back(job.pixels.Fd());
}

}  // namespace

// The memory file of a 1080p frame and the band frames are converted
// through are made before the worker says it is ready (the pool starts
// workers ahead of need): a new memory file's pages,
// given by the system as they are first written, cost a fresh worker's
// first frame of a 720p clip a third of its time on some machines.
void PrepareVideoJobs() {
  ViruzIvIOInitialization();
  Job().pixels.Prepare(videojob::kPreparedFrameBytes);
  PrepareFrameConversion();
}

bool WarmVideoDecoder(size_t index) { return PrepareVideoDecoder(index); }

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
    outcome = record.Run([&] {
      opened = job.session.Open(name, TIEVideoFile::TContainer(container), record.progress);
      if (!opened && job.session.RanOutOfMemory()) throw std::bad_alloc();
    });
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
