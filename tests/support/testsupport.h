#pragma once
// Helpers shared by the test programs.

#include <filesystem>
#include <string>

namespace lftest {

// The folder of the small fixture files under tests/fixtures.
std::filesystem::path FixturePath(const std::string& name);

// A scratch folder that is removed with everything in it when it goes out
// of scope.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace lftest
