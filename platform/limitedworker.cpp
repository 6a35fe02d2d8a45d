#include "platform/limitedworker.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/childkeeper.h"
#include "platform/childprocess.h"
#include "platform/socketmessage.h"
#include "platform/workerprotocol.h"
#include "platform/workertemplate.h"

#ifndef LF_DEFAULT_WORKER
#define LF_DEFAULT_WORKER ""
#endif

// AddressSanitizer reserves terabytes of address space for its shadow, so
// a limit on the address space cannot hold a program built with it.
#if defined(__SANITIZE_ADDRESS__)
#define LF_WATCH_RESIDENT_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LF_WATCH_RESIDENT_MEMORY 1
#endif
#endif
#ifndef LF_WATCH_RESIDENT_MEMORY
#define LF_WATCH_RESIDENT_MEMORY 0
#endif

namespace lf {

namespace {

constexpr const char* kWorkerName = "lumaforge-worker";
// A worker that has not said it is ready by then is not going to be.
constexpr auto kStartTimeout = std::chrono::seconds(60);
// A worker that comes back holding more than this beyond what it held when
// it was ready is ended rather than kept.
constexpr int64_t kKeptGrowth = int64_t(256) << 20;
// A memory limit this large is none.
constexpr int64_t kNoMemoryLimit = int64_t(1) << 50;
// A worker back from its session that has not answered its reset by then
// is still at work on what the session left (a decoder's threads on
// frames never asked): it is ended rather than used, so that its work is
// charged to no later call.
constexpr int kSettleMs = 50;
// Memory files handed to a call that are this small together are counted
// as the worker's to map without reading its memory map, which took half a
// millisecond a call, more than a thumbnail's drawing: its limit is then
// at most this much above what it will use.
constexpr int64_t kUnreadMemoryFileBytes = int64_t(4) << 20;

std::atomic<uint64_t> nextSerial{1};

// Whether a worker still answers, from how its processor clock moves
// against the wall clock while a call watches it. A gap of more than a
// second between two looks is time the editor did not watch (the machine
// asleep, this thread held up), which says nothing of the worker and is
// not counted.
class TAnswerWatch {
 public:
  TAnswerWatch(const TWorkerLimits& limits, double used)
      : stall_(limits.StallSeconds),
        wall_(limits.ProcessorSeconds > 0 ? std::max(stall_, kWorkerWallTimesProcessor * limits.ProcessorSeconds) : 0),
        progressUsed_(used),
        last_(std::chrono::steady_clock::now()) {}
  // At each look, with the worker's processor seconds so far: once it has
  // stopped answering, how that was seen (else empty).
  std::string Stopped(double used) {
    constexpr double kUnwatchedGap = 1, kStallShare = 0.01;
    const auto now = std::chrono::steady_clock::now();
    double step = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    if (step > kUnwatchedGap) step = kWorkerWatchMs / 1000.0;
    watched_ += step;
    stalled_ += step;
    if (used - progressUsed_ >= kStallShare * stalled_) {
      stalled_ = 0;
      progressUsed_ = used;
    }
    if (stall_ > 0 && stalled_ > stall_) return "almost no processor time for " + Seconds(stall_);
    if (wall_ > 0 && watched_ > wall_) return Seconds(wall_) + " of wall time, and no answer";
    return {};
  }

 private:
  static std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g s", seconds);
    return text;
  }

  const double stall_, wall_;
  double progressUsed_;
  std::chrono::steady_clock::time_point last_;
  double watched_ = 0, stalled_ = 0;
};

// Sets the soft limit of a resource of another process (the hard limit,
// which an ordinary process cannot raise again, stays).
void SetSoftLimit(pid_t pid, decltype(RLIMIT_CPU) resource, rlim_t soft) {
  rlimit current{};
  if (prlimit(pid, resource, nullptr, &current) != 0) return;
  rlimit wanted = current;
  wanted.rlim_cur = current.rlim_max == RLIM_INFINITY ? soft : std::min(soft, current.rlim_max);
  prlimit(pid, resource, &wanted, nullptr);
}

}  // namespace

class TWorkerProcess {
 public:
  TWorkerProcess(std::string program, pid_t pid, TUniqueFd socket)
      : program_(std::move(program)), pid_(pid), socket_(std::move(socket)), serial_(nextSerial++) {}
  ~TWorkerProcess() { Kill(); }

