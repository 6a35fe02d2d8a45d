#pragma once
// What this program's child processes (the editor's workers) have used:
// their processor time and the largest peak resident memory of any of them.
// A worker is pooled and lives past the call that used it, so the
// system's account of ended children (RUSAGE_CHILDREN) sees it only once
// it has been ended and reaped: the children still running are read from
// their processor clocks and added.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

// The build before the worker has no children and no such file.
#if __has_include("platform/childprocess.h")
#include "platform/childprocess.h"
#define LF_BENCH_CHILD_CLOCK 1
#else
#define LF_BENCH_CHILD_CLOCK 0
#endif

namespace benchchildren {

struct TChildrenUsage {
  // Every child's, running or reaped.
  double CpuSeconds = 0;
  // The largest peak of any one child.
  double PeakMb = 0;
};

// The running children of this process, started by any of its threads.
inline std::vector<int> RunningChildren() {
  std::vector<int> pids;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return pids;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      int pid = 0;
      while (std::fscanf(f, "%d", &pid) == 1) pids.push_back(pid);
      std::fclose(f);
    }
  }
  closedir(tasks);
  return pids;
}

// A process's peak resident memory (VmHWM) in MiB; 0 when it cannot be read.
inline double PeakMbOf(int pid) {
  double kb = 0;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atof(line + 6);
    std::fclose(f);
  }
  return kb / 1024;
}

inline TChildrenUsage ChildrenUsage() {
  TChildrenUsage usage;
  rusage reaped{};
  getrusage(RUSAGE_CHILDREN, &reaped);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  usage.CpuSeconds = seconds(reaped.ru_utime) + seconds(reaped.ru_stime);
  usage.PeakMb = double(reaped.ru_maxrss) / 1024;
  for (const int pid : RunningChildren()) {
    // To the nanosecond: the proc file's clock ticks (10 ms) would make a
    // frame's few tens of milliseconds in the worker a count of ticks.
#if LF_BENCH_CHILD_CLOCK
    double seconds = 0;
    uint64_t ticks = 0;
    if (lf::ProcessorSeconds(pid, seconds))
      usage.CpuSeconds += seconds;
    else if (lf::ProcessorTicks(pid, ticks))
      usage.CpuSeconds += double(ticks) / lf::ClockTicksPerSecond();
#endif
    usage.PeakMb = std::max(usage.PeakMb, PeakMbOf(pid));
  }
  return usage;
}

// Waits (up to `limit`) until the children have stopped using processor
// time: a worker started ahead has finished its start, as it has by the
// time a user opens a file in the editor.
inline void WaitForIdleChildren(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  double last = ChildrenUsage().CpuSeconds;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double now = ChildrenUsage().CpuSeconds;
    if (now == last) return;
    last = now;
  }
}

// What this process and its running children hold together, in MiB: each
// one's resident memory but its memory files, and every memory file
// (memfd) they hold open or map once, at the pages it holds. A video frame
// is handed from the worker in a memory file that neither side maps, so no
// process's resident memory shows it.
inline double TreeMemoryMb() {
  std::map<uint64_t, int64_t> files;  // bytes of each memory file, by inode
  int64_t privateKb = 0;
  std::vector<std::string> pids = {"self"};
  for (const int pid : RunningChildren()) pids.push_back(std::to_string(pid));
  for (const std::string& pid : pids) {
    const std::string proc = "/proc/" + pid;
    int64_t rssKb = 0, shmemKb = 0, mappedKb = 0;
    if (FILE* f = std::fopen((proc + "/status").c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) rssKb = std::atoll(line + 6);
        if (std::strncmp(line, "RssShmem:", 9) == 0) shmemKb = std::atoll(line + 9);
      }
      std::fclose(f);
    }
    if (DIR* fds = opendir((proc + "/fd").c_str())) {
      while (const dirent* fd = readdir(fds)) {
        const std::string link = proc + "/fd/" + fd->d_name;
        char target[64] = {};
        struct stat st {};
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "/memfd:", 7) == 0 &&
            stat(link.c_str(), &st) == 0)
          files[st.st_ino] = std::max<int64_t>(files[st.st_ino], int64_t(st.st_blocks) * 512);
      }
      closedir(fds);
    }
    // Mapped memory files: RssShmem counts their resident pages.
    if (shmemKb > 0) {
      if (FILE* f = std::fopen((proc + "/smaps").c_str(), "r")) {
        char line[512];
        bool inMemoryFile = false;
        unsigned long long inode = 0;
        while (std::fgets(line, sizeof line, f)) {
          char range[64], perms[8], offset[32], device[16], path[256] = {};
          if (std::sscanf(line, "%63s %7s %31s %15s %llu %255s", range, perms, offset, device, &inode, path) >= 5 &&
              std::strchr(range, '-') && std::strchr(device, ':')) {
            inMemoryFile = std::strncmp(path, "/memfd:", 7) == 0;
          } else if (inMemoryFile && std::strncmp(line, "Rss:", 4) == 0) {
            const int64_t kb = std::atoll(line + 4);
            mappedKb += kb;
            files[inode] = std::max<int64_t>(files[inode], kb * 1024);
          }
        }
        std::fclose(f);
      }
    }
    privateKb += rssKb - std::min(mappedKb, shmemKb);
  }
  int64_t bytes = privateKb * 1024;
  for (const auto& [inode, held] : files) bytes += held;
  return double(bytes) / (1 << 20);
}

// The processor seconds the samplers of TTreeMemoryPeak have used, which
// a figure of this process's own time leaves out: they are the bench's
// work, not the load's.
inline std::atomic<double> treeSamplingSeconds{0};

// The largest TreeMemoryMb seen while it lives, sampled every few
// milliseconds on a thread of its own.
class TTreeMemoryPeak {
 public:
  TTreeMemoryPeak()
      : sampler_([this] {
          timespec t{};
          while (!stop_) {
            peak_ = std::max(peak_.load(), TreeMemoryMb());
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            treeSamplingSeconds = double(t.tv_sec) + double(t.tv_nsec) / 1e9;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~TTreeMemoryPeak() { Stop(); }
  // The peak; sampling ends at the first call.
  double Stop() {
    if (sampler_.joinable()) {
      stop_ = true;
      sampler_.join();
    }
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread sampler_;
};

}  // namespace benchchildren
