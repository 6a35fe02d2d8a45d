/*
 * Wraps zlib in three ways: a one-call inflate of a buffer in memory, an inflate that hands its
 * output to a callback piece by piece, and two stream classes that deflate or inflate through a
 * fixed buffer on top of another stream. Failures become exceptions by way of the check functions,
 * except in the piecewise inflate, which returns a result value. The stream classes share a zlib
 * record, the buffer and the remembered position of the underlying stream, which they return to
 * before working. Compressed output is complete only after Finish, which the compressor's
 * destructor runs if the caller has not.
 */
#include "imageio/codecs/iezlib.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

const char* const kInvalidOperation = "Invalid ZStream operation!";

// zlib's texts, indexed by 2 - code.
const char* const kZErrorTexts[10] = {
    "need dictionary", "stream end",           "", "file error", "stream error", "data error", "insufficient memory",
    "buffer error",    "incompatible version", ""};

constexpr int kLevels[4] = {Z_NO_COMPRESSION, Z_BEST_SPEED, Z_DEFAULT_COMPRESSION, Z_BEST_COMPRESSION};

// A dictionary request is an error here: no caller has a dictionary to give,
// and inflate would answer the same request forever without progress.
int CheckInflate(int code) {
  if (code == Z_NEED_DICT) throw EZDecompressionError(ZLibErrorText(Z_NEED_DICT));
  return ZDecompressCheck(code);
}

// zlib counts bytes in 32-bit fields, so longer lengths go in turns: 5,368,709,120 bytes become
// 4,294,967,295 and then 1,073,741,825.
constexpr uInt ChunkOf(int64_t n) { return n > int64_t(UINT_MAX) ? UINT_MAX : uInt(n); }

}  // namespace

// An index above 3 falls back to the default level; index 0 stores without compressing.
int ZLibLevel(uint8_t levelIndex) { return levelIndex < 4 ? kLevels[levelIndex] : Z_DEFAULT_COMPRESSION; }

std::string ZLibErrorText(int code) {
  // Z_NEED_DICT (2) gives index 0 and Z_DATA_ERROR (-3) gives 5; codes outside the table give an
  // empty text.
  const int index = 2 - code;
  return index >= 0 && index < 10 ? kZErrorTexts[index] : "";
}

int ZCompressCheck(int code) {
  if (code < 0) throw EZCompressionError(ZLibErrorText(code));
  return code;
}

// Only negative codes throw, so Z_STREAM_END comes back for loops to test. Z_NEED_DICT is positive
// and would pass too, which is why CheckInflate looks for it first.
int ZDecompressCheck(int code) {
  if (code < 0) throw EZDecompressionError(ZLibErrorText(code));
  return code;
}

// Inflates one zlib stream into `out`, growing it as needed up to maxOutBytes. On any failure
// `out` is left empty; input that stops early ends in a buffer error, because inflate can make no
// progress.
void ZDecompressBuffer(const void* inBuf, int32_t inBytes, std::vector<uint8_t>& out, int32_t outEstimate,
                       int64_t maxOutBytes) {
  out.clear();
  if (inBytes < 0 || (inBytes > 0 && !inBuf)) throw EZDecompressionError(ZLibErrorText(Z_STREAM_ERROR));
  maxOutBytes = std::clamp<int64_t>(maxOutBytes, 0, INT32_MAX);
  // The input size rounded up to a multiple of 256: 1000 bytes give 1024.
  const int64_t step = (int64_t(inBytes) + 255) / 256 * 256;
  int64_t outBytes = outEstimate > 0 ? outEstimate : std::max<int64_t>(step, 256);
  // Deflate expands at most 1032-fold: an estimate beyond that (taken from
  // a damaged file, say) is not worth allocating.
  const int64_t mostPossible = int64_t(inBytes) * 1032 + 1024;
  // With 10 input bytes, an estimate of 1,000,000 is cut to 10 * 1032 + 1024 = 11,344. At least
  // one byte is kept so that inflate has somewhere to write even under a limit of 0.
  outBytes = std::min({outBytes, mostPossible, std::max<int64_t>(maxOutBytes, 1)});

  z_stream z{};
  z.next_in = static_cast<Bytef*>(const_cast<void*>(inBuf));
  z.avail_in = uInt(inBytes);
  try {
    out.resize(size_t(outBytes));
    z.next_out = out.data();
    z.avail_out = uInt(outBytes);
    CheckInflate(inflateInit(&z));
    try {
      int result = CheckInflate(inflate(&z, Z_NO_FLUSH));
      while (result != Z_STREAM_END) {
        // The output is full (inflate made progress and wants more room).
        // Grow by the step, but at least by the size so far, so that a
        // small block that expands hugely costs linear, not quadratic, time.
        const int64_t have = int64_t(z.total_out);
        if (have >= maxOutBytes) throw EZDecompressionError(ZLibErrorText(Z_BUF_ERROR));
        // The limit cuts the last growth: with 4096 bytes held and a limit of 5000, only 904 are
        // added.
        const int64_t grow = std::min(std::max(step, have), maxOutBytes - have);
        out.resize(size_t(have + grow));
        // The resize may have moved the storage, so the write pointer is set anew behind the bytes
        // already produced.
        z.next_out = out.data() + have;
        z.avail_out = uInt(out.size() - size_t(have));
        result = CheckInflate(inflate(&z, Z_NO_FLUSH));
      }
    } catch (...) {
      inflateEnd(&z);
      throw;
    }
    ZDecompressCheck(inflateEnd(&z));
    out.resize(size_t(z.total_out));
    out.shrink_to_fit();
  } catch (...) {
    out.clear();
    out.shrink_to_fit();
    throw;
  }
}

