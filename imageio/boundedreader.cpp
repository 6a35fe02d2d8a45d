/*
 * Serves a window of a stream, starting where the stream stood at construction, and keeps its own
 * logical position apart from the stream's. Reads of every width end in ReadUpTo, which takes
 * bytes from the read-ahead buffer or straight from the stream and turns a shortfall into zeros
 * and a lasting failure. SeekTo moves inside the buffer when it can and otherwise drops it. While
 * buffering, the stream may stand ahead, so Release must run before other code uses it.
 */
#include "imageio/boundedreader.h"

#include <algorithm>
#include <cstring>

#include "imageio/byteorder.h"

TIEBoundedReader::TIEBoundedReader(TStream& stream, int64_t limit, int64_t bufferSize) : stream_(stream) {
  try {
    start_ = stream.Position();
    const int64_t available = std::max<int64_t>(stream.Size() - start_, 0);
    size_ = limit >= 0 ? std::min(limit, available) : available;
  } catch (...) {
    // An empty window with ok_ false keeps later reads off the stream; ended_ stays false, so this
    // counts as damage, not truncation.
    size_ = 0;
    ok_ = false;
  }
  // Capped by the window: a 4096-byte buffer over 100 bytes of data becomes 100.
  if (bufferSize > 0) bufCapacity_ = size_t(std::min<int64_t>(bufferSize, size_));
}

TIEBoundedReader::~TIEBoundedReader() { Release(); }

void TIEBoundedReader::Release() {
  if (!streamAhead_) return;
  // The destructor comes through here, so an exception must not escape.
  try {
    stream_.SetPosition(start_ + pos_);
  } catch (...) {
  }
  buf_.clear();
  bufPos_ = 0;
  streamAhead_ = false;
}

// An exception counts as no bytes, and the clamp keeps an odd return value from upsetting the
// callers' arithmetic.
int64_t TIEBoundedReader::RawRead(void* buffer, int64_t count) {
  try {
    const int64_t got = stream_.Read(buffer, count);
    return std::clamp<int64_t>(got, 0, count);
  } catch (...) {
    return 0;
  }
}

bool TIEBoundedReader::Refill() {
  const int64_t want = std::min<int64_t>(int64_t(bufCapacity_), size_ - pos_);
  if (want <= 0) return false;
  buf_.resize(size_t(want));
  bufPos_ = 0;
  const int64_t got = RawRead(buf_.data(), want);
  buf_.resize(size_t(got));
  streamAhead_ = got > 0;
  return got > 0;
}

int64_t TIEBoundedReader::ReadUpTo(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  if (ok_) {
    const int64_t allowed = std::min(count, size_ - pos_);
    // Only reads shorter than the buffer's capacity use it: with 64, a read of 10 is buffered and
    // one of 64 goes direct.
    if (bufCapacity_ > 0 && allowed < int64_t(bufCapacity_)) {
      while (done < allowed) {
        if (bufPos_ >= buf_.size() && !Refill()) break;
        const int64_t n = std::min<int64_t>(allowed - done, int64_t(buf_.size() - bufPos_));
        std::memcpy(out + done, buf_.data() + bufPos_, size_t(n));
        bufPos_ += size_t(n);
        done += n;
      }
    } else if (allowed > 0) {
      // Large reads go straight to the caller after what is buffered.
      const int64_t buffered = std::min<int64_t>(allowed, int64_t(buf_.size() - bufPos_));
      if (buffered > 0) std::memcpy(out, buf_.data() + bufPos_, size_t(buffered));
      bufPos_ += size_t(buffered);
      done = buffered;
      if (done < allowed) {
        // The stream already stands just behind the buffered bytes, so no seek is needed, and
        // afterwards it agrees with the logical position again.
        done += RawRead(out + done, allowed - done);
        buf_.clear();
        bufPos_ = 0;
        streamAhead_ = false;
      }
    }
    pos_ += done;
  }
  if (done < count) {
    // With only 01 02 03 left, Le32 returns 0x00030201 and Ok() turns false.
    std::memset(out + done, 0, size_t(count - done));
    if (ok_) ended_ = true;
    ok_ = false;
  }
  return done;
}

// Testing ok_ as well makes a zero-byte read fail after an earlier failure.
bool TIEBoundedReader::Read(void* buffer, int64_t count) { return ReadUpTo(buffer, count) == count && ok_; }

std::vector<uint8_t> TIEBoundedReader::ReadBytes(int64_t count) {
  std::vector<uint8_t> out;
  // Checked before the resize, so a false size costs no memory. A negative count is damage, not
  // truncation.
  if (count < 0 || count > Remaining()) {
    if (ok_ && count >= 0) ended_ = true;
    ok_ = false;
    return out;
  }
  out.resize(size_t(count));
  if (!Read(out.data(), count)) out.clear();
  return out;
}

uint8_t TIEBoundedReader::U8() {
  uint8_t b = 0;
  Read(&b, 1);
  return b;
}
uint16_t TIEBoundedReader::Le16() {
  uint8_t b[2];
  Read(b, 2);
  return GetLe16(b);
}
uint32_t TIEBoundedReader::Le32() {
  uint8_t b[4];
  Read(b, 4);
  return GetLe32(b);
}
uint16_t TIEBoundedReader::Be16() {
  uint8_t b[2];
  Read(b, 2);
  return GetBe16(b);
}
uint32_t TIEBoundedReader::Be32() {
  uint8_t b[4];
  Read(b, 4);
  return GetBe32(b);
}

bool TIEBoundedReader::Skip(int64_t count) {
  // Compares with what is left instead of adding first, so a huge count cannot overflow.
  if (!ok_ || count < 0 || count > size_ - pos_) {
    if (ok_ && count >= 0) ended_ = true;
    ok_ = false;
    return false;
  }
  return SeekTo(pos_ + count);
}

bool TIEBoundedReader::SeekTo(int64_t offset) {
  if (!ok_ || offset < 0 || offset > size_) {
    if (ok_ && offset >= 0) ended_ = true;
    ok_ = false;
    return false;
  }
  // Within the buffer: move inside it.
  const int64_t bufStart = pos_ - int64_t(bufPos_);
  // The buffer's end is included: with pos_ 50, bufPos_ 10 and 64 bytes held, offsets 40 to 104
  // stay inside, and a small read at 104 refills.
  if (!buf_.empty() && offset >= bufStart && offset <= bufStart + int64_t(buf_.size())) {
    bufPos_ = size_t(offset - bufStart);
    pos_ = offset;
    return true;
  }
  buf_.clear();
  bufPos_ = 0;
  streamAhead_ = false;
  try {
    stream_.SetPosition(start_ + offset);
  } catch (...) {
    ok_ = false;
    return false;
  }
  pos_ = offset;
  return true;
}
