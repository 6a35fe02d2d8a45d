#include "pluginhost/winewatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/childkeeper.h"
#include "platform/childprocess.h"
#include "platform/programfile.h"
#include "pluginhost/winewatch/winesession.h"

#ifndef LF_DEFAULT_WINE_WATCH
#define LF_DEFAULT_WINE_WATCH ""
#endif

namespace lf {

namespace {

constexpr const char* kWatchName = "lumaforge-winewatch";
// How long the end of a session is waited for as the watcher goes: it takes
// a moment (the wineserver writes the registry); the watcher finishes it on
// its own if it takes longer.
constexpr int kEndWaitMs = 2000;

// A name no other session has: 128 random bits.
std::string NewSessionName() {
  unsigned char bits[16] = {};
  if (getrandom(bits, sizeof bits, 0) != ssize_t(sizeof bits)) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t a = uint64_t(getpid()), b = uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
    std::memcpy(bits, &a, 8);
    std::memcpy(bits + 8, &b, 8);
  }
  char text[33] = {};
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", bits[i]);
  return text;
}

}  // namespace

std::string DefaultWineWatchProgram() { return ProgramFile(kWatchName, LF_DEFAULT_WINE_WATCH); }

TWineWatch::~TWineWatch() { Close(); }

bool TWineWatch::Start(const std::string& prefix, std::string& error) {
  Close();
  const std::string program = DefaultWineWatchProgram();
  if (program.empty()) {
    error = std::string(kWatchName) + " was not found";
    return false;
  }
  // The editor writes to the watcher, which must not end it when it is gone.
  IgnoreBrokenPipes();
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    for (int fd : {in[0], in[1]})
      if (fd >= 0) close(fd);
    return false;
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  const std::string session = NewSessionName();
  // The watcher carries the session's name under a variable of its own: it
  // is no process of the session, whatever else its environment holds (an
  // editor started with WINEPREFIX set hands that on).
  const TChildProgram watcher{{program, prefix, session}, {{kWineWatchVariable, session}}, {{in[0], 0}, {out[1], 1}}};
  const pid_t pid = SpawnChild(watcher, error);
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return false;
  }
  pid_ = pid;
  toWatch_ = in[1];
  fromWatch_ = out[0];
  endsAsked_ = 0;
  prefix_ = prefix;
  session_ = session;
  replies_.clear();
  return true;
}

bool TWineWatch::Running() {
  if (pid_ <= 0) return false;
  if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  pid_ = -1;
  Close();
  return false;
}

std::pair<std::string, std::string> TWineWatch::Environment() const { return {kWineSessionVariable, session_}; }

void TWineWatch::Helper(pid_t pid) {
  if (toWatch_ < 0 || pid <= 0) return;
  const std::string line = "helper " + std::to_string(pid) + "\n";
  (void)!write(toWatch_, line.data(), line.size());
}

void TWineWatch::EndSession() {
  if (toWatch_ < 0) return;
  if (write(toWatch_, "end\n", 4) == 4) ++endsAsked_;
}

bool TWineWatch::WaitForEnd(int timeoutMs, const std::function<void()>& onWait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (endsAsked_ > 0 && fromWatch_ >= 0) {
    pollfd p{fromWatch_, POLLIN, 0};
    const int r = poll(&p, 1, 20);
    if (r > 0) {
      char buffer[256];
      const ssize_t n = read(fromWatch_, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        endsAsked_ = 0;  // the watcher is gone: nothing more will be ended
        break;
      }
      if (n > 0) replies_.append(buffer, size_t(n));
      for (size_t eol; (eol = replies_.find('\n')) != std::string::npos;) {
        if (replies_.compare(0, eol, "ended") == 0 && endsAsked_ > 0) --endsAsked_;
        replies_.erase(0, eol + 1);
      }
    }
    if (endsAsked_ == 0) break;
    if (onWait) onWait();
    if (Clock::now() >= deadline) return false;
  }
  return true;
}

void TWineWatch::Close() {
  if (toWatch_ >= 0) close(toWatch_);  // the watcher ends the session and exits
  toWatch_ = -1;
  if (pid_ > 0) {
    bool reaped = false;
    for (int waited = 0; waited < kEndWaitMs && !reaped; waited += 10) {
      reaped = waitpid(pid_, nullptr, WNOHANG) != 0;
      if (!reaped) usleep(10000);
    }
    if (!reaped) ReapApart(pid_);
  }
  pid_ = -1;
  if (fromWatch_ >= 0) close(fromWatch_);
  fromWatch_ = -1;
  endsAsked_ = 0;
  replies_.clear();
}

}  // namespace lf
