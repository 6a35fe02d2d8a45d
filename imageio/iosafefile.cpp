#include "imageio/iosafefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace {

// Opens a new, not yet existing file beside `target`; -1 on failure with
// errno set.
int CreateTempBeside(const std::string& target, std::string& name) {
  const std::filesystem::path t(target);
  const std::filesystem::path dir = t.has_parent_path() ? t.parent_path() : std::filesystem::path(".");
  std::random_device rd;
  std::mt19937_64 gen((uint64_t(rd()) << 32) ^ rd() ^ uint64_t(::getpid()));
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix(8, '0');
    for (auto& c : suffix) c = kDigits[gen() % 36];
    name = (dir / ("." + t.filename().string() + "." + suffix + ".tmp")).string();
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

int OpenTempOrThrow(const std::string& target, std::string& name) {
  const int fd = CreateTempBeside(target, name);
  if (fd < 0) {
    const std::string why = std::strerror(errno);
    throw EFCreateError("Cannot create file \"" + std::filesystem::absolute(target).string() + "\". " + why);
  }
  return fd;
}

// The file a save through `target` must replace: a symbolic link is
// followed (link by link, relative links against their own folder) so that
// the link stays and its target gets the new contents.
std::string ResolveLinks(const std::string& target) {
  namespace fs = std::filesystem;
  fs::path p(target);
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
    const fs::path next = fs::read_symlink(p, ec);
    if (ec) break;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p.string();
}

}  // namespace

TIESafeFileStream::TIESafeFileStream(const std::string& target)
    : THandleStream(-1, true), target_(ResolveLinks(target)) {
  fd_ = OpenTempOrThrow(target_, tempName_);
}

TIESafeFileStream::~TIESafeFileStream() {
  if (!committed_) ::unlink(tempName_.c_str());
}

bool TIESafeFileStream::Commit() {
  if (committed_ || fd_ < 0) return committed_;
  // An existing target keeps its permissions; a new one gets the ones the
  // umask gives, as the temporary file already has.
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0) ::fchmod(fd_, st.st_mode & 07777);
  int error = ::fsync(fd_) == 0 ? 0 : errno;
  if (::close(fd_) != 0 && error == 0) error = errno;
  fd_ = -1;
  if (error == 0 && std::rename(tempName_.c_str(), target_.c_str()) != 0) error = errno;
  if (error != 0) {
    commitError_ = std::strerror(error);
    if (!commitError_.empty()) commitError_[0] = char(std::tolower(static_cast<unsigned char>(commitError_[0])));
    ::unlink(tempName_.c_str());
    return false;
  }
  committed_ = true;
  return true;
}
