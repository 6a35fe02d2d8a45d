#include "imageio/codecs/avi/videoframe.h"

#include <cstring>

#include "imageio/byteorder.h"
#include "imagemodel/iestreams.h"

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
  if (!video.DecodeFrame(index)) return iearDamaged;
  const int32_t w = video.FrameWidth(), h = video.FrameHeight();
  if (w <= 0 || h <= 0) return iearDamaged;
  if (!bitmap.Allocate(w, h, ie24RGB)) return iearTooLarge;
  // Both sides hold blue, green, red rows of the same width.
  for (int32_t y = 0; y < h; ++y) std::memcpy(bitmap.GetScanline(y), video.FrameRow(y), size_t(w) * 3);
  return iearNone;
}
