#pragma once
// Test help for the worker process (platform/limitedworker.h).

#include <string>

#include "platform/limitedworker.h"
#include "platform/sharedmapping.h"
#include "platform/workerprotocol.h"

namespace lftest {

// Runs the echo job in the session's worker (with the one-byte memory file
// it reads): true when it answered. A worker answers only once it is done
// with its last session, so that what it holds after one can be looked at.
inline bool EchoInWorker(lf::TWorkerSession& session) {
  lf::TSharedMapping byte;
  std::string error;
  if (!byte.CreateUnnamed(1, error)) return false;
  lf::TWorkerRequest echo;
  echo.Job = lf::workerproto::kEcho;
  echo.Payload.U32(1);
  echo.Fds = {byte.Fd()};
  return session.Call(echo).Outcome == lf::TWorkerOutcome::Done;
}

}  // namespace lftest
