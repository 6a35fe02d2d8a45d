#include "imagemodel/blockprefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14 and later
#endif

namespace {

// Steps of one huge page: a stop waits for at most one.
constexpr uint64_t kStep = uint64_t(2) << 20;
// Blocks smaller than this are not worth a thread.
constexpr uint64_t kMinimumBlock = uint64_t(16) << 20;
// At most this many blocks are populated at once; further ones are left to
// their writers (a burst of allocations must not become a burst of
// threads). One helper a block: more did not bring the pages in faster on
// the machines measured, huge pages or not (bench/README.md).
constexpr int kMaximumBlocks = 2;

struct PrefaultJob {
  uint8_t* base = nullptr;
  uint64_t size = 0;
  std::atomic<bool> cancel{false};
  std::atomic<bool> done{false};
};

std::mutex registryMutex;
std::unordered_map<void*, std::shared_ptr<PrefaultJob>>& Registry() {
  static auto* jobs = new std::unordered_map<void*, std::shared_ptr<PrefaultJob>>;  // outlives exit
  return *jobs;
}
std::atomic<int> blocksRunning{0};
std::atomic<bool> unsupported{false};
thread_local int pausedOnThisThread = 0;

void Finish(PrefaultJob& job) {
  blocksRunning.fetch_sub(1, std::memory_order_relaxed);
  job.done.store(true, std::memory_order_release);
  job.done.notify_all();
}

// From the block's end towards its start, one step at a time; a step ends
// on a multiple of kStep from the block's start, which matches the huge
// pages of a block mapped from a huge-page boundary (platform/
// hugepagememory.h; elsewhere the steps work all the same).
void Populate(PrefaultJob& job) {
  uint64_t end = job.size;
  while (end > 0 && !job.cancel.load(std::memory_order_relaxed)) {
    const uint64_t start = (end - 1) & ~(kStep - 1);
    if (::madvise(job.base + start, size_t(end - start), MADV_POPULATE_WRITE) != 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // No such advice, or no memory to be had now: the writer faults the
      // rest itself, as it would have without us.
      if (errno == EINVAL) unsupported.store(true, std::memory_order_relaxed);
      break;
    }
    end = start;
  }
  Finish(job);
}

}  // namespace

void StartBlockPrefault(void* base, uint64_t size) {
  if (!base || size < kMinimumBlock || pausedOnThisThread > 0 || unsupported.load(std::memory_order_relaxed)) return;
  if (blocksRunning.fetch_add(1, std::memory_order_relaxed) >= kMaximumBlocks) {
    blocksRunning.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  std::shared_ptr<PrefaultJob> job;
  try {
    job = std::make_shared<PrefaultJob>();
    job->base = static_cast<uint8_t*>(base);
    job->size = size;
    std::lock_guard<std::mutex> lock(registryMutex);
    Registry()[base] = job;
  } catch (...) {
    blocksRunning.fetch_sub(1, std::memory_order_relaxed);
    return;  // no memory for the record: the writer faults its pages itself
  }
  try {
    std::thread([job] { Populate(*job); }).detach();
  } catch (...) {
    Finish(*job);  // no thread to be had: the same
  }
}

void StopBlockPrefault(void* base) {
  std::shared_ptr<PrefaultJob> job;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = Registry().find(base);
    if (it == Registry().end()) return;
    job = std::move(it->second);
    Registry().erase(it);
  }
  job->cancel.store(true, std::memory_order_relaxed);
  job->done.wait(false, std::memory_order_acquire);
}

TBlockPrefaultPause::TBlockPrefaultPause() { ++pausedOnThisThread; }

TBlockPrefaultPause::~TBlockPrefaultPause() { --pausedOnThisThread; }

void PopulateForWriting(void* start, uint64_t size) {
  if (!start || size == 0 || unsupported.load(std::memory_order_relaxed)) return;
  static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(start) + size) & ~(page - 1);
  if (to <= from) return;
  while (::madvise(reinterpret_cast<void*>(from), size_t(to - from), MADV_POPULATE_WRITE) != 0) {
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == EINVAL) unsupported.store(true, std::memory_order_relaxed);
    return;
  }
}