  pid_t Pid() const { return pid_; }
  uint64_t Serial() const { return serial_; }
  // Not ended, as far as can be seen without waiting.
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    // How it ended is kept for the call that reports it (Reap).
    if (r == pid_) endStatus_ = status;
    pid_ = -1;
    return false;
  }
  // Held more memory than when it was ready, past kKeptGrowth.
  bool Grown() const { return ResidentGrowth() > kKeptGrowth; }
  // Resident memory beyond what it held when it was ready (0 when it
  // cannot be read).
  int64_t ResidentGrowth() const {
    int64_t space = 0, resident = 0;
    if (readyResident_ <= 0 || !ProcessMemory(pid_, space, resident)) return 0;
    return std::max<int64_t>(resident - readyResident_, 0);
  }
  void Reset() { resetPending_ = SendSocketMessage(socket_.Get(), workerproto::kReset, {}); }
  // Tells a worker not ready yet that a call of `job` waits for it (once).
  void Want(uint32_t job) {
    if (ready_ || wanted_) return;
    wire::Writer w;
    wanted_ = SendSocketMessage(socket_.Get(), workerproto::kWanted, w.U32(job));
  }
  // Whether it has answered its reset, waiting up to `waitMs` for it.
  bool Settled(int waitMs) {
    if (!resetPending_) return true;
    pollfd p{socket_.Get(), POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return false;
    TSocketMessage m;
    if (ReceiveSocketMessage(socket_.Get(), m) != TSocketReceive::Message || m.Type != workerproto::kDone) return false;
    resetPending_ = false;
    return true;
  }

  TWorkerReply Call(const TWorkerRequest& request) {
    TWorkerReply reply;
    if (!ready_ && !WaitReady(request, reply)) return reply;
    const uint32_t families = workerproto::FamilyOf(request.Job);
    if ((families & ~families_) != 0 && !Prepare(request, families, reply)) return reply;
    const double start = Used();
    // The memory files handed over are the caller's, charged there: what
    // the worker maps of them is not its own use.
    int64_t space = 0, resident = 0;
    ProcessMemory(pid_, space, resident);
    ProcessOwnResident(pid_, resident);
    SetLimits(request.Limits, start, space + UnmappedMemoryFileBytes(pid_, request.Fds, kUnreadMemoryFileBytes));
    if (!SendSocketMessage(socket_.Get(), request.Job, request.Payload, request.Fds)) {
      // A message too large for the socket is a fault of the caller; a
      // worker gone is told by how it ended.
      if (Running())
        Fail(reply, TWorkerOutcome::Failed, "the request could not be sent to the worker");
      else
        Ended(reply);
      return reply;
    }
    Wait(request, start, resident, reply);
    return reply;  // moved: it may hold descriptors
  }

  // Ends the process at once; it is reaped apart.
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      ReapApart(pid_);
    }
    pid_ = -1;
    socket_.Reset();
  }

 private:
  // Waits for the worker's hello; false with the reply filled when it does
  // not come. A worker still getting ready is told which job waits for it,
  // and readies that job's family first (the rest, if any, waits for a
  // call that needs it).
  bool WaitReady(const TWorkerRequest& request, TWorkerReply& reply) {
    pollfd hello{socket_.Get(), POLLIN, 0};
    if (poll(&hello, 1, 0) == 0) Want(request.Job);
    return WaitForWorker(request, reply, [&](const TSocketMessage& m) {
      wire::Reader rd(m.Payload);
      const uint32_t magic = rd.U32(), version = rd.U32(), families = rd.U32();
      if (m.Type != workerproto::kHello || magic != workerproto::kHelloMagic || version != workerproto::kVersion ||
          !rd.ok())
        return false;
      ready_ = true;
      families_ = families;
      int64_t space = 0;
      ProcessMemory(pid_, space, readyResident_);
      return true;
    });
  }

  // Has the worker ready `families` for the request, with no call's limit
  // on it; false with the reply filled when it does not. What that adds to
  // the worker is its start-up memory, charged to no load.
  bool Prepare(const TWorkerRequest& request, uint32_t families, TWorkerReply& reply) {
    SetSoftLimit(pid_, RLIMIT_CPU, RLIM_INFINITY);
    if (!LF_WATCH_RESIDENT_MEMORY) SetSoftLimit(pid_, RLIMIT_AS, RLIM_INFINITY);
    int64_t space = 0, before = 0, after = 0;
    ProcessMemory(pid_, space, before);
    wire::Writer asked;
    if (!SendSocketMessage(socket_.Get(), workerproto::kPrepare, asked.U32(families))) {
      Kill();
      Fail(reply, TWorkerOutcome::StartFailed, "the worker " + program_ + " could not be asked to get ready");
      return false;
    }
    if (!WaitForWorker(request, reply, [](const TSocketMessage& m) { return m.Type == workerproto::kDone; }))
      return false;
    families_ |= families;
    if (ProcessMemory(pid_, space, after) && readyResident_ > 0) readyResident_ += std::max<int64_t>(after - before, 0);
    return true;
  }

  // Waits for the worker's answer to its start or its readying, which
  // `answered` takes (false for one that is not what the worker should
  // say); false with the reply filled when none comes.
  template <typename TAnswered>
  bool WaitForWorker(const TWorkerRequest& request, TWorkerReply& reply, TAnswered answered) {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    // Its start is charged to no call: only whether it still answers counts.
    TAnswerWatch answering({0, 0, request.Limits.StallSeconds}, Used());
    for (;;) {
      pollfd p{socket_.Get(), POLLIN, 0};
      const int r = poll(&p, 1, kWorkerWatchMs);
      if (r > 0) {
        TSocketMessage m;
        const TSocketReceive got = ReceiveSocketMessage(socket_.Get(), m);
        if (got == TSocketReceive::Closed) {
          const int status = Reap();
          Fail(reply, TWorkerOutcome::StartFailed,
               "the worker " + program_ + " ended before it was ready (" + ExitStatusText(status) + ")");
          return false;
        }
        if (got != TSocketReceive::Message || !answered(m)) {
          Kill();
          Fail(reply, TWorkerOutcome::StartFailed, "the worker " + program_ + " does not match this program");
          return false;
        }
        return true;
      }
      if (request.Stop && request.Stop()) {
        Kill();
        reply.Outcome = TWorkerOutcome::Stopped;
        return false;
      }
      if (const std::string why = answering.Stopped(Used()); !why.empty()) {
        Kill();
        Fail(reply, TWorkerOutcome::Unresponsive,
             "the worker " + program_ + " stopped answering as it started (" + why + ")");
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        Kill();
        Fail(reply, TWorkerOutcome::StartFailed, "the worker " + program_ + " did not get ready in time");
        return false;
      }
    }
  }

  // The processor seconds the worker has used so far, from its processor
  // clock (to the nanosecond: a call of a few milliseconds is counted as
  // it is, not in clock ticks); the last reading once it is gone.
  double Used() {
    double seconds = 0;
    if (ProcessorSeconds(pid_, seconds)) used_ = std::max(used_, seconds);
    return used_;
  }

  void SetLimits(const TWorkerLimits& limits, double start, int64_t space) {
    // The processor backstop: the process's own limit a little past the
    // call's (the watch below ends it first).
    rlim_t cpu = RLIM_INFINITY;
    if (limits.ProcessorSeconds > 0) cpu = rlim_t(std::ceil(start + limits.ProcessorSeconds)) + 2;
    SetSoftLimit(pid_, RLIMIT_CPU, cpu);
    if (!LF_WATCH_RESIDENT_MEMORY) {
      const bool limited = limits.MemoryBytes > 0 && limits.MemoryBytes < kNoMemoryLimit && space > 0;
      SetSoftLimit(pid_, RLIMIT_AS, limited ? rlim_t(space + limits.MemoryBytes) : RLIM_INFINITY);
    }
  }

  TWorkerReply& Wait(const TWorkerRequest& request, double start, int64_t startResident, TWorkerReply& reply) {
    const auto used = [&] { return Used() - start; };
    const TWorkerLimits& limits = request.Limits;
    TAnswerWatch answering(limits, start);
    for (;;) {
      pollfd p{socket_.Get(), POLLIN, 0};
      const int r = poll(&p, 1, kWorkerWatchMs);
      if (r > 0) {
        reply.ProcessorSeconds = used();
        TSocketMessage m;
        const TSocketReceive got = ReceiveSocketMessage(socket_.Get(), m);
        if (got == TSocketReceive::Closed) return Ended(reply);
        if (got == TSocketReceive::Message && m.Type == workerproto::kDone) {
          reply.Outcome = TWorkerOutcome::Done;
          reply.Payload = std::move(m.Payload);
          reply.Fds = std::move(m.Fds);
          return reply;
        }
        // Whatever else it says, the worker is not used again.
        Kill();
        if (got == TSocketReceive::Message && m.Type == workerproto::kTooLarge)
          return Fail(reply, TWorkerOutcome::MemoryLimit, "memory ran out in the worker");
        if (got == TSocketReceive::Message && m.Type == workerproto::kRefused) {
          wire::Reader rd(m.Payload);
          return Fail(reply, TWorkerOutcome::Failed,
                      "the worker refused the request: " + workerproto::CappedWorkerText(rd.Str()));
        }
        return Fail(reply, TWorkerOutcome::Failed, "the worker answered with a message of no known kind");
      }
      if (request.Stop && request.Stop()) {
        reply.ProcessorSeconds = used();
        Kill();
        reply.Outcome = TWorkerOutcome::Stopped;
        return reply;
      }
      const double seconds = used();
      reply.ProcessorSeconds = seconds;
      if (limits.ProcessorSeconds > 0 && seconds > limits.ProcessorSeconds) {
        Kill();
        return Fail(reply, TWorkerOutcome::ProcessorLimit, "the worker passed its limit of processor time");
      }
      if (const std::string why = answering.Stopped(seconds + start); !why.empty()) {
        Kill();
        return Fail(reply, TWorkerOutcome::Unresponsive, "the worker stopped answering (" + why + ")");
      }
      int64_t resident = 0;
      if (LF_WATCH_RESIDENT_MEMORY && limits.MemoryBytes > 0 && ProcessOwnResident(pid_, resident) &&
          resident - startResident > limits.MemoryBytes) {
        Kill();
        return Fail(reply, TWorkerOutcome::MemoryLimit, "the worker passed its memory limit");
      }
    }
  }

  // Waits for a worker that closed its socket to end (it is killed when it
  // does not within a moment) and reports how it ended.
  TWorkerReply& Ended(TWorkerReply& reply) {
    const int status = Reap();
    if (WIFSIGNALED(status)) {
      const int signal = WTERMSIG(status);
      if (signal == SIGXCPU) return Fail(reply, TWorkerOutcome::ProcessorLimit, SignalText(signal));
      reply.Signal = signal;
      return Fail(reply, TWorkerOutcome::Signal, SignalText(signal));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == workerproto::kTooLargeExitCode)
      return Fail(reply, TWorkerOutcome::MemoryLimit, "memory ran out in the worker");
    if (WIFEXITED(status) && WEXITSTATUS(status) == workerproto::kNoAnswerExitCode)
      return Fail(reply, TWorkerOutcome::Failed, "the worker could not send its answer");
    return Fail(reply, TWorkerOutcome::Failed, "the worker ended (" + ExitStatusText(status) + ")");
  }

  int Reap() {
    if (pid_ <= 0 && endStatus_) return *endStatus_;
    for (int waited = 0; pid_ > 0 && waited < 1000; waited += kWorkerWatchMs) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        socket_.Reset();
        return status;
      }
      if (r < 0 && errno != EINTR) break;
      usleep(kWorkerWatchMs * 1000);
    }
    Kill();
    return SIGKILL;  // the wait status of an end by that signal
  }

  static TWorkerReply& Fail(TWorkerReply& reply, TWorkerOutcome outcome, std::string text) {
    reply.Outcome = outcome;
    reply.Text = std::move(text);
    return reply;
  }

  const std::string program_;
  pid_t pid_;
  TUniqueFd socket_;
  const uint64_t serial_;
  bool ready_ = false;
  // Told which job waits for it.
  bool wanted_ = false;
  // The job families it has readied (workerproto::Family).
  uint32_t families_ = 0;
  bool resetPending_ = false;
  // The wait status of a worker found ended by Running.
  std::optional<int> endStatus_;
  int64_t readyResident_ = 0;
  double used_ = 0;
};

