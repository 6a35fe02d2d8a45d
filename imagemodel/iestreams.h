#pragma once
// The small streams the image code reads and writes through: files opened
// by UTF-8 name, a buffered read-only view of another stream, a buffer
// that collects small writes, a read-only view of a caller's memory block and a stream that only counts; plus the
// write that flags a job as failed instead of raising, and the
// length-prefixed string form used by layer records.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "imagemodel/ieprogress.h"
#include "platform/stream.h"

// A file could not be opened: "Cannot open file "<full path>". <system text>".
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
// A file could not be created: "Cannot create file "<full path>". <system text>".
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// Open modes: an access field (bits 0-1) or'ed with a share field (bits 4-7),
// or fmCreate alone.
constexpr uint16_t fmCreate = 0xFFFF;
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;

// A file stream opened by UTF-8 name. fmCreate creates or truncates the
// file for reading and writing; any other mode opens an existing file with
// the access of its access field. A mode whose access field is 3 or whose
// share field is above fmShareDenyNone is refused before the file is
// touched. The share field is checked but otherwise has no effect: POSIX
// files carry no share modes, and advisory locks would only get in the way
// of the program's own second look at a file it is writing.
// Throws EFOpenError / EFCreateError; no object exists after a failure.
class TIEWideFileStream : public THandleStream {
 public:
  TIEWideFileStream(const std::string& fileName, uint16_t mode);
};

// A read-only buffered view of another stream (not owned), for parsers
// that read single bytes or small records. The end of data is the source's
// size taken at creation. With `relative` set, the source's position at
// creation counts as position 0 of this stream.
//
// Seek from the end counts a positive offset back from the end (target =
// size - offset), unlike TMemoryStream; Seek(0, soEnd) is the size either
// way. A target before the start of the source is taken as its start.
class TIEBufferedReadStream : public TStream {
 public:
  TIEBufferedReadStream(TStream& source, int32_t bufferSize, bool relative);

  // Frees the old buffer, allocates `n` bytes (at least 1) and refills it at
  // the current position.
  void SetBufferSize(int32_t n);
  int32_t BufferSize() const { return int32_t(buffer_.size()); }

  int64_t GetSize() override { return sourceSize_ - base_; }
  void SetSize(int64_t newSize) override;
  // A count above the buffer size grows the buffer to that count (but never
  // past the bytes the source still holds) for the rest of the stream's life.
  int64_t Read(void* buffer, int64_t count) override;
  // Always throws EStreamError "TIEBufferedReadStream cannot write!".
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

 private:
  void Refill();

  TStream& source_;
  std::vector<uint8_t> buffer_;
  int64_t position_ = 0;  // absolute source position of the next byte
  int64_t bufferIndex_ = 0;
  int64_t sourceSize_ = 0;
  int64_t base_ = 0;
};

// Collects the small writes of a writer that puts out a row or a few codes
// at a time into one block before they reach `target` (not owned): each
// write to a file is a system call. The block goes out when full, before
// any other operation on the stream and on Flush or destruction. A target
// that takes less than the block sets `aborting` (the writers' failure
// channel); the write that sent it then reports 0 bytes.
class TIEBufferedWriteStream : public TStream {
 public:
  TIEBufferedWriteStream(TStream& target, std::atomic<bool>& aborting, int32_t bufferSize = 1 << 20);
  ~TIEBufferedWriteStream() override;
  TIEBufferedWriteStream(const TIEBufferedWriteStream&) = delete;
  TIEBufferedWriteStream& operator=(const TIEBufferedWriteStream&) = delete;

  // Sends the collected bytes; false when the target took fewer.
  bool Flush();

  int64_t GetSize() override;
  void SetSize(int64_t newSize) override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

 private:
  TStream& target_;
  std::atomic<bool>& aborting_;
  std::vector<uint8_t> buffer_;
  size_t fill_ = 0;
};

// A read-only stream over a caller's memory block, neither copied nor
// freed; the block must outlive the stream. Write and SetSize do nothing.
class TIEMemStream : public TStream {
 public:
  TIEMemStream(const void* buffer, int64_t size);

  int64_t GetSize() override { return size_; }
  void SetSize(int64_t) override {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void*, int64_t) override { return 0; }
  // From the end the target is size + offset; a target before 0 is 0.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  const uint8_t* Memory() const { return data_; }

 private:
  const uint8_t* data_;
  int64_t size_;
  int64_t pos_ = 0;
};

// Swallows everything and only counts, so that a writer can be run to
// learn the size of its output. Seek from the end counts a positive offset
// back from the end (target = size - offset) and leaves the size alone.
class TNulStream : public TStream {
 public:
  int64_t GetSize() override { return size_; }
  void SetSize(int64_t newSize) override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

 private:
  int64_t Advance(int64_t count);
  int64_t pos_ = 0;
  int64_t size_ = 0;
};

// Writes `count` bytes; when fewer were written (or the stream raised),
// sets `aborting` to true. Never clears the flag and never throws.
void WriteOrAbort(TStream& stream, std::atomic<bool>& aborting, const void* buffer, int64_t count);
// The same, setting the job's flag through its progress record, with the
// reason that the file cannot be written.
void WriteOrAbort(TStream& stream, const TIOProgressRecord& progress, const void* buffer, int64_t count);

// Writes the length of `s` as a 4-byte little-endian signed integer, then
// its bytes. Throws EStreamError on a short write or a string of 2 GiB or
// more.
void WriteStringToStream(TStream& stream, const std::string& s);
// Reads a string written by WriteStringToStream. A stream that delivers no
// length byte at all yields the empty string. False, with `s` empty, for a
// truncated length, a negative length or one larger than what the stream
// still holds (nothing is allocated for it), or a short read.
bool ReadStringFromStream(TStream& stream, std::string& s);
