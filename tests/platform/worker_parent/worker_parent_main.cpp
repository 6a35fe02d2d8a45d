// A program whose workers end with it, for LimitedWorker's cases of a
// worker's parent: with no argument it starts them from the worker
// program; with "template", from a template forked as it starts
// (platform/workertemplate.h). Its worker at work on a job without end, it
// prints the process ids of the worker and of the template (0 for none),
// then kills itself as it waits for the answer. With "template calls" it
// runs calls in workers from the template instead and prints what it saw
// of each, one line a fact.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

lf::TWorkerRequest Job(uint32_t job) {
  lf::TWorkerRequest request;
  request.Job = job;
  return request;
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
         ", a child of " + (ParentOf(session.Pid()) == getpid() ? "this program" : "another");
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
  if (fromTemplate && !lf::InstallWorkerTemplate(&RunWorker)) return 2;
  // No worker waits: each session asks for a new one.
  lf::TWorkerPool pool(lf::DefaultWorkerProgram(), 0);
  return argc == 3 && std::strcmp(argv[2], "calls") == 0 ? Calls(pool) : Die(pool);
}
