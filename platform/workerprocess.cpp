/*
 * Runs worker programs as child processes and trades one request for one reply with them over a
 * SOCK_SEQPACKET socket pair. Start spawns the child; Call waits for its greeting, sends the
 * request and polls for the answer, while measuring processor time and memory through the process
 * id. The pool functions share a mutex-guarded list of idle workers, so a warm one can serve
 * several callers in turn. ServeWorkerRequests is the other end of the same exchange: a greeting,
 * then a reply for each request.
 */
#include "platform/workerprocess.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

extern char** environ;

namespace lf {

namespace {

constexpr int kWorkerSocketFd = 3;
constexpr const char* kWorkerName = "lumaforge-worker";

bool SendMessage(int fd, const TWorkerMessage& message) {
  if (message.Bytes.size() > kMaxWorkerMessageBytes || message.Fds.size() > kMaxWorkerMessageFds) return false;
  // A zero-length packet would make ReceiveMessage return 0, which there means that the peer
  // closed. The receiver of an empty message therefore sees Bytes of length 1.
  uint8_t none = 0;  // a message of no bytes still carries one
  iovec io{message.Bytes.empty() ? &none : const_cast<uint8_t*>(message.Bytes.data()),
           message.Bytes.empty() ? 1 : message.Bytes.size()};
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxWorkerMessageFds)] = {};
  if (!message.Fds.empty()) {
    header.msg_control = control;
    header.msg_controllen = CMSG_SPACE(sizeof(int) * message.Fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * message.Fds.size());
    // The kernel gives the receiver its own duplicates, so message.Fds still owns these
    // descriptors after the send.
    int fds[kMaxWorkerMessageFds] = {};
    for (size_t i = 0; i < message.Fds.size() && i < kMaxWorkerMessageFds; ++i) fds[i] = message.Fds[i].Get();
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * message.Fds.size());
  }
  for (;;) {
    // Without MSG_NOSIGNAL, sending to a worker that has died would raise SIGPIPE here, which by
    // default ends the calling process.
    const ssize_t sent = sendmsg(fd, &header, MSG_NOSIGNAL);
    if (sent >= 0) return size_t(sent) == io.iov_len;
    if (errno != EINTR) return false;
  }
}

// 1: a message; 0: the other end closed; -1: a message that cannot be read.
int ReceiveMessage(int fd, TWorkerMessage& message) {
  message.Bytes.resize(kMaxWorkerMessageBytes);
  iovec io{message.Bytes.data(), message.Bytes.size()};
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxWorkerMessageFds)] = {};
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t got = 0;
  do {
    got = recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  // Descriptors are collected before the result and the flags are checked: they are already open
  // in this process, and a refused message must still own them so that they get closed.
  message.Fds.clear();
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // With a 16-byte CMSG_LEN(0), as on 64-bit Linux, two descriptors give a cmsg_len of 24, and
    // (24 - 16) / 4 = 2.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int passed = -1;
      std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      message.Fds.emplace_back(passed);
    }
  }
  if (got <= 0) {
    message.Bytes.clear();
    return got == 0 ? 0 : -1;
  }
  if (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return -1;
  message.Bytes.resize(size_t(got));
  return 1;
}

// Processor seconds the process has spent; negative when it cannot be read.
double ProcessorSeconds(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return -1;
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Bytes of the process's resident memory; negative when it cannot be read.
int64_t ResidentBytes(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/statm", int(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  long long size = 0, resident = -1;
  if (std::fscanf(f, "%lld %lld", &size, &resident) != 2) resident = -1;
  std::fclose(f);
  // statm counts in pages: 2560 resident pages of 4096 bytes are 10485760 bytes.
  return resident < 0 ? -1 : int64_t(resident) * sysconf(_SC_PAGESIZE);
}

}  // namespace

