#pragma once
// TVideoSession: one open video file and the frames read from it, for the
// IO component's video methods (OpenAVIFile, LoadAVIFrame, OpenMediaFile,
// LoadFromMediaFile). Where the decoding runs is the session's business:
// the local session (imageio/codecs/avi/videosession_local.h) decodes on
// the calling thread; the worker session (imageio/videosession_worker.h)
// in a worker process that the load can stop at once and that runs under
// hard limits. Either gives the same facts, frames and reasons.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "platform/videofile.h"

// What an open video file states (see TIEVideoFile).
struct TVideoFacts {
  int64_t FrameCount = 0;
  int32_t Width = 0, Height = 0;  // known before any frame is decoded; 0 when not
  int64_t Rate = 0, Scale = 0;    // frames per second as Rate / Scale
  double DurationSeconds = 0;
  // The file ends before the size its container states: a frame that
  // cannot be decoded is then missing, not damaged.
  bool EndsEarly = false;
};

class TVideoSession {
 public:
  virtual ~TVideoSession() = default;

  // Opens the video of `fileName` (AVI only, when asked), closing what was
  // open. Raises the file's open error (EFOpenError) when the file cannot
  // be opened. False, with `progress`'s abort flag raised and the reason
  // given, when it holds no video that can be read; a request to stop seen
  // meanwhile (the flag raised by the owner) is the cancelled reason, unless
  // a reason was given before it. `firstFrame` (-1 for none): the frame the
  // caller asks next, which a session may read along with the open (and
  // gives at that ReadFrame as if it were read then).
  virtual bool Open(const std::string& fileName, TIEVideoFile::TContainer container, const TIOProgressRecord& progress,
                    int64_t firstFrame = -1) = 0;
  virtual bool IsOpen() const = 0;
  // Valid while the session is open.
  virtual const TVideoFacts& Facts() const = 0;
  // Reads frame `index` into `bitmap` as ie24RGB. The abort flag of
  // `progress` is cleared first and is from then on the owner's request to
  // stop. False, with the flag raised and the reason given, when the frame
  // was not read; the bitmap is then left as it was unless the frame was
  // decoded and its conversion failed.
  virtual bool ReadFrame(int64_t index, TIEBitmap& bitmap, const TIOProgressRecord& progress) = 0;
  virtual void Close() = 0;
};

// Makes the session of a component's video file. The editor installs the
// worker session at start-up; unset, every component decodes locally.
using TVideoSessionFactory = std::function<std::unique_ptr<TVideoSession>()>;
inline TVideoSessionFactory VideoSessionFactory;
