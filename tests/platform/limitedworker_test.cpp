// The worker under its limits: every way a call ends (an answer, Cancel,
// the processor limit, the memory limit, a signal, a worker that does not
// start or refuses), this program unharmed by any, and the pool's new
// worker after each kill. The worker's own test jobs (worker/testjobs.cpp)
// do the work.

#include "platform/childkeeper.h"
#include "platform/limitedworker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/childprocess.h"
#include "platform/sharedmapping.h"
#include "platform/workerprotocol.h"
#include "support/testsupport.h"

namespace {

using lf::TWorkerOutcome;
using lf::TWorkerReply;
using lf::TWorkerRequest;
using lf::TWorkerSession;
namespace proto = lf::workerproto;
using Clock = std::chrono::steady_clock;

TWorkerRequest Job(uint32_t job, lf::TWorkerLimits limits = {}) {
  TWorkerRequest request;
  request.Job = job;
  request.Limits = limits;
  return request;
}

// Gone and reaped: no process of that id is left once the workers killed
// are reaped.
bool Gone(pid_t pid) {
  lf::WaitForEndedWorkers();
  return kill(pid, 0) != 0 && errno == ESRCH;
}

// The workers this process has started and not ended, in order.
std::vector<pid_t> WorkerChildren() {
  lf::WaitForEndedWorkers();
  std::vector<pid_t> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid = 0; children >> pid;) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name.starts_with("lumaforge-work")) pids.push_back(pid);
    }
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

class LimitedWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (lf::DefaultWorkerProgram().empty()) GTEST_SKIP() << "no worker was built";
  }
  // An echo of a few bytes handed over in a memory file, answered.
  void ExpectEcho(TWorkerSession& session) {
    lf::TSharedMapping bytes;
    std::string error;
    ASSERT_TRUE(bytes.CreateUnnamed(1000, error)) << error;
    for (size_t i = 0; i < 1000; ++i) bytes.Base()[i] = uint8_t(i * 7);
    TWorkerRequest request = Job(proto::kEcho);
    request.Payload.U32(1000);
    request.Fds = {bytes.Fd()};
    const TWorkerReply reply = session.Call(request);
    ASSERT_EQ(reply.Outcome, TWorkerOutcome::Done) << reply.Text;
    EXPECT_EQ(reply.Payload, std::vector<uint8_t>(bytes.Base(), bytes.Base() + 1000));
  }

  lf::TWorkerPool pool_{lf::DefaultWorkerProgram()};
};

// The worker started with the program serves the first session; a session
// starts no other while it runs (that would compete with its calls), and
// one worker waits between sessions.
TEST_F(LimitedWorker, TheWorkerStartedAheadServesTheFirstSessionAndOneWaits) {
  pool_.Warm();
  EXPECT_EQ(pool_.Waiting(), 1u);
  const std::vector<pid_t> started = WorkerChildren();
  ASSERT_EQ(started.size(), 1u);
  {
    TWorkerSession session(pool_);
    ExpectEcho(session);
    EXPECT_EQ(session.Pid(), started[0]);
    const uint64_t serial = session.Serial();
    EXPECT_NE(serial, 0u);
    ExpectEcho(session);
    EXPECT_EQ(session.Pid(), started[0]);
    EXPECT_EQ(session.Serial(), serial);
    EXPECT_EQ(pool_.Waiting(), 0u);
    EXPECT_EQ(WorkerChildren(), started);
  }
  EXPECT_EQ(pool_.Waiting(), 1u);
  TWorkerSession next(pool_);
  ExpectEcho(next);
  EXPECT_EQ(next.Pid(), started[0]);  // the one back, its caches warm
}

