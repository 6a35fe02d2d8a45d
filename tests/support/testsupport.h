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

// Why a Wine test cannot run here, or empty: `startError` is what the host
// reported when the helper did not start; it names the cause (Wine missing,
// or Wine not starting a 32-bit program, as under qemu without its reserved
// address space). Any other failure is a real fault and is not excused.
std::string WineCannotRunHere(const std::string& startError);

// True on a CI machine (CI=true), where every test must run.
bool OnCi();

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
  // The blocks of kLargeBlock bytes or more allocated while it lives.
  static constexpr size_t kLargeBlock = 64 << 10;
  int64_t LargeBlocks() const;

 private:
  int64_t base_ = 0;
  int64_t largeBase_ = 0;
};

}  // namespace lftest

// Ends a Wine test that cannot run here: skipped with the reason, and a
// failure under CI, where the Wine tests are what proves the plug-in host.
#define LFTEST_WITHOUT_WINE(why)         \
  do {                                   \
    if (lftest::OnCi()) FAIL() << (why); \
    GTEST_SKIP() << (why);               \
  } while (0)
