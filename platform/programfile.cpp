/*
 * Prefers the running executable's directory, else returns buildPath unchecked.
 */
#include "platform/programfile.h"

#include <filesystem>

std::string ProgramFile(const char* fileName, const char* buildPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / fileName;
  // Without !ec, a failed link read would leave a path relative to the working directory.
  if (!ec && fs::exists(beside, ec)) return beside.string();
  return buildPath;
}
