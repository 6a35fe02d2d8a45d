#pragma once
// How Wine is started on this machine: the environment the Wine process
// needs beside the prefix.

#include <string>
#include <utility>
#include <vector>

namespace lf {

// The guest address space qemu-i386 reserves for Wine's 32-bit loader (see
// WineEnvironment).
inline constexpr const char* kQemuReservedVa = "0xf7000000";

// True when 32-bit x86 Linux programs (Wine's 32-bit loader among them) are
// handed to qemu-i386 by an enabled binfmt_misc registration in binfmtDir.
bool Runs32BitProgramsUnderQemu(const std::string& binfmtDir = "/proc/sys/fs/binfmt_misc");

// The variables a Wine process gets on top of the caller's environment
// (apart from the prefix). QEMU_RESERVED_VA where the 32-bit loader runs
// under qemu, or where binfmtDir cannot be read, and the caller has not set it.
std::vector<std::pair<std::string, std::string>> WineEnvironment(
    const std::string& binfmtDir = "/proc/sys/fs/binfmt_misc");

}  // namespace lf
