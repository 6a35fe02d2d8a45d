#pragma once
// The video session that decodes in a worker process (platform/
// limitedworker.h), where FFmpeg's work can be stopped from outside: the
// worker reads the file through a descriptor handed over at Open and runs
// the local session on it, with the same guards and reasons, and each call
// runs under hard limits that the load sets:
// - memory: what the load's budget has left, charged to it while the
//   worker works; past it the load is refused as too large, naming
//   MaxMemoryMB. What the worker holds after a call (its resident memory
//   beyond what it held when it was ready, and the frame's memory file) is
//   charged to the load that runs, until the session ends or the worker
//   is ended; a worker that holds more than the load has room for is ended
//   (the file opens again in a fresh one);
// - processor seconds: what the load has left of MaxProcessorSeconds of
//   [Limits], the worker's time charged to it after each call (outside a
//   load, the whole limit for each call); past it, or with none left, the
//   load is refused, naming the setting;
// - the load's abort flag (its progress handler asked every
//   kWorkerWatchMs, and between the slices a frame is read in): the worker
//   is ended at once, and the load cancelled;
// - a worker that dies of a signal: the load is refused as damaged,
//   naming the signal.
// A worker ended so takes the session with it: the next frame asked opens
// the file again in a fresh worker. The session keeps its worker between
// frames (the decoder and its place in the stream stay warm) and gives it
// back to the pool at Close. Each frame comes in the worker's frame memory,
// whose rows are read straight into the picture a slice at a time, each
// slice's pages let go of in the memory file as it is read: the frame is
// held once, in the file or in the picture, and costs no new mappings on
// either side.

#include <sys/types.h>

#include <memory>
#include <string>

#include "imageio/videojobprotocol.h"
#include "imageio/videosession.h"
#include "imagemodel/ieresources.h"
#include "platform/limitedworker.h"
#include "platform/uniquefd.h"

class TWorkerVideoSession final : public TVideoSession {
 public:
  ~TWorkerVideoSession() override;
  // Reads `firstFrame` in the open's own call of the worker.
  bool Open(const std::string& fileName, TIEVideoFile::TContainer container, const TIOProgressRecord& progress,
            int64_t firstFrame = -1) override;
  bool IsOpen() const override { return file_.Get() >= 0; }
  const TVideoFacts& Facts() const override { return facts_; }
  bool ReadFrame(int64_t index, TIEBitmap& bitmap, const TIOProgressRecord& progress) override;
  void Close() override;

  // The worker that holds the session now, 0 when none does.
  pid_t WorkerPid() const { return worker_ ? worker_->Pid() : 0; }

 private:
  // A frame as the worker answered it (its rows in frameFile_).
  struct TAnsweredFrame {
    int64_t index = -1;
    videojob::TFrameAnswer answer;
  };

  // Opens the file in the session's worker (a fresh one when it has none),
  // reading `firstFrame` (>= 0) along with it into ahead_.
  bool OpenInWorker(const TIOProgressRecord& progress, int64_t firstFrame);
  // One call of the worker under the load's limits. False, with the reason
  // given, when no answer came: the worker is gone, or the load had no
  // processor time left to call it.
  bool Call(lf::TWorkerRequest& request, lf::TWorkerReply& reply, const TIOProgressRecord& progress);
  // Reads a frame's answer from `r`, its memory file from the reply's
  // descriptors; false, the worker ended, when the answer is not one.
  bool ReadAnswer(lf::wire::Reader& r, lf::TWorkerReply& reply, TAnsweredFrame& frame);
  // Gives an answered frame to `bitmap` and its outcome to `progress`.
  bool TakeFrame(TAnsweredFrame& frame, TIEBitmap& bitmap, const TIOProgressRecord& progress);
  // What the worker holds now, charged to the load that runs; false, the
  // worker ended and the load refused as too large, past what it has left.
  bool ChargeHeld(const TIOProgressRecord& progress);
  // Charges what the worker held at its last answer to the load that runs
  // now; false, nothing charged, when the load has no room for it.
  bool HoldInLoad();
  // Ends the worker, and with it what it held.
  void EndWorker();
  void ForgetHeld();

  lf::TUniqueFd file_;
  TIEVideoFile::TContainer container_ = TIEVideoFile::TContainer::Any;
  std::unique_ptr<lf::TWorkerSession> worker_;
  uint64_t openIn_ = 0;  // the worker (its serial) that holds the file open
  TVideoFacts facts_;
  // The frame read along with the open, until a frame is asked.
  TAnsweredFrame ahead_;
  // The worker's frame memory, as its last frame came in.
  lf::TUniqueFd frameFile_;
  // What the worker held at its last answer, and its charge to the load.
  int64_t heldBytes_ = 0;
  TIEResourceCharge held_;
};

// Makes every IO component decode video in workers (VideoSessionFactory);
// the program starts its first worker when it is ready for it
// (app/workerstart.h).
void InstallWorkerVideoSessions();
// Back to decoding in this process.
void RemoveWorkerVideoSessions();
