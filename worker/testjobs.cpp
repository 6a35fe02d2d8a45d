// The jobs that show the worker's limits at work, for its tests: an echo
// of bytes handed over in a memory file, work without end, an allocation
// of a given size, and a death by a given signal.

#include <signal.h>

#include <cstring>
#include <new>
#include <vector>

#include "platform/sharedmapping.h"
#include "worker/workerjobs.h"

bool RunEchoJob(TWorkerCall& call) {
  const uint32_t bytes = call.Request.U32();
  if (!call.Request.ok() || call.Fds.size() != 1 || bytes == 0 || bytes > (32u << 10)) {
    call.Why = "an echo needs a memory file of 1 to 32 KB";
    return false;
  }
  std::vector<uint8_t> echo(bytes);
  if (!lf::ReadMemoryFile(call.Fds[0].Get(), echo.data(), echo.size(), call.Why)) return false;
  call.Answer.Bytes(echo.data(), echo.size());
  return true;
}

bool RunSpinJob(TWorkerCall&) {
  volatile uint64_t turns = 0;
  for (;;) turns = turns + 1;
}

bool RunAllocateJob(TWorkerCall& call) {
  const uint64_t bytes = call.Request.U64();
  if (!call.Request.ok() || bytes == 0 || bytes > (uint64_t(1) << 40)) {
    call.Why = "an allocation of 1 byte to 1 TB";
    return false;
  }
  auto* block = new uint8_t[size_t(bytes)];
  // Written, so that it is resident.
  std::memset(block, 1, size_t(bytes));
  const uint8_t last = static_cast<volatile uint8_t*>(block)[bytes - 1];
  delete[] block;
  call.Answer.U8(last);
  return true;
}

bool RunRaiseSignalJob(TWorkerCall& call) {
  const uint32_t signal = call.Request.U32();
  if (!call.Request.ok() || signal == 0 || signal >= uint32_t(NSIG)) {
    call.Why = "no such signal";
    return false;
  }
  // At its default action: a sanitizer's handler would report it and end
  // the process with another.
  ::signal(int(signal), SIG_DFL);
  raise(int(signal));
  call.Why = "the signal did not end the worker";
  return false;
}
