// A program whose workers end with it, for LimitedWorker's cases of a
// worker's parent: with no argument it starts them from the worker
// program; with "template", from a template forked as it starts
// (platform/workertemplate.h). Its worker at work on a job without end, it
// prints the process ids of the worker and of the template (0 for none),
// then kills itself as it waits for the answer. With "template calls" it
// runs calls in workers from the template instead and prints what it saw
// of each, one line a fact; with "template stops" it does so with the
// template stopped (SIGSTOP), then let go on; with "template fails" with
// the template's clone failing for want of processes once; with "template
// other" with LUMAFORGE_WORKER naming another program.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/childkeeper.h"
#include "platform/childprocess.h"
#include "platform/limitedworker.h"
#include "platform/sharedmapping.h"
#include "platform/workerprotocol.h"
#include "platform/workertemplate.h"
#include "worker/workermain.h"

namespace {

namespace proto = lf::workerproto;

// The parent's process id, from the fourth field of /proc/<pid>/stat (the
// second, the name, in parentheses).
pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// Whether the process runs this program (made by the template) rather
// than the worker program.
bool RunsThisProgram(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) ==
         std::filesystem::read_symlink("/proc/self/exe", ec);
}

// This process's child named `name`, 0 when none.
pid_t ChildNamed(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid = 0; children >> pid;) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string found;
      if (std::getline(comm, found) && found == name) return pid;
    }
  }
  return 0;
}

// The template once it has named itself, which it does as it starts: on a
// busy machine after this program has gone on past its fork.
pid_t TemplateOnceNamed() {
  for (int tries = 0; tries < 1000; ++tries) {
    if (const pid_t made = ChildNamed("lumaforge-tmpl"); made > 0) return made;
    usleep(10000);
  }
  return 0;
}

lf::TWorkerRequest Job(uint32_t job) {
  lf::TWorkerRequest request;
  request.Job = job;
  return request;
}

// The socket a process holds at the worker's descriptor.
std::string SocketOf(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(proto::kSocketFd), ec)
      .string();
}

// Whether no other child of this program holds the worker's socket.
bool SocketIsItsOwn(pid_t worker) {
  const std::string socket = SocketOf(worker);
  if (socket.empty()) return false;
  for (const int pid : lf::ChildProcesses()) {
    if (pid == worker) continue;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
      if (std::filesystem::read_symlink(fd.path(), ec).string() == socket) return false;
  }
  return true;
}

// An echo of one byte, answered; what the worker that answered is.
std::string Echo(lf::TWorkerSession& session) {
  lf::TSharedMapping byte;
  std::string error;
  if (!byte.CreateUnnamed(1, error)) return "no memory file: " + error;
  byte.Base()[0] = 42;
  lf::TWorkerRequest echo = Job(proto::kEcho);
  echo.Payload.U32(1);
  echo.Fds = {byte.Fd()};
  const lf::TWorkerReply reply = session.Call(echo);
  if (reply.Outcome != lf::TWorkerOutcome::Done || reply.Payload != std::vector<uint8_t>{42})
    return "no echo: " + reply.Text;
  return std::string("echo from ") + (RunsThisProgram(session.Pid()) ? "the template" : "the worker program") +
         ", a child of " + (ParentOf(session.Pid()) == getpid() ? "this program" : "another") +
         (SocketIsItsOwn(session.Pid()) ? "" : ", its socket held by another");
}

// An echo in a session of its own.
std::string Echo(lf::TWorkerPool& pool) {
  lf::TWorkerSession session(pool);
  return Echo(session);
}

// What is left of this program's children once the workers are reaped:
// the template alone, or more.
std::string Left() {
  lf::WaitForStarter();
  lf::WaitForEndedWorkers();
  const std::vector<int> children = lf::ChildProcesses();
  const pid_t made = ChildNamed("lumaforge-tmpl");
  if (children.size() == 1 && children[0] == made) return "left: the template alone";
  std::string text = "left:";
  for (const int pid : children) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    text += " " + name;
  }
  return text;
}

