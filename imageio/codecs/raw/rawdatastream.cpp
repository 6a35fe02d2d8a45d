#include "imageio/codecs/raw/rawdatastream.h"

#include <libraw/libraw_const.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "imageio/codecs/raw/rawbounds.h"

TRawDataStream::TRawDataStream(const TIEProbeSource& source, size_t bufferSize, const std::atomic<bool>* aborting)
    : source_(source),
      buffer_(size_t(std::max<uint64_t>(std::min<uint64_t>(bufferSize, source.Size()), 16))),
      aborting_(aborting) {
  size_ = int64_t(std::min<uint64_t>(source.Size(), uint64_t(std::numeric_limits<int64_t>::max() / 128)));
}

bool TRawDataStream::Account(int64_t bytes, bool atEnd) {
  if (!exhausted_) {
    work_ += bytes + 1;
    if (atEnd) ++pastEnd_;
    exhausted_ = pastEnd_ > kRawPastEndAllowance + size_ || work_ > kRawWorkAllowance + kRawWorkPerDataByte * size_ ||
                 (aborting_ && aborting_->load(std::memory_order_relaxed));
    if (!exhausted_) return true;
    // Nothing is served from the buffer any more.
    bufStart_ = bufLen_ = 0;
  }
  // The decoder's worker threads read under the lock; an exception must
  // not leave them.
  if (locked_.load(std::memory_order_relaxed) == 0) throw LIBRAW_EXCEPTION_IO_EOF;
  return false;
}

void TRawDataStream::CheckRead(int64_t at, uint64_t bytes) {
  if (!readCheck_ || exhausted_ || locked_.load(std::memory_order_relaxed) != 0) return;
  std::string refusal = readCheck_(at, bytes);
  if (refusal.empty()) return;
  refusal_ = std::move(refusal);
  exhausted_ = true;
  bufStart_ = bufLen_ = 0;
  throw LIBRAW_EXCEPTION_IO_EOF;
}

bool TRawDataStream::Fill() {
  if (!Account(0, pos_ >= size_) || pos_ >= size_) return false;
  size_t got = 0;
  try {
    got = source_.ReadAt(uint64_t(pos_), buffer_);
  } catch (...) {
    got = 0;
  }
  bufStart_ = pos_;
  bufLen_ = int64_t(got);
  work_ += int64_t(got);
  return got > 0;
}

int TRawDataStream::SlowChar() {
  if (pos_ >= size_) reachedEnd_.store(true, std::memory_order_relaxed);
  if (!Fill()) return -1;
  return buffer_[size_t(pos_++ - bufStart_)];
}

size_t TRawDataStream::PeekAt(int64_t at, std::span<uint8_t> out) const {
  if (at < 0 || at >= size_) return 0;
  // Bytes just read are still in the read-ahead buffer, as a rule.
  if (at >= bufStart_ && at + int64_t(out.size()) <= bufStart_ + bufLen_) {
    std::memcpy(out.data(), buffer_.data() + (at - bufStart_), out.size());
    return out.size();
  }
  try {
    return source_.ReadAt(uint64_t(at), out.first(size_t(std::min<int64_t>(int64_t(out.size()), size_ - at))));
  } catch (...) {
    return 0;
  }
}

int TRawDataStream::read(void* ptr, size_t size, size_t nmemb) {
  if (size == 0 || nmemb == 0) return 0;
  if (nmemb > std::numeric_limits<size_t>::max() / size) return 0;
  const uint64_t want = uint64_t(size) * nmemb;
  if (!Account(int64_t(std::min<uint64_t>(want, uint64_t(size_))), pos_ >= size_)) return 0;
  uint8_t* out = static_cast<uint8_t*>(ptr);
  uint64_t done = 0;
  while (done < want && pos_ < size_) {
    if (pos_ >= bufStart_ && pos_ < bufStart_ + bufLen_) {
      const uint64_t n = std::min<uint64_t>(want - done, uint64_t(bufStart_ + bufLen_ - pos_));
      std::memcpy(out + done, buffer_.data() + (pos_ - bufStart_), size_t(n));
      done += n;
      pos_ += int64_t(n);
    } else if (want - done >= buffer_.size()) {
      // Large blocks (the raw data of uncompressed files) go straight to
      // the caller.
      size_t got = 0;
      try {
        got = source_.ReadAt(uint64_t(pos_), {out + done, size_t(want - done)});
      } catch (...) {
        got = 0;
      }
      if (got == 0) break;
      done += got;
      pos_ += int64_t(got);
    } else if (!Fill()) {
      break;
    }
  }
  if (done < want) reachedEnd_.store(true, std::memory_order_relaxed);
  CheckRead(pos_ - int64_t(done), want);
  // Whole items, as fread counts them; a partial item still moves on.
  return int(std::min<uint64_t>(done / size, uint64_t(std::numeric_limits<int>::max())));
}

int TRawDataStream::seek(INT64 offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = pos_;
      break;
    case SEEK_END:
      base = size_;
      break;
    default:
      return -1;
  }
  // Out-of-range targets stop at the ends of the data, as the decoder's
  // own memory input does; overflowing ones are refused.
  int64_t target = 0;
  if (!Account(0, false) || __builtin_add_overflow(base, int64_t(offset), &target)) return -1;
  pos_ = std::clamp<int64_t>(target, 0, size_);
  return 0;
}

char* TRawDataStream::gets(char* str, int sz) {
  if (sz < 1) return nullptr;
  const int64_t start = pos_;
  int n = 0;
  while (n < sz - 1) {
    const int c = get_char();
    if (c < 0) break;
    str[n++] = char(c);
    if (c == '\n') break;
  }
  str[n] = 0;
  CheckRead(start, uint64_t(n));
  return n > 0 ? str : nullptr;
}

int TRawDataStream::scanf_one(const char* fmt, void* val) {
  // The decoder reads single numbers from text headers: one token of at
  // most 24 characters after blanks.
  char token[32] = {};
  const int64_t start = pos_;
  int n = 0;
  int c = get_char();
  while (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = get_char();
  while (c >= 0 && c != 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r' && n < 24) {
    token[n++] = char(c);
    c = get_char();
  }
  if (n == 0) {
    pos_ = std::min(pos_, size_);
    return pos_ >= size_ && start >= size_ ? EOF : 0;
  }
  if (c >= 0) --pos_;  // the character after the token stays unread
  return std::sscanf(token, fmt, val);
}
