#include "platform/limitedworker.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/childkeeper.h"
#include "platform/childprocess.h"
#include "platform/programfile.h"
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

// What a worker whose processor clock stands still is doing, from the
// proc file system (its files kept open: one system call a look): waiting
// on its input and getting it (a slow disk, a stalled network share, pages
// of swap or of a mapped file read back, a pipe), which is work, or
// stopped by a signal or a debugger, which is not.
class TWorkerLook {
 public:
  enum class TSeen { Nothing, Input, Stopped };
  explicit TWorkerLook(pid_t pid) : pid_(pid) {}
  TSeen Look() {
    if (!opened_) {
      opened_ = true;
      stat_ = TProcessFile(pid_, "stat");
      io_ = TProcessFile(pid_, "io");
    }
    TProcessStat stat;
    if (!stat_.Read(text_) || !ParseProcessStat(text_, stat)) return TSeen::Nothing;
    if (stat.State == 'T' || stat.State == 't') return TSeen::Stopped;
    uint64_t reads = 0;
    if (io_.Read(text_)) ParseProcessReads(text_, reads);
    // Anything read since the last look, a page brought in from a file or
    // the swap, or a wait on a disk now.
    const bool grew = seen_ && (reads != reads_ || stat.MajorFaults != faults_);
    seen_ = true;
    reads_ = reads;
    faults_ = stat.MajorFaults;
    return grew || stat.State == 'D' ? TSeen::Input : TSeen::Nothing;
  }

 private:
  const pid_t pid_;
  bool opened_ = false, seen_ = false;
  TProcessFile stat_, io_;
  std::string text_;
  uint64_t reads_ = 0, faults_ = 0;
};

// Whether a worker still answers, from how its processor clock moves
// against the wall clock while a call watches it, and, while the clock
// stands still, from what the worker is doing (TWorkerLook). A gap of more
// than a second between two looks is time the editor did not watch (the
// machine asleep, this thread held up), which says nothing of the worker
// and is not counted.
class TAnswerWatch {
 public:
  TAnswerWatch(const TWorkerLimits& limits, double used, TWorkerLook& look)
      : stall_(limits.StallSeconds),
        wall_(limits.ProcessorSeconds > 0 ? std::max(stall_, kWorkerWallTimesProcessor * limits.ProcessorSeconds) : 0),
        startUsed_(used),
        progressUsed_(used),
        last_(std::chrono::steady_clock::now()),
        look_(look) {}
  // At each look, with the worker's processor seconds so far: once it has
  // stopped answering, how that was seen (else empty).
  std::string Stopped(double used) {
    // The state is read at most this often while the clock stands still.
    constexpr double kUnwatchedGap = 1, kStallShare = 0.01, kStateEvery = 0.1;
    const auto now = std::chrono::steady_clock::now();
    double step = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    if (step > kUnwatchedGap) step = kWorkerWatchMs / 1000.0;
    watched_ += step;
    stalled_ += step;
    if (used - progressUsed_ >= kStallShare * stalled_) {
      Progressed(used);
    } else if (stalled_ - lookedAt_ >= kStateEvery) {
      lookedAt_ = stalled_;
      const TWorkerLook::TSeen seen = look_.Look();
      stopped_ = seen == TWorkerLook::TSeen::Stopped;
      if (seen == TWorkerLook::TSeen::Input) Progressed(used);
    }
    if (stall_ > 0 && stalled_ > stall_)
      return (stopped_ ? "stopped, by a signal or a debugger, for " : "almost no processor time for ") +
             Seconds(stall_);
    if (wall_ > 0 && watched_ > wall_) {
      // A machine too busy to give it time, or input that comes too slowly.
      const int share = int(std::lround(100 * std::max(used - startUsed_, 0.0) / watched_));
      return Seconds(wall_) + " of wall time, in which it had " + std::to_string(share) +
             " % of a processor, and no answer";
    }
    return {};
  }

 private:
  void Progressed(double used) {
    stalled_ = 0;
    lookedAt_ = 0;
    progressUsed_ = used;
    stopped_ = false;
  }
  static std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g s", seconds);
    return text;
  }

  const double stall_, wall_, startUsed_;
  double progressUsed_;
  std::chrono::steady_clock::time_point last_;
  TWorkerLook& look_;
  double watched_ = 0, stalled_ = 0, lookedAt_ = 0;
  bool stopped_ = false;
};

