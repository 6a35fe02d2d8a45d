#pragma once
// What the plug-in helper needs of its operating system. Two builds: the
// 32-bit Windows program run under Wine (helperplatform_win32.cpp) and a
// native Linux build for the tests (helperplatform_posix.cpp), which keeps
// every address a plug-in sees below 4 GB so that the 32-bit record works.

#include <cstddef>
#include <cstdint>
#include <string>

namespace lfh {

// Standard input and output, binary. Both block until all bytes moved;
// false at end of input or on an error.
bool ReadInput(void* buffer, size_t size);
bool WriteOutput(const void* buffer, size_t size);
// Ends the process at once, whatever its other threads are doing (a
// plug-in's dialog or a filter call that never returns), running no exit
// handlers: the plug-in's code may hold any lock.
[[noreturn]] void EndProcess(int code);

// Movable, zero-initialised blocks of the system's global memory (the
// handle and buffer suites). Handles are 32-bit values; 0 is none.
uint32_t MemNew(uint32_t size);
void MemFree(uint32_t handle);
void* MemLock(uint32_t handle);
void MemUnlock(uint32_t handle);
bool MemIsLocked(uint32_t handle);
uint32_t MemSize(uint32_t handle);
bool MemResize(uint32_t handle, uint32_t size);
uint64_t PhysicalMemory();

// Memory for the block buffers, addressable with 32 bits.
void* LowAlloc(size_t size);
void LowFree(void* p, size_t size);

// A 32-bit address of something the helper hands to a plug-in.
uint32_t Addr32(const void* p);

// The plug-in module. The path is the editor's (a Linux path). When the
// module cannot be loaded, `error` says why, in the loader's words.
void* ModuleLoad(const std::string& path, std::string& error);
void* ModuleSymbol(void* module, const std::string& name);
void ModuleFree(void* module);

// The shared-memory file of a run, mapped for reading and writing.
struct TMapping {
  uint8_t* Base = nullptr;
  uint64_t Size = 0;
  void* File = nullptr;
  void* Section = nullptr;
};
bool MapShared(const std::string& path, uint64_t size, TMapping& out, std::string& error);
void Unmap(TMapping& m);

// The x87 control word (the same instructions on both builds).
inline uint16_t GetFpuControl() {
  uint16_t w;
  __asm__ volatile("fnstcw %0" : "=m"(w));
  return w;
}
inline void SetFpuControl(uint16_t w) { __asm__ volatile("fldcw %0" : : "m"(w)); }

// Reports a crash of plug-in code through `report` and ends the process.
void InstallFaultHandler(void (*report)(uint32_t code, uint32_t address));

// Handles the window messages waiting for the plug-in's own windows (paint
// messages only; a quit message is posted again).
void ProcessPaintMessages();
// The visible top-level windows of this process (a plug-in's dialog,
// whenever the plug-in opens it: in its parameters call or in the filter
// call itself): how many are open now. Each is kept above every other
// window (the editor's among them) from the first time it is seen.
// Called from another thread than the one that made them, while that one
// runs the dialog: it only posts the change to that thread, and does not
// wait for it.
int WatchOwnWindows();
// Brings those windows to the front again (the user clicked into the
// editor), posted in the same way.
void RaiseOwnWindows();
// Draws 32-bit pixels (B, G, R, A; rows from the top) on a device context
// handed over by a plug-in.
void DrawPixels(uint32_t deviceContext, int32_t x, int32_t y, int32_t width, int32_t height, const uint8_t* bgra);

}  // namespace lfh
