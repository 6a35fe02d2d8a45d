#include "imageio/codecs/avi/videoframe.h"

#include <algorithm>
#include <cstring>

#include "imageio/boundedreader.h"
#include "imageio/byteorder.h"
#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iestreams.h"

namespace {

// A motion-JPEG frame larger than its stream states by more than the
// rounding of its sides to whole blocks is a header that lies, unless it
// is small enough to be taken on its word.
constexpr int32_t kFrameSideRounding = 16;
int64_t RoundedSide(int32_t side) {
  return (int64_t(side) + kFrameSideRounding - 1) / kFrameSideRounding * kFrameSideRounding;
}
bool FrameFitsStatedSize(int32_t width, int32_t height, int32_t statedWidth, int32_t statedHeight) {
  return statedWidth <= 0 || statedHeight <= 0 || int64_t(width) * height <= kFreePicturePixels ||
         (width <= RoundedSide(statedWidth) && height <= RoundedSide(statedHeight));
}

// What the decoder holds for a frame of width x height besides what it
// states: the frame being received and the one held before it (3 bytes a
// pixel at most for 8-bit samples). The converted frame is the picture,
// which is charged when it is made.
int64_t FrameWorkBytes(int32_t width, int32_t height) { return int64_t(width) * height * 3 * 2; }

}  // namespace

TVideoLoadGuard::TVideoLoadGuard(TIEVideoFile& video, const TIOProgressRecord& progress)
    : video_(video), progress_(progress), budget_(CurrentResourceBudgetShared()) {
  TIEVideoFile::TGuard guard;
  guard.stop = [this] {
    progress_.ReportRow(progress_.Value);  // an owner's callback may raise the flag
    return progress_.IsAborting();
  };
  guard.allowFrame = [this](int32_t width, int32_t height) { return AllowFrame(width, height, 0); };
  guard.checkJpegFrame = [this](const uint8_t* data, int64_t size) { return CheckJpegFrame(data, size); };
  if (budget_) guard.maxPixels = budget_->Limits().MaxPixels;
  video_.SetGuard(std::move(guard));
}

TVideoLoadGuard::~TVideoLoadGuard() {
  video_.SetGuard({});
  if (budget_) budget_->Release(reserved_);
}

bool TVideoLoadGuard::AllowFrame(int32_t width, int32_t height, int64_t decoderBytes) {
  if (!budget_) return true;
  if (!budget_->AllowPixels(width, height)) return false;  // the budget reports it
  const int64_t bytes = FrameWorkBytes(width, height) + decoderBytes;
  std::lock_guard lock(mutex_);
  if (bytes <= reserved_) return true;
  if (!budget_->Reserve(bytes - reserved_)) return false;
  reserved_ = bytes;
  return true;
}

bool TVideoLoadGuard::CheckJpegFrame(const uint8_t* data, int64_t size) {
  // The decoder takes every JPEG a packet holds one after another (the two
  // fields of an interlaced frame, or a second image the first hides), each
  // at its own size: every one whose frame header reads is held to the
  // rules, on the bytes from its start to the packet's end, and the
  // largest is charged.
  const TJpegFrameClaim first = ::CheckJpegFrame(data, size);
  TJpegFrameClaim largest = first;
  if (first.refusal == iearNone)
    for (int64_t at = 1; at + 3 <= size; ++at) {
      if (data[at] != 0xFF || data[at + 1] != 0xD8 || data[at + 2] != 0xFF) continue;
      const TJpegFrameClaim next = ::CheckJpegFrame(data + at, size - at);
      if (next.width <= 0 || next.height <= 0) continue;  // no frame header: bytes of something else
      if (next.refusal != iearNone) {
        largest = next;
        break;
      }
      if (next.frameBytes + next.coefficientBytes > largest.frameBytes + largest.coefficientBytes) largest = next;
    }
  const TJpegFrameClaim& claim = largest;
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
  if (!AllowFrame(claim.width, claim.height, claim.frameBytes + claim.coefficientBytes)) {
    if (!progress_.IsAborting()) progress_.Abort(iearTooLarge);
    return false;
  }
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
    case TIEVideoFile::TOpenFailure::NoVideo:
      text = "holds no video";
      return iearUnsupported;
    case TIEVideoFile::TOpenFailure::NoDecoder:
      text = "holds video coded as " + (video.OpenFailureCoding().empty() ? "unknown" : video.OpenFailureCoding());
      return iearUnsupported;
    case TIEVideoFile::TOpenFailure::TooLarge:
      return iearTooLarge;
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
