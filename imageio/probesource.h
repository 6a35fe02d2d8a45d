#pragma once
// The bytes that content recognition looks at.
//
// Probes never move a stream: they read at offsets counted from the position
// where recognition started, so "putting the stream back" is implicit and a
// probe cannot leave a caller's stream somewhere unexpected. A source is
// either a block of memory or an open file; an adapter over the image
// model's streams can implement the same two calls.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

class TIEProbeSource {
 public:
  virtual ~TIEProbeSource() = default;
  // Number of bytes from the start position to the end of the data.
  virtual uint64_t Size() const = 0;
  // Copies up to out.size() bytes found at Offset into out and returns how
  // many were copied (fewer at the end of the data, 0 beyond it).
  virtual size_t ReadAt(uint64_t offset, std::span<uint8_t> out) const = 0;

  // True when all of out could be filled from Offset.
  bool ReadExact(uint64_t offset, std::span<uint8_t> out) const;
};

// A source over a block of memory owned by the caller.
class TIEMemoryProbeSource final : public TIEProbeSource {
 public:
  explicit TIEMemoryProbeSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  size_t ReadAt(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  std::span<const uint8_t> bytes_;
};

class TStream;

// A source over a stream, from the stream's position at construction on.
// Every read puts the stream back where it found it.
class TIEStreamProbeSource final : public TIEProbeSource {
 public:
  explicit TIEStreamProbeSource(TStream& stream);
  uint64_t Size() const override { return size_; }
  size_t ReadAt(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  TStream& stream_;
  int64_t start_ = 0;
  uint64_t size_ = 0;
};

// A source over a file opened read-only by its UTF-8 path. IsOpen is false
// when the file cannot be opened; such a source is empty.
class TIEFileProbeSource final : public TIEProbeSource {
 public:
  explicit TIEFileProbeSource(const std::string& path);
  ~TIEFileProbeSource() override;
  TIEFileProbeSource(const TIEFileProbeSource&) = delete;
  TIEFileProbeSource& operator=(const TIEFileProbeSource&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  uint64_t Size() const override { return size_; }
  size_t ReadAt(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};
