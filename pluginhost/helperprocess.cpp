/*
 * Runs one child program over three pipes: framed messages go out on its standard input, replies
 * come back on its standard output, and its standard error is drained on the side. Incoming bytes
 * gather in inbox_ until TakeMessage can cut a whole message from the front. A positive pid_ means
 * a child not yet reaped, and the paths that reap it set pid_ to -1 and close the pipes. errors_
 * outlives that and is cleared by the next successful Start, so the text can still be read after
 * the child has ended.
 */
#include "pluginhost/helperprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/childprocess.h"

namespace lf {

THelperProcess::~THelperProcess() { Stop(); }

bool THelperProcess::Start(const Config& config, std::string& error) {
  Stop();
  if (config.Argv.empty()) {
    error = "no helper program";
    return false;
  }
  // A helper that dies while we write to it must not take the editor down.
  IgnoreBrokenPipes();

  // Its standard error is read without waiting: the helper is never held
  // up by it, whatever else it waits for.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    // err is created last, so when any of the three calls fails there is no err pair to close; the
    // -1 entries mark pipes never made.
    for (int fd : {in[0], in[1], out[0], out[1]})
      if (fd >= 0) close(fd);
    return false;
  }
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  const TChildProgram program{config.Argv, config.Env, {{in[0], 0}, {out[1], 1}, {err[1], 2}}};
  const pid_t pid = SpawnChild(program, error);
  // The child's ends must be closed here: while this process held out[1], reading out[0] would
  // never report end of file after the child ended.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return false;
  }
  pid_ = pid;
  toHelper_ = in[1];
  fromHelper_ = out[0];
  errorsFromHelper_ = err[0];
  inbox_.clear();
  errors_.clear();
  return true;
}

bool THelperProcess::Send(uint32_t type, const helperproto::Writer& payload) {
  if (toHelper_ < 0) return false;
  const std::vector<uint8_t> frame = payload.Frame(type);
  size_t at = 0;
  while (at < frame.size()) {
    // A pipe may accept only part of a frame, so at moves on by what was taken.
    const ssize_t n = write(toHelper_, frame.data() + at, frame.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

bool THelperProcess::TakeMessage(THelperMessage& out) {
  // A frame is an 8-byte header and its payload: with a length of 5, nothing is taken until 13
  // bytes are there, and bytes after those stay for the next call.
  if (inbox_.size() < 8) return false;
  uint32_t type = 0, length = 0;
  wire::ReadHeader(inbox_.data(), type, length);
  if (inbox_.size() - 8 < length) return false;
  out.Type = type;
  out.Payload.assign(inbox_.begin() + 8, inbox_.begin() + 8 + length);
  inbox_.erase(inbox_.begin(), inbox_.begin() + 8 + length);
  return true;
}

THelperProcess::Wait THelperProcess::Receive(THelperMessage& out, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so interrupted polls, error output and partial messages do not lengthen the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    if (TakeMessage(out)) return Wait::Message;
    if (fromHelper_ < 0) return Wait::Closed;
    if (inbox_.size() >= 8) {
      uint32_t type = 0, length = 0;
      wire::ReadHeader(inbox_.data(), type, length);
      if (length > helperproto::kMaxPayload) return Wait::Closed;  // not our helper talking
    }
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Wait::Timeout;
      wait = int(left);
    }
    pollfd p[2] = {{fromHelper_, POLLIN, 0}, {errorsFromHelper_, POLLIN, 0}};
    const int r = poll(p, errorsFromHelper_ >= 0 ? 2 : 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return Wait::Timeout;
    // Stays 0 when only the first descriptor was polled.
    if (p[1].revents) TakeErrors();
    if (!p[0].revents) continue;
    uint8_t buffer[65536];
    const ssize_t n = read(fromHelper_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fromHelper_);
      fromHelper_ = -1;
      continue;
    }
    inbox_.insert(inbox_.end(), buffer, buffer + n);
  }
}

void THelperProcess::TakeErrors() {
  constexpr size_t kKept = 4096;
  char buffer[4096];
  while (errorsFromHelper_ >= 0) {
    const ssize_t n = read(errorsFromHelper_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The pipe is empty but still open; a read of 0 instead means that no process holds its write
    // end any more.
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      close(errorsFromHelper_);
      errorsFromHelper_ = -1;
      return;
    }
    // Passed on, as it went before it was read here (where it cannot be,
    // nothing is lost that the helper needs).
    (void)!write(2, buffer, size_t(n));
    errors_.append(buffer, size_t(n));
    // Drops the oldest bytes: 4000 kept plus 300 new makes 4300, so 204 go.
    if (errors_.size() > kKept) errors_.erase(0, errors_.size() - kKept);
  }
}

void THelperProcess::CloseAll() {
  if (toHelper_ >= 0) close(toHelper_);
  if (fromHelper_ >= 0) close(fromHelper_);
  if (errorsFromHelper_ >= 0) close(errorsFromHelper_);
  toHelper_ = fromHelper_ = errorsFromHelper_ = -1;
  inbox_.clear();
}

void THelperProcess::Kill() {
  // The guard matters: kill with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    TakeErrors();
  }
  pid_ = -1;
  CloseAll();
}

bool THelperProcess::Alive() {
  if (pid_ <= 0) return false;
  // 0 means still running; any other answer means there is no child left to wait for.
  if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  pid_ = -1;
  CloseAll();
  return false;
}

std::string THelperProcess::Reap(int timeoutMs) {
  if (pid_ <= 0) return {};
  // Checks every 10 ms: a timeout of 2000 allows 200 sleeps before Kill.
  for (int waited = 0;; waited += 10) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      TakeErrors();  // its last words are in the pipe by now
      CloseAll();
      return ExitStatusText(status);
    }
    if (r < 0 || waited >= timeoutMs) break;
    usleep(10000);
  }
  Kill();
  return {};
}

void THelperProcess::Stop() {
  if (pid_ <= 0) {
    CloseAll();
    return;
  }
  Send(helperproto::kQuit);
  // The closed pipe also gives end of file to a helper reading its input.
  if (toHelper_ >= 0) close(toHelper_);
  toHelper_ = -1;
  for (int i = 0; i < 50; ++i) {  // up to half a second
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      CloseAll();
      return;
    }
    usleep(10000);
  }
  Kill();
}

}  // namespace lf
