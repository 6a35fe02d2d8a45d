// The jobs that show the worker's limits at work, for its tests: an echo
// of bytes handed over in a memory file, work without end, an allocation
// of a given size, a death by a given signal, a worker that stops
// answering, a memory file of the editor's read where it lies, threads
// that each allocate a little, a failed allocation on a thread that
// nothing catches, and a descriptor read to its end as slowly as it comes.

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/sharedmapping.h"
#include "worker/workerjobs.h"

bool RunEchoJob(TWorkerCall& call) {
  const uint32_t bytes = call.Request.U32();
  // Past the largest message the answer cannot be sent.
  if (!call.Request.ok() || call.Fds.size() != 1 || bytes == 0 || bytes > (1u << 20)) {
    call.Why = "an echo needs a memory file of 1 byte to 1 MB";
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

namespace {

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

bool RunStallJob(TWorkerCall& call) {
  const uint8_t how = call.Request.U8();
  if (!call.Request.ok() || how > 1) {
    call.Why = "a stall is 0 (stopped) or 1 (a little work now and then)";
    return false;
  }
  if (how == 0) {
    raise(SIGSTOP);
    call.Why = "the worker was let go on";
    return false;
  }
  // A fiftieth of a processor at most, however busy the machine.
  for (;;) {
    const double until = ThreadSeconds() + 0.002;
    volatile uint64_t turns = 0;
    while (ThreadSeconds() < until) turns = turns + 1;
    const timespec rest{0, 98'000'000};
    nanosleep(&rest, nullptr);
  }
}

bool RunMapAndReadJob(TWorkerCall& call) {
  struct stat st {};
  if (call.Fds.size() != 1 || fstat(call.Fds[0].Get(), &st) != 0 || st.st_size <= 0) {
    call.Why = "a memory file to read";
    return false;
  }
  const size_t bytes = size_t(st.st_size);
  void* p = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, call.Fds[0].Get(), 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes; ++i) sum += static_cast<const uint8_t*>(p)[i];
  munmap(p, bytes);
  call.Answer.U64(sum);
  return true;
}

bool RunThreadsJob(TWorkerCall& call) {
  const uint32_t count = call.Request.U32();
  const uint64_t bytes = call.Request.U64();
  if (!call.Request.ok() || count == 0 || count > 256 || bytes == 0 || bytes > (uint64_t(1) << 30)) {
    call.Why = "1 to 256 threads of 1 byte to 1 GB";
    return false;
  }
  // Each thread keeps its block until all have theirs.
  std::vector<std::thread> threads;
  std::atomic<uint32_t> holding{0}, failed{0};
  const auto work = [&] {
    try {
      std::vector<uint8_t> block(size_t(bytes), 1);
      ++holding;
      while (holding + failed < count) std::this_thread::yield();
    } catch (const std::bad_alloc&) {
      ++failed;
    }
  };
  try {
    for (uint32_t i = 0; i < count; ++i) threads.emplace_back(work);
  } catch (const std::system_error&) {
    failed += count - uint32_t(threads.size());  // a thread that cannot start: no memory for its stack
  }
  for (std::thread& t : threads) t.join();
  if (failed > 0) throw std::bad_alloc();
  call.Answer.U8(1);
  return true;
}

bool RunThreadOutOfMemoryJob(TWorkerCall& call) {
  // As a library's thread would fail (an allocation, thrown from code that
  // lets no exception out).
  std::thread([] { throw std::bad_alloc(); }).join();
  call.Why = "the thread's failure did not end the worker";
  return false;
}

bool RunReadToEndJob(TWorkerCall& call) {
  if (call.Fds.size() != 1) {
    call.Why = "a descriptor to read";
    return false;
  }
  uint64_t total = 0;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(call.Fds[0].Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      call.Why = "the descriptor cannot be read";
      return false;
    }
    if (n == 0) break;
    total += uint64_t(n);
  }
  call.Answer.U64(total);
  return true;
}
