#pragma once
// The video session that decodes in a worker process (platform/
// limitedworker.h), where FFmpeg's work can be stopped from outside: the
// worker reads the file through a descriptor handed over at Open and runs
// the local session on it, with the same guards and reasons, and each call
// runs under hard limits that the load sets:
// - memory: what the load's budget has left, charged to it while the
//   worker works; past it the load is refused as too large, naming
//   MaxMemoryMB;
// - processor seconds: what the load has left of MaxProcessorSeconds of
//   [Limits], the worker's time charged to it after each call (outside a
//   load, the whole limit for each call); past it, or with none left, the
//   load is refused, naming the setting;
// - the load's abort flag (its progress handler asked every
//   kWorkerWatchMs): the worker is ended at once, and the load cancelled;
// - a worker that dies of a signal: the load is refused as damaged,
//   naming the signal.
// A worker ended so takes the session with it: the next frame asked opens
// the file again in a fresh worker. The session keeps its worker between
// frames (the decoder and its place in the stream stay warm) and gives it
// back to the pool at Close.

#include <sys/types.h>

#include <memory>
#include <string>

#include "imageio/videosession.h"
#include "platform/limitedworker.h"
#include "platform/uniquefd.h"

class TWorkerVideoSession final : public TVideoSession {
 public:
  ~TWorkerVideoSession() override;
  bool Open(const std::string& fileName, TIEVideoFile::TContainer container,
            const TIOProgressRecord& progress) override;
  bool IsOpen() const override { return file_.Get() >= 0; }
  const TVideoFacts& Facts() const override { return facts_; }
  bool ReadFrame(int64_t index, TIEBitmap& bitmap, const TIOProgressRecord& progress) override;
  void Close() override;

  // The worker that holds the session now, 0 when none does.
  pid_t WorkerPid() const { return worker_ ? worker_->Pid() : 0; }

 private:
  // Opens the file in the session's worker (a fresh one when it has none).
  bool OpenInWorker(const TIOProgressRecord& progress);
  // One call of the worker under the load's limits. False, with the reason
  // given, when no answer came: the worker is gone, or the load had no
  // processor time left to call it.
  bool Call(lf::TWorkerRequest& request, lf::TWorkerReply& reply, const TIOProgressRecord& progress);
  // Maps the frame memory handed back with an answer, at least `bytes` of
  // it: the worker writes every frame of a session into the same memory,
  // which stays mapped here from one frame to the next. Nullptr when it
  // cannot.
  const uint8_t* MapFrame(lf::TUniqueFd memory, int64_t bytes);
  void UnmapFrame();

  lf::TUniqueFd file_;
  TIEVideoFile::TContainer container_ = TIEVideoFile::TContainer::Any;
  std::unique_ptr<lf::TWorkerSession> worker_;
  uint64_t openIn_ = 0;  // the worker (its serial) that holds the file open
  TVideoFacts facts_;
  struct TFrameMapping {
    dev_t device = 0;
    ino_t inode = 0;
    void* base = nullptr;
    size_t bytes = 0;
  } frame_;
};

// Makes every IO component decode video in workers (VideoSessionFactory),
// and starts the first worker so that the first open finds it ready.
void InstallWorkerVideoSessions();
// Back to decoding in this process.
void RemoveWorkerVideoSessions();
