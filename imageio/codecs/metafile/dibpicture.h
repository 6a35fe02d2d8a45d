#pragma once
// The pictures that a metafile's bitmap records may carry whole in place
// of DIB rows: a JPEG or a PNG file, named by the DIB header's compression
// (4 and 5). They are read by the project's own readers, under the
// resource budget of the load running on this thread and its abort, never
// larger than the DIB header says, and within what the drawing may still
// decode.

#include <atomic>
#include <cstdint>
#include <span>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "platform/metafile.h"

// True for a DIB compression whose bits are a whole picture file.
constexpr bool IsDibPictureCompression(uint32_t compression) { return compression == 4 || compression == 5; }

struct TDibPictureRequest {
  uint32_t Compression = 0;  // 4: JPEG, 5: PNG
  // The DIB header's width and height (its biWidth and |biHeight|): the
  // largest picture the bits may hold.
  int64_t MaxWidth = 0;
  int64_t MaxHeight = 0;
  // The pixels the drawing may still decode. A JPEG larger than that is
  // decoded at a half, a quarter or an eighth of its size when that fits.
  int64_t MaxPixels = 0;
  // Asked while the picture is decoded (may be null or empty), and the
  // caller's abort flag (may be null), which the JPEG decoder also
  // watches inside its own loops.
  const TMetafileStopCheck* Stop = nullptr;
  const std::atomic<bool>* OwnerAborting = nullptr;
};

enum class TDibPictureOutcome : uint8_t {
  Read,     // the picture is in `picture`; a reason set says it is there in part (a cut JPEG)
  Refused,  // nothing was decoded; the reason says why
  Stopped,  // the stop check answered true, or the caller's abort flag was raised
};

struct TDibPictureResult {
  TDibPictureOutcome Outcome = TDibPictureOutcome::Refused;
  // The picture's own size, which a reduced decode is smaller than.
  int32_t FullWidth = 0;
  int32_t FullHeight = 0;
};

// Reads the picture file `data` into `picture` (ie24RGB, with an alpha
// channel for a PNG with transparency). Refused, with the picture empty
// and `reason` set: a compression of neither kind, a picture its reader
// refuses or cannot read (that reader's kind and text; damage is told as
// the bitmap's, "has a bitmap whose PNG is damaged (...)"), one larger
// than the DIB header (damaged), one beyond MaxPixels (too large).
TDibPictureResult ReadDibPicture(const TDibPictureRequest& request, std::span<const uint8_t> data, TIEBitmap& picture,
                                 TIEAbortReason& reason);
