#include "imagemodel/iestreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

namespace {

// The name as the messages show it: expanded to a full path.
std::string FullPathOf(const std::string& fileName) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(fileName), ec);
  return ec ? fileName : full.string();
}

[[noreturn]] void ThrowFileError(bool creating, const std::string& fileName, int err) {
  const std::string text = std::string(creating ? "Cannot create file \"" : "Cannot open file \"") +
                           FullPathOf(fileName) + "\". " + std::strerror(err);
  if (creating) throw EFCreateError(text);
  throw EFOpenError(text);
}

// Opens or creates the file; throws the stream error on failure.
int OpenFileHandle(const std::string& fileName, uint16_t mode) {
  if (mode == fmCreate) {
    const int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) ThrowFileError(true, fileName, errno);
    return fd;
  }
  const unsigned access = mode & 3u;
  const unsigned share = mode & 0xF0u;
  // Refused before any system call; EINVAL gives the message its reason.
  if (access > 2 || share > fmShareDenyNone) ThrowFileError(false, fileName, EINVAL);
  static constexpr int kAccessFlags[3] = {O_RDONLY, O_WRONLY, O_RDWR};
  const int fd = ::open(fileName.c_str(), kAccessFlags[access] | O_CLOEXEC);
  if (fd < 0) ThrowFileError(false, fileName, errno);
  // A folder opens on POSIX but cannot be read as a file.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    ThrowFileError(false, fileName, EISDIR);
  }
  return fd;
}

}  // namespace

// --- TIEWideFileStream ---

TIEWideFileStream::TIEWideFileStream(const std::string& fileName, uint16_t mode)
    : THandleStream(OpenFileHandle(fileName, mode), /*ownsHandle=*/true) {}

// --- TIEBufferedReadStream ---

TIEBufferedReadStream::TIEBufferedReadStream(TStream& source, int32_t bufferSize, bool relative) : source_(source) {
  position_ = source.Position();
  if (position_ < 0) position_ = 0;
  base_ = relative ? position_ : 0;
  sourceSize_ = source.Size();
  SetBufferSize(bufferSize);
}

void TIEBufferedReadStream::SetBufferSize(int32_t n) {
  // The old block is released before the new one is taken.
  std::vector<uint8_t>().swap(buffer_);
  buffer_.resize(size_t(std::max<int32_t>(n, 1)));
  Refill();
}

void TIEBufferedReadStream::Refill() {
  source_.SetPosition(position_);
  const int64_t got = source_.Read(buffer_.data(), int64_t(buffer_.size()));
  // Bytes the source did not deliver read as zeros, never as stale data.
  const size_t kept = size_t(std::clamp<int64_t>(got, 0, int64_t(buffer_.size())));
  std::fill(buffer_.begin() + std::ptrdiff_t(kept), buffer_.end(), uint8_t(0));
  bufferIndex_ = 0;
}

void TIEBufferedReadStream::SetSize(int64_t) {}

int64_t TIEBufferedReadStream::Read(void* buffer, int64_t count) {
  if (count > int64_t(buffer_.size())) {
    // Grow to the count, but not beyond what the source still holds: a
    // huge count from a damaged file must not become a huge allocation.
    const int64_t left = sourceSize_ - position_;
    const int64_t wanted = std::min<int64_t>({count, left, std::numeric_limits<int32_t>::max()});
    if (wanted > int64_t(buffer_.size())) SetBufferSize(int32_t(wanted));
  }
  if (count < 1) return 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  const int64_t bufferSize = int64_t(buffer_.size());
  while (done < count && position_ < sourceSize_) {
    if (bufferIndex_ == bufferSize) Refill();
    const int64_t n = std::min({count - done, sourceSize_ - position_, bufferSize - bufferIndex_});
    std::memcpy(out + done, buffer_.data() + bufferIndex_, size_t(n));
    done += n;
    bufferIndex_ += n;
    position_ += n;
  }
  return done;
}

int64_t TIEBufferedReadStream::Write(const void*, int64_t) {
  throw EStreamError("TIEBufferedReadStream cannot write!");
}

int64_t TIEBufferedReadStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t target = origin == soBeginning ? base_ + offset
                   : origin == soCurrent ? position_ + offset
                                         : sourceSize_ - offset;
  if (target < 0) target = 0;
  if (target != position_) {
    // A target inside the block in hand moves within it: readers that go
    // back and forth over nearby bytes (blocks that share their data) must
    // not read the whole block again for each.
    const int64_t start = position_ - bufferIndex_;
    if (target >= start && target <= start + int64_t(buffer_.size())) {
      bufferIndex_ = target - start;
      position_ = target;
    } else {
      position_ = target;
      Refill();
    }
  }
  return position_ - base_;
}

// --- TIEBufferedWriteStream ---

