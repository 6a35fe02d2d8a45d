#include "imageio/codecs/avi/videoframe.h"
#include "imageio/codecs/avi/videocodingnames.h"

#include <algorithm>
#include <cstring>

#include "imageio/byteorder.h"
#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/codecs/jpeg2000/jpeg2000filt.h"
#include "imageio/ioparams.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iestreams.h"
#include "platform/videobounds.h"
#include "platform/videomodule.h"

namespace {

// A motion-JPEG frame larger than its stream states by more than the
// rounding of its sides to whole blocks is a header that lies, unless it
// is small enough to be taken on its word.
int64_t RoundedSide(int32_t side) {
  return (int64_t(side) + kFrameSideRounding - 1) / kFrameSideRounding * kFrameSideRounding;
}
bool FrameFitsStatedSize(int32_t width, int32_t height, int32_t statedWidth, int32_t statedHeight) {
  return statedWidth <= 0 || statedHeight <= 0 || int64_t(width) * height <= kFreeFramePixels ||
         (width <= RoundedSide(statedWidth) && height <= RoundedSide(statedHeight));
}

}  // namespace

TVideoLoadGuard::TVideoLoadGuard(TIEVideoFile& video, const TIOProgressRecord& progress)
    : video_(video), progress_(progress), budget_(CurrentResourceBudgetShared()) {
  TIEVideoFile::TGuard guard;
  guard.stop = [this] { return Stopped(); };
  guard.allowFrame = [this](int32_t width, int32_t height) { return AllowFrame(width, height); };
  guard.holdBytes = [this](int64_t bytes) { return Hold(bytes, packetBytes_); };
  guard.checkJpegFrame = [this](const uint8_t* data, int64_t size) { return CheckJpegFrame(data, size); };
  guard.decodeJpeg2000 = [this](const uint8_t* data, int64_t size, TIEVideoFile::TDecodedFrame& frame) {
    return DecodeJpeg2000Frame(data, size, frame);
  };
  video_.SetGuard(std::move(guard));
  // What the reading holds is charged as it grows: a refusal knows a part
  // of the frame's need.
  if (budget_) budget_->PartOfNeedKnown();
  // A file opened under an earlier load: what its decoder holds is this
  // load's too.
  if (video_.IsOpen() && !Hold(video_.HeldBytes(), 0) && !progress_.IsAborting()) progress_.Abort(iearTooLarge);
}

TVideoLoadGuard::~TVideoLoadGuard() {
  video_.SetGuard({});
  if (budget_) budget_->Release(reserved_);
}

bool TVideoLoadGuard::Stopped() {
  progress_.ReportRow(progress_.Value);  // an owner's callback may raise the flag
  return progress_.IsAborting();
}

bool TVideoLoadGuard::AllowFrame(int32_t width, int32_t height) {
  return !budget_ || budget_->AllowPixels(width, height);  // the budget reports a refusal
}

bool TVideoLoadGuard::Hold(int64_t readingBytes, int64_t packetBytes) {
  std::lock_guard lock(mutex_);
  readingBytes = std::max(readingBytes, readingBytes_);
  packetBytes = std::max(packetBytes, packetBytes_);
  const int64_t bytes = readingBytes + packetBytes;
  if (budget_ && bytes > reserved_) {
    if (!budget_->Reserve(bytes - reserved_)) return false;  // the budget reports it
    reserved_ = bytes;
  }
  readingBytes_ = readingBytes;
  packetBytes_ = packetBytes;
  return true;
}

bool TVideoLoadGuard::CheckJpegFrame(const uint8_t* data, int64_t size) {
  // The decoder takes every JPEG a packet holds one after another (the two
  // fields of an interlaced frame, or a second image the first hides), each
  // at its own size: every one is held to the rules, and the largest is
  // charged.
  const TJpegFrameClaim claim = CheckJpegPacket(data, size, [this] { return Stopped(); });
  if (claim.refusal == iearCancelled) return false;
  if (claim.refusal != iearNone) {
    progress_.Abort(claim.refusal, claim.text);
    return false;
  }
  const int32_t statedWidth = video_.StatedWidth(), statedHeight = video_.StatedHeight();
  if (!FrameFitsStatedSize(claim.width, claim.height, statedWidth, statedHeight)) {
    progress_.Abort(iearDamaged, "holds a frame of " + std::to_string(claim.width) + " x " +
                                     std::to_string(claim.height) + " pixels in a stream of " +
                                     std::to_string(statedWidth) + " x " + std::to_string(statedHeight));
    return false;
  }
  // The decoder's whole-image coefficient store: the frame itself is a
  // picture buffer, counted as it is made.
  if (!AllowFrame(claim.width, claim.height) || !Hold(0, claim.coefficientBytes)) {
    if (!progress_.IsAborting()) progress_.Abort(iearTooLarge);
    return false;
  }
  return true;
}

bool TVideoLoadGuard::DecodeJpeg2000Frame(const uint8_t* data, int64_t size, TIEVideoFile::TDecodedFrame& frame) {
  // The reader's own rules and charges, as for a JPEG 2000 file: a frame it
  // refuses ends the load with its reason. Its progress is its own.
  TIEMemStream stream(data, size);
  auto picture = std::make_shared<TIEBitmap>();
  TIOParamsVals params;
  TIOProgressRecord progress = progress_;
  ReadJ2000Stream(stream, *picture, params, false, progress);
  if (progress_.IsAborting() || picture->Width <= 0 || picture->Height <= 0) return false;
  if (picture->PixelFormat != ie24RGB && !picture->ConvertPixelFormat(ie24RGB, &progress_)) return false;
  const int32_t w = picture->Width, h = picture->Height;
  if (picture->Location == ieInMemory) {
    // Both sides hold blue, green, red rows: the picture is the frame.
    frame.row0 = static_cast<const uint8_t*>(picture->GetScanline(0));
    frame.stride = h > 1 ? static_cast<const uint8_t*>(picture->GetScanline(1)) - frame.row0 : int64_t(w) * 3;
    frame.width = w;
    frame.height = h;
    frame.owner = std::move(picture);
    return true;
  }
  int64_t stride = 0;
  uint8_t* row0 = frame.rows(w, h, stride);
  if (!row0) return false;
  for (int32_t y = 0; y < h; ++y) std::memcpy(row0 + int64_t(y) * stride, picture->GetScanline(y), size_t(w) * 3);
  return true;
}

