// A program that dies of SIGKILL while its worker works, for
// LimitedWorker.AWorkerEndsWithTheProgramThatStartedIt: it prints the
// worker's process id, then kills itself as it waits for the worker's
// answer to a job without end.

#include <signal.h>

#include <cstdio>

#include "platform/limitedworker.h"
#include "platform/workerprotocol.h"

int main() {
  lf::TWorkerSession session;
  lf::TWorkerRequest spin;
  spin.Job = lf::workerproto::kSpin;
  spin.Stop = [&session] {
    std::printf("%d\n", int(session.Pid()));
    std::fflush(stdout);
    raise(SIGKILL);
    return true;
  };
  const lf::TWorkerReply reply = session.Call(spin);
  std::fprintf(stderr, "the worker answered: %s\n", reply.Text.c_str());
  return 1;
}
