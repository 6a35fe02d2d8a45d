#include "platform/workertemplate.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/childprocess.h"
#include "platform/socketmessage.h"
#include "platform/uniquefd.h"
#include "platform/videomodule.h"
#include "platform/workerprotocol.h"

namespace lf {

namespace {

namespace proto = workerproto;

// The editor asks for a worker (its socket beside the message); the
// template answers u32 its process id, 0 with string why when it made none.
constexpr uint32_t kMakeWorker = 1;
constexpr uint32_t kMadeWorker = 2;
// While an answer is owed, how often the template's group is looked at for
// a worker made for it (a template stopped between its clone and its
// answer would otherwise leave that one unreaped).
constexpr int kOwedLookMs = 1000;

// The template as the editor sees it. Made once and never destroyed: the
// thread that waits for a late answer may still run as the program ends.
struct TTemplate {
  std::mutex Mutex;
  TUniqueFd Socket;
  // Also its process group.
  pid_t Pid = -1;
  // A request it has not answered (its answer came too late).
  bool Owing = false;
  // A thread waits for that answer.
  bool Watching = false;
};

TTemplate& Template() {
  static auto* made = new TTemplate;
  return *made;
}

bool OnlyThread() {
  std::error_code ec;
  int threads = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != decltype(it)();
       it.increment(ec))
    ++threads;
  return !ec && threads == 1;
}

void Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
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
  // A group of its own, which every worker it makes starts in (the editor
  // sets it too, whichever of the two comes first).
  setpgid(0, 0);
  prctl(PR_SET_NAME, "lumaforge-tmpl");
  // The video module, which the editor does not load, loaded once here
  // (beside the editor as it makes its window) rather than by each worker
  // on its way to a video's first frame.
  (void)VideoModule();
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

// Ends and reaps every process of the template's group but the template:
// workers made for a request the editor gave up on. They are this
// program's children, which nothing else here waits for while they are in
// that group, so that their ids stay theirs until reaped here.
void EndClonesLocked(TTemplate& t) {
  if (t.Pid <= 0) return;
  for (const int pid : ChildProcesses()) {
    TProcessStat stat;
    if (pid == t.Pid || !ReadProcessStat(pid, stat) || stat.Group != t.Pid) continue;
    kill(pid, SIGKILL);
    Reap(pid);
  }
}

// Not asked again: ended, with every process of its group, and reaped.
void DropTemplateLocked(TTemplate& t) {
  t.Socket.Reset();
  t.Owing = false;
  if (t.Pid > 0) {
    kill(-t.Pid, SIGKILL);
    kill(t.Pid, SIGKILL);
    Reap(t.Pid);
    for (int status = 0;;) {
      const pid_t r = waitpid(-t.Pid, &status, 0);
      if (r < 0 && errno != EINTR) break;
    }
  }
  t.Pid = -1;
}

// Takes the answer the template owes, if it has come: whatever it made for
// that request is ended. False while it is still owed, or when the
// template is gone (then dropped).
bool TakeLateAnswerLocked(TTemplate& t) {
  pollfd p{t.Socket.Get(), POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  TSocketMessage m;
  if (ReceiveSocketMessage(t.Socket.Get(), m) != TSocketReceive::Message || m.Type != kMadeWorker) {
    DropTemplateLocked(t);
    return false;
  }
  EndClonesLocked(t);
  t.Owing = false;
  return true;
}

// Waits apart for the answer the template owes, so that what it made for
// the request is ended as it comes rather than at the next start.
void WatchForLateAnswerLocked(TTemplate& t) {
  if (t.Watching) return;
  try {
    std::thread([&t] {
      for (;;) {
        int fd = -1;
        {
          std::lock_guard lock(t.Mutex);
          if (!t.Owing || !t.Socket) {
            t.Watching = false;
            return;
          }
          fd = t.Socket.Get();
        }
        // The descriptor is looked at again under the lock before it is
        // read: the template may have been dropped meanwhile.
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, kOwedLookMs);
        std::lock_guard lock(t.Mutex);
        if (t.Owing && t.Socket && !TakeLateAnswerLocked(t) && t.Socket) EndClonesLocked(t);
      }
    }).detach();
    t.Watching = true;
  } catch (const std::system_error&) {
    // No thread: the answer is taken at the next start.
  }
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
  setpgid(pid, pid);
  TTemplate& t = Template();
  std::lock_guard lock(t.Mutex);
  DropTemplateLocked(t);
  t.Socket = std::move(ours);
  t.Pid = pid;
  return true;
}

pid_t StartWorkerFromTemplate(int socket, std::string& error) {
  TTemplate& t = Template();
  std::lock_guard lock(t.Mutex);
  if (!t.Socket) return -1;
  if (t.Owing && !TakeLateAnswerLocked(t)) {
    error = t.Socket ? "the worker template has not answered its last request yet" : "the worker template is gone";
    return -1;
  }
  const int fd = t.Socket.Get();
  if (!SendSocketMessage(fd, kMakeWorker, {}, {socket})) {
    DropTemplateLocked(t);
    error = "the worker template is gone";
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWorkerTemplateAnswerMs);
  int ready = 0;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    ready = poll(&p, 1, int(std::max<int64_t>(left, 0)));
    if (ready >= 0 || errno != EINTR) break;
  }
  if (ready != 1) {
    // Stopped, or held up past any use: the request is left to it, and
    // whatever it makes for it is ended as its answer comes (what it made
    // already, now).
    t.Owing = true;
    EndClonesLocked(t);
    WatchForLateAnswerLocked(t);
    error = "the worker template did not answer in time";
    return -1;
  }
  TSocketMessage m;
  if (ReceiveSocketMessage(fd, m) != TSocketReceive::Message || m.Type != kMadeWorker) {
    DropTemplateLocked(t);
    error = "the worker template is gone";
    return -1;
  }
  wire::Reader rd(m.Payload);
  const uint32_t pid = rd.U32();
  const std::string why = rd.Str();
  if (pid == 0 || !rd.ok()) {
    // Nothing made (a clone that failed: no memory, too many processes):
    // the template is asked again at the next start.
    error = "the worker template made no worker: " + why;
    return -1;
  }
  // Taken out of the template's group, into the editor's: a worker of the
  // editor's from now on.
  if (setpgid(pid_t(pid), getpgrp()) != 0) {
    error = "the worker template's worker could not be taken: " + std::string(std::strerror(errno));
    EndClonesLocked(t);
    return -1;
  }
  return pid_t(pid);
}

}  // namespace lf
