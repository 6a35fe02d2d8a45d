#pragma once
// The camera RAW decoder's byte input over our own data: a read-ahead
// buffer over a probe source (a stream, a file or a memory block), so the
// decoder's many one-byte reads cost no call into the stream. Nothing is
// thrown into the decoder: a stream that raises reads as the end of data.

#include <libraw/libraw_datastream.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "imageio/probesource.h"

class TRawDataStream final : public LibRaw_abstract_datastream {
 public:
  explicit TRawDataStream(const TIEProbeSource& source, size_t bufferSize = 1 << 16);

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
    return 1;
  }
  void unlock() override { lock_.unlock(); }

 private:
  int SlowChar();
  // Fills the buffer at pos_; false at the end of the data.
  bool Fill();

  const TIEProbeSource& source_;
  std::vector<uint8_t> buffer_;
  int64_t size_ = 0;
  int64_t pos_ = 0;
  int64_t bufStart_ = 0;
  int64_t bufLen_ = 0;
  std::recursive_mutex lock_;
};
