#pragma once
// TIEBoundedReader: how every codec and metadata parser reads a file's
// structures from a stream. It never reads past its end (the stream's end,
// or a smaller limit such as a block or segment size), never throws, and
// its failure is sticky: after one short read, bad skip or bad seek every
// later read gives zeros and Ok() stays false, so a parser may read a whole
// header and check once.
//
// The allocation rule lives here too: a size a file claims is allowed when
// the data that remains can justify it (ClaimJustified).

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "imagemodel/ieprogress.h"
#include "platform/stream.h"

// The allocation rule. claimedBytes: what a file's header asks to allocate;
// remainingBytes: the data left to fill it; bytesPerDataByte: how many
// bytes one byte of data can produce at most in this format (1 for stored
// samples, about 1032 for deflate, the run length limit for run-length
// codes). Negative claims or data never pass.
inline bool ClaimJustified(int64_t claimedBytes, int64_t remainingBytes, int64_t bytesPerDataByte = 1) {
  if (claimedBytes < 0 || remainingBytes < 0 || bytesPerDataByte < 1) return false;
  // claimed <= remaining * ratio, without the product overflowing.
  return claimedBytes / bytesPerDataByte <= remainingBytes;
}

// The rule for pictures whose coded data may stop short of them (a cut
// file, or data that decodes to far fewer pixels than the header claims):
// a picture of up to kFreePicturePixels is made on its header's word; a
// larger one only once its data has delivered at least
// 1/kPicturePerDeliveredPixel of its pixels, so a cut file still opens
// when a fair part of it came through, and a few kilobytes never commit
// the reader to a picture of gigabytes.
constexpr int64_t kFreePicturePixels = int64_t(1) << 20;
constexpr int64_t kPicturePerDeliveredPixel = 64;
inline bool DeliveryJustifies(int64_t picturePixels, int64_t deliveredPixels) {
  return picturePixels <= kFreePicturePixels ||
         ClaimJustified(picturePixels, deliveredPixels, kPicturePerDeliveredPixel);
}

// The same rule for a picture of bitsPerPixel a pixel, with one more
// bound: the part of it the data never reached may cost at most
// kMaxUnreachedBytes. The system hands a large picture out in huge pages,
// so pixels spread over it occupy all of it: kilobytes of data that reach
// a corner of hundreds of millions of pixels never commit the load to the
// whole.
constexpr int64_t kMaxUnreachedBytes = int64_t(256) << 20;
inline bool DeliveryJustifies(int64_t picturePixels, int64_t deliveredPixels, int64_t bitsPerPixel) {
  deliveredPixels = deliveredPixels < picturePixels ? deliveredPixels : picturePixels;
  return DeliveryJustifies(picturePixels, deliveredPixels) &&
         (picturePixels - deliveredPixels) * bitsPerPixel / 8 <= kMaxUnreachedBytes;
}

// Data that end before the picture does: incomplete when the file ends
// before what it states; damaged, as `text` says, when the file is whole
// (its stated end, trailer or footer there) and its parts contradict each
// other.
inline void AbortShortData(const TIOProgressRecord& progress, bool fileWhole, std::string_view text) {
  if (fileWhole)
    progress.Abort(iearDamaged, text);
  else
    progress.Abort(iearTruncated);
}

// A number from a file or from the parameters as a 32-bit integer:
// truncated toward zero, clamped to the type's range, NaN as 0. Never
// convert such a double with a plain cast (out of range is undefined).
inline int32_t TruncToInt32(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

class TIEBoundedReader {
 public:
  // Reads from the stream's current position up to its end, or up to
  // `limit` bytes when limit >= 0 and the stream holds that many.
  // bufferSize > 0 reads ahead in blocks of that size (for parsers that
  // read many small pieces); Release() puts the stream back to the logical
  // position, as the destructor does.
  explicit TIEBoundedReader(TStream& stream, int64_t limit = -1, int64_t bufferSize = 0);
  ~TIEBoundedReader();
  TIEBoundedReader(const TIEBoundedReader&) = delete;
  TIEBoundedReader& operator=(const TIEBoundedReader&) = delete;

  bool Ok() const { return ok_; }
  // Marks the data as damaged (a parser's own consistency check).
  void Fail() { ok_ = false; }
  // The failure as an abort reason: truncated when the data ended before a
  // read, skip or seek did (a cut file); damaged otherwise (also while Ok,
  // for a parser's own checks).
  TIEAbortKind FailureKind() const { return ended_ ? iearTruncated : iearDamaged; }
  // Bytes read or skipped since the start.
  int64_t Offset() const { return pos_; }
  // Bytes left before the end (0 after a failure).
  int64_t Remaining() const { return ok_ ? size_ - pos_ : 0; }
  // Bytes from the start to the end.
  int64_t Size() const { return size_; }
  // The stream position of the start.
  int64_t StartPosition() const { return start_; }

  // Fills all `count` bytes or fails; a failed read leaves zeros in the
  // part it could not fill.
  bool Read(void* buffer, int64_t count);
  // Reads up to `count` bytes and returns how many it got; fewer than
  // count (the data ended) is a failure too. For rows of a truncated file
  // that are kept as far as they go.
  int64_t ReadUpTo(void* buffer, int64_t count);
  // Reads count bytes into a vector when the data holds them (the vector
  // is never larger than what remains); empty on failure.
  std::vector<uint8_t> ReadBytes(int64_t count);

  uint8_t U8();
  uint16_t Le16();
  uint32_t Le32();
  uint16_t Be16();
  uint32_t Be32();

  // Skips count bytes (count >= 0, within the data) or fails.
  bool Skip(int64_t count);
  // Moves to `offset` bytes from the start (0..Size()) or fails.
  bool SeekTo(int64_t offset);

  // The allocation rule against what remains.
  bool Justifies(int64_t claimedBytes, int64_t bytesPerDataByte = 1) const {
    return ok_ && ClaimJustified(claimedBytes, Remaining(), bytesPerDataByte);
  }

  // Puts the stream at the logical position (only needed with a buffer).
  void Release();

 private:
  int64_t RawRead(void* buffer, int64_t count);
  bool Refill();

  TStream& stream_;
  int64_t start_ = 0;
  int64_t size_ = 0;
  int64_t pos_ = 0;  // logical, from the start
  bool ok_ = true;
  bool ended_ = false;  // the first failure was the end of the data
  // Read-ahead: buf_[bufPos_, buf_.size()) are the bytes at pos_.
  std::vector<uint8_t> buf_;
  size_t bufPos_ = 0;
  size_t bufCapacity_ = 0;
  bool streamAhead_ = false;  // the stream stands past pos_
};