TWorkerPool::TWorkerPool(std::string program, size_t idle) : program_(std::move(program)), idle_(idle) {}

TWorkerPool::~TWorkerPool() {
  // A start handed to the starting thread uses this pool.
  if (warmedApart_) WaitForStarter();
}

std::unique_ptr<TWorkerProcess> TWorkerPool::StartLocked(std::string& error, uint32_t job) {
  if (program_.empty()) {
    error = "no worker program was built";
    return nullptr;
  }
  IgnoreBrokenPipes();
  TUniqueFd ours, theirs;
  if (!SocketMessagePair(ours, theirs)) {
    error = "cannot make the worker's socket: " + std::string(std::strerror(errno));
    return nullptr;
  }
  // Made by the template at once where the program has one; started from
  // the program otherwise (and when the template fails). The worker draws
  // text without a display, and ends with this program.
  pid_t pid = StartWorkerFromTemplate(theirs.Get(), error);
  if (pid < 0) {
    const TChildProgram child{{program_},
                              {{"QT_QPA_PLATFORM", "offscreen"}, {workerproto::kParentEnv, std::to_string(getpid())}},
                              {{theirs.Get(), workerproto::kSocketFd}}};
    pid = SpawnLastingChild(child, error);
  }
  if (pid < 0) return nullptr;
  auto worker = std::make_unique<TWorkerProcess>(program_, pid, std::move(ours));
  if (job) worker->Want(job);
  return worker;
}

