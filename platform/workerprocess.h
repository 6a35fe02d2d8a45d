#pragma once
// A worker process: a program of ours (the worker, worker/) that serves
// requests over a socket, one message a request and one a reply, with file
// descriptors passed beside the bytes. A call of it runs under limits the
// caller sets for that call, which this side holds from outside, whatever
// the worker is doing:
// - processor seconds the worker may spend on the call;
// - memory it may grow by during the call (its resident pages);
// - a stop check, asked every kWorkerPollMs;
// past any of them the worker is ended at once (SIGKILL) and the call says
// which. A worker that dies of a signal takes nothing with it but its call.
//
// Starting a worker costs the loading of its libraries: the pool keeps one
// started ahead, and takes back a worker whose caller is done with it, so
// that a run of opens reuses one warm worker.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lf {

// How often a call looks at its limits and its stop check.
inline constexpr int kWorkerPollMs = 10;

// A file descriptor, closed with its owner.
class TOwnedFd {
 public:
  TOwnedFd() = default;
  explicit TOwnedFd(int fd) : fd_(fd) {}
  ~TOwnedFd() { Reset(); }
  TOwnedFd(TOwnedFd&& other) noexcept : fd_(other.Release()) {}
  TOwnedFd& operator=(TOwnedFd&& other) noexcept;
  TOwnedFd(const TOwnedFd&) = delete;
  TOwnedFd& operator=(const TOwnedFd&) = delete;
  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct TWorkerMessage {
  std::vector<uint8_t> Bytes;
  std::vector<TOwnedFd> Fds;  // passed beside the bytes
};

// The largest message either side sends or takes.
inline constexpr size_t kMaxWorkerMessageBytes = 64 * 1024;
inline constexpr size_t kMaxWorkerMessageFds = 4;

struct TWorkerLimits {
  int64_t MemoryBytes = 0;      // growth of its resident memory; 0: no limit
  double ProcessorSeconds = 0;  // 0: no limit
};

enum class TWorkerOutcome : uint8_t {
  Done,            // the reply came
  Stopped,         // the stop check asked to stop
  ProcessorLimit,  // the call passed its processor seconds
  MemoryLimit,     // the call passed its memory
  Signal,          // the worker died (EndSignal says of what), or answered nonsense
  StartFailed,     // no worker could be started
};

class TWorkerProcess {
 public:
  TWorkerProcess() = default;
  ~TWorkerProcess();
  TWorkerProcess(const TWorkerProcess&) = delete;
  TWorkerProcess& operator=(const TWorkerProcess&) = delete;

  // Starts `argv` with its end of the socket as descriptor 3.
  bool Start(const std::vector<std::string>& argv, std::string& error);
  // Started, and not ended since.
  bool Alive();
  pid_t Pid() const { return pid_; }

  // Sends `request` and waits for the reply under `limits`, asking `stop`
  // every kWorkerPollMs; on any outcome but Done the worker is ended.
  TWorkerOutcome Call(const TWorkerMessage& request, const TWorkerLimits& limits, const std::function<bool()>& stop,
                      TWorkerMessage& reply);
  // The signal that ended the worker (after the Signal outcome); 0 when it
  // ended without one or answered what could not be read.
  int EndSignal() const { return endSignal_; }
  // Ends the worker at once and reaps it.
  void Kill();

 private:
  // Reaps the worker, which closed its end, and keeps what ended it.
  void Reap();
  pid_t pid_ = -1;
  TOwnedFd socket_;
  bool ready_ = false;  // its first message, sent once it has started, came
  int endSignal_ = 0;
};

// The worker program: LUMAFORGE_WORKER when set, else the worker beside the
// program (as installed), else the one in the build (for test programs).
std::string DefaultWorkerProgram();

// Workers ready to serve, one kept started ahead.
class TWorkerPool {
 public:
  // A started worker: one kept ready (another is started ahead when that
  // was the last), or a new one; nullptr with `error` when none can be
  // started.
  static std::unique_ptr<TWorkerProcess> Take(std::string& error);
  // Takes back a worker its caller is done with; a dead one is dropped.
  static void Give(std::unique_ptr<TWorkerProcess> worker);
  // Starts the worker kept ahead, when there is none.
  static void Warm();
  // Ends the workers kept (at exit).
  static void Clear();
};

// The worker's side: says it is ready (an empty message), then answers
// each request read from `fd` with `handler` until the editor closes its
// end; false when a message cannot be read or sent.
using TWorkerHandler = std::function<void(TWorkerMessage& request, TWorkerMessage& reply)>;
bool ServeWorkerRequests(int fd, const TWorkerHandler& handler);

}  // namespace lf
