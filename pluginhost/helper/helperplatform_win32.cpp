// The 32-bit Windows build of the helper, run under Wine: the real loader
// loads the plug-in, the suites work on the global memory heap, and the
// shared picture file is mapped through a file mapping (Wine maps the Linux
// file itself, so the editor sees every byte the plug-in writes).
#ifdef _WIN32

#include <windows.h>

#include <cstring>
#include <string>

#include "pluginhost/helper/helperplatform.h"

namespace lfh {

namespace {

void (*g_report)(uint32_t, uint32_t) = nullptr;

LONG WINAPI OnUnhandled(EXCEPTION_POINTERS* e) {
  if (g_report)
    g_report(uint32_t(e->ExceptionRecord->ExceptionCode),
             uint32_t(reinterpret_cast<uintptr_t>(e->ExceptionRecord->ExceptionAddress)));
  ExitProcess(3);
  return EXCEPTION_EXECUTE_HANDLER;
}

// The Windows name of a Linux path: Wine's own conversion when it offers
// one, else the Z: drive that maps the Linux root.
std::wstring DosPath(const std::string& unixPath) {
  using Convert = WCHAR*(CDECL*)(const char*);
  static const auto convert = reinterpret_cast<Convert>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
  if (convert) {
    if (WCHAR* dos = convert(unixPath.c_str())) {
      std::wstring result(dos);
      HeapFree(GetProcessHeap(), 0, dos);
      return result;
    }
  }
  std::wstring result = L"Z:";
  const int n = MultiByteToWideChar(CP_UTF8, 0, unixPath.c_str(), -1, nullptr, 0);
  std::wstring wide(n > 0 ? size_t(n) : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, unixPath.c_str(), -1, wide.data(), n);
  if (!wide.empty()) wide.pop_back();
  for (wchar_t& c : wide)
    if (c == L'/') c = L'\\';
  return result + wide;
}

// The system's text for an error code, with the code.
std::string SystemMessage(DWORD code) {
  char text[512] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                 sizeof text, nullptr);
  std::string message(text, n);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  if (message.empty()) message = "error";
  return message + " (error " + std::to_string(code) + ")";
}

// The first library a module imports that cannot be found where the loader
// looks. The module is mapped once more without resolving its imports (none
// of its code runs), and the names in its import table are read within the
// mapped image only.
std::string MissingImport(const std::wstring& path) {
  HMODULE m = LoadLibraryExW(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (!m) return {};
  const auto* base = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(m) & ~uintptr_t(3));
  std::string missing;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  const DWORD size = nt->OptionalHeader.SizeOfImage;
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (DWORD at = imports.VirtualAddress; at && at < size && size - at >= sizeof(IMAGE_IMPORT_DESCRIPTOR);
       at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    const auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + at);
    if (d->Name == 0 || d->Name >= size) break;
    const char* name = reinterpret_cast<const char*>(base + d->Name);
    const size_t length = strnlen(name, size - d->Name);
    if (length == 0 || length == size - d->Name) break;
    const std::string library(name, length);
    char found[MAX_PATH];
    if (!GetModuleHandleA(library.c_str()) &&
        SearchPathA(nullptr, library.c_str(), nullptr, MAX_PATH, found, nullptr) == 0) {
      missing = library;
      break;
    }
  }
  FreeLibrary(m);
  return missing;
}

}  // namespace

void EndProcess(int code) {
  // Not ExitProcess: that runs every module's detach code, which waits for
  // the loader's lock a plug-in's thread may hold.
  TerminateProcess(GetCurrentProcess(), UINT(code));
  for (;;) Sleep(INFINITE);
}

bool ReadInput(void* buffer, size_t size) {
  static HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  auto* p = static_cast<uint8_t*>(buffer);
  while (size) {
    DWORD got = 0;
    if (!ReadFile(in, p, DWORD(size), &got, nullptr) || got == 0) return false;
    p += got;
    size -= got;
  }
  return true;
}

bool WriteOutput(const void* buffer, size_t size) {
  static HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (size) {
    DWORD put = 0;
    if (!WriteFile(out, p, DWORD(size), &put, nullptr) || put == 0) return false;
    p += put;
    size -= put;
  }
  return true;
}