void TWorkerPool::Warm() {
  std::lock_guard lock(mutex_);
  WarmLocked();
}

void TWorkerPool::WarmLocked() {
  while (waiting_.size() < idle_) {
    std::string error;
    auto worker = StartLocked(error);
    if (!worker) return;  // said when a session asks for one
    waiting_.push_back(std::move(worker));
  }
}

void TWorkerPool::WarmApart() {
  warmedApart_ = true;
  const bool handed = RunOnStarter([this] {
    // A session that holds the pool meanwhile starts its worker itself,
    // maybe on this thread (a program's start), which must not wait for it.
    // One that began before this ran has its worker, and the start is left
    // to its end (Give): started now, it would compete with the session's
    // calls, and the worker that served them would be the one ended.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock.owns_lock() && sessions_ == 0) WarmLocked();
  });
  if (!handed) Warm();
}

std::unique_ptr<TWorkerProcess> TWorkerPool::Take(std::string& error, uint32_t job) {
  std::unique_ptr<TWorkerProcess> worker;
  {
    std::lock_guard lock(mutex_);
    // The last one back first: its caches are the warmest.
    while (!worker && !waiting_.empty()) {
      worker = std::move(waiting_.back());
      waiting_.pop_back();
      if (!worker->Running() || worker->Grown() || !worker->Settled(kSettleMs)) worker.reset();
    }
    if (!worker) worker = StartLocked(error, job);
  }
  return worker;
}

