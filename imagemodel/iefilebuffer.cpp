#include "imagemodel/iefilebuffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>

namespace {

// errno of the last failed open of a temporary file on this thread.
thread_local int lastOpenError = 0;

uint32_t RandomWord() {
  static std::mutex lock;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard guard(lock);
  return std::uniform_int_distribution<uint32_t>(0, 2147483646u)(generator);
}

std::string HexName(const std::string& prefix, const std::string& directory) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08X", RandomWord());
  return directory + prefix + "-" + digits + ".tmp";
}

}  // namespace

std::string IETempDirectory() {
  std::string dir = TempDirectory;
  if (dir.empty()) {
    const char* env = std::getenv("TMPDIR");
    dir = (env && *env) ? env : "/tmp";
  }
  if (dir.back() != '/') dir += '/';
  return dir;
}

void UniqueTempFileName(const std::string& prefix, const std::string& directory, std::string& name) {
  struct stat st;
  do {
    name = HexName(prefix, directory);
  } while (::lstat(name.c_str(), &st) == 0);
}

void IETempFileName(std::string& name) { UniqueTempFileName("ietemp", IETempDirectory(), name); }

// --- TIETemporaryFileStream ---

namespace {

int OpenPrivateFile(const std::string& fileName) {
  // O_EXCL never follows a link and fails on a name that appeared since the
  // name was chosen; the caller picks a fresh name then.
  const int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    lastOpenError = errno;
    throw std::runtime_error("Unable to create " + fileName);
  }
  // The file is private from here on: no other process can open it, and it
  // goes away with its handle.
  ::unlink(fileName.c_str());
  return fd;
}

}  // namespace

TIETemporaryFileStream::TIETemporaryFileStream(const std::string& fileName)
    : THandleStream(OpenPrivateFile(fileName), true) {}

bool TIETemporaryFileStream::Reserve(int64_t size) {
  if (size < 0) return false;
  if (size == 0) return ::ftruncate(fd_, 0) == 0;
  // Refuse a size the disk cannot hold before reserving anything: a failed
  // reservation of a huge size would fill the disk for a moment.
  struct statvfs fs;
  if (::fstatvfs(fd_, &fs) == 0 && uint64_t(size) > uint64_t(fs.f_bavail) * fs.f_frsize) {
    ::ftruncate(fd_, 0);
    return false;
  }
  const int rc = ::posix_fallocate(fd_, 0, size);
  if (rc == 0) return true;
  // Some file systems cannot reserve space: only set the size there.
  if (rc == EOPNOTSUPP || rc == EINVAL) return ::ftruncate(fd_, size) == 0;
  ::ftruncate(fd_, 0);  // give back what a failed reservation took
  return false;
}

bool TIETemporaryFileStream::ReadAt(int64_t position, void* buffer, int64_t count) const {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    const ssize_t n = ::pread(fd_, out, size_t(count), position);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::memset(out, 0, size_t(count));
      return false;
    }
    if (n == 0) {  // past the end of the file
      std::memset(out, 0, size_t(count));
      return true;
    }
    out += n;
    position += n;
    count -= n;
  }
  return true;
}

bool TIETemporaryFileStream::WriteAt(int64_t position, const void* buffer, int64_t count) {
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    const ssize_t n = ::pwrite(fd_, in, size_t(count), position);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in += n;
    position += n;
    count -= n;
  }
  return true;
}

// --- TIEFileBuffer ---

TIEFileBuffer::~TIEFileBuffer() { Close(); }

bool TIEFileBuffer::AllocateFile(const std::string& prefix, int64_t size) {
  const std::string dir = IETempDirectory();
  Failed = false;
  try {
    // A name taken between the check and the open makes the open fail; try
    // a few fresh names before giving up.
    for (int attempt = 0;; ++attempt) {
      UniqueTempFileName(prefix, dir, FileName);
      try {
        Stream = std::make_unique<TIETemporaryFileStream>(FileName);
        break;
      } catch (const std::runtime_error&) {
        if (lastOpenError != EEXIST || attempt >= 16) throw;
      }
    }
    if (!Stream->Reserve(size)) {
      Stream.reset();
      return false;
    }
    return true;
  } catch (...) {
    Stream.reset();
    return false;
  }
}

bool TIEFileBuffer::SetSize(int64_t size) { return Stream && Stream->Reserve(size); }

uint8_t* TIEFileBuffer::Map(TIEAccess access, int64_t position, int64_t size) {
  if (size < 0 || position < 0) return nullptr;
  uint8_t* block = static_cast<uint8_t*>(std::malloc(size_t(size > 0 ? size : 1)));
  if (!block) return nullptr;
  if (access & ieaRead) {
    if (Stream) {
      if (!Stream->ReadAt(position, block, size)) Failed = true;
    } else {
      std::memset(block, 0, size_t(size));
    }
  }
  try {
    Views.push_back(TIEFileView{position, size, block, access});
  } catch (const std::bad_alloc&) {
    std::free(block);
    return nullptr;
  }
  return block;
}

int32_t TIEFileBuffer::IndexOfView(const uint8_t* block) const {
  for (size_t i = 0; i < Views.size(); ++i)
    if (Views[i].Block == block) return int32_t(i);
  return -1;
}

void TIEFileBuffer::Unmap(uint8_t* block) {
  const int32_t i = IndexOfView(block);
  if (i < 0) return;
  const TIEFileView view = Views[size_t(i)];
  if ((view.Access & ieaWrite) && Stream) {
    if (!Stream->WriteAt(view.Position, view.Block, view.Size)) Failed = true;
  }
  Views.erase(Views.begin() + i);
  std::free(view.Block);
}

void TIEFileBuffer::UnmapAll() {
  if (!Stream) return;
  while (!Views.empty()) Unmap(Views.back().Block);
}

bool TIEFileBuffer::CopyTo(TIEFileBuffer& dest, int64_t position, int64_t size) {
  if (!Stream || !dest.Stream) return true;
  UnmapAll();
  dest.UnmapAll();
  constexpr int64_t kChunk = 0x100000;
  std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[kChunk]);
  if (!work) return false;
  bool ok = true;
  while (size > 0 && ok) {
    const int64_t n = size < kChunk ? size : kChunk;
    ok = Stream->ReadAt(position, work.get(), n) && dest.Stream->WriteAt(position, work.get(), n);
    position += n;
    size -= n;
  }
  if (!ok) dest.Failed = true;
  return ok;
}

void TIEFileBuffer::Close() {
  if (!Stream) return;
  UnmapAll();
  Stream.reset();
  // The file was unlinked when it was created; a second delete by name is
  // not needed (and could remove somebody else's file of the same name).
}
