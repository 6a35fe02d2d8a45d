#pragma once
// The editor's end of its worker (worker/: a clone of the editor made by
// the worker's template, or the program `lumaforge-worker`, which run the
// same main): a process that runs the work this program can neither count
// nor interrupt (Qt's painter drawing a metafile) under hard limits set for
// each call, so that a hostile file costs no more than the limits and the
// editor never goes down with it.
//
// A call hands the worker a job's request (platform/workerprotocol.h) and
// any descriptors (a file, a memory file of bytes or of pixels), and waits
// for the answer, asking its stop check and watching the worker every
// kWorkerWatchMs milliseconds:
// - Cancel: once the stop check answers true the worker is killed;
// - processor time: the worker's time since the call began (user and
//   system, read from the proc file system) past the limit: killed, with
//   RLIMIT_CPU a little past it as a backstop;
// - memory: the worker's address space (RLIMIT_AS) is held to what it was
//   before the call plus the limit, so that an allocation past it fails
//   inside the worker, which says so. The memory files the call hands over
//   are the caller's, charged by it: what the worker maps of them comes on
//   top. The worker reserves little beyond what it uses (worker/workermain.cpp).
//   Under AddressSanitizer, which reserves terabytes of address space, its
//   resident memory of its own (the pages of files and memory files it
//   maps left out) is watched instead and the worker killed past the
//   limit;
// - a worker that stops answering (stopped, in a deadlock, blocked on what
//   never comes: its processor clock all but still for StallSeconds, while
//   it neither waits on a disk nor gets any input; or running past
//   kWorkerWallTimesProcessor times its processor limit in wall time, as
//   a machine too busy to give it a few per cent of a processor does) is
//   killed, and the call says so. A worker that waits on a slow disk, a
//   stalled network share or a pipe and gets its input is at work; its
//   wall time still counts;
// - a worker that dies of a signal is reported with the signal's name.
// A worker that was ended, or that ended, is not used again: the next call
// gets a new one. Workers come from a pool that keeps one waiting, so that
// a load does not wait for a start; where the program installed the
// worker's template (platform/workertemplate.h), the pool of the worker
// built with the program has it make them. Every start runs on the
// program's starting thread (platform/childkeeper.h), which alone asks the
// template: a call that waits for one sees its stop.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/uniquefd.h"
#include "platform/wiremessage.h"

namespace lf {

// How often a waiting call asks its stop check and looks at the worker.
inline constexpr int kWorkerWatchMs = 10;
// A worker that has used almost no processor (less than a hundredth of
// one) for this long, while a call waits for it and it gets no input, has
// stopped answering.
inline constexpr double kWorkerStallSeconds = 5;
// A call that has run this many times its processor limit in wall time
// (never less than its StallSeconds) has stopped answering too: a worker
// that a busy machine gives a fifth of a processor still has its time, and
// one it gives a few per cent is ended after 35 s at the default 7 s.
inline constexpr double kWorkerWallTimesProcessor = 5;

struct TWorkerLimits {
  // Bytes the call may allocate in the worker beyond what it holds already
  // (0: no limit).
  int64_t MemoryBytes = 0;
  // Processor seconds the call may use (0: no limit).
  double ProcessorSeconds = 0;
  // Wall seconds of almost no processor use, and no input, after which the
  // worker has stopped answering (0: never).
  double StallSeconds = kWorkerStallSeconds;
};

enum class TWorkerOutcome : uint8_t {
  Done,            // the worker answered: Payload
  Stopped,         // the stop check asked to stop; the worker was ended
  ProcessorLimit,  // the worker was ended past the processor limit
  MemoryLimit,     // memory ran out in the worker, or it passed the memory limit
  Unresponsive,    // the worker stopped answering (see TWorkerLimits); it was ended
  Signal,          // the worker died of a signal (Signal, and Text names it)
  Failed,          // the worker refused the request or ended otherwise (Text says how)
  StartFailed,     // no worker could be started (Text says why)
};

struct TWorkerRequest {
  uint32_t Job = 0;
  wire::Writer Payload;
  // Handed to the worker; they stay the caller's.
  std::vector<int> Fds;
  TWorkerLimits Limits;
  // Asked while the worker works (may be empty); true ends it.
  std::function<bool()> Stop;
};

struct TWorkerReply {
  TWorkerOutcome Outcome = TWorkerOutcome::Failed;
  // The job's answer (Done), and the descriptors that came with it (a
  // memory file of pixels).
  std::vector<uint8_t> Payload;
  std::vector<TUniqueFd> Fds;
  int Signal = 0;
  // What happened, for every outcome but Done and Stopped.
  std::string Text;
  // The worker's processor time for the call.
  double ProcessorSeconds = 0;
};

// One worker process; used by one caller at a time.
class TWorkerProcess;

// The workers of one program: started ahead, handed out for sessions and
// kept for the next one when they come back as they went. A worker is
// started in a session's way only when none waits; the one that replaces
// a worker ended in a session is started once the session is over, so
// that its start does not compete with the session's calls.
class TWorkerPool {
 public:
  // `program`: the worker to start. `idle`: how many started workers wait
  // for a session (each holds its start-up memory, about 40 MB).
  explicit TWorkerPool(std::string program, size_t idle = 1);
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  // Starts workers until `idle` of them wait, and waits for them (tests).
  void Warm();
  // The same on the program's starting thread (childkeeper.h), without
  // waiting: the editor once its window has painted, so that the worker's
  // start does not compete with the window's. A session that asks
  // meanwhile waits for the worker started, or starts one itself; a start
  // handed while a session runs is left to its end.
  void WarmApart();
  // A worker for a session: one that waits and has done with its last
  // session's work (its reset answered within a moment; one still at work
  // is ended, so that no call is charged its time), else a new one (null,
  // with why in `error`, when none can be started; null with `*stopped`
  // set once `stop` answers true while it starts: the start goes on apart
  // and its worker waits in the pool). No other is started here: that
  // would take processor and memory from the session's calls. A new one is
  // told from its start that a call of `job` waits, and readies only what
  // that job needs before it says it is ready.
  std::unique_ptr<TWorkerProcess> Take(std::string& error, uint32_t job = 0, const std::function<bool()>& stop = {},
                                       bool* stopped = nullptr);
  // The end of a session, with its worker (null when the session's worker
  // was ended): kept, its jobs' state forgotten, when it still runs and
  // fewer than `idle` wait; ended otherwise. Then, the session's calls
  // over, a worker is started apart when fewer than `idle` wait.
  void Give(std::unique_ptr<TWorkerProcess> worker);
  // How many started workers wait for a session.
  size_t Waiting();
  const std::string& Program() const { return program_; }

