#include "support/testsupport.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace lftest {

std::filesystem::path FixturePath(const std::string& name) {
  return std::filesystem::path(LF_FIXTURES_DIR) / name;
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lftest-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a scratch folder");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace lftest
