#include "pluginhost/wineenv.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace lf {

namespace fs = std::filesystem;

namespace {

bool FirstLineIs(const fs::path& file, const std::string& text) {
  std::ifstream in(file);
  std::string line;
  return std::getline(in, line) && line == text;
}

}  // namespace

bool Runs32BitProgramsUnderQemu(const std::string& binfmtDir) {
  std::error_code ec;
  if (!FirstLineIs(fs::path(binfmtDir) / "status", "enabled")) return false;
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
    // A 32-bit little-endian ELF header ("\x7fELF\x01\x01") handed to qemu's
    // i386 emulator (qemu-i386, qemu-i386-static...).
    const std::string program = fs::path(interpreter).filename().string();
    if (program.rfind("qemu-i386", 0) == 0 && magic.rfind("7f454c460101", 0) == 0) return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> WineEnvironment(const std::string& binfmtDir) {
  std::vector<std::pair<std::string, std::string>> env;
  // On a kernel that runs no 32-bit programs, Wine's 32-bit loader runs in
  // qemu's user-mode emulator. qemu then maps the guest's memory wherever
  // the host has room, and Wine's fixed mappings (the shared user data at
  // 0x7ffe0000) can be taken before Wine asks for them: Wine stops at once
  // with "failed to map the shared user data". qemu reads QEMU_RESERVED_VA
  // from its environment and then reserves the guest's whole 32-bit address
  // space up front, which keeps those addresses free. A value the caller set
  // is left alone; a kernel that runs 32-bit programs itself needs nothing.
  // Where binfmt_misc is not mounted (a chroot or container sees none of the
  // host's registrations, yet the kernel still hands 32-bit programs to qemu
  // by them) the reservation is made as well: only qemu reads the variable.
  const char* set = std::getenv("QEMU_RESERVED_VA");
  std::error_code ec;
  const bool binfmtVisible = fs::exists(fs::path(binfmtDir) / "status", ec);
  if ((!set || !*set) && (!binfmtVisible || Runs32BitProgramsUnderQemu(binfmtDir)))
    env.emplace_back("QEMU_RESERVED_VA", kQemuReservedVa);
  return env;
}

}  // namespace lf
