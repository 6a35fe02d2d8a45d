// The IO component's video frames: AVI files through OpenAVIFile and
// LoadAVIFrame (and a load by name), any video file through OpenMediaFile
// and LoadFromMediaFile.

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <string>

#include "imageio/codecs/avi/videosession_local.h"
#include "imageio/viruzivio.h"
#include "imageio/videosession.h"
#include "imagemodel/iestreams.h"
#include "platform/videofile.h"

namespace {

// Clamps a 64-bit frame count to what the parameters and return values hold: -5 becomes 0, and
// 3000000000 becomes 2147483647.
int32_t CountAsInt32(int64_t count) { return count > INT32_MAX ? INT32_MAX : int32_t(std::max<int64_t>(count, 0)); }

// The session of a component's video file: the editor's, else a local one.
std::unique_ptr<TVideoSession> MakeVideoSession() {
  // A factory that returns null is no error: the local session is used instead.
  if (VideoSessionFactory) {
    if (std::unique_ptr<TVideoSession> session = VideoSessionFactory()) return session;
  }
  return std::make_unique<TLocalVideoSession>();
}

// A frame past the file's count (a file cut short has lost the frames
// after it).
void RefuseMissingFrame(const TIOProgressRecord& progress, const TVideoFacts& facts, int64_t index) {
  // Frames count from 0, so index 10 in a file of 10 is already missing and is reported as "has no
  // frame 10: the file has 10 frames".
  const int64_t count = facts.FrameCount;
  progress.Abort(facts.EndsEarly ? iearTruncated : iearDamaged, "has no frame " + std::to_string(index) +
                                                                    ": the file has " + std::to_string(count) +
                                                                    (count == 1 ? " frame" : " frames"));
}

}  // namespace

// Opens for callers that expect no exception: whatever OpenAVIFrom throws becomes an abort reason
// and a count of 0. LoadAVIByName calls OpenAVIFrom directly because there the error is meant to
// get out.
int32_t TViruzIvIO::OpenAVIFile(const std::string& fileName) {
  try {
    return OpenAVIFrom(fileName);
  } catch (const EFOpenError& e) {
    AbortReason.Set(iearFileAccess, SystemErrorText(e));
  } catch (...) {
    AbortReason.Set(iearFileAccess);
  }
  // An exception may come from the middle of opening, so the session is closed before ReadAVIFrame
  // could find it open.
  CloseAVIFile();
  Aborting = true;
  return 0;
}

// The name and a zero count are stored before the file is opened, so after a failure the
// parameters name the file that was tried, not the previous one.
int32_t TViruzIvIO::OpenAVIFrom(const std::string& fileName, int64_t firstFrame) {
  Aborting = false;
  AbortReason.Clear();
  CloseAVIFile();
  Params->AVI_FrameCount = 0;
  Params->FileName = fileName;
  Params->FileType = ioUnknown;
  // The session object is made once and reused for later files; CloseAVIFile closes it without
  // destroying it.
  if (!aviFile_) aviFile_ = MakeVideoSession();
  if (!aviFile_->Open(fileName, TIEVideoFile::TContainer::Avi, MakeProgressRecord(), firstFrame)) {
    Aborting = true;
    return 0;
  }
  const int32_t count = CountAsInt32(aviFile_->Facts().FrameCount);
  Params->AVI_FrameCount = count;
  // Stays 0 until ReadAVIFrame works out the delay from the file's rate and scale.
  Params->AVI_FrameDelayTime = 0;
  return count;
}

void TViruzIvIO::LoadAVIFrame(int32_t index) {
  if (HandOff([this, index] { LoadAVIFrame(index); })) return;
  RunJob(true, [&] { ReadAVIFrame(index); });
}

void TViruzIvIO::ReadAVIFrame(int32_t index) {
  // The flag must be read before the next line overwrites it, or a cancel made earlier could not
  // be told apart from that preset.
  const bool cancelled = Aborting;
  Aborting = true;
  if (cancelled || !PrepareWorkBitmap(0) || !aviFile_ || !aviFile_->IsOpen()) return;
  const TVideoFacts& facts = aviFile_->Facts();
  if (index < 0 || index >= facts.FrameCount) {
    RefuseMissingFrame(MakeProgressRecord(), facts, index);
    return;
  }
  Params->AVI_FrameCount = CountAsInt32(facts.FrameCount);
  Params->AVI_FrameDelayTime = VideoFrameDelayMs(facts.Rate, facts.Scale);
  if (!aviFile_->ReadFrame(index, *WorkBitmap, MakeProgressRecord())) return;
  // With the alpha channel gone the frame is plain colour, which the 8 bits and 3 samples stored
  // next describe.
  WorkBitmap->RemoveAlphaChannel();
  Params->BitsPerSample = 8;
  Params->SamplesPerPixel = 3;
  Params->SetDpiX(DefaultDpiX);
  Params->SetDpiY(DefaultDpiY);
  Params->Width = WorkBitmap->Width;
  Params->Height = WorkBitmap->Height;
  // Drops the palette an earlier picture may have left, as a frame has none of its own.
  Params->ColorMap.clear();
  Params->ColorMapCount = 0;
  // Comes last so that whatever is attached sees the new pixels and parameters together.
  UpdateAttached();
}

