/*
 * Gives random access to the bytes of a memory block, a file or a stream through one ReadAt
 * contract: the request is cut to what remains, the count read is returned, and an offset at or
 * past the end yields 0. ReadExact builds on that count.
 */
#include "imageio/probesource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/stream.h"

bool TIEProbeSource::ReadExact(uint64_t offset, std::span<uint8_t> out) const {
  // On false, the front of out may already be overwritten.
  return ReadAt(offset, out) == out.size();
}

size_t TIEMemoryProbeSource::ReadAt(uint64_t offset, std::span<uint8_t> out) const {
  if (offset >= bytes_.size()) return 0;
  // The check above keeps the subtraction from wrapping: offset 90 of 100 bytes leaves 10.
  const size_t count = static_cast<size_t>(std::min<uint64_t>(out.size(), bytes_.size() - offset));
  if (count > 0) std::memcpy(out.data(), bytes_.data() + offset, count);
  return count;
}

TIEFileProbeSource::TIEFileProbeSource(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return;
  struct stat st {};
  // Only regular files have a size worth trusting; anything else reads as empty.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    // Keeps the destructor from closing the descriptor again.
    fd_ = -1;
    return;
  }
  size_ = static_cast<uint64_t>(st.st_size);
}

TIEFileProbeSource::~TIEFileProbeSource() {
  if (fd_ >= 0) ::close(fd_);
}

size_t TIEFileProbeSource::ReadAt(uint64_t offset, std::span<uint8_t> out) const {
  if (fd_ < 0 || offset >= size_) return 0;
  size_t done = 0;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
  // pread may deliver less than asked, so the loop goes on until an error or the end of a file
  // that has shrunk.
  while (done < want) {
    const ssize_t got = ::pread(fd_, out.data() + done, want - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

TIEStreamProbeSource::TIEStreamProbeSource(TStream& stream) : stream_(stream) {
  // Offsets count from here: a stream of 250 bytes at position 100 has size 150.
  start_ = stream.Position();
  const int64_t size = stream.Size();
  size_ = size > start_ ? static_cast<uint64_t>(size - start_) : 0;
}

size_t TIEStreamProbeSource::ReadAt(uint64_t offset, std::span<uint8_t> out) const {
  if (offset >= size_) return 0;
  const uint64_t want = std::min<uint64_t>(out.size(), size_ - offset);
  stream_.SetPosition(start_ + static_cast<int64_t>(offset));
  const int64_t got = stream_.Read(out.data(), static_cast<int64_t>(want));
  // Puts the stream back where the constructor found it, even after a failed read.
  stream_.SetPosition(start_);
  return got > 0 ? static_cast<size_t>(got) : 0;
}
