#include "platform/workertemplate.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/childkeeper.h"
#include "platform/socketmessage.h"
#include "platform/uniquefd.h"
#include "platform/workerprotocol.h"

namespace lf {

namespace {

namespace proto = workerproto;

// The editor asks for a worker (its socket beside the message); the
// template answers u32 its process id, 0 with string why when it made none.
constexpr uint32_t kMakeWorker = 1;
constexpr uint32_t kMadeWorker = 2;
// A template that has not answered by then is taken for gone.
constexpr int kAnswerMs = 10000;

std::mutex templateMutex;
TUniqueFd templateSocket;
pid_t templatePid = -1;

bool OnlyThread() {
  std::error_code ec;
  int threads = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != decltype(it)();
       it.increment(ec))
    ++threads;
  return !ec && threads == 1;
}

// In the new worker: its socket where the program would find it, nothing
// else of the template's, the environment the pool gives a started one.
[[noreturn]] void BecomeWorker(int socket, pid_t editor, TWorkerMain workerMain) {
  if (socket == proto::kSocketFd)
    fcntl(socket, F_SETFD, 0);
  else if (dup2(socket, proto::kSocketFd) < 0)
    _exit(127);
  close_range(proto::kSocketFd + 1, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  prctl(PR_SET_NAME, "lumaforge-worker");
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv(proto::kParentEnv, std::to_string(editor).c_str(), 1);
  static char name[] = "lumaforge-worker";
  static char* argv[] = {name, nullptr};
  _exit(workerMain(1, argv));
}

[[noreturn]] void ServeAsTemplate(int socket, pid_t editor, TWorkerMain workerMain) {
  // Ends with the editor, as its workers do.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != editor) _exit(0);
  prctl(PR_SET_NAME, "lumaforge-tmpl");
  for (;;) {
    TSocketMessage m;
    const TSocketReceive got = ReceiveSocketMessage(socket, m);
    if (got == TSocketReceive::Closed) _exit(0);
    wire::Writer answer;
    if (got != TSocketReceive::Message || m.Type != kMakeWorker || m.Fds.size() != 1) {
      answer.U32(0).Str("a request of no known form");
    } else {
      // A sibling, not a child: the editor's own, which it waits for and
      // which ends with it exactly as a worker it starts itself.
      const long pid = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, nullptr, nullptr, 0);
      if (pid == 0) BecomeWorker(m.Fds[0].Get(), editor, workerMain);
      if (pid > 0)
        answer.U32(uint32_t(pid)).Str("");
      else
        answer.U32(0).Str(std::strerror(errno));
    }
    if (!SendSocketMessage(socket, kMadeWorker, answer)) _exit(0);
  }
}

// Not asked again; ended, and reaped apart.
void DropTemplateLocked() {
  templateSocket.Reset();
  if (templatePid > 0) {
    kill(templatePid, SIGKILL);
    ReapApart(templatePid);
  }
  templatePid = -1;
}

}  // namespace

bool InstallWorkerTemplate(TWorkerMain workerMain) {
  // A fork of a process with other threads would hold whatever locks they
  // held.
  if (!OnlyThread()) return false;
  TUniqueFd ours, theirs;
  if (!SocketMessagePair(ours, theirs)) return false;
  const pid_t editor = getpid();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ours.Reset();
    ServeAsTemplate(theirs.Get(), editor, workerMain);
  }
  std::lock_guard lock(templateMutex);
  DropTemplateLocked();
  templateSocket = std::move(ours);
  templatePid = pid;
  return true;
}

pid_t StartWorkerFromTemplate(int socket, std::string& error) {
  std::lock_guard lock(templateMutex);
  if (!templateSocket) return -1;
  const int fd = templateSocket.Get();
  if (SendSocketMessage(fd, kMakeWorker, {}, {socket})) {
    pollfd p{fd, POLLIN, 0};
    int ready = 0;
    while ((ready = poll(&p, 1, kAnswerMs)) < 0 && errno == EINTR) {
    }
    TSocketMessage m;
    if (ready == 1 && ReceiveSocketMessage(fd, m) == TSocketReceive::Message && m.Type == kMadeWorker) {
      wire::Reader rd(m.Payload);
      const uint32_t pid = rd.U32();
      const std::string why = rd.Str();
      if (pid > 0) return pid_t(pid);
      error = "the worker template made no worker: " + why;
    } else {
      error = "the worker template did not answer";
    }
  } else {
    error = "the worker template is gone";
  }
  DropTemplateLocked();
  return -1;
}

}  // namespace lf
