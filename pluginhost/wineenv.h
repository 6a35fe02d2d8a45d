#pragma once
// How Wine is started on this machine: the environment the Wine process
// needs beside the prefix, what runs Wine's 32-bit loader, and how much
// processor time the Wine processes of a prefix have used (a start that
// takes minutes is told from one that hangs by it).

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lf {

// The guest address space qemu-i386 reserves for Wine's 32-bit loader (see
// WineEnvironment).
inline constexpr const char* kQemuReservedVa = "0xf7000000";

// The program an enabled binfmt_misc registration in binfmtDir hands 32-bit
// x86 Linux programs (Wine's 32-bit loader among them) to, such as
// /usr/bin/qemu-i386; "" when none does (the kernel runs them itself, or
// binfmt_misc cannot be read).
std::string ThirtyTwoBitRunner(const std::string& binfmtDir = "/proc/sys/fs/binfmt_misc");

// Why Wine ended, in its own words, from what it wrote to standard error:
// the last line in which its loader says what went wrong ("wine: chdir to
// /home/me/wine : No such file or directory"), else the last line with
// anything in it (a 32-bit runner's or a shell's); "" when it wrote
// nothing.
std::string WineEndingReason(const std::string& errorOutput);

// The variables a Wine process gets on top of the caller's environment
// (apart from the prefix): QEMU_RESERVED_VA, unless the caller has set it.
std::vector<std::pair<std::string, std::string>> WineEnvironment();

// Processor time used so far by processes, in clock ticks, by process id.
using TProcessTimes = std::map<int, uint64_t>;
// The processes of this user that run with WINEPREFIX=prefix in their
// environment (WineProcesses): the Wine loader, wineserver, wineboot and the
// services Wine starts for the prefix. `procDir` is the proc file system.
// Never this process: an editor started with WINEPREFIX set is no Wine
// process.
TProcessTimes WineProcessTimes(const std::string& prefix, const std::string& procDir = "/proc");
// One process and nothing else.
TProcessTimes ProcessTimes(int pid, const std::string& procDir = "/proc");

// The processor time a start used, from samples of the times above: what
// each process used after its first sample (a process that ran before,
// such as a wineserver kept from other work, counts from there; one that
// started since counts whole), kept for those that ended since.
class TStartLoad {
 public:
  // True when any process used processor time since the last sample.
  bool Sample(const TProcessTimes& now);
  double Seconds() const;

 private:
  struct TSeen {
    uint64_t First = 0, Last = 0;
  };
  std::map<int, TSeen> seen_;
  bool sampled_ = false;
};

}  // namespace lf