// The caller's `piece` is scratch space, overwritten each round, so `take` must be done with the
// data when it returns. Its answer counts before zlib's code: a refusal wins even at the stream's
// end, and Enough gives Whole without the rest being inflated.
TZInflated ZInflatePieces(const uint8_t* in, size_t size, bool raw, std::vector<uint8_t>& piece,
                          const std::function<TZPieceAnswer(const uint8_t* data, size_t count)>& take,
                          const std::atomic<bool>* aborting) {
  z_stream z{};
  // Negative window bits select bare deflate data, without zlib's header and checksum.
  if ((raw ? inflateInit2(&z, -MAX_WBITS) : inflateInit(&z)) != Z_OK) return TZInflated::Damaged;
  if (piece.empty()) piece.resize(64u << 10);
  z.next_in = const_cast<Bytef*>(in);
  size_t left = size;
  TZInflated result = TZInflated::Damaged;
  for (;;) {
    if (aborting && aborting->load(std::memory_order_relaxed)) {
      result = TZInflated::Stopped;
      break;
    }
    if (z.avail_in == 0 && left > 0) {
      z.avail_in = ChunkOf(int64_t(std::min<size_t>(left, UINT_MAX)));
      left -= z.avail_in;
    }
    z.next_out = piece.data();
    z.avail_out = ChunkOf(int64_t(piece.size()));
    const int code = inflate(&z, Z_NO_FLUSH);
    const TZPieceAnswer answer = take(piece.data(), piece.size() - z.avail_out);
    if (answer == TZPieceAnswer::Refuse) {
      result = TZInflated::Refused;
      break;
    }
    if (answer == TZPieceAnswer::Enough || code == Z_STREAM_END) {
      result = TZInflated::Whole;
      break;
    }
    // Damaged data, a dictionary nobody has, or no progress: the input
    // ended inside the stream (the output always has room here).
    if (code != Z_OK) break;
  }
  inflateEnd(&z);
  return result;
}

// --- TCustomZStream ---

TCustomZStream::TCustomZStream(TStream& stream)
    : stream_(stream), streamPos_(stream.Position()), buffer_(new uint8_t[kBufferSize]) {}

void TCustomZStream::SetSize(int64_t) { throw EZLibError(kInvalidOperation); }

// The underlying stream may have been moved between two calls; without this, compressed data would
// be read or written at the wrong place.
void TCustomZStream::RestorePosition() {
  if (stream_.Position() != streamPos_) stream_.Seek(streamPos_, soBeginning);
}

// --- TZCompressionStream ---

TZCompressionStream::TZCompressionStream(TStream& dest, uint8_t levelIndex) : TCustomZStream(dest) {
  zrec_.next_out = buffer_.get();
  zrec_.avail_out = kBufferSize;
  ZCompressCheck(deflateInit(&zrec_, ZLibLevel(levelIndex)));
  initialised_ = true;
}

TZCompressionStream::~TZCompressionStream() {
  try {
    Finish();
  } catch (...) {
    // A destructor must not throw; Finish reports the failure to callers
    // that call it themselves.
  }
  if (initialised_) deflateEnd(&zrec_);
}

int64_t TZCompressionStream::Read(void*, int64_t) { throw EZCompressionError(kInvalidOperation); }

// Empties the buffer and gives deflate all of it again; the new position is what RestorePosition
// later returns to.
void TZCompressionStream::FlushBuffer(size_t used) {
  stream_.WriteBuffer(buffer_.get(), int64_t(used));
  zrec_.next_out = buffer_.get();
  zrec_.avail_out = kBufferSize;
  streamPos_ = stream_.Position();
  Progress();
}

