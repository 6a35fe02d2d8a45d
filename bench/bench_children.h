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

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/childprocess.h"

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
    double seconds = 0;
    uint64_t ticks = 0;
    if (lf::ProcessorSeconds(pid, seconds))
      usage.CpuSeconds += seconds;
    else if (lf::ProcessorTicks(pid, ticks))
      usage.CpuSeconds += double(ticks) / lf::ClockTicksPerSecond();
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

}  // namespace benchchildren