// A start handed to the program's starting thread (the editor's first
// worker) leaves the caller free, and a session that comes before it has
// run, or while it runs, gets a worker all the same: the pool never waits
// on a thread that waits on the pool. A start handed while a session runs
// is left to its end, so that the worker that served it is the one that
// waits after it, not a second one started beside its calls.
TEST_F(LimitedWorker, AStartHandedApartServesASessionThatComesAtOnce) {
  for (int round = 0; round < 6; ++round) {
    lf::TWorkerPool pool(lf::DefaultWorkerProgram());
    pool.WarmApart();
    if (round % 2 == 1) usleep(2000);
    pid_t served = 0;
    {
      TWorkerSession session(pool);
      ExpectEcho(session);
      pool.WarmApart();
      lf::WaitForStarter();
      EXPECT_EQ(pool.Waiting(), 0u) << round;
      served = session.Pid();
    }
    EXPECT_EQ(pool.Waiting(), 1u) << round;
    TWorkerSession next(pool);
    ExpectEcho(next);
    EXPECT_EQ(next.Pid(), served) << round;
  }
}

// A session's worker that was ended is replaced once the session is over,
// not while it runs, and apart (the session's thread does not wait for the
// start); two sessions at once each have a worker, and one of the two
// waits after them.
TEST_F(LimitedWorker, AWorkerEndedInASessionIsReplacedAfterItAndOneWaits) {
  pool_.Warm();
  pid_t ended = 0;
  {
    TWorkerSession session(pool_);
    ExpectEcho(session);
    ended = session.Pid();
    session.End();
    EXPECT_EQ(pool_.Waiting(), 0u);
    for (const pid_t pid : WorkerChildren()) EXPECT_EQ(pid, ended);
  }
  lf::WaitForStarter();
  EXPECT_EQ(pool_.Waiting(), 1u);
  std::vector<pid_t> replacement = WorkerChildren();
  std::erase(replacement, ended);
  ASSERT_EQ(replacement.size(), 1u);
  pid_t kept = 0, dropped = 0;
  {
    TWorkerSession first(pool_), second(pool_);
    ExpectEcho(first);
    ExpectEcho(second);
    EXPECT_EQ(first.Pid(), replacement[0]);
    EXPECT_NE(second.Pid(), first.Pid());
    EXPECT_EQ(pool_.Waiting(), 0u);
    kept = second.Pid();  // back first
    dropped = first.Pid();
  }
  EXPECT_EQ(pool_.Waiting(), 1u);
  while (!Gone(dropped)) usleep(1000);
  TWorkerSession next(pool_);
  ExpectEcho(next);
  EXPECT_EQ(next.Pid(), kept);
}

// Cancel ends the worker at once, whatever it is doing; the next call of
// the session gets a new worker.
TEST_F(LimitedWorker, CancelEndsTheWorkerAtOnce) {
  TWorkerSession session(pool_);
  ExpectEcho(session);  // started: only the cancel is timed
  const pid_t pid = session.Pid();
  const uint64_t serial = session.Serial();
  TWorkerRequest spin = Job(proto::kSpin);
  const auto begin = Clock::now();
  Clock::time_point asked{};
  spin.Stop = [&] {
    if (Clock::now() - begin < std::chrono::milliseconds(200)) return false;
    if (asked == Clock::time_point{}) asked = Clock::now();
    return true;
  };
  const TWorkerReply reply = session.Call(spin);
  const double late = std::chrono::duration<double>(Clock::now() - asked).count();
  RecordProperty("cancel_seconds", std::to_string(late));
  EXPECT_EQ(reply.Outcome, TWorkerOutcome::Stopped);
  EXPECT_LT(late, 1.0);
  EXPECT_TRUE(Gone(pid));
  EXPECT_EQ(session.Serial(), 0u);
  ExpectEcho(session);
  EXPECT_NE(session.Pid(), pid);
  EXPECT_NE(session.Serial(), serial);
}