void TWorkerPool::SessionBegins() {
  std::lock_guard lock(mutex_);
  ++sessions_;
}

void TWorkerPool::Give(std::unique_ptr<TWorkerProcess> worker) {
  {
    std::lock_guard lock(mutex_);
    if (sessions_ > 0) --sessions_;
  }
  if (worker && worker->Running()) {
    worker->Reset();
    std::lock_guard lock(mutex_);
    // Sessions come one after another but for a moment's overlap (a load
    // beside the browser's thumbnails): one idle worker serves them, and a
    // second would hold its memory for nothing.
    if (waiting_.size() < idle_) waiting_.push_back(std::move(worker));
  }
  worker.reset();
  Warm();
}

size_t TWorkerPool::Waiting() {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void WaitForEndedWorkers() { WaitForReapedApart(); }

TWorkerPool& WorkerPool() {
  static TWorkerPool pool(DefaultWorkerProgram());
  return pool;
}

std::string DefaultWorkerProgram() {
  namespace fs = std::filesystem;
  if (const char* set = std::getenv("LUMAFORGE_WORKER"); set && *set) return set;
  std::error_code ec;
  const fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / kWorkerName;
  if (!ec && fs::exists(beside, ec)) return beside.string();
  return LF_DEFAULT_WORKER;
}

TWorkerSession::TWorkerSession(TWorkerPool& pool) : pool_(&pool) {}

TWorkerSession::~TWorkerSession() {
  // Told even without a worker: one ended in the session is replaced now.
  if (used_) pool_->Give(std::move(worker_));
}

TWorkerReply TWorkerSession::Call(const TWorkerRequest& request) {
  if (!worker_) {
    std::string error;
    if (!used_) pool_->SessionBegins();
    used_ = true;
    worker_ = pool_->Take(error, request.Job);
    if (!worker_) {
      TWorkerReply reply;
      reply.Outcome = TWorkerOutcome::StartFailed;
      reply.Text = error;
      return reply;
    }
  }
  TWorkerReply reply = worker_->Call(request);
  if (reply.Outcome != TWorkerOutcome::Done) worker_.reset();
  return reply;
}

uint64_t TWorkerSession::Serial() const { return worker_ ? worker_->Serial() : 0; }

pid_t TWorkerSession::Pid() const { return worker_ ? worker_->Pid() : 0; }

int64_t TWorkerSession::ResidentGrowth() const { return worker_ ? worker_->ResidentGrowth() : 0; }

void TWorkerSession::End() { worker_.reset(); }

}  // namespace lf
