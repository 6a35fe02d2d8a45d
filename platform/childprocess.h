#pragma once
// Starting the programs this one runs beside itself (the plug-in helper, the
// worker), and what the system tells of a running or ended one.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/uniquefd.h"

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

// What the proc file system's stat file says of a process.
struct TProcessStat {
  // R running, S sleeping, D waiting on a disk (or another device that
  // cannot be interrupted), T stopped, t stopped by its tracer, Z ended.
  char State = 0;
  // Its process group.
  int Group = 0;
  // The page faults that had to read a file or the swap.
  uint64_t MajorFaults = 0;
  // The processor time (user and system) it has used so far, in clock ticks.
  uint64_t Ticks = 0;
};
// Parses the text of /proc/<pid>/stat; false when it is not of that form.
bool ParseProcessStat(const std::string& text, TProcessStat& stat);
// Reads /proc/<pid>/stat; false when it cannot be read (the process is
// gone). `procDir` is the proc file system.
bool ReadProcessStat(int pid, TProcessStat& stat, const std::string& procDir = "/proc");
// The processor time (user and system) a process has used so far, in clock
// ticks; false when it cannot be read (the process is gone).
bool ProcessorTicks(int pid, uint64_t& ticks, const std::string& procDir = "/proc");
// Clock ticks a second (of the times above).
double ClockTicksPerSecond();
// The same to the nanosecond, from the process's processor clock (for a
// process of this user, before it is reaped); false when it cannot be read.
bool ProcessorSeconds(int pid, double& seconds);
// The bytes it has read (of files, pipes and sockets read as files; and of
// the disk, pages of mapped files included), from /proc/<pid>/io: what
// grows while a process waits on its input and gets it.
bool ParseProcessReads(const std::string& text, uint64_t& bytes);
// The process's address space and its resident memory, in bytes.
bool ProcessMemory(int pid, int64_t& addressSpace, int64_t& resident);
// The same from the text of /proc/<pid>/statm, and the resident memory of
// its own (ProcessOwnResident).
bool ParseProcessMemory(const std::string& text, int64_t& addressSpace, int64_t& resident, int64_t& ownResident);
// Its resident memory of its own: what is resident past the pages of files
// and memory files it maps (shared with their owners, and charged there).
bool ProcessOwnResident(int pid, int64_t& bytes);
// The bytes of the memory files among `fds` (descriptors of this process)
// that process `pid` has not mapped, each counted once, whole pages. Files
// of `countUnreadUpTo` bytes or less together are all counted, without a
// look at what the process maps (its map is about 100 KB of text).
int64_t UnmappedMemoryFileBytes(int pid, const std::vector<int>& fds, int64_t countUnreadUpTo = 0);

// A file of /proc/<pid>/ kept open to be read again, for a process that is
// looked at often: one system call a reading, where opening it each time
// took four. It stays the file of that process: once the process is
// reaped, it can no longer be read, whatever process takes its id.
class TProcessFile {
 public:
  TProcessFile() = default;
  TProcessFile(int pid, const char* name);
  // Its whole text now; false when it cannot be read.
  bool Read(std::string& text);

 private:
  TUniqueFd fd_;
};

// This process's children (of every thread), as the system lists them
// now.
std::vector<int> ChildProcesses();

}  // namespace lf
