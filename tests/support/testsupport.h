#pragma once
// Helpers shared by the test programs.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

class TIEBitmap;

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

// The position (x, y) of the first brightest byte of channel 0 in a buffer
// of 8-bit samples with `channels` bytes per pixel.
std::pair<int32_t, int32_t> BrightestPixel(TIEBitmap& bitmap, int channels);

// Why a Wine test cannot run here, or empty: where the kernel cannot run
// 32-bit programs, install-deps hands Wine's loader to qemu, and Wine under
// qemu may fail to map its shared page at start. `startError` is what the
// program reported; a start failure on a machine that runs Wine natively is
// a real fault and is not excused.
std::string WineCannotRunHere(const std::string& startError);

// SANE's "test" backend keeps a few blocks after a cancelled scan and after
// a 16-bit colour scan; SANE unloads it when it closes, which would leave
// the leak checker without the module's name to recognise them by
// ("leak:libsane-test" in the program's suppressions). Holding the module
// loaded keeps its name.
void HoldSaneTestBackendLoaded();

// The largest heap use above the level at construction while it lives, in
// bytes: the memory bound of a reader's test. Counted through the address
// sanitizer's allocation hooks; Available() is false in a build without
// it. One at a time.
class HeapPeak {
 public:
  HeapPeak();
  static bool Available();
  int64_t Bytes() const;

 private:
  int64_t base_ = 0;
};

}  // namespace lftest
