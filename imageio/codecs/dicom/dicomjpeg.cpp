// JPEG frames: lossless ones through the decoder of our own, baseline
// ones through the JPEG reader.

#include <atomic>
#include <cstring>
#include <span>

#include "imageio/codecs/dicom/dicomframe.h"
#include "imageio/codecs/dicom/losslessjpeg.h"
#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/ioparams.h"
#include "imagemodel/iestreams.h"

namespace {

// The outcome of the lossless decoder as a refusal.
bool LosslessRefusal(TFrameDecoder& d, TLosslessJpegResult r) {
  switch (r) {
    case TLosslessJpegResult::Ok:
      return true;
    case TLosslessJpegResult::Truncated:
      return d.Refuse(iearTruncated);
    case TLosslessJpegResult::NotLossless:
      return d.Refuse(iearDamaged, "holds a JPEG frame that is not lossless");
    case TLosslessJpegResult::Unsupported:
      return d.Refuse(iearUnsupported, "uses a lossless JPEG variant (subsampling, several scans or a DNL height)");
    case TLosslessJpegResult::DecodedDamaged:
      // The picture is whole, but not what the file meant to hold.
      d.Progress.Warn(iearDamaged, "has damaged lossless JPEG data");
      return true;
    default:
      return d.Refuse(iearDamaged, "has a damaged lossless JPEG frame");
  }
}

// Whether decoded samples have bits above Bits Stored. The decoder tells
// samples beyond the frame's precision; a frame of the container's full
// precision (dcmtk codes 12-bit pictures at 16 bits) has no bits beyond
// it, and damaged codes there show as samples beyond Bits Stored: set
// bits above it (unsigned), or bits that do not repeat the sign bit
// (signed). Samples whose stored bits do not end at High Bit's usual
// place are not judged.
template <typename T>
bool SamplesBeyondBitsStored(const std::vector<T>& samples, const TDicomAttributes& a) {
  constexpr int32_t kBits = int32_t(sizeof(T) * 8);
  const int32_t stored = a.BitsStored;
  if (stored < 1 || stored >= kBits || (a.HighBit >= 0 && a.HighBit != stored - 1)) return false;
  if (a.PixelRepresentation != 1) {
    uint32_t any = 0;
    for (const T v : samples) any |= v;
    return (any >> stored) != 0;
  }
  // Signed: the bits from the sign bit up are all 0 or all 1.
  const uint32_t ones = ((1u << kBits) - 1) >> (stored - 1);
  bool beyond = false;
  for (const T v : samples) {
    const uint32_t top = uint32_t(v) >> (stored - 1);
    beyond |= top != 0 && top != ones;
  }
  return beyond;
}

}  // namespace

bool TFrameDecoder::Lossless(const std::vector<uint8_t>& frame) {
  TLosslessJpegFrame header;
  if (!LosslessRefusal(*this, ReadLosslessJpegFrame(frame, header))) return false;
  // The frame header must describe the picture the attributes describe.
  if (header.Width != A.Columns || header.Height != A.Rows || header.Components != A.SamplesPerPixel)
    return Refuse(iearDamaged, "has a JPEG frame of another size than Rows and Columns state");
  const bool bytes = header.Precision <= 8;
  if (A.SamplesPerPixel != 1 && A.SamplesPerPixel != 3)
    return Refuse(iearUnsupported, "has " + std::to_string(A.SamplesPerPixel) + " samples a pixel");
  if (A.SamplesPerPixel == 3 && !bytes)
    return Refuse(iearUnsupported, "uses " + std::to_string(header.Precision) + "-bit colour samples in lossless JPEG");
  const TIEPixelFormat f = A.SamplesPerPixel == 3 ? ie24RGB : (bytes ? ie8g : ieGray16);
  if (!Allocate(f, int64_t(frame.size()), kDicomLosslessBytesPerDataByte)) return false;
  const size_t rowValues = size_t(A.Columns) * size_t(A.SamplesPerPixel);
  const size_t values = rowValues * size_t(A.Rows);
  TLosslessJpegResult r;
  // The decoder tells each row it finished; the owner may stop it there.
  const TLosslessJpegRows rowsDone = [this](int32_t rows) { return DicomGoOn(Progress, rows, rows); };
  if (bytes) {
    std::vector<uint8_t> out(values);
    r = DecodeLosslessJpeg(frame, std::span<uint8_t>(out), rowsDone);
    if (r == TLosslessJpegResult::Stopped) return false;
    if (r == TLosslessJpegResult::Ok && SamplesBeyondBitsStored(out, A)) r = TLosslessJpegResult::DecodedDamaged;
    for (int32_t y = 0; y < A.Rows; ++y) {
      if (!GoOnAfter(y)) return false;
      uint8_t* row = static_cast<uint8_t*>(Bmp.GetScanline(y));
      const uint8_t* src = out.data() + size_t(y) * rowValues;
      if (f == ie24RGB) {
        for (int32_t x = 0; x < A.Columns; ++x) {
          row[3 * x + 0] = src[3 * x + 2];
          row[3 * x + 1] = src[3 * x + 1];
          row[3 * x + 2] = src[3 * x + 0];
        }
      } else {
        std::memcpy(row, src, rowValues);
      }
    }
  } else {
    std::vector<uint16_t> out(values);
    r = DecodeLosslessJpeg(frame, std::span<uint16_t>(out), rowsDone);
    if (r == TLosslessJpegResult::Stopped) return false;
    if (r == TLosslessJpegResult::Ok && SamplesBeyondBitsStored(out, A)) r = TLosslessJpegResult::DecodedDamaged;
    for (int32_t y = 0; y < A.Rows; ++y) {
      if (!GoOnAfter(y)) return false;
      std::memcpy(Bmp.GetScanline(y), out.data() + size_t(y) * rowValues, rowValues * 2);
    }
  }
  return LosslessRefusal(*this, r);
}

bool TFrameDecoder::Baseline(std::vector<uint8_t>& frame) {
  TIEMemStream s(frame.data(), int64_t(frame.size()));
  TIOParamsVals scratch;
  std::atomic<bool> aborting{false};
  TIEAbortReason why;
  TIOProgressRecord jpegProgress;
  jpegProgress.Aborting = &aborting;
  jpegProgress.Reason = &why;
  // Its rows are the load's: the owner hears of them (a thumbnail's
  // cancel comes through its progress handler).
  jpegProgress.fOnProgress = Progress.fOnProgress;
  jpegProgress.Sender = Progress.Sender;
  TJpegReadOptions options;
  options.keepNativeFormat = true;
  options.readMetadata = false;
  options.ownerAborting = Progress.Aborting;  // the load's Cancel stops the frame's decode
  // The photometric interpretation says what the components hold unless
  // the stream's own JFIF or Adobe marker does.
  if (A.Photometric == "RGB") options.untaggedColour = TJpegUntaggedColour::Rgb;
  if (A.Photometric.rfind("YBR", 0) == 0) options.untaggedColour = TJpegUntaggedColour::YCbCr;
  ReadJpegStream(s, Bmp, scratch, jpegProgress, options);
  Decoded = !Bmp.IsEmpty();
  // The JPEG reader's reason is the file's ("uses 12-bit samples").
  if (aborting.load()) return Refuse(why.Kind() != iearNone ? why.Kind() : iearDamaged, why.Text());
  // A cut frame that the decoder completed loads with its warning.
  if (why.Kind() != iearNone) Progress.Warn(why.Kind(), why.Text());
  return Decoded;
}
