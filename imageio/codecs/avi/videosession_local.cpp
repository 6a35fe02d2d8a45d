#include "imageio/codecs/avi/videosession_local.h"

#include <filesystem>
#include <string>

#include "imageio/codecs/avi/videoframe.h"

namespace {

// Why `video` did not open from `fileName`, as its reason.
void SetVideoOpenReason(const TIOProgressRecord& progress, const TIEVideoFile& video, const std::string& fileName) {
  std::string text;
  const TIEAbortKind kind = VideoOpenFailure(video, text);
  // An empty file is incomplete, as it is in every other format.
  std::error_code error;
  const bool empty = std::filesystem::file_size(fileName, error) == 0 && !error;
  progress.Abort(kind == iearDamaged ? (empty ? iearTruncated : VideoDamageKind(fileName)) : kind, text);
}

}  // namespace

bool TLocalVideoSession::Open(const std::string& fileName, TIEVideoFile::TContainer container,
                              const TIOProgressRecord& progress, int64_t) {
  Close();
  bool opened = false;
  {
    const TVideoLoadGuard guard(video_, progress);
    opened = OpenVideoFile(video_, fileName, container);
  }
  if (!opened) {
    // A request to stop that came with no reason of its own (a reason the
    // guard gave stands).
    if (progress.IsAborting())
      progress.Abort(iearCancelled);
    else
      SetVideoOpenReason(progress, video_, fileName);
    return false;
  }
  facts_.FrameCount = video_.FrameCount();
  facts_.Width = video_.Width();
  facts_.Height = video_.Height();
  facts_.Rate = video_.Rate();
  facts_.Scale = video_.Scale();
  facts_.DurationSeconds = video_.DurationSeconds();
  facts_.EndsEarly = video_.EndsEarly();
  return true;
}

void TLocalVideoSession::Close() {
  video_.Close();
  facts_ = {};
}

bool TLocalVideoSession::ReadFrame(int64_t index, TIEBitmap& bitmap, const TIOProgressRecord& progress) {
  progress.Aborting->store(false);
  TIEAbortKind failed = iearNone;
  {
    const TVideoLoadGuard guard(video_, progress);
    failed = ReadVideoFrame(video_, index, bitmap);
  }
  return FinishFrame(index, failed, progress);
}

bool TLocalVideoSession::ReadFrameInto(int64_t index, const TIEVideoFile::TFrameTarget& target,
                                       const TIOProgressRecord& progress, const TIEVideoFile::TFrameBands* bands) {
  progress.Aborting->store(false);
  TIEAbortKind failed = iearNone;
  {
    const TVideoLoadGuard guard(video_, progress);
    failed = ReadVideoFrameInto(video_, index, target, bands);
  }
  return FinishFrame(index, failed, progress);
}

bool TLocalVideoSession::FinishFrame(int64_t index, TIEAbortKind failed, const TIOProgressRecord& progress) {
  if (failed == iearNone && !progress.IsAborting()) return true;
  if (video_.DecodeOverworked())
    progress.Abort(iearDamaged,
                   "needs far more decoding to reach frame " + std::to_string(index) + " than its data can justify");
  if (video_.DecodeOverclaimed())
    progress.Abort(iearDamaged,
                   "needs far more memory to decode frame " + std::to_string(index) + " than its data can justify");
  if (video_.DecodeOutOfMemory()) progress.Abort(iearTooLarge);  // as a failed allocation of ours
  if (progress.IsAborting()) progress.Abort(iearCancelled);
  // A frame the data do not reach (an index that places it where no chunk
  // of its time is) or cannot give.
  if (failed == iearDamaged)
    progress.Abort(VideoDamageKind(video_), "has no frame " + std::to_string(index) + " that can be decoded");
  else
    progress.Abort(failed);
  return false;
}
