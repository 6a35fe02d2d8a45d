/*
 * Keeps a run of bytes in one of three ways: a memory file made and written here, a read-only
 * mapping of a descriptor handed in, or a view into another object's read-only bytes. An object
 * takes on one of these once, since each refuses when base_ is set and changes the members only on
 * success. Afterwards fd_ is open only in the maker and mapped_ is false only in a view, which
 * decides what the destructor and Release may touch.
 */
#include "platform/sharedbytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace lf {

namespace {

std::string SystemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

TSharedBytes::~TSharedBytes() {
  // A view holds another object's base_, so unmapping it here would pull the pages from under
  // their owner.
  if (base_ && mapped_) munmap(base_, size_t(capacity_));
  if (fd_ >= 0) close(fd_);
}

bool TSharedBytes::Create(uint64_t capacity, std::string& error) {
  if (base_) {
    error = "the shared bytes exist already";
    return false;
  }
  if (capacity == 0 || capacity > uint64_t(std::numeric_limits<off_t>::max())) {
    error = "the shared bytes cannot be of that size";
    return false;
  }
  const int fd = memfd_create("lumaforge-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    error = SystemError("cannot create a memory file");
    return false;
  }
  // Mapped before the seals: once they are on, no writable mapping can be
  // made, and the one made here is the only one there is.
  void* p = MAP_FAILED;
  if (ftruncate(fd, off_t(capacity)) != 0)
    error = SystemError("cannot size a memory file");
  else if ((p = mmap(nullptr, size_t(capacity), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED)
    error = SystemError("cannot map a memory file");
  else if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0)
    error = SystemError("cannot seal a memory file");
  else {
    fd_ = fd;
    base_ = static_cast<uint8_t*>(p);
    capacity_ = capacity;
    size_ = 0;
    return true;
  }
  // Only failures get here: p is still MAP_FAILED when sizing or mapping failed, and the error
  // text was made before these calls can change errno.
  if (p != MAP_FAILED) munmap(p, size_t(capacity));
  close(fd);
  return false;
}

bool TSharedBytes::MapToRead(int fd, uint64_t size, std::string& error) {
  if (base_) {
    error = "the shared bytes exist already";
    return false;
  }
  struct stat st {};
  const int seals = fcntl(fd, F_GET_SEALS);
  // F_GET_SEALS answers -1 on failure, which has every bit set and would pass the F_SEAL_SHRINK
  // test, hence the separate check for a negative value.
  if (size == 0 || fstat(fd, &st) != 0 || st.st_size < 0 || uint64_t(st.st_size) < size || seals < 0 ||
      !(seals & F_SEAL_SHRINK)) {
    error = "the shared bytes are not in a sealed memory file as large as they should be";
    return false;
  }
  // Mapped to be read whole: the pages are mapped in one call, not fault
  // by fault.
  void* p = mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (p == MAP_FAILED) {
    error = SystemError("cannot map the shared bytes");
    return false;
  }
  base_ = static_cast<uint8_t*>(p);
  capacity_ = size_ = size;
  return true;
}

bool TSharedBytes::ViewOf(const TSharedBytes& whole, uint64_t size, std::string& error) {
  // A maker's object (fd_ not -1) is refused as the source, since its bytes can still be
  // rewritten.
  if (base_ || whole.fd_ >= 0 || size == 0 || size > whole.size_) {
    error = "the shared bytes cannot be read there";
    return false;
  }
  base_ = whole.base_;
  capacity_ = size_ = size;
  mapped_ = false;
  return true;
}

void TSharedBytes::Release() {
  if (base_ && mapped_) madvise(base_, size_t(capacity_), MADV_DONTNEED);
}

}  // namespace lf
