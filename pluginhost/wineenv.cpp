#include "pluginhost/wineenv.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/childprocess.h"
#include "pluginhost/winewatch/winesession.h"

namespace lf {

namespace fs = std::filesystem;

namespace {

bool FirstLineIs(const fs::path& file, const std::string& text) {
  std::ifstream in(file);
  std::string line;
  return std::getline(in, line) && line == text;
}

}  // namespace

std::string ThirtyTwoBitRunner(const std::string& binfmtDir) {
  std::error_code ec;
  if (!FirstLineIs(fs::path(binfmtDir) / "status", "enabled")) return {};
  for (const auto& entry : fs::directory_iterator(binfmtDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "status" || name == "register") continue;
    std::ifstream in(entry.path());
    std::string line, interpreter, magic;
    if (!std::getline(in, line) || line != "enabled") continue;
    while (std::getline(in, line)) {
      if (line.rfind("interpreter ", 0) == 0) interpreter = line.substr(12);
      if (line.rfind("magic ", 0) == 0) magic = line.substr(6);
    }
    // A 32-bit little-endian ELF header ("\x7fELF\x01\x01") whose machine
    // (bytes 18 and 19) is i386 (3): the registration's program runs it,
    // whatever that program is called (qemu-i386, qemu-i386-static, or a
    // wrapper of another name).
    if (magic.size() >= 40 && magic.rfind("7f454c460101", 0) == 0 && magic.compare(36, 4, "0300") == 0)
      return interpreter;
  }
  return {};
}

std::string WineEndingReason(const std::string& errorOutput) {
  std::istringstream lines(errorOutput);
  std::string line, wine, last;
  while (std::getline(lines, line)) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (line.empty()) continue;
    last = line;
    if (line.rfind("wine: ", 0) == 0) wine = line;
  }
  return wine.empty() ? last : wine;
}

std::vector<std::pair<std::string, std::string>> WineEnvironment() {
  std::vector<std::pair<std::string, std::string>> env;
  // Where the kernel runs no 32-bit programs, Wine's 32-bit loader runs in
  // qemu's user-mode emulator (a binfmt_misc registration hands it over).
  // qemu then maps the guest's memory wherever the host has room, and
  // Wine's fixed mappings (the shared user data at 0x7ffe0000) can be taken
  // before Wine asks for them: Wine stops at once with "failed to map the
  // shared user data". qemu reads QEMU_RESERVED_VA from its environment and
  // then reserves the guest's whole 32-bit address space up front, which
  // keeps those addresses free. Whether qemu runs the loader cannot always
  // be seen (a chroot or container sees none of the host's registrations,
  // and a registration may name a wrapper of any name), and only qemu reads
  // the variable: it is given unless the caller set it.
  const char* set = std::getenv("QEMU_RESERVED_VA");
  if (!set || !*set) env.emplace_back("QEMU_RESERVED_VA", kQemuReservedVa);
  return env;
}

TProcessTimes WineProcessTimes(const std::string& prefix, const std::string& procDir) {
  TProcessTimes times;
  uint64_t ticks = 0;
  for (const TWineProcess& process : WineProcesses(prefix, nullptr, procDir))
    if (ProcessorTicks(process.Pid, ticks, procDir)) times[process.Pid] = ticks;
  return times;
}

TProcessTimes ProcessTimes(int pid, const std::string& procDir) {
  TProcessTimes times;
  uint64_t ticks = 0;
  if (ProcessorTicks(pid, ticks, procDir)) times[pid] = ticks;
  return times;
}

bool TStartLoad::Sample(const TProcessTimes& now) {
  bool busy = false;
  for (const auto& [pid, ticks] : now) {
    const auto [at, added] = seen_.try_emplace(pid);
    TSeen& seen = at->second;
    if (added) {
      // Seen in the first sample: it ran before the start, and what it used
      // then is not the start's.
      seen.First = seen.Last = sampled_ ? 0 : ticks;
    }
    if (ticks > seen.Last) busy = true;
    seen.Last = std::max(seen.Last, ticks);
  }
  sampled_ = true;
  return busy;
}

double TStartLoad::Seconds() const {
  uint64_t ticks = 0;
  for (const auto& [pid, seen] : seen_) ticks += seen.Last - seen.First;
  return double(ticks) / ClockTicksPerSecond();
}

}  // namespace lf