// The template stopped: a call that must start its worker ends as soon as
// it is stopped, and the worker it gets next is started from the program
// on a socket of its own; let go on, the template answers the request it
// was stopped with, the worker it made then is ended, and it makes the
// next one.
int Stops(lf::TWorkerPool& pool) {
  std::printf("%s\n", Echo(pool).c_str());
  const pid_t made = ChildNamed("lumaforge-tmpl");
  if (made <= 0) return 3;
  kill(made, SIGSTOP);
  {
    using Clock = std::chrono::steady_clock;
    lf::TWorkerSession session(pool);
    const auto begin = Clock::now();
    Clock::time_point asked{};
    lf::TWorkerRequest echo = Job(proto::kEcho);
    echo.Stop = [&] {
      if (Clock::now() - begin < std::chrono::milliseconds(100)) return false;
      if (asked == Clock::time_point{}) asked = Clock::now();
      return true;
    };
    const lf::TWorkerReply reply = session.Call(echo);
    const double late = std::chrono::duration<double>(Clock::now() - asked).count();
    // Well before the template's answer would be given up on.
    std::printf("outcome %d, %s\n", int(reply.Outcome),
                late < lf::kWorkerTemplateAnswerMs / 2000.0 ? "ended as it was stopped" : "ended late");
  }
  std::printf("%s\n", Echo(pool).c_str());
  kill(made, SIGCONT);
  // Asked again once its answer has come (it comes at once).
  std::string echo;
  for (int tries = 0; tries < 50; ++tries) {
    usleep(100000);
    echo = Echo(pool);
    if (echo.starts_with("echo from the template")) break;
  }
  std::printf("%s\n%s\n", echo.c_str(), Left().c_str());
  return 0;
}

// The template's clone fails for want of processes: the worker is started
// from the program, and the template makes the next one.
int Fails(lf::TWorkerPool& pool) {
  const pid_t made = TemplateOnceNamed();
  rlimit was{};
  if (made <= 0 || prlimit(made, RLIMIT_NPROC, nullptr, &was) != 0) return 3;
  const rlimit none{0, was.rlim_max};
  if (prlimit(made, RLIMIT_NPROC, &none, nullptr) != 0) return 3;
  std::printf("%s\n", Echo(pool).c_str());
  prlimit(made, RLIMIT_NPROC, &was, nullptr);
  std::printf("%s\n%s\n", Echo(pool).c_str(), Left().c_str());
  return 0;
}

int Calls(lf::TWorkerPool& pool) {
  {
    lf::TWorkerSession session(pool);
    std::printf("%s\n", Echo(session).c_str());
  }
  for (const int signal : {SIGSEGV, SIGABRT}) {
    lf::TWorkerSession session(pool);
    lf::TWorkerRequest raise = Job(proto::kRaiseSignal);
    raise.Payload.U32(uint32_t(signal));
    const lf::TWorkerReply reply = session.Call(raise);
    std::printf("outcome %d, signal %d: %s\n", int(reply.Outcome), reply.Signal, reply.Text.c_str());
  }
  {
    lf::TWorkerSession session(pool);
    const lf::TWorkerReply reply = session.Call(Job(proto::kUncaughtOom));
    std::printf("outcome %d: %s\n", int(reply.Outcome), reply.Text.c_str());
  }
  // With the template gone, workers are started from the program (none
  // found is no process: kill(0) would end this program's whole group).
  if (const pid_t made = ChildNamed("lumaforge-tmpl"); made > 0) kill(made, SIGKILL);
  lf::TWorkerSession session(pool);
  std::printf("%s\n", Echo(session).c_str());
  return 0;
}

int Die(lf::TWorkerPool& pool) {
  lf::TWorkerSession session(pool);
  if (Echo(session).starts_with("no ")) return 3;
  lf::TWorkerRequest spin = Job(proto::kSpin);
  spin.Stop = [&session] {
    std::printf("%d %d\n", int(session.Pid()), int(ChildNamed("lumaforge-tmpl")));
    std::fflush(stdout);
    raise(SIGKILL);
    return true;
  };
  const lf::TWorkerReply reply = session.Call(spin);
  std::fprintf(stderr, "the worker answered: %s\n", reply.Text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool fromTemplate = argc >= 2 && std::strcmp(argv[1], "template") == 0;
  const std::string what = argc == 3 ? argv[2] : "";
  // The superuser's processes pass the limit of processes: the case of a
  // clone that fails for want of them runs as another user.
  if (what == "fails" && geteuid() == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 4;
    prctl(PR_SET_DUMPABLE, 1);
  }
  if (fromTemplate && !lf::InstallWorkerTemplate(&RunWorker)) return 2;
  // A program that is no worker: what answers is the program named, not
  // the template.
  if (what == "other") setenv("LUMAFORGE_WORKER", "/bin/true", 1);
  // No worker waits: each session asks for a new one.
  lf::TWorkerPool pool(lf::DefaultWorkerProgram(), 0);
  if (what == "calls") return Calls(pool);
  if (what == "stops") return Stops(pool);
  if (what == "fails") return Fails(pool);
  if (what == "other") {
    std::printf("%s\n", Echo(pool).c_str());
    return 0;
  }
  return Die(pool);
}