bool OpenVideoFile(TIEVideoFile& video, const std::string& fileName, TIEVideoFile::TContainer container) {
  auto file = std::make_unique<TIEWideFileStream>(fileName, fmOpenRead | fmShareDenyWrite);
  return video.Open(std::move(file), container);
}

TIEAbortKind VideoOpenFailure(const TIEVideoFile& video, std::string& text) {
  text.clear();
  switch (video.OpenFailure()) {
    case TIEVideoFile::TOpenFailure::None:
      return iearNone;
    case TIEVideoFile::TOpenFailure::NoReader:
      text = "needs Lumaforge's video reader, which could not be loaded (" + VideoModuleError() + ")";
      return iearUnsupported;
    case TIEVideoFile::TOpenFailure::NoVideo:
      text = "holds no video";
      return iearUnsupported;
    case TIEVideoFile::TOpenFailure::NoDecoder:
      text = "holds video coded as " +
             (video.OpenFailureCoding().empty() ? "unknown" : KnownVideoCodingName(video.OpenFailureCoding()));
      return iearUnsupported;
    case TIEVideoFile::TOpenFailure::ContainerOverclaimed:
      text = "states parts of its container far larger than its " +
             std::to_string(video.OpenFailureStated().fileBytes) + " bytes can hold";
      return iearDamaged;
    case TIEVideoFile::TOpenFailure::TooLarge:
    case TIEVideoFile::TOpenFailure::NoMemory:
      return iearTooLarge;
    case TIEVideoFile::TOpenFailure::Overstated: {
      const TIEVideoFile::TStated& stated = video.OpenFailureStated();
      text = "declares " + KnownVideoCodingName(video.OpenFailureCoding()) + " frames of " +
             std::to_string(stated.width) + " x " + std::to_string(stated.height) + " pixels, far more than its " +
             std::to_string(stated.fileBytes) + " bytes can hold";
      return iearDamaged;
    }
    case TIEVideoFile::TOpenFailure::Damaged:
      break;
  }
  return iearDamaged;
}

TIEAbortKind VideoDamageKind(const std::string& fileName) {
  try {
    TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    uint8_t head[8] = {};
    if (file.Read(head, 8) == 8 && std::memcmp(head, "RIFF", 4) == 0 && int64_t(GetLe32(head + 4)) + 8 > file.Size())
      return iearTruncated;
  } catch (const std::exception&) {
  }
  return iearDamaged;
}

TIEAbortKind VideoDamageKind(const TIEVideoFile& video) { return video.EndsEarly() ? iearTruncated : iearDamaged; }

TIEAbortKind ReadVideoFrame(TIEVideoFile& video, int64_t index, TIEBitmap& bitmap) {
  // A picture in memory takes the converted frame straight: no second
  // copy of a large frame is made on the way.
  bool tooLarge = false, direct = false;
  const auto target = [&](int32_t w, int32_t h, int64_t& stride) -> uint8_t* {
    if (!bitmap.Allocate(w, h, ie24RGB)) {
      tooLarge = true;
      return nullptr;
    }
    if (bitmap.Location != ieInMemory) return nullptr;
    direct = true;
    stride = h > 1 ? static_cast<uint8_t*>(bitmap.GetScanline(1)) - static_cast<uint8_t*>(bitmap.GetScanline(0)) : 0;
    return static_cast<uint8_t*>(bitmap.GetScanline(0));
  };
  if (!video.DecodeFrameInto(index, target) || tooLarge) return tooLarge ? iearTooLarge : iearDamaged;
  if (direct) return iearNone;
  const int32_t w = video.FrameWidth(), h = video.FrameHeight();
  if (w <= 0 || h <= 0) return iearDamaged;
  if (!bitmap.Allocate(w, h, ie24RGB)) return iearTooLarge;
  // Both sides hold blue, green, red rows of the same width.
  for (int32_t y = 0; y < h; ++y) std::memcpy(bitmap.GetScanline(y), video.FrameRow(y), size_t(w) * 3);
  return iearNone;
}

TIEAbortKind ReadVideoFrameInto(TIEVideoFile& video, int64_t index, const TIEVideoFile::TFrameTarget& target,
                                const TIEVideoFile::TFrameBands* bands) {
  bool refused = false;
  const auto into = [&](int32_t w, int32_t h, int64_t& stride) -> uint8_t* {
    uint8_t* row0 = target ? target(w, h, stride) : nullptr;
    refused = row0 == nullptr;
    return row0;
  };
  TIEVideoFile::TFrameBands banded;
  if (bands) {
    banded.accept = [&](int32_t w, int32_t h, bool moved) {
      refused = !bands->accept(w, h, moved);
      return !refused;
    };
    banded.take = bands->take;
  }
  if (!video.DecodeFrameInto(index, into, bands ? &banded : nullptr)) return refused ? iearTooLarge : iearDamaged;
  return refused ? iearTooLarge : iearNone;
}
