#pragma once
// The camera RAW decoder's byte input over our own data: a read-ahead
// buffer over a probe source (a stream, a file or a memory block), so the
// decoder's many one-byte reads cost no call into the stream. A stream
// that raises reads as the end of data.
//
// The input is also the decoder's budget. A damaged directory can keep the
// decoder reading past the end of the data, or walking the same bytes over
// and over, for minutes; so the stream counts its reads and seeks. Once
// reads have found the end more often than the data justify, or the bytes
// and calls served exceed the data's size many times over, or the owner's
// abort flag is set, every later read fails (Exhausted()). Outside the
// decoder's worker threads the failure is also raised as the decoder's own
// end-of-data exception, which its entry points catch: that is what ends a
// walk that ignores failed reads.

#include <libraw/libraw_datastream.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "imageio/probesource.h"

class TRawDataStream final : public LibRaw_abstract_datastream {
 public:
  // The read-ahead buffer holds bufferSize bytes, or the whole data when
  // that is smaller. aborting: the owner's abort flag, or null.
  explicit TRawDataStream(const TIEProbeSource& source, size_t bufferSize = 1 << 16,
                          const std::atomic<bool>* aborting = nullptr);

  int valid() override { return 1; }
  int read(void* ptr, size_t size, size_t nmemb) override;
  int seek(INT64 offset, int whence) override;
  INT64 tell() override { return pos_; }
  INT64 size() override { return size_; }
  int get_char() override {
    if (pos_ >= bufStart_ && pos_ < bufStart_ + bufLen_) return buffer_[size_t(pos_++ - bufStart_)];
    return SlowChar();
  }
  char* gets(char* str, int sz) override;
  int scanf_one(const char* fmt, void* val) override;
  int eof() override { return pos_ >= size_; }
  // Only the decoder's JPEG 2000 cameras ask for this; they are refused.
  void* make_jas_stream() override { return nullptr; }
  // Decoders that read strips on several threads take turns through these.
  int lock() override {
    lock_.lock();
    ++locked_;
    return 1;
  }
  void unlock() override {
    --locked_;
    lock_.unlock();
  }

  // True once the input has failed (see above).
  bool Exhausted() const { return exhausted_; }
  // True once a read asked for bytes beyond the end of the data: when the
  // decoder then reports a fault, the file is cut rather than damaged.
  bool ReachedEnd() const { return reachedEnd_.load(std::memory_order_relaxed); }

  // A test of what the decoder holds, made after each text and block it
  // reads outside its worker threads, given where that read began and how
  // many bytes it asked for. It returns the reason the decoder must not go
  // on ("" to go on); the input then fails as above and Refusal() keeps
  // the reason. Empty: none.
  using TReadCheck = std::function<std::string(int64_t at, uint64_t bytes)>;
  void SetReadCheck(TReadCheck check) { readCheck_ = std::move(check); }
  // Why a read check stopped the decoder ("" when none did).
  const std::string& Refusal() const { return refusal_; }
  // Up to out.size() bytes of the data at `at`, without moving the read
  // position; the count copied.
  size_t PeekAt(int64_t at, std::span<uint8_t> out) const;

 private:
  int SlowChar();
  // Fills the buffer at pos_; false at the end of the data or when the
  // input has failed.
  bool Fill();
  // Counts one call that served `bytes` bytes (atEnd: it found the end of
  // the data); false when the input has failed, now or before. Raises the
  // failure where that is safe.
  bool Account(int64_t bytes, bool atEnd);
  // Fails the input when the read check refuses what was read.
  void CheckRead(int64_t at, uint64_t bytes);

  const TIEProbeSource& source_;
  std::vector<uint8_t> buffer_;
  int64_t size_ = 0;
  int64_t pos_ = 0;
  int64_t bufStart_ = 0;
  int64_t bufLen_ = 0;
  std::recursive_mutex lock_;
  const std::atomic<bool>* aborting_ = nullptr;
  int64_t pastEnd_ = 0;
  int64_t work_ = 0;
  bool exhausted_ = false;
  std::atomic<bool> reachedEnd_{false};
  // Held by a worker thread of the decoder: nothing may be thrown there.
  std::atomic<int> locked_{0};
  TReadCheck readCheck_;
  std::string refusal_;
};