TIEBufferedWriteStream::TIEBufferedWriteStream(TStream& target, std::atomic<bool>& aborting, int32_t bufferSize)
    : target_(target), aborting_(aborting), buffer_(size_t(std::max(bufferSize, 1))) {}

TIEBufferedWriteStream::~TIEBufferedWriteStream() { Flush(); }

bool TIEBufferedWriteStream::Flush() {
  if (fill_ == 0) return true;
  const int64_t count = int64_t(fill_);
  fill_ = 0;
  int64_t written = 0;
  try {
    written = target_.Write(buffer_.data(), count);
  } catch (...) {
    // Runs from the destructor too: a target that raises counts as one
    // that wrote nothing.
  }
  if (written == count) return true;
  aborting_ = true;
  return false;
}

int64_t TIEBufferedWriteStream::GetSize() {
  Flush();
  return target_.Size();
}

void TIEBufferedWriteStream::SetSize(int64_t newSize) {
  Flush();
  target_.SetSize(newSize);
}

int64_t TIEBufferedWriteStream::Read(void* buffer, int64_t count) {
  Flush();
  return target_.Read(buffer, count);
}

int64_t TIEBufferedWriteStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  if (count > int64_t(buffer_.size() - fill_) && !Flush()) return 0;
  if (count >= int64_t(buffer_.size())) return target_.Write(buffer, count);
  std::memcpy(buffer_.data() + fill_, buffer, size_t(count));
  fill_ += size_t(count);
  return count;
}

int64_t TIEBufferedWriteStream::Seek(int64_t offset, TSeekOrigin origin) {
  Flush();
  return target_.Seek(offset, origin);
}

// --- TIEMemStream ---

TIEMemStream::TIEMemStream(const void* buffer, int64_t size)
    : data_(static_cast<const uint8_t*>(buffer)), size_(buffer && size > 0 ? size : 0) {}

int64_t TIEMemStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || pos_ >= size_) return 0;
  const int64_t n = std::min(count, size_ - pos_);
  std::memcpy(buffer, data_ + pos_, size_t(n));
  pos_ += n;
  return n;
}

int64_t TIEMemStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t target = origin == soBeginning ? offset : origin == soCurrent ? pos_ + offset : size_ + offset;
  pos_ = std::max<int64_t>(target, 0);
  return pos_;
}

// --- TNulStream ---

void TNulStream::SetSize(int64_t) {}

int64_t TNulStream::Advance(int64_t count) {
  if (count <= 0) return 0;
  pos_ += count;
  if (pos_ >= size_) size_ = pos_;
  return count;
}

int64_t TNulStream::Read(void*, int64_t count) { return Advance(count); }
int64_t TNulStream::Write(const void*, int64_t count) { return Advance(count); }

int64_t TNulStream::Seek(int64_t offset, TSeekOrigin origin) {
  if (origin == soEnd) {
    pos_ = size_ - offset;
  } else {
    pos_ = origin == soBeginning ? offset : pos_ + offset;
    if (pos_ >= size_) size_ = pos_;
  }
  return pos_;
}

// --- free routines ---

void WriteOrAbort(TStream& stream, std::atomic<bool>& aborting, const void* buffer, int64_t count) {
  if (count <= 0) return;
  int64_t written = 0;
  try {
    written = stream.Write(buffer, count);
  } catch (...) {
    // A stream that raises counts as one that wrote nothing: the writers
    // test the flag and must not see an exception (some run under C
    // libraries' callbacks).
    written = 0;
  }
  if (written < count) aborting.store(true, std::memory_order_relaxed);
}

void WriteOrAbort(TStream& stream, const TIOProgressRecord& progress, const void* buffer, int64_t count) {
  std::atomic<bool> shortWrite{false};
  WriteOrAbort(stream, shortWrite, buffer, count);
  if (shortWrite) progress.Abort(iearFileAccess);
}

void WriteStringToStream(TStream& stream, const std::string& s) {
  if (s.size() > size_t(std::numeric_limits<int32_t>::max())) throw EStreamError("Stream write error");
  const uint32_t n = uint32_t(s.size());
  const uint8_t len[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  stream.WriteBuffer(len, 4);
  stream.WriteBuffer(s.data(), int64_t(s.size()));
}

bool ReadStringFromStream(TStream& stream, std::string& s) {
  s.clear();
  uint8_t len[4] = {0, 0, 0, 0};
  const int64_t got = stream.Read(len, 4);
  if (got == 0) return true;
  if (got != 4) return false;
  const int32_t n = int32_t(uint32_t(len[0]) | uint32_t(len[1]) << 8 | uint32_t(len[2]) << 16 | uint32_t(len[3]) << 24);
  if (n < 0) return false;
  if (n == 0) return true;
  const int64_t pos = stream.Position();
  const int64_t size = stream.Size();
  if (pos < 0 || size - pos < n) return false;
  s.resize(size_t(n));
  if (stream.Read(s.data(), n) != n) {
    s.clear();
    return false;
  }
  return true;
}
