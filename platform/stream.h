#pragma once
// The abstract byte stream every reader and writer works on, with the two
// plain implementations the rest build on: a stream over a file descriptor
// and a growable memory stream.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// Seek origins.
enum TSeekOrigin : uint16_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// Raised by streams for failures that are not short reads or writes.
class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TStream {
 public:
  virtual ~TStream() = default;

  virtual int64_t GetSize();
  virtual void SetSize(int64_t newSize) = 0;
  // Bytes actually read / written; never throws for a short transfer.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, soBeginning); }
  int64_t Size() { return GetSize(); }

  // Reads exactly count bytes or throws EStreamError("Stream read error").
  void ReadBuffer(void* buffer, int64_t count);
  // Writes exactly count bytes or throws EStreamError("Stream write error").
  void WriteBuffer(const void* buffer, int64_t count);
};

// A stream over an open file descriptor; owns it when told so.
class THandleStream : public TStream {
 public:
  explicit THandleStream(int fd, bool ownsHandle = false) : fd_(fd), owns_(ownsHandle) {}
  ~THandleStream() override;
  THandleStream(const THandleStream&) = delete;
  THandleStream& operator=(const THandleStream&) = delete;

  void SetSize(int64_t newSize) override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int Handle() const { return fd_; }

 protected:
  int fd_ = -1;
  bool owns_ = false;
};

// A growable in-memory stream that owns its bytes.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;

  void SetSize(int64_t newSize) override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return int64_t(data_.size()); }

  uint8_t* Memory() { return data_.data(); }
  const uint8_t* Memory() const { return data_.data(); }
  void Clear() {
    data_.clear();
    pos_ = 0;
  }
  std::vector<uint8_t>& Bytes() { return data_; }

 private:
  std::vector<uint8_t> data_;
  int64_t pos_ = 0;
};