 private:
  friend class TWorkerSession;
  // Starts a worker on this thread (the starting thread): from the
  // template where it makes one, else the program. `job`: the job of the
  // call that waits for it, or 0.
  std::unique_ptr<TWorkerProcess> StartNow(std::string& error, uint32_t job = 0);
  // Starts workers until `idle` wait, unless a session runs (and
  // `evenInASession` is false).
  void WarmHere(bool evenInASession);
  // Keeps a worker ready for a session when fewer than `idle` wait; ends
  // it otherwise.
  void Keep(std::unique_ptr<TWorkerProcess> worker);
  // A session's first call: until its end (Give), a start handed apart
  // is left to that end.
  void SessionBegins();

  const std::string program_;
  const size_t idle_;
  // The program is the worker built with this one, which the template
  // (where there is one) stands in for.
  const bool fromTemplate_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<TWorkerProcess>> waiting_;
  std::atomic<bool> handedApart_{false};
  int sessions_ = 0;      // begun and not yet given back, under mutex_
  bool warming_ = false;  // a start for the pool under way, under mutex_
};

// Waits until every worker this program has killed is reaped (their ends
// are waited for apart, so that a call ends as soon as its worker is
// killed).
void WaitForEndedWorkers();

// The program's pool, of DefaultWorkerProgram().
TWorkerPool& WorkerPool();
// LUMAFORGE_WORKER when set (a pool of it starts that program, and never
// asks the template), else BuiltInWorkerProgram().
std::string DefaultWorkerProgram();
// lumaforge-worker beside this program (as installed), else the one in the
// build (for test programs, which do not live beside it): the worker the
// template stands in for.
std::string BuiltInWorkerProgram();

// A worker held for a series of calls that build on each other (a metafile
// sent once and drawn band by band). The calls run one after another, each
// with its own limits. The session takes a worker from the pool at its
// first call; after a call that ended the worker it holds none, and the
// next call takes a new one, whose Serial() differs: what the calls before
// had built there is gone, and is to be built again. At its end the worker
// goes back to the pool (Give), which also hears of a session whose worker
// was ended.
class TWorkerSession {
 public:
  explicit TWorkerSession(TWorkerPool& pool = WorkerPool());
  ~TWorkerSession();
  TWorkerSession(const TWorkerSession&) = delete;
  TWorkerSession& operator=(const TWorkerSession&) = delete;

  TWorkerReply Call(const TWorkerRequest& request);
  // The worker held: a number no other worker of this program has had; 0
  // while none is held.
  uint64_t Serial() const;
  // Its process id (0 while none is held).
  pid_t Pid() const;
  // The resident memory it holds beyond what it held when it was ready:
  // what the calls so far left there (0 while none is held).
  int64_t ResidentGrowth() const;
  // Ends the worker now instead of giving it back.
  void End();

 private:
  TWorkerPool* pool_;
  std::unique_ptr<TWorkerProcess> worker_;
  // Whether it has taken a worker yet.
  bool used_ = false;
};

}  // namespace lf