void TViruzIvIO::CloseAVIFile() {
  if (aviFile_) aviFile_->Close();
}

void TViruzIvIO::LoadAVIByName(const std::string& fileName) {
  RunJob(true, [&] {
    Aborting = true;
    if (!PrepareWorkBitmap(0)) return;
    // One copy of the index serves both as the first frame given to the open and as the frame
    // read.
    const int32_t index = Params->ImageIndex;
    struct TCloser {
      TViruzIvIO& io;
      ~TCloser() { io.CloseAVIFile(); }
    } closer{*this};
    // The closer above is already in place, so the file is closed on every way out, including an
    // exception from here.
    OpenAVIFrom(fileName, index);  // a file that cannot be opened raises its error
    if (!Aborting) ReadAVIFrame(index);
    if (!Aborting) {
      Params->FileName = fileName;
      Params->FileType = ioAVI;
    }
  });
}

// The previous file is closed first, so a failed open leaves no file open. The new session stays
// in a local pointer until it has opened and is destroyed with it on failure.
int32_t TViruzIvIO::OpenMediaFile(const std::string& fileName) {
  CloseMediaFile();
  Aborting = true;
  AbortReason.Clear();
  std::unique_ptr<TVideoSession> video = MakeVideoSession();
  try {
    Aborting = false;
    const bool opened = video->Open(fileName, TIEVideoFile::TContainer::Any, MakeProgressRecord());
    // Set again until the facts below are checked, so the early returns that follow already count
    // as failures.
    Aborting = true;
    if (!opened) return 0;
  } catch (const EFOpenError& e) {
    Aborting = true;
    AbortReason.Set(iearFileAccess, SystemErrorText(e));
    return 0;
  } catch (...) {
    Aborting = true;
    AbortReason.Set(iearFileAccess);
    return 0;
  }
  mediaFile_ = std::move(video);
  const TVideoFacts& facts = mediaFile_->Facts();
  const double duration = facts.DurationSeconds;
  const int64_t count = facts.FrameCount;
  // Without a duration or a count there is no frame time: the file stays
  // open, as a file of no frames.
  if (!(duration > 0) || count <= 0) {
    // A NaN duration lands here too, because the test is written as !(duration > 0). The frame
    // time keeps the 0 that CloseMediaFile gave it.
    AbortReason.Set(iearDamaged, "states no duration");
    return 0;
  }
  // Average milliseconds per frame: 10 seconds with 250 frames give 40.
  mediaFrameTime_ = duration * 1000.0 / double(count);
  Aborting = false;
  Params->MediaFile_FrameCount = CountAsInt32(count);
  Params->FileType = ioUnknown;
  Params->FileName = fileName;
  Params->Width = facts.Width;
  Params->Height = facts.Height;
  return CountAsInt32(count);
}

// Works on the calling thread, with no hand-over. The abort flag starts set and is cleared only at
// the end, so each early return reports a failure.
void TViruzIvIO::LoadFromMediaFile(int32_t index) {
  Aborting = true;
  AbortReason.Clear();
  if (!mediaFile_) return;
  // Stored before the range check, so a refused index still stays in the parameters.
  Params->SetImageIndex(index);
  try {
    if (!PrepareWorkBitmap(0)) return;
    if (index < 0 || index >= mediaFile_->Facts().FrameCount) {
      RefuseMissingFrame(MakeProgressRecord(), mediaFile_->Facts(), index);
      return;
    }
    if (!mediaFile_->ReadFrame(index, *WorkBitmap, MakeProgressRecord())) return;
  } catch (const std::bad_alloc&) {
    Aborting = true;
    AbortReason.Set(iearTooLarge);
    return;
  } catch (...) {
    Aborting = true;
    AbortReason.Set(iearDamaged);
    return;
  }
  WorkBitmap->RemoveAlphaChannel();
  // Rounds to whole milliseconds, 33.37 to 33. The limit comes before the cast because converting
  // a double too large for int32_t is undefined.
  const double ms = std::nearbyint(mediaFrameTime_);
  Params->MediaFile_FrameDelayTime = ms >= INT32_MAX ? INT32_MAX : int32_t(ms);
  Aborting = false;
  UpdateAttached();
}

// Destroys the session, unlike CloseAVIFile, since IsOpenMediaFile judges by the pointer alone.
void TViruzIvIO::CloseMediaFile() {
  mediaFile_.reset();
  mediaFrameTime_ = 0;
}

// Also true for a file without a duration, for which OpenMediaFile returned 0.
bool TViruzIvIO::IsOpenMediaFile() const { return mediaFile_ != nullptr; }
