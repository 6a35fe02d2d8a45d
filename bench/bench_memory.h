#pragma once
// Peak resident memory of one piece of work (Linux: VmHWM, reset through
// clear_refs), for the benchmarks that state a memory goal.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

namespace benchmemory {

inline void ResetPeakMemory() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// A field of /proc/self/status in MiB ("VmRSS:", "VmHWM:").
inline double MemoryField(const char* name) {
  double kb = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const size_t n = std::strlen(name);
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, name, n) == 0) kb = std::atof(line + n);
    std::fclose(f);
  }
  return kb / 1024;
}

// MiB that `work` raised the resident memory above where it started,
// after the memory freed by earlier runs went back to the system, so that
// the work's own needs show.
template <typename Work>
double PeakMiBOf(Work&& work) {
  malloc_trim(0);
  const double before = MemoryField("VmRSS:");
  ResetPeakMemory();
  work();
  return MemoryField("VmHWM:") - before;
}

// PeakMiBOf in a child process forked for the work, so that what the
// allocator kept from earlier work in this process counts neither for nor
// against it: two pieces of work measured this way start from the same
// state. The int that `work` answers comes back in `answer`; -1 (and a peak
// of 0) when the child could not run or report.
template <typename Work>
double PeakMiBInChild(Work&& work, int& answer) {
  struct Report {
    double peak = 0;
    int answer = -1;
  } report;
  answer = -1;
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    report.peak = PeakMiBOf([&] { report.answer = work(); });
    const bool sent = write(fds[1], &report, sizeof report) == ssize_t(sizeof report);
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  const bool received = pid > 0 && read(fds[0], &report, sizeof report) == ssize_t(sizeof report);
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  if (!received) return 0;
  answer = report.answer;
  return report.peak;
}

}  // namespace benchmemory
