#pragma once
// The video session that decodes on the calling thread: a TIEVideoFile read
// under the load's guard (TVideoLoadGuard), so that every frame is held to
// the load's budget and sees its abort flag between packets. The worker
// process runs the same session for the worker session.

#include <string>

#include "imageio/videosession.h"
#include "platform/videofile.h"

class TLocalVideoSession final : public TVideoSession {
 public:
  // Reads no frame ahead: every frame is decoded where it is asked.
  bool Open(const std::string& fileName, TIEVideoFile::TContainer container, const TIOProgressRecord& progress,
            int64_t firstFrame = -1) override;
  bool IsOpen() const override { return video_.IsOpen(); }
  const TVideoFacts& Facts() const override { return facts_; }
  bool ReadFrame(int64_t index, TIEBitmap& bitmap, const TIOProgressRecord& progress) override;
  void Close() override;

  // Decodes frame `index` as ReadFrame does, into memory that `target`
  // gives (see TIEVideoFile::TFrameTarget; nullptr refuses the frame as too
  // large, the reason given by whoever refused it): the worker's way of
  // putting a frame where its owner reads it.
  // With `bands`, the frame goes to them and `target` is not asked (see
  // TIEVideoFile::TFrameBands).
  bool ReadFrameInto(int64_t index, const TIEVideoFile::TFrameTarget& target, const TIOProgressRecord& progress,
                     const TIEVideoFile::TFrameBands* bands = nullptr);

  // Lets the decoder's pictures go where the next frame costs no more for
  // it (see TIEVideoFile::ReleaseIntraPictures).
  void ReleaseIntraPictures() { (void)video_.ReleaseIntraPictures(); }

  // What the decoder holds now, charged by the next call's guard.
  int64_t HeldBytes() const { return video_.HeldBytes(); }

  // Whether the last open or frame failed for want of memory (an
  // allocation of the decoder's failed): its reason is "too large".
  bool RanOutOfMemory() const {
    return video_.OpenFailure() == TIEVideoFile::TOpenFailure::NoMemory || video_.DecodeOutOfMemory();
  }

 private:
  // The frame's failure turned into its reason (kind and text).
  bool FinishFrame(int64_t index, TIEAbortKind failed, const TIOProgressRecord& progress);

  TIEVideoFile video_;
  TVideoFacts facts_;
};