TOwnedFd& TOwnedFd::operator=(TOwnedFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

void TOwnedFd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

TWorkerProcess::~TWorkerProcess() { Kill(); }

bool TWorkerProcess::Start(const std::vector<std::string>& argv, std::string& error) {
  Kill();
  endSignal_ = 0;
  if (argv.empty() || argv.front().empty()) {
    error = "no worker program";
    return false;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // Both ends close on every early return. On success only ours is kept; the parent's copy of
  // theirs must close, or the worker's exit would never show as a closed socket.
  TOwnedFd ours(pair[0]), theirs(pair[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Its end as descriptor 3 (dup2 clears close-on-exec).
  posix_spawn_file_actions_adddup2(&actions, theirs.Get(), kWorkerSocketFd);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    error = argv.front() + ": " + std::strerror(failed);
    return false;
  }
  pid_ = pid;
  socket_ = std::move(ours);
  ready_ = false;
  return true;
}

// Not a plain query: it reaps a worker that has ended, records its signal and clears pid_, so that
// a process id the system may reuse is not signalled or measured later.
bool TWorkerProcess::Alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  endSignal_ = done == pid_ && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  pid_ = -1;
  socket_.Reset();
  return false;
}

// Leaves endSignal_ as it was, so the SIGKILL sent here is not reported as the worker's own death.
// The wait keeps a zombie from being left behind.
void TWorkerProcess::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  socket_.Reset();
}

void TWorkerProcess::Reap() {
  int status = 0;
  pid_t done = -1;
  do {
    // Blocks, unlike Alive: the socket can close slightly before the process can be reaped, and a
    // WNOHANG look would then miss the status.
    done = waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  endSignal_ = done == pid_ && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  pid_ = -1;
  socket_.Reset();
}

TWorkerOutcome TWorkerProcess::Call(const TWorkerMessage& request, const TWorkerLimits& limits,
                                    const std::function<bool()>& stop, TWorkerMessage& reply) {
  endSignal_ = 0;
  if (!Alive()) return TWorkerOutcome::StartFailed;
  // A worker says it is ready once its libraries are loaded: what it takes
  // to start is not the call's.
  while (!ready_) {
    pollfd p{socket_.Get(), POLLIN, 0};
    const int ready = poll(&p, 1, kWorkerPollMs);
    if (ready > 0) {
      TWorkerMessage hello;
      if (ReceiveMessage(socket_.Get(), hello) <= 0) {
        Kill();
        return TWorkerOutcome::StartFailed;
      }
      ready_ = true;
    } else if (ready < 0 && errno != EINTR) {
      Kill();
      return TWorkerOutcome::StartFailed;
    } else if (stop && stop()) {
      Kill();
      return TWorkerOutcome::Stopped;
    } else if (!Alive()) {
      return TWorkerOutcome::StartFailed;
    }
  }
  // A reused worker has already spent time and memory, so limits are held against these starting
  // values. With 12 seconds spent and a limit of 5, the worker is ended once its clock passes 17.
  const double processorAtStart = ProcessorSeconds(pid_);
  const int64_t residentAtStart = ResidentBytes(pid_);
  if (!SendMessage(socket_.Get(), request)) {
    // A worker that ended meanwhile says of what; else it is ended here.
    if (Alive()) Kill();
    return TWorkerOutcome::Signal;
  }
  for (;;) {
    pollfd p{socket_.Get(), POLLIN, 0};
    const int ready = poll(&p, 1, kWorkerPollMs);
    // The reply is looked at before the stop check and the limits, so an answer that has already
    // arrived counts as Done even if a limit was passed meanwhile.
    if (ready > 0) {
      const int got = ReceiveMessage(socket_.Get(), reply);
      if (got > 0) return TWorkerOutcome::Done;
      if (got == 0) {
        Reap();
      } else {
        Kill();
      }
      return TWorkerOutcome::Signal;
    }
    if (ready < 0 && errno != EINTR) {
      Kill();
      return TWorkerOutcome::Signal;
    }
    if (stop && stop()) {
      Kill();
      return TWorkerOutcome::Stopped;
    }
    // A later reading that fails gives -1, which makes the difference negative and so never trips
    // the limit; the same holds for memory below.
    if (limits.ProcessorSeconds > 0 && processorAtStart >= 0 &&
        ProcessorSeconds(pid_) - processorAtStart > limits.ProcessorSeconds) {
      Kill();
      return TWorkerOutcome::ProcessorLimit;
    }
    if (limits.MemoryBytes > 0 && residentAtStart >= 0 && ResidentBytes(pid_) - residentAtStart > limits.MemoryBytes) {
      Kill();
      return TWorkerOutcome::MemoryLimit;
    }
  }
}

std::string DefaultWorkerProgram() {
  if (const char* own = std::getenv("LUMAFORGE_WORKER"); own && *own) return own;
  std::error_code ec;
  const std::filesystem::path beside = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / kWorkerName;
  // ec is tested first because a failed read_symlink returns an empty path, which would leave
  // beside as a bare name looked up in the current directory.
  if (!ec && std::filesystem::exists(beside, ec)) return beside.string();
  return LF_DEFAULT_WORKER;
}

namespace {

// Workers kept ready: the one started ahead, and those given back (a
// session that ended leaves its worker warm for the next).
constexpr size_t kReadyWorkers = 2;
std::mutex poolMutex;
std::vector<std::unique_ptr<TWorkerProcess>> readyWorkers;

std::unique_ptr<TWorkerProcess> StartWorker(std::string& error) {
  auto worker = std::make_unique<TWorkerProcess>();
  if (!worker->Start({DefaultWorkerProgram()}, error)) return nullptr;
  return worker;
}

}  // namespace

std::unique_ptr<TWorkerProcess> TWorkerPool::Take(std::string& error) {
  std::unique_ptr<TWorkerProcess> worker;
  {
    std::lock_guard lock(poolMutex);
    // Takes the most recently returned worker first and drops those that ended while idle. The
    // lock's scope closes before Warm below, which locks the same non-recursive mutex.
    while (!readyWorkers.empty() && !worker) {
      worker = std::move(readyWorkers.back());
      readyWorkers.pop_back();
      if (!worker->Alive()) worker.reset();
    }
  }
  if (!worker) worker = StartWorker(error);
  if (worker) Warm();
  return worker;
}

void TWorkerPool::Give(std::unique_ptr<TWorkerProcess> worker) {
  if (!worker || !worker->Alive()) return;
  std::lock_guard lock(poolMutex);
  // With two already kept, a third is not stored, and its destructor ends it.
  if (readyWorkers.size() < kReadyWorkers) readyWorkers.push_back(std::move(worker));
}

void TWorkerPool::Warm() {
  std::lock_guard lock(poolMutex);
  std::erase_if(readyWorkers, [](const std::unique_ptr<TWorkerProcess>& w) { return !w->Alive(); });
  if (!readyWorkers.empty()) return;
  std::string error;
  // Started under the lock, so two simultaneous calls cannot both find the list empty and add one
  // each. The error is dropped here; a later Take that has to start a worker itself reports its
  // own.
  if (auto worker = StartWorker(error)) readyWorkers.push_back(std::move(worker));
}

void TWorkerPool::Clear() {
  std::lock_guard lock(poolMutex);
  readyWorkers.clear();
}

bool ServeWorkerRequests(int fd, const TWorkerHandler& handler) {
  if (!SendMessage(fd, TWorkerMessage{})) return false;  // ready
  for (;;) {
    TWorkerMessage request;
    const int got = ReceiveMessage(fd, request);
    if (got == 0) return true;
    if (got < 0) return false;
    TWorkerMessage reply;
    // request and reply live for one round, so descriptors the handler does not move out are
    // closed before the next request is read.
    handler(request, reply);
    if (!SendMessage(fd, reply)) return false;
  }
}

}  // namespace lf
