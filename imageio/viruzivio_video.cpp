// The IO component's video frames: AVI files through OpenAVIFile and
// LoadAVIFrame (and a load by name), any video file through OpenMediaFile
// and LoadFromMediaFile.

#include <algorithm>
#include <climits>
#include <filesystem>
#include <cmath>
#include <new>

#include "imageio/codecs/avi/videoframe.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iestreams.h"
#include "platform/videofile.h"

namespace {

int32_t CountAsInt32(int64_t count) { return count > INT32_MAX ? INT32_MAX : int32_t(std::max<int64_t>(count, 0)); }

// A request to stop that came with no reason of its own (a reason the
// guard gave stands).
void SetStoppedReason(TIEAbortReason& reason) { reason.Set(iearCancelled); }

void SetVideoOpenReason(TIEAbortReason& reason, const TIEVideoFile& video, const std::string& fileName) {
  std::string text;
  const TIEAbortKind kind = VideoOpenFailure(video, text);
  // An empty file is incomplete, as it is in every other format.
  std::error_code error;
  const bool empty = std::filesystem::file_size(fileName, error) == 0 && !error;
  reason.Set(kind == iearDamaged ? (empty ? iearTruncated : VideoDamageKind(fileName)) : kind, text);
}

// Reads frame `index` of `video` into `bitmap` under a guard on the load
// whose abort flag and reason `progress` holds: the flag is cleared first
// and is from then on the owner's request to stop. False, with the flag
// raised and the reason given, when the frame was not read.
bool ReadGuardedFrame(const TIOProgressRecord& progress, TIEVideoFile& video, int64_t index, TIEBitmap& bitmap) {
  progress.Aborting->store(false);
  TIEAbortKind failed = iearNone;
  {
    const TVideoLoadGuard guard(video, progress);
    failed = ReadVideoFrame(video, index, bitmap);
  }
  if (failed == iearNone && !progress.IsAborting()) return true;
  if (video.DecodeOverworked())
    progress.Abort(iearDamaged,
                   "needs far more decoding to reach frame " + std::to_string(index) + " than its data can justify");
  if (video.DecodeOverclaimed())
    progress.Abort(iearDamaged,
                   "needs far more memory to decode frame " + std::to_string(index) + " than its data can justify");
  if (progress.IsAborting()) SetStoppedReason(*progress.Reason);
  progress.Abort(failed == iearDamaged ? VideoDamageKind(video) : failed);
  return false;
}

}  // namespace

int32_t TViruzIvIO::OpenAVIFile(const std::string& fileName) {
  try {
    return OpenAVIFrom(fileName);
  } catch (const EFOpenError& e) {
    AbortReason.Set(iearFileAccess, SystemErrorText(e));
  } catch (...) {
    AbortReason.Set(iearFileAccess);
  }
  CloseAVIFile();
  Aborting = true;
  return 0;
}

int32_t TViruzIvIO::OpenAVIFrom(const std::string& fileName) {
  Aborting = false;
  AbortReason.Clear();
  CloseAVIFile();
  Params->AVI_FrameCount = 0;
  Params->FileName = fileName;
  Params->FileType = ioUnknown;
  if (!aviFile_) aviFile_ = std::make_unique<TIEVideoFile>();
  const TIOProgressRecord progress = MakeProgressRecord();
  bool opened = false;
  {
    const TVideoLoadGuard guard(*aviFile_, progress);
    opened = OpenVideoFile(*aviFile_, fileName, TIEVideoFile::TContainer::Avi);
  }
  if (!opened) {
    if (Aborting)
      SetStoppedReason(AbortReason);
    else
      SetVideoOpenReason(AbortReason, *aviFile_, fileName);
    Aborting = true;
    return 0;
  }
  const int32_t count = CountAsInt32(aviFile_->FrameCount());
  Params->AVI_FrameCount = count;
  Params->AVI_FrameDelayTime = 0;
  return count;
}

void TViruzIvIO::LoadAVIFrame(int32_t index) {
  if (HandOff([this, index] { LoadAVIFrame(index); })) return;
  RunJob(true, [&] { ReadAVIFrame(index); });
}

