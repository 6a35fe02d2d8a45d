// The native build of the helper, for the tests on Linux: plug-ins are
// shared objects, and every address a plug-in is given lies below 4 GB
// (the helper is linked without PIE, and its memory is mapped with
// MAP_32BIT), so that the 32-bit fields of the record hold real pointers.
#ifndef _WIN32

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pluginhost/helper/helperplatform.h"
#include "pluginhost/helper/nativesurface.h"

extern "C" {
// This build has no windowing system, so these counters take its place: WatchOwnWindows reads the
// first and sets the second to 1 or 0, and RaiseOwnWindows adds one to the third, but only while
// the first is above zero.
volatile int32_t LfNativeWindows = 0;
volatile int32_t LfNativeWindowsInFront = 0;
volatile int32_t LfNativeWindowRaises = 0;
}

namespace lfh {

namespace {

// Capacity is the mapped length that munmap needs: it equals Size, except that an empty block
// still has one byte mapped.
struct Block {
  uint8_t* Data = nullptr;
  uint32_t Size = 0;
  uint32_t Capacity = 0;
  int32_t Locks = 0;
  bool Used = false;
};
// Handles are addresses of the slots (low: the helper is not PIE).
constexpr size_t kSlots = 4096;
Block g_blocks[kSlots];

// Gives null for 0, for an address outside the table or inside a slot, and for a freed slot. With
// 24-byte slots, base + 24 is slot 1, while base + 30 is refused.
Block* FromHandle(uint32_t h) {
  const auto base = reinterpret_cast<uintptr_t>(&g_blocks[0]);
  if (h < base || h >= base + sizeof g_blocks || (h - base) % sizeof(Block) != 0) return nullptr;
  Block* b = &g_blocks[(h - base) / sizeof(Block)];
  return b->Used ? b : nullptr;
}

// Fresh anonymous pages read as zero, which gives the suites their zero-initialised blocks. mmap
// refuses a length of 0, hence the one byte.
uint8_t* MapLow(size_t size) {
  void* p = mmap(nullptr, size ? size : 1, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_POPULATE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

void (*g_report)(uint32_t, uint32_t) = nullptr;

// The signal number goes into the low bits of the code: SIGSEGV, 11, is reported as 0xC000000B.
// Returning from here would run the faulting instruction again, so the process ends.
void OnFault(int sig, siginfo_t* info, void*) {
  if (g_report) g_report(0xC0000000u | uint32_t(sig), uint32_t(reinterpret_cast<uintptr_t>(info->si_addr)));
  _exit(3);
}

}  // namespace

void EndProcess(int code) { _exit(code); }

bool ReadInput(void* buffer, size_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (size) {
    // A pipe may deliver fewer bytes than asked for, so the loop goes on until the count is used
    // up; a signal that interrupts the call is no error.
    const ssize_t n = read(0, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

bool WriteOutput(const void* buffer, size_t size) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (size) {
    const ssize_t n = write(1, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

// Takes the first free slot, and marks it used only once its memory is mapped. Returns 0 when the
// mapping fails or the table is full.
uint32_t MemNew(uint32_t size) {
  for (Block& b : g_blocks) {
    if (b.Used) continue;
    b.Data = MapLow(size);
    if (!b.Data) return 0;
    b.Size = size;
    b.Capacity = size ? size : 1;
    b.Locks = 0;
    b.Used = true;
    return Addr32(&b);
  }
  return 0;
}

void MemFree(uint32_t h) {
  if (Block* b = FromHandle(h)) {
    munmap(b->Data, b->Capacity);
    *b = Block{};
  }
}

void* MemLock(uint32_t h) {
  Block* b = FromHandle(h);
  if (!b) return nullptr;
  ++b->Locks;
  return b->Data;
}

void MemUnlock(uint32_t h) {
  // An unlock without a matching lock leaves the count at zero.
  if (Block* b = FromHandle(h); b && b->Locks > 0) --b->Locks;
}

bool MemIsLocked(uint32_t h) {
  Block* b = FromHandle(h);
  return b && b->Locks > 0;
}

uint32_t MemSize(uint32_t h) {
  Block* b = FromHandle(h);
  return b ? b->Size : 0;
}

// The slot stays, so the handle stays valid, but the data moves even when shrinking: pointers from
// an earlier MemLock are stale. Growing from 100 to 300 bytes copies 100 and leaves the rest zero.
// If mapping fails, the old block is untouched.
bool MemResize(uint32_t h, uint32_t size) {
  Block* b = FromHandle(h);
  if (!b || b->Locks > 0) return false;  // a locked movable block cannot move
  uint8_t* data = MapLow(size);
  if (!data) return false;
  std::memcpy(data, b->Data, std::min(size, b->Size));
  munmap(b->Data, b->Capacity);
  b->Data = data;
  b->Size = size;
  b->Capacity = size ? size : 1;
  return true;
}

uint64_t PhysicalMemory() { return uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGE_SIZE)); }

void* LowAlloc(size_t size) { return MapLow(size); }
void LowFree(void* p, size_t size) { munmap(p, size ? size : 1); }

uint32_t Addr32(const void* p) {
  const auto v = reinterpret_cast<uintptr_t>(p);
  // A truncated pointer would lead the plug-in to foreign memory, so the process stops here
  // instead.
  if (v > 0xFFFFFFFFu) {
    static const char kMsg[] = "plug-in helper: an address above 4 GB would reach a plug-in\n";
    (void)!write(2, kMsg, sizeof kMsg - 1);
    _exit(4);
  }
  return uint32_t(v);
}

void* ModuleLoad(const std::string& path, std::string& error) {
  // RTLD_NOW makes an unresolved function fail here, with a reason, and not later in the middle of
  // a call.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    // dlerror clears its message when read, so it is called just once.
    const char* reason = dlerror();
    error = reason ? reason : "unknown error";
  }
  return module;
}
void* ModuleSymbol(void* module, const std::string& name) { return dlsym(module, name.c_str()); }
void ModuleFree(void* module) {
  if (module) dlclose(module);
}

bool MapShared(const std::string& path, uint64_t size, TMapping& out, std::string& error) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open the shared picture file";
    return false;
  }
  void* p = mmap(nullptr, size ? size : 1, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_32BIT | MAP_POPULATE, fd, 0);
  // The mapping keeps the file open by itself, so File and Section stay null in this build.
  close(fd);
  if (p == MAP_FAILED) {
    error = "cannot map the shared picture file";
    return false;
  }
  out.Base = static_cast<uint8_t*>(p);
  out.Size = size;
  return true;
}

void Unmap(TMapping& m) {
  // The length follows the same rule for size 0 as in MapShared. The reset below makes a second
  // call harmless.
  if (m.Base) munmap(m.Base, m.Size ? m.Size : 1);
  m = TMapping{};
}

void InstallFaultHandler(void (*report)(uint32_t, uint32_t)) {
  // Set before the handlers are installed, so that the first fault already finds it.
  g_report = report;
  struct sigaction sa {};
  sa.sa_sigaction = OnFault;
  sa.sa_flags = SA_SIGINFO;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(sig, &sa, nullptr);
}

void ProcessPaintMessages() {}

int WatchOwnWindows() {
  const int open = LfNativeWindows;
  LfNativeWindowsInFront = open > 0 ? 1 : 0;
  return open;
}
void RaiseOwnWindows() {
  if (LfNativeWindows > 0) LfNativeWindowRaises = LfNativeWindowRaises + 1;
}

void DrawPixels(uint32_t context, int32_t x, int32_t y, int32_t width, int32_t height, const uint8_t* bgra) {
  const auto* surface = reinterpret_cast<const LfNativeSurface*>(uintptr_t(context));
  if (!surface || !surface->bits || surface->rowBytes < int64_t(surface->width) * 4) return;
  auto* bits = reinterpret_cast<uint8_t*>(uintptr_t(surface->bits));
  // Clipped to the surface, as a device context clips.
  const int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min<int64_t>(int64_t(x) + width, surface->width);
  // The bounds are 64-bit so that x + width cannot overflow. With x = -2, width 10 and a surface 6
  // wide, columns 0 to 5 are drawn, starting at source pixel 2.
  const int64_t y0 = std::max<int64_t>(y, 0), y1 = std::min<int64_t>(int64_t(y) + height, surface->height);
  // Without the x0 < x1 test, a picture wholly beside the surface would give a negative width,
  // which becomes a huge size in memcpy.
  for (int64_t row = y0; row < y1 && x0 < x1; ++row)
    std::memcpy(bits + row * surface->rowBytes + x0 * 4, bgra + ((row - y) * width + (x0 - x)) * 4,
                size_t(x1 - x0) * 4);
}

}  // namespace lfh

#endif
