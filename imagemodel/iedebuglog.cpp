/*
 * Appends one time-stamped line per call to the log file, which is opened and closed again each
 * time. One mutex covers the name check, the formatting and the write, so threads of this process
 * take turns, and append mode puts each write at the file's current end.
 */
#include "imagemodel/iedebuglog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace {
std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void DebugLog(std::string_view msg) noexcept {
  try {
    std::lock_guard<std::mutex> lock(LogMutex());
    if (DebugLogFileName.empty()) return;
    // The date and time in a fixed, locale-independent form.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line(stamp, n);
    line += " : ";
    line += msg;
    line += '\n';

    const int fd = ::open(DebugLogFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    // A short write goes on with the remaining bytes and an interrupted one is retried.
    while (done < line.size()) {
      const ssize_t w = ::write(fd, line.data() + done, line.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += size_t(w);
    }
    ::close(fd);
  } catch (...) {
    // Logging must never disturb the caller.
  }
}