// A call that must start its worker sees its stop while the worker
// starts: here the starting thread is held up (as a template that does not
// answer holds it), and the call ends once it is stopped. The start goes
// on apart, and its worker waits in the pool.
TEST_F(LimitedWorker, ACallWaitingForItsWorkersStartSeesItsStop) {
  std::mutex held;
  std::condition_variable changed;
  bool letGo = false;
  ASSERT_TRUE(lf::RunOnStarter([&] {
    std::unique_lock lock(held);
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return letGo; });
  }));
  TWorkerReply reply;
  double late = 0;
  {
    TWorkerSession session(pool_);
    const auto begin = Clock::now();
    TWorkerRequest echo = Job(proto::kEcho);
    echo.Stop = [&] { return Clock::now() - begin >= std::chrono::milliseconds(100); };
    reply = session.Call(echo);
    // From the moment the stop first says yes.
    late = std::chrono::duration<double>(Clock::now() - begin).count() - 0.1;
    {
      std::lock_guard lock(held);
      letGo = true;
    }
    changed.notify_all();
  }
  RecordProperty("stop_seconds", std::to_string(late));
  EXPECT_EQ(reply.Outcome, TWorkerOutcome::Stopped) << reply.Text;
  EXPECT_LT(late, 5.0);  // the starting thread was held for a minute
  lf::WaitForStarter();
  EXPECT_EQ(pool_.Waiting(), 1u);
  TWorkerSession next(pool_);
  ExpectEcho(next);
}

// A worker started by a loading thread outlives that thread: it ends with
// the program, not with the thread that started it.
TEST_F(LimitedWorker, AWorkerOutlivesTheThreadThatStartedIt) {
  pid_t pid = 0;
  std::thread([&] {
    TWorkerSession session(pool_);
    ExpectEcho(session);
    pid = session.Pid();
  }).join();
  TWorkerSession session(pool_);
  ExpectEcho(session);
  EXPECT_EQ(session.Pid(), pid);
}

#ifdef LF_WORKER_PARENT
// What a program prints (its standard output) and how it ended.
std::string RunToEnd(const std::vector<std::string>& argv, int& status) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  std::string error;
  const pid_t pid = lf::SpawnChild({argv, {}, {{out[1], 1}}}, error);
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; pid > 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  close(out[0]);
  if (pid < 0) return error;
  waitpid(pid, &status, 0);
  return text;
}

// The process ends (of itself: its end is seen as it comes; the bound is
// only for one that would never end).
void ExpectEnds(pid_t pid) {
  ASSERT_GT(pid, 0);
  const int end = int(syscall(SYS_pidfd_open, pid, 0));
  if (end < 0) {
    EXPECT_EQ(errno, ESRCH);  // ended and reaped already
    return;
  }
  pollfd p{end, POLLIN, 0};
  const int ended = poll(&p, 1, 60000);
  close(end);
  EXPECT_EQ(ended, 1);
  if (ended != 1) kill(pid, SIGKILL);
}

// A worker ends with the program that started it, whatever it is doing:
// here one at work on a job without end when its program is killed.
TEST_F(LimitedWorker, AWorkerEndsWithTheProgramThatStartedIt) {
  int status = 0;
  const std::string said = RunToEnd({LF_WORKER_PARENT}, status);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << lf::ExitStatusText(status);
  ASSERT_FALSE(said.empty());
  ExpectEnds(pid_t(std::stol(said)));
}

