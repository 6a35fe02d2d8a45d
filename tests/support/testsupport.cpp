/*
 * Measures heap use, gives tests their paths and scratch folders, and tells what the machine can
 * run. The heap figures rest on process-wide atomic counters, updated by the sanitizer's hooks on
 * whichever thread allocates or frees. A HeapPeak keeps only the levels found at construction and
 * answers by subtraction. Construction also restarts the shared peak, so a second object would
 * disturb the first.
 */
#include "support/testsupport.h"

#include "imagemodel/iebitmap.h"

#include <dlfcn.h>

#include <atomic>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#if defined(__SANITIZE_ADDRESS__)
#define LF_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LF_HEAP_HOOKS 1
#endif
#endif

#ifdef LF_HEAP_HOOKS
// The sanitizer runtime's allocator interface (GCC ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace lftest {

namespace {

std::atomic<int64_t> heapNow{0}, heapPeak{0}, largeBlocks{0};

#ifdef LF_HEAP_HOOKS
void OnMalloc(const volatile void*, size_t size) {
  if (size >= HeapPeak::kLargeBlock) largeBlocks.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = heapNow.fetch_add(int64_t(size), std::memory_order_relaxed) + int64_t(size);
  int64_t peak = heapPeak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this level is stored or another thread
  // has stored one at least as high.
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void OnFree(const volatile void* p) {
  // Blocks from before the hooks went in are subtracted too, so the level can fall below zero,
  // which the signed counter allows.
  heapNow.fetch_sub(int64_t(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}
#endif

}  // namespace

HeapPeak::HeapPeak() {
#ifdef LF_HEAP_HOOKS
  // The static puts the hooks in once per process; they stay, and heapNow goes on counting between
  // objects.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
  (void)installed;
#endif
  base_ = heapNow.load();
  heapPeak.store(base_);
  largeBase_ = largeBlocks.load();
}

bool HeapPeak::Available() {
#ifdef LF_HEAP_HOOKS
  return true;
#else
  return false;
#endif
}

int64_t HeapPeak::Bytes() const { return heapPeak.load() - base_; }

int64_t HeapPeak::LargeBlocks() const { return largeBlocks.load() - largeBase_; }

std::filesystem::path FixturePath(const std::string& name) { return std::filesystem::path(LF_FIXTURES_DIR) / name; }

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
  // mkdtemp writes the chosen name over the X's in place, so pattern then holds the real path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a scratch folder");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // With an error code, a failed removal is ignored and not thrown out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::pair<int32_t, int32_t> BrightestPixel(TIEBitmap& b, int channels) {
  // Starting below 0 lets an all-black picture give (0, 0); without pixels the result stays (-1,
  // -1).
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
      // RTLD_NODELETE keeps the module mapped even after it is closed.
      if (std::filesystem::exists(path, ec) && dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE)) return true;
    }
    return false;
  }();
  (void)held;
}

}  // namespace lftest
