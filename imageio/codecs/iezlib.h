#pragma once
// zlib's deflate and inflate behind two stream classes and one buffer
// routine. Everything here reads and writes the zlib format (header,
// deflate data, Adler-32 trailer) with the standard window of 15 bits,
// memory level 8 and the default strategy.

#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/stream.h"

class EZLibError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EZCompressionError : public EZLibError {
 public:
  using EZLibError::EZLibError;
};
class EZDecompressionError : public EZLibError {
 public:
  using EZLibError::EZLibError;
};

// Compression level indexes and the zlib level each stands for.
enum TZCompressionLevel : uint8_t { zcNone = 0, zcFastest = 1, zcDefault = 2, zcMax = 3 };
int ZLibLevel(uint8_t levelIndex);

// zlib's text for a result code ("data error" for -3, ...); empty for codes
// without one.
std::string ZLibErrorText(int code);

// Return code when it is 0 or above; raise EZCompressionError
// (EZDecompressionError) with zlib's text otherwise.
int ZCompressCheck(int code);
int ZDecompressCheck(int code);

// Inflates one whole zlib block from memory. `out` receives exactly the
// decompressed bytes. The output grows from outEstimate (or the input size
// rounded up to 256 when outEstimate is 0); no more than maxOutBytes are
// produced: a block that decodes to more raises "buffer error", as does a
// block cut short. On any exception `out` is left empty.
void ZDecompressBuffer(const void* inBuf, int32_t inBytes, std::vector<uint8_t>& out, int32_t outEstimate,
                       int64_t maxOutBytes = INT32_MAX);

// Inflates a deflate stream held in memory a piece at a time, so that a
// caller can charge, bound and cancel what a small stream expands to
// (deflate makes up to about 1032 bytes of each byte). `raw` reads bare
// deflate data (RFC 1951) instead of the zlib format. Each piece of output
// (at most piece.size() bytes, 64 KiB when the vector comes empty; the
// vector is the caller's, to be reused) goes to `take`, which answers
// whether to go on; `aborting` is read before each piece. Bytes after the
// end of the stream are left alone. Never throws itself.
enum class TZPieceAnswer : uint8_t { More, Enough, Refuse };
enum class TZInflated : uint8_t {
  Whole,    // the stream's end, or `take` had enough
  Damaged,  // not a valid stream, or the data end inside it
  Stopped,  // `aborting` was raised
  Refused,  // `take` refused a piece
};
TZInflated ZInflatePieces(const uint8_t* in, size_t size, bool raw, std::vector<uint8_t>& piece,
                          const std::function<TZPieceAnswer(const uint8_t* data, size_t count)>& take,
                          const std::atomic<bool>* aborting);

// The common base of the two streams: the underlying stream (not owned),
// where this object last left it, the zlib record and a 64 KiB buffer.
class TCustomZStream : public TStream {
 public:
  static constexpr int kBufferSize = 65536;

  ~TCustomZStream() override = default;
  TCustomZStream(const TCustomZStream&) = delete;
  TCustomZStream& operator=(const TCustomZStream&) = delete;

  // Called after each buffer moved to or from the underlying stream.
  std::function<void(TCustomZStream* sender)> OnProgress;

  void SetSize(int64_t newSize) override;

 protected:
  explicit TCustomZStream(TStream& stream);
  void Progress() {
    if (OnProgress) OnProgress(this);
  }
  // Moves the underlying stream back to where this object left it.
  void RestorePosition();

  TStream& stream_;
  int64_t streamPos_ = 0;
  z_stream zrec_{};
  std::unique_ptr<uint8_t[]> buffer_;
};

// Write-only: compresses what is written into the underlying stream. The
// zlib stream is complete only after Finish (or destruction, which calls
// Finish and swallows its errors: call Finish to see them).
class TZCompressionStream : public TCustomZStream {
 public:
  TZCompressionStream(TStream& dest, uint8_t levelIndex = zcDefault);
  ~TZCompressionStream() override;

  int64_t Read(void* buffer, int64_t count) override;  // raises
  int64_t Write(const void* buffer, int64_t count) override;
  // Only Seek(0, soCurrent): the number of bytes written so far.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return int64_t(zrec_.total_in); }

  // Writes the last deflate output and the trailer. Further calls do
  // nothing; Write after Finish raises.
  void Finish();

 private:
  void FlushBuffer(size_t used);
  bool finished_ = false;
  bool initialised_ = false;
};

// Read-only: inflates the underlying stream as it is read. Seeks only
// forward (by decoding), to the start, or to the end.
class TZDecompressionStream : public TCustomZStream {
 public:
  explicit TZDecompressionStream(TStream& source);
  ~TZDecompressionStream() override;

  // Bytes produced; fewer than asked at the end of the compressed data or
  // of the underlying stream.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;  // raises
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

 private:
  int64_t startPos_ = 0;  // where the compressed data begin
  int lastResult_ = Z_OK;
};