uint32_t MemNew(uint32_t size) {
  return uint32_t(reinterpret_cast<uintptr_t>(GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size)));
}
void MemFree(uint32_t h) { GlobalFree(reinterpret_cast<HGLOBAL>(uintptr_t(h))); }
void* MemLock(uint32_t h) { return h ? GlobalLock(reinterpret_cast<HGLOBAL>(uintptr_t(h))) : nullptr; }
void MemUnlock(uint32_t h) { GlobalUnlock(reinterpret_cast<HGLOBAL>(uintptr_t(h))); }
bool MemIsLocked(uint32_t h) { return (GlobalFlags(reinterpret_cast<HGLOBAL>(uintptr_t(h))) & GMEM_LOCKCOUNT) != 0; }
uint32_t MemSize(uint32_t h) { return uint32_t(GlobalSize(reinterpret_cast<HGLOBAL>(uintptr_t(h)))); }
bool MemResize(uint32_t h, uint32_t size) {
  HGLOBAL g = reinterpret_cast<HGLOBAL>(uintptr_t(h));
  // The handle must stay the same: the plug-in keeps it.
  return GlobalReAlloc(g, size, GMEM_MOVEABLE | GMEM_ZEROINIT) == g;
}

uint64_t PhysicalMemory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

void* LowAlloc(size_t size) { return VirtualAlloc(nullptr, size ? size : 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE); }
void LowFree(void* p, size_t) { VirtualFree(p, 0, MEM_RELEASE); }
uint32_t Addr32(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

void* ModuleLoad(const std::string& path, std::string& error) {
  const std::wstring dosPath = DosPath(path);
  const UINT old = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE m = LoadLibraryW(dosPath.c_str());
  const DWORD code = m ? 0 : GetLastError();
  if (!m) {
    // "Module not found" for a module that is there means that a library
    // it imports is missing: name it, the user can install that one.
    const std::string missing =
        code == ERROR_MOD_NOT_FOUND && GetFileAttributesW(dosPath.c_str()) != INVALID_FILE_ATTRIBUTES
            ? MissingImport(dosPath)
            : std::string();
    error = missing.empty() ? SystemMessage(code) : "the library " + missing + " that it needs was not found";
  }
  SetErrorMode(old);
  return m;
}
void* ModuleSymbol(void* module, const std::string& name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name.c_str()));
}
void ModuleFree(void* module) {
  if (module) FreeLibrary(static_cast<HMODULE>(module));
}

bool MapShared(const std::string& path, uint64_t size, TMapping& out, std::string& error) {
  HANDLE file = CreateFileW(DosPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = "cannot open the shared picture file";
    return false;
  }
  HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READWRITE, DWORD(size >> 32), DWORD(size), nullptr);
  void* base = section ? MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, SIZE_T(size)) : nullptr;
  if (!base) {
    if (section) CloseHandle(section);
    CloseHandle(file);
    error = "cannot map the shared picture file (not enough address space)";
    return false;
  }
  out.Base = static_cast<uint8_t*>(base);
  out.Size = size;
  out.File = file;
  out.Section = section;
  return true;
}

void Unmap(TMapping& m) {
  if (m.Base) UnmapViewOfFile(m.Base);
  if (m.Section) CloseHandle(m.Section);
  if (m.File) CloseHandle(m.File);
  m = TMapping{};
}

void InstallFaultHandler(void (*report)(uint32_t, uint32_t)) {
  g_report = report;
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(OnUnhandled);
}

void ProcessPaintMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      PostQuitMessage(int(msg.wParam));
      return;
    }
    DispatchMessageW(&msg);
  }
}

namespace {

bool OursAndVisible(HWND window) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  return process == GetCurrentProcessId() && IsWindowVisible(window);
}

// Above every other window (the editor's among them) while it lasts.
// Asynchronous: the change is posted to the thread that owns the window and
// made there, as the windowing code must be; this thread neither waits for
// it nor touches the window itself.
void KeepInFront(HWND window) {
  SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS);
}

BOOL CALLBACK WatchIfOurs(HWND window, LPARAM count) {
  if (!OursAndVisible(window)) return TRUE;
  ++*reinterpret_cast<int*>(count);
  if (!(GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST)) KeepInFront(window);
  return TRUE;
}

BOOL CALLBACK RaiseIfOurs(HWND window, LPARAM) {
  if (OursAndVisible(window)) KeepInFront(window);
  return TRUE;
}

}  // namespace

int WatchOwnWindows() {
  int count = 0;
  EnumWindows(WatchIfOurs, reinterpret_cast<LPARAM>(&count));
  return count;
}

void RaiseOwnWindows() { EnumWindows(RaiseIfOurs, 0); }

void DrawPixels(uint32_t dc, int32_t x, int32_t y, int32_t width, int32_t height, const uint8_t* bgra) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // rows from the top
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  SetDIBitsToDevice(reinterpret_cast<HDC>(uintptr_t(dc)), x, y, DWORD(width), DWORD(height), 0, 0, 0, UINT(height),
                    bgra, &info, DIB_RGB_COLORS);
}

}  // namespace lfh

#endif