void TViruzIvIO::ReadAVIFrame(int32_t index) {
  const bool cancelled = Aborting;
  Aborting = true;
  if (cancelled || !PrepareWorkBitmap(0) || !aviFile_ || !aviFile_->IsOpen()) return;
  const int64_t count = aviFile_->FrameCount();
  if (index < 0 || index >= count) return;
  Params->AVI_FrameCount = CountAsInt32(count);
  Params->AVI_FrameDelayTime = VideoFrameDelayMs(aviFile_->Rate(), aviFile_->Scale());
  if (!ReadGuardedFrame(MakeProgressRecord(), *aviFile_, index, *WorkBitmap)) return;
  WorkBitmap->RemoveAlphaChannel();
  Params->BitsPerSample = 8;
  Params->SamplesPerPixel = 3;
  Params->SetDpiX(DefaultDpiX);
  Params->SetDpiY(DefaultDpiY);
  Params->Width = WorkBitmap->Width;
  Params->Height = WorkBitmap->Height;
  Params->ColorMap.clear();
  Params->ColorMapCount = 0;
  UpdateAttached();
}

void TViruzIvIO::CloseAVIFile() {
  if (aviFile_) aviFile_->Close();
}

void TViruzIvIO::LoadAVIByName(const std::string& fileName) {
  RunJob(true, [&] {
    Aborting = true;
    if (!PrepareWorkBitmap(0)) return;
    const int32_t index = Params->ImageIndex;
    struct TCloser {
      TViruzIvIO& io;
      ~TCloser() { io.CloseAVIFile(); }
    } closer{*this};
    OpenAVIFrom(fileName);  // a file that cannot be opened raises its error
    if (!Aborting) ReadAVIFrame(index);
    if (!Aborting) {
      Params->FileName = fileName;
      Params->FileType = ioAVI;
    }
  });
}

int32_t TViruzIvIO::OpenMediaFile(const std::string& fileName) {
  CloseMediaFile();
  Aborting = true;
  AbortReason.Clear();
  auto video = std::make_unique<TIEVideoFile>();
  try {
    Aborting = false;
    const TIOProgressRecord progress = MakeProgressRecord();
    bool opened = false;
    {
      const TVideoLoadGuard guard(*video, progress);
      opened = OpenVideoFile(*video, fileName, TIEVideoFile::TContainer::Any);
    }
    const bool stopped = Aborting;
    Aborting = true;
    if (!opened) {
      if (stopped)
        SetStoppedReason(AbortReason);
      else
        SetVideoOpenReason(AbortReason, *video, fileName);
      return 0;
    }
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
  const double duration = mediaFile_->DurationSeconds();
  const int64_t count = mediaFile_->FrameCount();
  // Without a duration or a count there is no frame time: the file stays
  // open, as a file of no frames.
  if (!(duration > 0) || count <= 0) {
    AbortReason.Set(iearDamaged, "states no duration");
    return 0;
  }
  mediaFrameTime_ = duration * 1000.0 / double(count);
  Aborting = false;
  Params->MediaFile_FrameCount = CountAsInt32(count);
  Params->FileType = ioUnknown;
  Params->FileName = fileName;
  Params->Width = mediaFile_->Width();
  Params->Height = mediaFile_->Height();
  return CountAsInt32(count);
}

void TViruzIvIO::LoadFromMediaFile(int32_t index) {
  Aborting = true;
  AbortReason.Clear();
  if (!mediaFile_) return;
  Params->SetImageIndex(index);
  try {
    if (!PrepareWorkBitmap(0) || index < 0 || index >= mediaFile_->FrameCount()) return;
    if (!ReadGuardedFrame(MakeProgressRecord(), *mediaFile_, index, *WorkBitmap)) return;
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
  const double ms = std::nearbyint(mediaFrameTime_);
  Params->MediaFile_FrameDelayTime = ms >= INT32_MAX ? INT32_MAX : int32_t(ms);
  Aborting = false;
  UpdateAttached();
}

void TViruzIvIO::CloseMediaFile() {
  mediaFile_.reset();
  mediaFrameTime_ = 0;
}

bool TViruzIvIO::IsOpenMediaFile() const { return mediaFile_ != nullptr; }
