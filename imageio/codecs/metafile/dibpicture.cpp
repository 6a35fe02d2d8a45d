/*
 * Decodes a JPEG or PNG embedded in a metafile bitmap record into a 24-bit picture. The size is
 * learnt first, from a preview pass for a JPEG or straight from the header bytes for a PNG, and
 * checked against the request before the decoding read starts. Both readers report to a local flag
 * and reason, which the lambdas turn into the caller's outcome and wording. Refusals and stops
 * leave through those lambdas, which empty the picture.
 */
#include "imageio/codecs/metafile/dibpicture.h"

#include <cstring>
#include <string>

#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/codecs/png/pngfilt.h"
#include "imageio/ioparams.h"
#include "imagemodel/iestreams.h"

namespace {

// The size a PNG's header chunk (IHDR, always the first) gives; false when
// the data do not begin as a PNG does.
bool PngHeaderSize(std::span<const uint8_t> d, int64_t& width, int64_t& height) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
  // 24 bytes reach just past the height: signature 8, chunk length 4, "IHDR" 4, width 4, height 4.
  if (d.size() < 24 || std::memcmp(d.data(), kSignature, 8) != 0 || std::memcmp(d.data() + 12, "IHDR", 4) != 0)
    return false;
  const auto be32 = [&](size_t o) {
    // Unsigned shifts widened to 64 bits keep a first byte of 0x80 or more from giving a negative
    // size; the caller's limits then judge it.
    return int64_t(uint32_t(d[o]) << 24 | uint32_t(d[o + 1]) << 16 | uint32_t(d[o + 2]) << 8 | uint32_t(d[o + 3]));
  };
  width = be32(16);
  height = be32(20);
  return true;
}

std::string SizeText(int64_t w, int64_t h) { return std::to_string(w) + " x " + std::to_string(h); }

}  // namespace

