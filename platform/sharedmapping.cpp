#include "platform/sharedmapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

namespace lf {

namespace {

// A memory file system when there is one (the user's runtime folder,
// /dev/shm): a picture in a disk-backed temporary folder would be written
// out to disk.
std::filesystem::path SharedFolder() {
  std::error_code ec;
  for (const char* candidate : {static_cast<const char*>(std::getenv("XDG_RUNTIME_DIR")), "/dev/shm"}) {
    if (candidate && *candidate && std::filesystem::is_directory(candidate, ec) && access(candidate, W_OK) == 0)
      return candidate;
  }
  return std::filesystem::temp_directory_path(ec);
}

// The error of a size no mapping can have.
bool TooLarge(uint64_t size, std::string& error) {
  if (size <= uint64_t(SIZE_MAX) && size <= uint64_t(std::numeric_limits<off_t>::max())) return false;
  error = "the shared picture memory would be too large";
  return true;
}

// Writes `size` bytes at the start of the file; false, with why in
// `error`, when not all of them could be written.
bool WriteMemoryFile(int fd, const void* bytes, size_t size, std::string& error) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t at = 0; at < size;) {
    const ssize_t n = pwrite(fd, p + at, size - at, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write a memory file: " + std::string(n < 0 ? std::strerror(errno) : "nothing written");
      return false;
    }
    at += size_t(n);
  }
  return true;
}

}  // namespace

TUniqueFd MemoryFileOf(const void* bytes, size_t size, std::string& error) {
  TUniqueFd fd(memfd_create("lumaforge-bytes", MFD_CLOEXEC));
  if (!fd) {
    error = "cannot create a memory file: " + std::string(std::strerror(errno));
    return fd;
  }
  if (!WriteMemoryFile(fd.Get(), bytes, size, error)) fd.Reset();
  return fd;
}

bool ReadMemoryFile(int fd, void* bytes, size_t size, std::string& error) {
  auto* p = static_cast<uint8_t*>(bytes);
  for (size_t at = 0; at < size;) {
    const ssize_t n = pread(fd, p + at, size - at, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? "cannot read a memory file: " + std::string(std::strerror(errno))
                    : std::string("the memory file is shorter than it should be");
      return false;
    }
    at += size_t(n);
  }
  return true;
}

TSharedMapping::~TSharedMapping() {
  if (base_) munmap(base_, size_t(size_));
  if (fd_ >= 0) close(fd_);
  Unlink();
}

bool TSharedMapping::Create(uint64_t size, std::string& error) {
  if (base_ || named_) {
    error = "the shared picture memory exists already";
    return false;
  }
  if (TooLarge(size, error)) return false;
  std::string pattern = (SharedFolder() / "lumaforge-filter-XXXXXX").string();
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);  // O_EXCL, mode 0600
  if (fd < 0) {
    error = "cannot create the shared picture file: " + std::string(std::strerror(errno));
    return false;
  }
  path_ = pattern;
  named_ = true;
  // Faulted in once here, for the helper's whole life.
  const bool mapped = SizeAndMap(fd, size, true, error);
  close(fd);
  if (!mapped) Unlink();
  return mapped;
}

bool TSharedMapping::CreateUnnamed(uint64_t size, std::string& error) {
  if (base_ || named_) {
    error = "the shared picture memory exists already";
    return false;
  }
  if (TooLarge(size, error)) return false;
  const int fd = memfd_create("lumaforge-shared", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    error = "cannot create the shared picture memory: " + std::string(std::strerror(errno));
    return false;
  }
  // Sealed at its size: the other process cannot take pages from under
  // this one's mapping by cutting the file short.
  if (!SizeAndMap(fd, size, false, error) || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    if (error.empty()) error = "cannot seal the shared picture memory: " + std::string(std::strerror(errno));
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool TSharedMapping::SizeAndMap(int fd, uint64_t size, bool populate, std::string& error) {
  const uint64_t mapped = size ? size : 1;
  if (ftruncate(fd, off_t(mapped)) != 0) {
    error = "cannot size the shared picture memory: " + std::string(std::strerror(errno));
    return false;
  }
  void* p = mmap(nullptr, size_t(mapped), PROT_READ | PROT_WRITE, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
  if (p == MAP_FAILED) {
    error = "cannot map the shared picture memory: " + std::string(std::strerror(errno));
    return false;
  }
  base_ = static_cast<uint8_t*>(p);
  size_ = mapped;
  return true;
}

bool TSharedMapping::MapForWriting(int fd, uint64_t size, std::string& error) {
  if (base_ || named_) {
    error = "the shared picture memory exists already";
    return false;
  }
  if (TooLarge(size, error)) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < 0 || uint64_t(st.st_size) < size || size == 0) {
    error = "the shared picture memory is not as large as it should be";
    return false;
  }
  void* p = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    error = "cannot map the shared picture memory: " + std::string(std::strerror(errno));
    return false;
  }
  base_ = static_cast<uint8_t*>(p);
  size_ = size;
  // The pages the other side made are mapped in one call, not fault by
  // fault at their first write.
  Populate(0, size);
  return true;
}

bool TSharedMapping::Populate(uint64_t offset, uint64_t size) {
  // Whole pages: the range is widened to the pages it touches.
  const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  if (!base_ || offset >= size_ || size == 0) return false;
  const uint64_t begin = offset / page * page, end = std::min(size_, offset + size);
  return madvise(base_ + begin, size_t(end - begin), MADV_POPULATE_WRITE) == 0;
}

void TSharedMapping::Unlink() {
  if (named_) unlink(path_.c_str());
  named_ = false;
}

}  // namespace lf
