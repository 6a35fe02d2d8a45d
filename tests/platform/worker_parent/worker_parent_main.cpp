// A program that dies of SIGKILL while its worker works, for
// LimitedWorker.AWorkerEndsWithTheProgramThatStartedIt: once its worker
// has answered a first call, it prints the worker's process id, then kills
// itself as it waits for the answer to a job without end.

#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/limitedworker.h"
#include "platform/sharedmapping.h"
#include "platform/workerprotocol.h"

int main() {
  lf::TWorkerSession session;
  lf::TSharedMapping byte;
  std::string error;
  if (!byte.CreateUnnamed(1, error)) return 2;
  lf::TWorkerRequest echo;
  echo.Job = lf::workerproto::kEcho;
  echo.Payload.U32(1);
  echo.Fds = {byte.Fd()};
  if (session.Call(echo).Outcome != lf::TWorkerOutcome::Done) return 3;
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