TDibPictureResult ReadDibPicture(const TDibPictureRequest& request, std::span<const uint8_t> data, TIEBitmap& picture,
                                 TIEAbortReason& reason) {
  TDibPictureResult result;
  picture.FreeImage(true);
  if (!IsDibPictureCompression(request.Compression)) {
    reason.Set(iearUnsupported, "has a bitmap of compression " + std::to_string(request.Compression));
    return result;
  }
  const bool jpeg = request.Compression == 4;
  const char* const kind = jpeg ? "JPEG" : "PNG";
  const auto ownerAborting = [&] {
    return request.OwnerAborting && request.OwnerAborting->load(std::memory_order_relaxed);
  };
  // The readers stop on their own flag, which their faults raise too: a
  // request to stop is told apart by `asked`.
  std::atomic<bool> flag{false};
  bool asked = false;
  TIEAbortReason inner;
  TIOProgressRecord progress;
  progress.Aborting = &flag;
  progress.Reason = &inner;
  int32_t lastPercent = -1;
  progress.fOnProgress = [&](void*, int32_t percent) {
    // The stop check reports the drawing's progress: asked once a percent.
    if (!ownerAborting()) {
      // Readers may report the same percent repeatedly; only a new one reaches the stop check,
      // while the owner's flag is looked at on every call.
      if (percent == lastPercent) return;
      lastPercent = percent;
      if (!(request.Stop && *request.Stop && (*request.Stop)())) return;
    }
    asked = true;
    flag = true;
  };
  // Outcome is still its default, Refused, here. A refusal after the full size is stored returns
  // that size too.
  const auto refused = [&](TIEAbortKind k, const std::string& text) {
    picture.FreeImage(true);
    reason.Set(k, text);
    return result;
  };
  // The reader's words are about the picture inside, not the metafile.
  const auto innerText = [&](TIEAbortKind k, const std::string& text) {
    if (k != iearDamaged) return text;
    return std::string("has a bitmap whose ") + kind + " is damaged" + (text.empty() ? "" : " (" + text + ")");
  };
  const auto failed = [&] {
    // Tested before the reader's reason, because a stop raises `flag` just as a fault does and
    // would otherwise be told as damage.
    if (asked || ownerAborting()) {
      picture.FreeImage(true);
      result.Outcome = TDibPictureOutcome::Stopped;
      return result;
    }
    const TIEAbortKind k = inner.Kind() == iearNone ? iearDamaged : inner.Kind();
    const std::string text = inner.Text();
    return refused(k,
                   text.empty() ? std::string("has a bitmap whose ") + kind + " cannot be read" : innerText(k, text));
  };

  TIEMemStream stream(data.data(), int64_t(data.size()));
  TIOParamsVals params;
  int64_t width = 0, height = 0;
  if (jpeg) {
    ReadJpegStream(stream, picture, params, progress,
                   {.preview = true, .readMetadata = false, .readIccProfile = false});
    if (flag) return failed();
    width = params.Width;
    height = params.Height;
    // The preview pass has moved the stream; the decoding pass must start again at the file's
    // first byte.
    stream.SetPosition(0);
  } else if (!PngHeaderSize(data, width, height)) {
    return refused(iearDamaged, "has a bitmap whose PNG cannot be read");
  }
  if (width <= 0 || height <= 0)
    return refused(iearDamaged, std::string("has a bitmap whose ") + kind + " cannot be read");
  if (width > request.MaxWidth || height > request.MaxHeight)
    return refused(iearDamaged, std::string("holds a ") + kind + " of " + SizeText(width, height) +
                                    " pixels in a bitmap of " + SizeText(request.MaxWidth, request.MaxHeight));
  result.FullWidth = int32_t(width);
  result.FullHeight = int32_t(height);
  // The library's reduced sizes round up.
  int scale = 0;  // JPEG_Scale: 1 whole, 2 a half, 3 a quarter, 4 an eighth
  // Takes the first, and so largest, size that fits. With 4000 x 3000 and MaxPixels 1,000,000:
  // 12,000,000 and 3,000,000 are too many, 1000 x 750 = 750,000 fits, so scale is 3. A PNG has
  // only the whole size to try.
  for (int s = 1; s <= (jpeg ? 4 : 1) && scale == 0; ++s) {
    const int64_t d = int64_t(1) << (s - 1);
    if (((width + d - 1) / d) * ((height + d - 1) / d) <= request.MaxPixels) scale = s;
  }
  if (scale == 0)
    return refused(iearTooLarge, std::string("holds a ") + kind + " of " + SizeText(width, height) +
                                     " pixels in a bitmap, more than its drawing may decode");

  if (jpeg) {
    params.JPEG_Scale = uint8_t(scale);
    // The limits are the size the preview pass gave, already checked against the DIB header.
    ReadJpegStream(stream, picture, params, progress,
                   {.readMetadata = false,
                    .readIccProfile = false,
                    .maxWidth = int32_t(width),
                    .maxHeight = int32_t(height),
                    .ownerAborting = request.OwnerAborting});
  } else {
    ReadPngStream(stream, picture, params, progress, false);
  }
  // The owner's flag is asked as well, since it may have been raised after the last progress call,
  // leaving `flag` clear.
  if (flag || ownerAborting()) return failed();
  if (picture.IsEmpty()) return refused(iearDamaged, std::string("has a bitmap whose ") + kind + " cannot be read");
  if (picture.PixelFormat != ie24RGB && !picture.ConvertPixelFormat(ie24RGB)) {
    // A conversion that fails while the owner is aborting counts as stopped, not as a picture too
    // large.
    if (ownerAborting()) return failed();
    return refused(iearTooLarge, std::string("holds a ") + kind + " that cannot be converted for drawing");
  }
  // A cut JPEG the library completed: drawn as far as it goes.
  if (inner.Kind() != iearNone) reason.Set(inner.Kind(), innerText(inner.Kind(), inner.Text()));
  result.Outcome = TDibPictureOutcome::Read;
  return result;
}
