#pragma once
// The resident memory a piece of work adds at its peak (Linux: the
// kernel's high-water mark of /proc/self/status, reset before the work).

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace benchmemory {

// A field of /proc/self/status ("VmRSS:") in kB; -1 when it cannot be read.
inline int64_t StatusKB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0) return std::stoll(line.substr(n + 1));
  return -1;
}

// Resident memory added at the peak of one call of `work`, in MB (-1 when
// it cannot be read). Memory freed by earlier runs goes back to the system
// first, so that the work's own needs show.
inline double PeakExtraMB(const std::function<void()>& work) {
  malloc_trim(0);
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  const int64_t before = StatusKB("VmRSS:");
  work();
  const int64_t peak = StatusKB("VmHWM:");
  return before < 0 || peak < 0 ? -1 : double(peak - before) / 1024;
}

}  // namespace benchmemory
