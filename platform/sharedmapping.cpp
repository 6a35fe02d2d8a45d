#include "platform/sharedmapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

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
  const bool mapped = SizeAndMap(fd, size, error);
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
  const int fd = memfd_create("lumaforge-shared", MFD_CLOEXEC);
  if (fd < 0) {
    error = "cannot create the shared picture memory: " + std::string(std::strerror(errno));
    return false;
  }
  if (!SizeAndMap(fd, size, error)) {
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool TSharedMapping::SizeAndMap(int fd, uint64_t size, std::string& error) {
  const uint64_t mapped = size ? size : 1;
  if (ftruncate(fd, off_t(mapped)) != 0) {
    error = "cannot size the shared picture memory: " + std::string(std::strerror(errno));
    return false;
  }
  // Faulted in once here, for the other process's whole life.
  void* p = mmap(nullptr, size_t(mapped), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (p == MAP_FAILED) {
    error = "cannot map the shared picture memory: " + std::string(std::strerror(errno));
    return false;
  }
  base_ = static_cast<uint8_t*>(p);
  size_ = mapped;
  return true;
}

bool TSharedMapping::Map(int fd, uint64_t size, bool writable, std::string& error) {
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
  void* p = mmap(nullptr, size_t(size), PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    error = "cannot map the shared picture memory: " + std::string(std::strerror(errno));
    return false;
  }
  base_ = static_cast<uint8_t*>(p);
  size_ = size;
  return true;
}

void TSharedMapping::Unlink() {
  if (named_) unlink(path_.c_str());
  named_ = false;
}

}  // namespace lf