// The soft limit of one resource of a worker, set only when it changes:
// the worker never sets it itself. Its hard limit, which an ordinary
// process cannot raise again, stays.
class TSoftLimit {
 public:
  explicit TSoftLimit(decltype(RLIMIT_CPU) resource) : resource_(resource) {}
  void Set(pid_t pid, rlim_t soft) {
    if (!known_ && prlimit(pid, resource_, nullptr, &current_) != 0) return;
    known_ = true;
    rlimit wanted = current_;
    wanted.rlim_cur = current_.rlim_max == RLIM_INFINITY ? soft : std::min(soft, current_.rlim_max);
    if (wanted.rlim_cur == current_.rlim_cur) return;
    if (prlimit(pid, resource_, &wanted, nullptr) == 0) current_ = wanted;
  }

 private:
  const decltype(RLIMIT_CPU) resource_;
  bool known_ = false;
  rlimit current_{};
};

}  // namespace

class TWorkerProcess {
 public:
  TWorkerProcess(std::string program, pid_t pid, TUniqueFd socket)
      : program_(std::move(program)), pid_(pid), socket_(std::move(socket)), serial_(nextSerial++), look_(pid) {}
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
  bool Grown() { return ResidentGrowth() > kKeptGrowth; }
  // Resident memory beyond what it held when it was ready (0 when it
  // cannot be read).
  int64_t ResidentGrowth() {
    int64_t space = 0, resident = 0, own = 0;
    if (readyResident_ <= 0 || !Memory(space, resident, own)) return 0;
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
    // Its memory is read only for a call with a memory limit. The memory
    // files handed over are the caller's, charged there: what the worker
    // maps of them is not its own use.
    const int64_t memoryLimit = request.Limits.MemoryBytes;
    const bool limited = memoryLimit > 0 && memoryLimit < kNoMemoryLimit;
    int64_t space = 0, resident = 0, own = 0;
    if (limited && Memory(space, resident, own) && !LF_WATCH_RESIDENT_MEMORY)
      space += UnmappedMemoryFileBytes(pid_, request.Fds, kUnreadMemoryFileBytes);
    SetLimits(request.Limits, start, limited ? space : 0);
    if (!SendSocketMessage(socket_.Get(), request.Job, request.Payload, request.Fds)) {
      // A message too large for the socket is a fault of the caller; a
      // worker gone is told by how it ended.
      if (Running())
        Fail(reply, TWorkerOutcome::Failed, "the request could not be sent to the worker");
      else
        Ended(reply);
      return reply;
    }
    Wait(request, start, own, reply);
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
      int64_t space = 0, own = 0;
      Memory(space, readyResident_, own);
      return true;
    });
  }

  // Has the worker ready `families` for the request, with no call's limit
  // on it; false with the reply filled when it does not. What that adds to
  // the worker is its start-up memory, charged to no load.
  bool Prepare(const TWorkerRequest& request, uint32_t families, TWorkerReply& reply) {
    cpuLimit_.Set(pid_, RLIM_INFINITY);
    if (!LF_WATCH_RESIDENT_MEMORY) spaceLimit_.Set(pid_, RLIM_INFINITY);
    int64_t space = 0, before = 0, after = 0, own = 0;
    Memory(space, before, own);
    wire::Writer asked;
    if (!SendSocketMessage(socket_.Get(), workerproto::kPrepare, asked.U32(families))) {
      Kill();
      Fail(reply, TWorkerOutcome::StartFailed, "the worker " + program_ + " could not be asked to get ready");
      return false;
    }
    if (!WaitForWorker(request, reply, [](const TSocketMessage& m) { return m.Type == workerproto::kDone; }))
      return false;
    families_ |= families;
    if (Memory(space, after, own) && readyResident_ > 0) readyResident_ += std::max<int64_t>(after - before, 0);
    return true;
  }

  // Waits for the worker's answer to its start or its readying, which
  // `answered` takes (false for one that is not what the worker should
  // say); false with the reply filled when none comes.
  template <typename TAnswered>
  bool WaitForWorker(const TWorkerRequest& request, TWorkerReply& reply, TAnswered answered) {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    // Its start is charged to no call: only whether it still answers counts.
    TAnswerWatch answering({0, 0, request.Limits.StallSeconds}, Used(), look_);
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
    if (pid_ <= 0) return used_;
    if (!clockKnown_) clockKnown_ = clock_getcpuclockid(pid_, &clock_) == 0;
    timespec t{};
    if (clockKnown_ && clock_gettime(clock_, &t) == 0)
      used_ = std::max(used_, double(t.tv_sec) + double(t.tv_nsec) / 1e9);
    return used_;
  }

  // Its address space, resident memory and resident memory of its own
  // (ProcessOwnResident), from its statm file kept open.
  bool Memory(int64_t& space, int64_t& resident, int64_t& own) {
    if (pid_ <= 0) return false;
    if (!statmOpened_) {
      statmOpened_ = true;
      statm_ = TProcessFile(pid_, "statm");
    }
    return statm_.Read(statmText_) && ParseProcessMemory(statmText_, space, resident, own);
  }

  // `space`: its address space with the memory files it is handed (0: no
  // memory limit).
  void SetLimits(const TWorkerLimits& limits, double start, int64_t space) {
    // The processor backstop: the process's own limit a little past the
    // call's (the watch below ends it first).
    rlim_t cpu = RLIM_INFINITY;
    if (limits.ProcessorSeconds > 0) cpu = rlim_t(std::ceil(start + limits.ProcessorSeconds)) + 2;
    cpuLimit_.Set(pid_, cpu);
    if (!LF_WATCH_RESIDENT_MEMORY) {
      // Rounded up to a whole megabyte, so that the limit of a call much
      // like the last is the same, and not set again.
      constexpr int64_t kStep = int64_t(1) << 20;
      const int64_t limit = space > 0 ? (space + limits.MemoryBytes + kStep - 1) / kStep * kStep : 0;
      spaceLimit_.Set(pid_, limit > 0 ? rlim_t(limit) : RLIM_INFINITY);
    }
  }

  TWorkerReply& Wait(const TWorkerRequest& request, double start, int64_t startResident, TWorkerReply& reply) {
    const auto used = [&] { return Used() - start; };
    const TWorkerLimits& limits = request.Limits;
    TAnswerWatch answering(limits, start, look_);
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
      int64_t space = 0, resident = 0, own = 0;
      if (LF_WATCH_RESIDENT_MEMORY && limits.MemoryBytes > 0 && Memory(space, resident, own) &&
          own - startResident > limits.MemoryBytes) {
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
  clockid_t clock_{};
  bool clockKnown_ = false;
  TProcessFile statm_;
  bool statmOpened_ = false;
  std::string statmText_;
  TSoftLimit cpuLimit_{RLIMIT_CPU}, spaceLimit_{RLIMIT_AS};
  TWorkerLook look_;
};

TWorkerPool::TWorkerPool(std::string program, size_t idle)
    : program_(std::move(program)),
      idle_(idle),
      fromTemplate_(!program_.empty() && program_ == BuiltInWorkerProgram()) {}

TWorkerPool::~TWorkerPool() {
  // A start handed to the starting thread uses this pool.
  if (handedApart_) WaitForStarter();
}

std::unique_ptr<TWorkerProcess> TWorkerPool::StartNow(std::string& error, uint32_t job) {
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
  // Made by the template at once where the program has one. Where it made
  // none, its socket pair is let go (whatever the template made with it is
  // ended) and the program is started on a pair of its own, so that no
  // other process ever holds that worker's socket.
  pid_t pid = -1;
  if (fromTemplate_) {
    std::string why;
    pid = StartWorkerFromTemplate(theirs.Get(), why);
    if (pid < 0 && !SocketMessagePair(ours, theirs)) {
      error = "cannot make the worker's socket: " + std::string(std::strerror(errno));
      return nullptr;
    }
  }
  // The worker draws text without a display, and ends with this program.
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

void TWorkerPool::Keep(std::unique_ptr<TWorkerProcess> worker) {
  std::lock_guard lock(mutex_);
  // Sessions come one after another but for a moment's overlap (a load
  // beside the browser's thumbnails): one idle worker serves them, and a
  // second would hold its memory for nothing.
  if (worker && waiting_.size() < idle_) waiting_.push_back(std::move(worker));
  changed_.notify_all();
}

void TWorkerPool::WarmHere(bool evenInASession) {
  std::unique_lock lock(mutex_);
  // A session that began before this ran has its worker, and the start is
  // left to its end (Give): started now, it would compete with the
  // session's calls, and the worker that served them would be the one
  // ended.
  while (waiting_.size() < idle_ && !warming_ && (evenInASession || sessions_ == 0)) {
    warming_ = true;
    lock.unlock();
    std::string error;
    std::unique_ptr<TWorkerProcess> worker = StartNow(error);
    lock.lock();
    warming_ = false;
    changed_.notify_all();
    if (!worker) return;  // said when a session asks for one
    if (waiting_.size() < idle_) waiting_.push_back(std::move(worker));
  }
}

void TWorkerPool::Warm() {
  handedApart_ = true;
  if (!RunOnStarter([this] { WarmHere(true); })) {
    WarmHere(true);
    return;
  }
  WaitForStarter();
}

void TWorkerPool::WarmApart() {
  handedApart_ = true;
  if (!RunOnStarter([this] { WarmHere(false); })) WarmHere(false);
}

std::unique_ptr<TWorkerProcess> TWorkerPool::Take(std::string& error, uint32_t job, const std::function<bool()>& stop,
                                                  bool* stopped) {
  const auto asked = [&] {
    if (!stop || !stop()) return false;
    if (stopped) *stopped = true;
    return true;
  };
  std::unique_lock lock(mutex_);
  for (;;) {
    // The last one back first: its caches are the warmest.
    while (!waiting_.empty()) {
      std::unique_ptr<TWorkerProcess> worker = std::move(waiting_.back());
      waiting_.pop_back();
      if (worker->Running() && !worker->Grown() && worker->Settled(kSettleMs)) return worker;
    }
    // One being started for the pool is nearly there: waited for rather
    // than started again.
    if (!warming_) break;
    changed_.wait_for(lock, std::chrono::milliseconds(kWorkerWatchMs));
    if (asked()) return nullptr;
  }
  // Started on the starting thread, which alone asks the template, while
  // this call watches its stop. A start the call no longer waits for ends
  // in the pool, or is ended.
  struct TStart {
    std::unique_ptr<TWorkerProcess> Worker;
    std::string Error;
    bool Done = false, Abandoned = false;
  };
  auto start = std::make_shared<TStart>();
  handedApart_ = true;
  lock.unlock();
  const bool handed = RunOnStarter([this, start, job] {
    std::string error;
    std::unique_ptr<TWorkerProcess> worker = StartNow(error, job);
    std::unique_lock lock(mutex_);
    start->Done = true;
    if (start->Abandoned) {
      lock.unlock();
      Keep(std::move(worker));
      return;
    }
    start->Worker = std::move(worker);
    start->Error = std::move(error);
    changed_.notify_all();
  });
  if (!handed) return StartNow(error, job);
  lock.lock();
  while (!start->Done) {
    changed_.wait_for(lock, std::chrono::milliseconds(kWorkerWatchMs));
    if (!start->Done && asked()) {
      start->Abandoned = true;
      return nullptr;
    }
  }
  error = std::move(start->Error);
  return std::move(start->Worker);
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
    Keep(std::move(worker));
  }
  worker.reset();
  // The replacement of a worker ended in the session, started apart: this
  // thread (a loading one, the GUI thread for File > Open) never waits
  // for a start.
  WarmApart();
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

std::string BuiltInWorkerProgram() { return ProgramFile(kWorkerName, LF_DEFAULT_WORKER); }

std::string DefaultWorkerProgram() {
  if (const char* set = std::getenv("LUMAFORGE_WORKER"); set && *set) return set;
  return BuiltInWorkerProgram();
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
    bool stopped = false;
    worker_ = pool_->Take(error, request.Job, request.Stop, &stopped);
    if (!worker_) {
      TWorkerReply reply;
      reply.Outcome = stopped ? TWorkerOutcome::Stopped : TWorkerOutcome::StartFailed;
      if (!stopped) reply.Text = error;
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