// Workers made by a template forked from the program as it starts are its
// children and end as started ones do: an answer, a signal named, memory
// running out; with the template gone, workers are started again.
TEST_F(LimitedWorker, WorkersFromTheTemplateEndAsStartedOnesDo) {
  int status = -1;
  const std::string said = RunToEnd({LF_WORKER_PARENT, "template", "calls"}, status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << lf::ExitStatusText(status);
  EXPECT_EQ(said,
            "echo from the template, a child of this program\n"
            "outcome 5, signal 11: signal 11 (segmentation fault)\n"
            "outcome 5, signal 6: signal 6 (aborted)\n"
            "outcome 3: memory ran out in the worker\n"
            "echo from the worker program, a child of this program\n");
}

// A worker program named by LUMAFORGE_WORKER is the one started, though
// the program has a template (a copy of the built-in worker only).
TEST_F(LimitedWorker, TheWorkerProgramNamedIsStartedThoughThereIsATemplate) {
  int status = -1;
  const std::string said = RunToEnd({LF_WORKER_PARENT, "template", "other"}, status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << lf::ExitStatusText(status);
  EXPECT_EQ(said, "no echo: the worker /bin/true ended before it was ready (exit code 0)\n");
}

// The template stopped (SIGSTOP): a call that must start its worker ends
// as soon as it is stopped, the next worker is started from the program on
// a socket no other process holds, and the template, let go on, has the
// worker it made for the request it was stopped with ended and reaped,
// and makes the next one. A clone that fails for want of processes has
// the worker started from the program, and the template asked again.
TEST_F(LimitedWorker, ATemplateThatStopsOrFailsHoldsNoCallAndLeavesNoWorker) {
  struct Case {
    const char* what;
    const char* said;
  };
  for (const Case& c : {Case{"stops",
                             "echo from the template, a child of this program\n"
                             "outcome 1, ended as it was stopped\n"
                             "echo from the worker program, a child of this program\n"
                             "echo from the template, a child of this program\n"
                             "left: the template alone\n"},
                        Case{"fails",
                             "echo from the worker program, a child of this program\n"
                             "echo from the template, a child of this program\n"
                             "left: the template alone\n"}}) {
    SCOPED_TRACE(c.what);
    int status = -1;
    const std::string said = RunToEnd({LF_WORKER_PARENT, "template", c.what}, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << lf::ExitStatusText(status);
    EXPECT_EQ(said, c.said);
  }
}

// A worker made by the template, and the template, end with the program
// that made them: here as the worker is at work on a job without end.
TEST_F(LimitedWorker, TheTemplateAndItsWorkersEndWithTheirProgram) {
  int status = 0;
  const std::string said = RunToEnd({LF_WORKER_PARENT, "template"}, status);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << lf::ExitStatusText(status);
  std::istringstream pids(said);
  pid_t worker = 0, made = 0;
  ASSERT_TRUE(pids >> worker >> made) << said;
  ExpectEnds(worker);
  ExpectEnds(made);
}
#endif

// Cancel does not wait while the system frees the worker's memory: the
// killed worker is reaped apart. Here a tracer holds it unreaped (the end
// of a traced process is its tracer's to see first) until it is let go:
// the call ends while it is held, and the worker is reaped once it is let
// go.
TEST_F(LimitedWorker, CancelDoesNotWaitForTheWorkersEnd) {
  TWorkerSession session(pool_);
  ExpectEcho(session);
  const pid_t pid = session.Pid();
  int said[2], letGo[2];
  ASSERT_EQ(pipe(said), 0);
  ASSERT_EQ(pipe(letGo), 0);
  const pid_t tracer = fork();
  ASSERT_GE(tracer, 0);
  if (tracer == 0) {
    close(said[0]);
    close(letGo[1]);
    const char seized = ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 ? 'y' : 'n';
    (void)!write(said[1], &seized, 1);
    // Held until the test lets go, or gives up on it and says so.
    pollfd p{letGo[0], POLLIN, 0};
    if (poll(&p, 1, 30000) == 0) (void)!write(said[1], "g", 1);
    _exit(0);
  }
  close(said[1]);
  close(letGo[0]);
  char seized = 0;
  ASSERT_EQ(read(said[0], &seized, 1), 1);
  TWorkerReply reply;
  if (seized == 'y') {
    TWorkerRequest spin = Job(proto::kSpin);
    spin.Stop = [] { return true; };
    reply = session.Call(spin);
  }
  pollfd p{said[0], POLLIN, 0};
  const bool gaveUp = poll(&p, 1, 0) != 0;
  close(letGo[1]);
  waitpid(tracer, nullptr, 0);
  close(said[0]);
  if (seized != 'y') GTEST_SKIP() << "the worker cannot be traced here";
  EXPECT_EQ(reply.Outcome, TWorkerOutcome::Stopped);
  EXPECT_FALSE(gaveUp);  // the call ended while the worker was held
  EXPECT_TRUE(Gone(pid));
}

TEST_F(LimitedWorker, TheProcessorLimitEndsTheWorker) {
  TWorkerSession session(pool_);
  ExpectEcho(session);
  const pid_t pid = session.Pid();
  const TWorkerReply reply = session.Call(Job(proto::kSpin, {0, 0.3}));
  EXPECT_EQ(reply.Outcome, TWorkerOutcome::ProcessorLimit) << reply.Text;
  EXPECT_GE(reply.ProcessorSeconds, 0.3);
  EXPECT_LT(reply.ProcessorSeconds, 5.0);
  EXPECT_TRUE(Gone(pid));
  ExpectEcho(session);
}

// Within the limit an allocation is made; past it, it fails in the worker
// (or, under AddressSanitizer, the worker is ended as it grows past it).
TEST_F(LimitedWorker, MemoryPastTheLimitEndsTheCall) {
  constexpr int64_t kLimit = int64_t(96) << 20;
  TWorkerSession session(pool_);
  TWorkerRequest within = Job(proto::kAllocate, {kLimit, 0});
  within.Payload.U64(uint64_t(16) << 20);
  TWorkerReply reply = session.Call(within);
  ASSERT_EQ(reply.Outcome, TWorkerOutcome::Done) << reply.Text;
  EXPECT_EQ(reply.Payload, std::vector<uint8_t>{1});
  const pid_t pid = session.Pid();
  TWorkerRequest past = Job(proto::kAllocate, {kLimit, 0});
  past.Payload.U64(uint64_t(2) << 30);
  reply = session.Call(past);
  EXPECT_EQ(reply.Outcome, TWorkerOutcome::MemoryLimit) << reply.Text;
  EXPECT_TRUE(Gone(pid));
  ExpectEcho(session);
}

// The limit holds what the worker uses, not what it reserves or what the
// caller hands over: a memory file of the caller's three times the limit,
// mapped and read whole, and threads that each allocate a little, all at
// once, fit a limit of 32 MB.
TEST_F(LimitedWorker, TheMemoryLimitCountsWhatTheWorkerUses) {
  constexpr int64_t kLimit = int64_t(32) << 20;
  constexpr size_t kFileBytes = size_t(96) << 20;
  lf::TSharedMapping file;
  std::string error;
  ASSERT_TRUE(file.CreateUnnamed(kFileBytes, error)) << error;
  std::memset(file.Base(), 3, kFileBytes);
  TWorkerSession session(pool_);
  TWorkerRequest read = Job(proto::kMapAndRead, {kLimit, 0});
  read.Fds = {file.Fd()};
  TWorkerReply reply = session.Call(read);
  ASSERT_EQ(reply.Outcome, TWorkerOutcome::Done) << reply.Text;
  lf::wire::Reader sum(reply.Payload);
  EXPECT_EQ(sum.U64(), uint64_t(kFileBytes) * 3);
  TWorkerRequest threads = Job(proto::kThreads, {kLimit, 0});
  threads.Payload.U32(8).U64(uint64_t(1) << 20);
  reply = session.Call(threads);
  EXPECT_EQ(reply.Outcome, TWorkerOutcome::Done) << reply.Text;
  EXPECT_EQ(reply.Payload, std::vector<uint8_t>{1});
}

// A failed allocation that no job can catch (on a library's thread, or in
// code that lets no exception out) ends the worker as memory running out,
// not as a signal, which the editor would take for a damaged file.
TEST_F(LimitedWorker, AnAllocationNothingCatchesIsMemoryRunningOut) {
  TWorkerSession session(pool_);
  const TWorkerReply reply = session.Call(Job(proto::kUncaughtOom));
  EXPECT_EQ(reply.Outcome, TWorkerOutcome::MemoryLimit) << reply.Text;
  EXPECT_EQ(reply.Text, "memory ran out in the worker");
  ExpectEcho(session);
}

// A worker that dies is named by its signal; SIGXCPU is the processor
// limit's backstop.
TEST_F(LimitedWorker, ADeathBySignalIsNamed) {
  struct Case {
    int signal;
    TWorkerOutcome outcome;
    const char* text;
  };
  for (const Case& c : {Case{SIGSEGV, TWorkerOutcome::Signal, "signal 11 (segmentation fault)"},
                        Case{SIGABRT, TWorkerOutcome::Signal, "signal 6 (aborted)"},
                        Case{SIGXCPU, TWorkerOutcome::ProcessorLimit, "signal 24 (CPU time limit exceeded)"}}) {
    SCOPED_TRACE(c.signal);
    TWorkerSession session(pool_);
    TWorkerRequest raise = Job(proto::kRaiseSignal);
    raise.Payload.U32(uint32_t(c.signal));
    const TWorkerReply reply = session.Call(raise);
    EXPECT_EQ(reply.Outcome, c.outcome);
    EXPECT_EQ(reply.Text, c.text);
    EXPECT_EQ(reply.Signal, c.outcome == TWorkerOutcome::Signal ? c.signal : 0);
    ExpectEcho(session);
  }
}

// A worker that stops answering is ended and the call says so: one stopped
// (its processor clock stands still, and it is seen stopped), and one that
// works a little now and then (as a machine too busy to give it more than
// a few per cent of a processor), past five times its processor limit in
// wall time. The limits are short here; what ends each call is the
// worker's own state, which no load of the machine changes.
TEST_F(LimitedWorker, AWorkerThatStopsAnsweringIsEnded) {
  struct Case {
    const char* name;
    uint8_t how;
    lf::TWorkerLimits limits;
    const char* text;  // how it was seen
  };
  for (const Case& c :
       {Case{"stopped", 0, {0, 0, 0.5}, "the worker stopped answering (stopped, by a signal or a debugger, for 0.5 s)"},
        Case{"slow", 1, {0, 0.2, 0}, "the worker stopped answering (1 s of wall time, in which it had "}}) {
    SCOPED_TRACE(c.name);
    TWorkerSession session(pool_);
    ExpectEcho(session);
    const pid_t pid = session.Pid();
    TWorkerRequest stall = Job(proto::kStall, c.limits);
    stall.Payload.U8(c.how);
    const TWorkerReply reply = session.Call(stall);
    EXPECT_EQ(reply.Outcome, TWorkerOutcome::Unresponsive) << reply.Text;
    EXPECT_EQ(reply.Text.substr(0, std::strlen(c.text)), c.text);
    EXPECT_LT(reply.ProcessorSeconds, 0.2);
    EXPECT_EQ(session.Serial(), 0u);
    EXPECT_TRUE(Gone(pid));
    ExpectEcho(session);
  }
  // One that stops before it is ready.
  lftest::ScratchDir dir;
  const std::filesystem::path script = dir / "stops";
  std::ofstream(script) << "#!/bin/sh\nkill -STOP $$\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  lf::TWorkerPool stopping(script.string());
  TWorkerSession session(stopping);
  const TWorkerReply reply = session.Call(Job(proto::kEcho, {0, 0, 0.5}));
  EXPECT_EQ(reply.Outcome, TWorkerOutcome::Unresponsive);
  EXPECT_EQ(reply.Text, "the worker " + script.string() +
                            " stopped answering as it started (stopped, by a signal or a debugger, for 0.5 s)");
}

// A worker that waits on its input and gets it, however slowly (a disk
// spinning up, a stalled network share, here a pipe written a byte at a
// time), is at work, not stopped: its processor clock stands still far
// longer than StallSeconds, and the call goes on to its answer. One that
// gets nothing is ended.
TEST_F(LimitedWorker, AWorkerThatGetsItsInputSlowlyIsAtWork) {
  for (const int bytes : {60, 0}) {
    SCOPED_TRACE(bytes);
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    TWorkerSession session(pool_);
    ExpectEcho(session);
    // A byte every 50 ms for 3 s; nothing for 3 s.
    std::thread writer([&] {
      for (int i = 0; i < 60; ++i) {
        usleep(50000);
        if (i < bytes) (void)!write(pipeFds[1], "x", 1);
      }
      close(pipeFds[1]);
    });
    TWorkerRequest read = Job(proto::kReadToEnd, {0, 0, 1.0});
    read.Fds = {pipeFds[0]};
    const TWorkerReply reply = session.Call(read);
    writer.join();
    close(pipeFds[0]);
    if (bytes == 0) {
      EXPECT_EQ(reply.Outcome, TWorkerOutcome::Unresponsive) << reply.Text;
      EXPECT_EQ(reply.Text, "the worker stopped answering (almost no processor time for 1 s)");
      continue;
    }
    ASSERT_EQ(reply.Outcome, TWorkerOutcome::Done) << reply.Text;
    lf::wire::Reader got(reply.Payload);
    EXPECT_EQ(got.U64(), uint64_t(bytes));
  }
}

// An answer larger than a message cannot be sent: the worker ends, and
// the call says why instead of waiting for an answer that never comes.
TEST_F(LimitedWorker, AnAnswerThatCannotBeSentEndsTheWorker) {
  TWorkerSession session(pool_);
  ExpectEcho(session);
  const pid_t pid = session.Pid();
  lf::TSharedMapping bytes;
  std::string error;
  ASSERT_TRUE(bytes.CreateUnnamed(1 << 20, error)) << error;
  TWorkerRequest request = Job(proto::kEcho);
  request.Payload.U32(1 << 20);
  request.Fds = {bytes.Fd()};
  const TWorkerReply reply = session.Call(request);
  EXPECT_EQ(reply.Outcome, TWorkerOutcome::Failed);
  EXPECT_EQ(reply.Text, "the worker could not send its answer");
  EXPECT_TRUE(Gone(pid));
  ExpectEcho(session);
}

// What the worker says is passed on up to a bound, cut between characters.
TEST(WorkerText, IsCappedAtTheStartOfACharacter) {
  using lf::workerproto::CappedWorkerText;
  using lf::workerproto::kMaxWorkerTextBytes;
  EXPECT_EQ(CappedWorkerText("a short reason"), "a short reason");
  EXPECT_EQ(CappedWorkerText(std::string(kMaxWorkerTextBytes * 300, 'x')), std::string(kMaxWorkerTextBytes, 'x'));
  std::string letters;
  for (size_t i = 0; i < kMaxWorkerTextBytes; ++i) letters += "\xE2\x82\xAC";  // the euro sign, 3 bytes
  const std::string capped = CappedWorkerText("x" + letters);
  EXPECT_EQ(capped, "x" + letters.substr(0, (kMaxWorkerTextBytes - 1) / 3 * 3));
}

TEST_F(LimitedWorker, AWorkerThatDoesNotStartOrRefusesSaysWhy) {
  struct Case {
    const char* program;
    TWorkerOutcome outcome;
    const char* text;
  };
  for (const Case& c :
       {Case{"/nonexistent/lumaforge-worker", TWorkerOutcome::StartFailed,
             "cannot start /nonexistent/lumaforge-worker: No such file or directory"},
        Case{"/bin/true", TWorkerOutcome::StartFailed, "the worker /bin/true ended before it was ready (exit code 0)"},
        Case{"", TWorkerOutcome::StartFailed, "no worker program was built"}}) {
    lf::TWorkerPool pool(c.program);
    TWorkerSession session(pool);
    const TWorkerReply reply = session.Call(Job(proto::kEcho));
    EXPECT_EQ(reply.Outcome, c.outcome);
    EXPECT_EQ(reply.Text, c.text);
  }
  TWorkerSession session(pool_);
  const TWorkerReply unknown = session.Call(Job(999));
  EXPECT_EQ(unknown.Outcome, TWorkerOutcome::Failed);
  EXPECT_EQ(unknown.Text, "the worker refused the request: no job of type 999");
  const TWorkerReply malformed = session.Call(Job(proto::kEcho));
  EXPECT_EQ(malformed.Outcome, TWorkerOutcome::Failed);
  EXPECT_EQ(malformed.Text, "the worker refused the request: an echo needs a memory file of 1 byte to 1 MB");
}

}  // namespace