int64_t TZCompressionStream::Write(const void* buffer, int64_t count) {
  if (finished_) throw EZCompressionError(kInvalidOperation);
  if (count <= 0) return 0;
  RestorePosition();
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  int64_t left = count;
  while (left > 0) {
    const uInt chunk = ChunkOf(left);
    zrec_.next_in = const_cast<Bytef*>(in);
    zrec_.avail_in = chunk;
    // A full buffer is flushed at once, so each deflate call starts with output room. Bytes left
    // in the buffer wait for a later Write or Finish.
    while (zrec_.avail_in > 0) {
      ZCompressCheck(deflate(&zrec_, Z_NO_FLUSH));
      if (zrec_.avail_out == 0) FlushBuffer(kBufferSize);
    }
    in += chunk;
    left -= chunk;
  }
  zrec_.next_in = nullptr;
  return count;
}

int64_t TZCompressionStream::Seek(int64_t offset, TSeekOrigin origin) {
  if (offset == 0 && origin == soCurrent) return int64_t(zrec_.total_in);
  throw EZCompressionError(kInvalidOperation);
}

void TZCompressionStream::Finish() {
  if (finished_ || !initialised_) return;
  // Set before the work, so that a Finish that throws is not tried again by the destructor.
  finished_ = true;
  zrec_.next_in = nullptr;
  zrec_.avail_in = 0;
  RestorePosition();
  while (ZCompressCheck(deflate(&zrec_, Z_FINISH)) != Z_STREAM_END) FlushBuffer(kBufferSize - zrec_.avail_out);
  // The loop leaves the last, partly filled buffer unwritten.
  if (zrec_.avail_out < uInt(kBufferSize)) FlushBuffer(kBufferSize - zrec_.avail_out);
}

// --- TZDecompressionStream ---

TZDecompressionStream::TZDecompressionStream(TStream& source) : TCustomZStream(source), startPos_(streamPos_) {
  zrec_.next_in = buffer_.get();
  zrec_.avail_in = 0;
  ZDecompressCheck(inflateInit(&zrec_));
}

TZDecompressionStream::~TZDecompressionStream() { inflateEnd(&zrec_); }

int64_t TZDecompressionStream::Write(const void*, int64_t) { throw EZDecompressionError(kInvalidOperation); }

// Returns fewer bytes than asked when the zlib stream or the underlying stream ends first.
int64_t TZDecompressionStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  RestorePosition();
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int64_t produced = 0;
  while (produced < count && lastResult_ != Z_STREAM_END) {
    if (zrec_.avail_in == 0) {
      const int64_t got = stream_.Read(buffer_.get(), kBufferSize);
      if (got <= 0) break;  // the underlying stream ended first
      zrec_.next_in = buffer_.get();
      zrec_.avail_in = uInt(got);
      streamPos_ = stream_.Position();
      Progress();
    }
    const uInt space = ChunkOf(count - produced);
    zrec_.next_out = out + produced;
    zrec_.avail_out = space;
    lastResult_ = CheckInflate(inflate(&zrec_, Z_NO_FLUSH));
    produced += space - zrec_.avail_out;
  }
  if (lastResult_ == Z_STREAM_END && zrec_.avail_in > 0) {
    // Give the bytes after the zlib stream back to the underlying stream.
    stream_.Seek(-int64_t(zrec_.avail_in), soCurrent);
    streamPos_ = stream_.Position();
    zrec_.avail_in = 0;
  }
  zrec_.next_out = nullptr;
  zrec_.avail_out = 0;
  return produced;
}

// Goes back only to the start; forward moves inflate and discard the bytes between, and a seek to
// the end inflates all that remains.
int64_t TZDecompressionStream::Seek(int64_t offset, TSeekOrigin origin) {
  if (offset == 0 && origin == soBeginning) {
    ZDecompressCheck(inflateReset(&zrec_));
    zrec_.next_in = buffer_.get();
    zrec_.avail_in = 0;
    // A leftover Z_STREAM_END would make Read return nothing after the rewind.
    lastResult_ = Z_OK;
    // Restart where the compressed data began, which need not be the start
    // of the underlying stream.
    stream_.Seek(startPos_, soBeginning);
    streamPos_ = startPos_;
  } else if ((offset >= 0 && origin == soCurrent) || (origin == soBeginning && offset > int64_t(zrec_.total_out))) {
    // Turns the absolute target into a distance: from 100 bytes produced, a seek to 300 skips 200.
    if (origin == soBeginning) offset -= int64_t(zrec_.total_out);
    if (offset > 0) {
      uint8_t scratch[8192];
      while (offset > 0) {
        const int64_t n = std::min<int64_t>(offset, sizeof scratch);
        ReadBuffer(scratch, n);
        offset -= n;
      }
    }
  } else if (offset == 0 && origin == soEnd) {
    uint8_t scratch[8192];
    while (Read(scratch, sizeof scratch) > 0) {
    }
  } else {
    throw EZDecompressionError(kInvalidOperation);
  }
  return int64_t(zrec_.total_out);
}
