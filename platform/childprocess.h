#pragma once
// Starting the programs this one runs beside itself (the plug-in helper, the
// worker), and what the system tells of a running or ended one.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lf {

struct TChildProgram {
  // The program (searched in PATH when the name holds no slash) and its
  // arguments.
  std::vector<std::string> Argv;
  // Set on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> Env;
  // Descriptors of this process the child gets, each under the number
  // given; every other descriptor past the standard three is closed in the
  // child, whatever its close-on-exec flag says.
  std::vector<std::pair<int, int>> Fds;
};

// Starts the program with every signal at its default action and none
// blocked. Its process id, or -1 with why in `error`.
pid_t SpawnChild(const TChildProgram& program, std::string& error);

// How a process ended, from its wait status: "exit code 1", "signal 11
// (segmentation fault)".
std::string ExitStatusText(int status);
// "signal 11 (segmentation fault)".
std::string SignalText(int signal);

// A write to a pipe or socket whose reader has gone fails with EPIPE
// instead of ending this program (set once, unless someone set a handler).
void IgnoreBrokenPipes();

// The processor time (user and system) a process has used so far, in clock
// ticks; false when it cannot be read (the process is gone). `procDir` is
// the proc file system.
bool ProcessorTicks(int pid, uint64_t& ticks, const std::string& procDir = "/proc");
// Clock ticks a second (of the times above).
double ClockTicksPerSecond();
// The same to the nanosecond, from the process's processor clock (for a
// process of this user, before it is reaped); false when it cannot be read.
bool ProcessorSeconds(int pid, double& seconds);
// The process's address space and its resident memory, in bytes.
bool ProcessMemory(int pid, int64_t& addressSpace, int64_t& resident);
// Its resident memory of its own: what is resident past the pages of files
// and memory files it maps (shared with their owners, and charged there).
bool ProcessOwnResident(int pid, int64_t& bytes);
// The bytes of the memory files among `fds` (descriptors of this process)
// that process `pid` has not mapped, each counted once, whole pages. Files
// of `countUnreadUpTo` bytes or less together are all counted, without a
// look at what the process maps (its map is about 100 KB of text).
int64_t UnmappedMemoryFileBytes(int pid, const std::vector<int>& fds, int64_t countUnreadUpTo = 0);

}  // namespace lf
