#include "support/testsupport.h"

#include "imagemodel/iebitmap.h"

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace lftest {

std::filesystem::path FixturePath(const std::string& name) {
  return std::filesystem::path(LF_FIXTURES_DIR) / name;
}

std::string WineCannotRunHere(const std::string& startError) {
  if (startError.find("did not start under Wine") == std::string::npos &&
      startError.find("Wine could not be started") == std::string::npos)
    return {};
  return "Wine cannot run the plug-in helper on this machine: " + startError;
}

bool OnCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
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

std::pair<int32_t, int32_t> BrightestPixel(TIEBitmap& b, int channels) {
  int best = -1;
  std::pair<int32_t, int32_t> at{-1, -1};
  for (int32_t y = 0; y < b.Height; ++y) {
    const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
    for (int32_t x = 0; x < b.Width; ++x)
      if (row[x * channels] > best) best = row[x * channels], at = {x, y};
  }
  return at;
}

void HoldSaneTestBackendLoaded() {
  static const bool held = [] {
    std::error_code ec;
    for (const auto& lib : std::filesystem::directory_iterator("/usr/lib", ec)) {
      const auto path = lib.path() / "sane" / "libsane-test.so.1";
      if (std::filesystem::exists(path, ec) && dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE)) return true;
    }
    return false;
  }();
  (void)held;
}

}  // namespace lftest
