/*
 * Moves bytes to and from a file descriptor or a growing vector behind one seekable interface.
 * Read and Write return how much they moved; ReadBuffer and WriteBuffer turn a shortfall into
 * EStreamError. Reading and writing share one position: the kernel's file offset for a descriptor,
 * pos_ for memory.
 */
#include "platform/stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

int64_t TStream::GetSize() {
  const int64_t pos = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  // A negative count throws too, as both Read methods here return 0 for it.
  if (count != 0 && Read(buffer, count) != count) throw EStreamError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EStreamError("Stream write error");
}

// --- THandleStream ---

THandleStream::~THandleStream() {
  if (owns_ && fd_ >= 0) ::close(fd_);
}

void THandleStream::SetSize(int64_t newSize) {
  if (newSize < 0 || ::ftruncate(fd_, newSize) != 0)
    throw EStreamError(std::string("Stream size error: ") + std::strerror(errno));
  // ftruncate leaves the file offset alone; without this, a write after shrinking would leave a
  // gap of zeros.
  if (Position() > newSize) Seek(newSize, soBeginning);
}

int64_t THandleStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(fd_, out + done, size_t(count - done));
    // A signal before any byte came is no error: try again. End of file and a real error both end
    // the loop with the count so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t THandleStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd_, in + done, size_t(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
  const off_t r = ::lseek(fd_, offset, whence);
  return r < 0 ? -1 : int64_t(r);
}

// --- TMemoryStream ---

void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) throw EStreamError("Stream size error");
  data_.resize(size_t(newSize));
  if (pos_ > newSize) pos_ = newSize;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || pos_ >= int64_t(data_.size())) return 0;
  const int64_t n = std::min<int64_t>(count, int64_t(data_.size()) - pos_);
  std::memcpy(buffer, data_.data() + pos_, size_t(n));
  pos_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t end = pos_ + count;
  // Writing past the end fills the gap with zeros: with 4 bytes held and pos_ at 10, writing 2
  // makes 12.
  if (end > int64_t(data_.size())) data_.resize(size_t(end));
  std::memcpy(data_.data() + pos_, buffer, size_t(count));
  pos_ = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t target = origin == soBeginning ? offset
                   : origin == soCurrent ? pos_ + offset
                                         : int64_t(data_.size()) + offset;
  // A target before the start becomes 0, where lseek fails with -1. One past the end is kept, and
  // Read returns 0 there.
  if (target < 0) target = 0;
  pos_ = target;
  return pos_;
}
