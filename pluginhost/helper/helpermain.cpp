// The plug-in helper: a small program that loads one filter plug-in module
// at a time and runs it for the editor, which talks to it over standard
// input and output (pluginhost/helperprotocol.h). The picture lives in a
// shared-memory file that the editor creates for each run.
//
// The host side of the plug-in interface lives here: the parameter block,
// the buffer and handle suites, the callbacks, the block exchange and the
// parameters kept for a repeat. There is one host per process, so the
// callbacks reach it through a global rather than through call stubs.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pluginhost/blockexchange.h"
#include "pluginhost/filterrecord.h"
#include "pluginhost/filterrun.h"
#include "pluginhost/helper/helperplatform.h"
#include "pluginhost/helperprotocol.h"

namespace {

namespace proto = lf::helperproto;

struct Message {
  uint32_t Type = 0;
  std::vector<uint8_t> Payload;
};

// ---------------------------------------------------------------- messages

std::mutex g_writeLock;

void Send(uint32_t type, const proto::Writer& w = proto::Writer()) {
  const std::vector<uint8_t> frame = w.Frame(type);
  std::lock_guard<std::mutex> lock(g_writeLock);
  lfh::WriteOutput(frame.data(), frame.size());
}

// The reader thread turns input into messages; a cancel only raises a flag,
// so that a plug-in polling for it sees it at once.
std::mutex g_queueLock;
std::condition_variable g_queueReady;
std::deque<Message> g_queue;
std::atomic<bool> g_cancel{false};

void ReaderThread() {
  for (;;) {
    uint32_t header[2];
    Message m;
    if (!lfh::ReadInput(header, sizeof header) || header[1] > proto::kMaxPayload) {
      m.Type = proto::kQuit;
    } else {
      m.Type = header[0];
      m.Payload.resize(header[1]);
      if (header[1] && !lfh::ReadInput(m.Payload.data(), header[1])) m.Type = proto::kQuit;
    }
    if (m.Type == proto::kCancel) {
      g_cancel = true;
      continue;
    }
    const bool quit = m.Type == proto::kQuit;
    {
      std::lock_guard<std::mutex> lock(g_queueLock);
      g_queue.push_back(std::move(m));
    }
    g_queueReady.notify_all();
    if (quit) return;
  }
}

Message NextMessage() {
  std::unique_lock<std::mutex> lock(g_queueLock);
  g_queueReady.wait(lock, [] { return !g_queue.empty(); });
  Message m = std::move(g_queue.front());
  g_queue.pop_front();
  if (m.Type == proto::kQuit) g_queue.push_front(m);  // every later wait sees the end too
  return m;
}

void ReportFault(uint32_t code, uint32_t address) {
  proto::Writer w;
  w.U32(code).U32(address).Str("The filter plug-in crashed.");
  const std::vector<uint8_t> frame = w.Frame(proto::kFault);
  lfh::WriteOutput(frame.data(), frame.size());  // no lock: the crashed thread may hold it
}

// ------------------------------------------------------------------ host

// Ends the run: the plug-in cancelled (silent) or failed (code and selector).
struct RunAbort {};
struct PluginFailure {
  int16_t Code;
  int16_t Selector;
};
struct HostFailure {
  std::string Text;
};

struct Host {
  // The record and what it points at: globals of this program, so their
  // 32-bit addresses are fixed for its life.
  FilterRecord Record{};
  AboutRecord About{};
  BufferProcs Buffers{};
  HandleProcs Handles{};
  uint32_t PlatformData = 0;
  int32_t Data = 0;
  uint8_t ErrorString[256]{};
  uint32_t LastParameters = 0;
  bool Aborted = false;
  bool HostError = false;
  std::string HostErrorText;
  bool DisplayOutput = false;

  void* Module = nullptr;
  LfPluginEntry Entry = nullptr;

  // Handles this host gave out: only these are ever released by the host.
  std::set<uint32_t> Owned;

  // The pictures of the current run, inside the shared mapping.
  lf::TPixelView Bitmap, Original;
  lf::TByteView Mask;
  bool HaveMask = false;
  bool AutoMask = false;

  lf::TBlockCache InCache, OutCache;
  lf::TBlockBuffer MaskBuffer;
  lf::TBlockLayout Pending;  // the output block not yet written back
  bool HavePending = false;
};

Host g_host;

// ---------------------------------------------------------- memory suites

uint32_t NewBlock(int32_t size) {
  if (size < 0) return 0;
  const uint32_t h = lfh::MemNew(uint32_t(size));
  if (h) g_host.Owned.insert(h);
  return h;
}

void ReleaseBlock(uint32_t h) {
  if (!h || !g_host.Owned.count(h)) return;  // not ours: never freed blindly
  while (lfh::MemIsLocked(h)) lfh::MemUnlock(h);
  lfh::MemFree(h);
  g_host.Owned.erase(h);
}

int16_t LF_CDECL AllocateBuffer(int32_t size, lf_ptr32* buffer) {
  if (size == 0) return kErrNilHandle;
  if (!buffer) return kErrParam;
  const uint32_t h = NewBlock(size);
  if (!h) return kErrMemFull;
  *buffer = h;
  return 0;
}
void* LF_CDECL LockBuffer(lf_ptr32 h, uint8_t) { return g_host.Owned.count(h) ? lfh::MemLock(h) : nullptr; }
void LF_CDECL UnlockBuffer(lf_ptr32 h) {
  if (g_host.Owned.count(h)) lfh::MemUnlock(h);
}
void LF_CDECL FreeBuffer(lf_ptr32 h) { ReleaseBlock(h); }
int32_t LF_CDECL BufferSpace() {
  // A signed 32-bit count, and a 32-bit helper cannot use more than its
  // address space anyway: at most 1 GB.
  const uint64_t physical = lfh::PhysicalMemory();
  return int32_t(std::min<uint64_t>(physical ? physical : (256u << 20), 1u << 30));
}

lf_ptr32 LF_CDECL NewHandle(int32_t size) { return NewBlock(size); }
void LF_CDECL DisposeHandle(lf_ptr32 h) { ReleaseBlock(h); }
int32_t LF_CDECL GetHandleSize(lf_ptr32 h) { return g_host.Owned.count(h) ? int32_t(lfh::MemSize(h)) : 0; }
int16_t LF_CDECL SetHandleSize(lf_ptr32 h, int32_t size) {
  if (!h || !g_host.Owned.count(h)) return kErrNilHandle;
  if (size < 0) return kErrParam;
  return lfh::MemResize(h, uint32_t(size)) ? 0 : kErrMemFull;
}
void* LF_CDECL LockHandle(lf_ptr32 h, uint8_t) { return g_host.Owned.count(h) ? lfh::MemLock(h) : nullptr; }
void LF_CDECL UnlockHandle(lf_ptr32 h) {
  if (g_host.Owned.count(h)) lfh::MemUnlock(h);
}
void LF_CDECL RecoverSpace(int32_t) {}

// -------------------------------------------------------------- callbacks

void WriteBackPending() {
  if (!g_host.HavePending) return;
  g_host.HavePending = false;
  if (lf::Rect16Empty(g_host.Pending.Rect)) return;
  lf::StoreOutput(g_host.Pending, g_host.Bitmap, g_host.Original, g_host.HaveMask ? &g_host.Mask : nullptr,
                  g_host.AutoMask);
  if (g_host.DisplayOutput) {
    const LfRect16& r = g_host.Pending.Rect;
    proto::Writer w;
    w.U32(uint32_t(r.top)).U32(uint32_t(r.left)).U32(uint32_t(r.bottom)).U32(uint32_t(r.right));
    Send(proto::kOutputBlock, w);
    lfh::ProcessPaintMessages();
  }
}

int16_t BlockError(lf::TBlockStatus s) {
  switch (s) {
    case lf::TBlockStatus::Ok: return 0;
    case lf::TBlockStatus::BadRequest: return kErrParam;
    case lf::TBlockStatus::OutOfMemory: return kErrMemFull;
    case lf::TBlockStatus::TooLarge:
      // The run ends with a host error once the plug-in returns.
      g_host.HostError = true;
      g_host.HostErrorText = "A block requested by the filter plug-in is too large.";
      return kErrMemFull;
  }
  return kErrParam;
}

int16_t LF_CDECL AdvanceState() {
  FilterRecord& r = g_host.Record;
  Send(proto::kAdvanceState);
  const uint8_t dummy = uint8_t(r.dummyPlaneValue);
  if (!lf::Rect16Empty(r.inRect)) {
    lf::TBlockLayout in;
    const lf::TBlockRequest q{r.inRect, r.inLoPlane, r.inHiPlane, r.inPreDummyPlanes, r.inPostDummyPlanes,
                              r.inputRate, dummy};
    if (int16_t e = BlockError(g_host.InCache.Get(q, g_host.Original, in))) return e;
    r.inData = lfh::Addr32(in.Data);
    r.inRowBytes = in.RowBytes;
    r.inColumnBytes = in.ColumnBytes;
    r.inPlaneBytes = in.PlaneBytes;
  }
  if (!lf::Rect16Empty(r.outRect)) {
    WriteBackPending();
    lf::TBlockLayout out;
    const lf::TBlockRequest q{r.outRect, r.outLoPlane, r.outHiPlane, r.outPreDummyPlanes, r.outPostDummyPlanes, 0,
                              dummy};
    if (int16_t e = BlockError(g_host.OutCache.Get(q, g_host.Original, out))) return e;
    r.outData = lfh::Addr32(out.Data);
    r.outRowBytes = out.RowBytes;
    r.outColumnBytes = out.ColumnBytes;
    r.outPlaneBytes = out.PlaneBytes;
    // Written back later exactly as delivered (a block served from inside
    // a larger cached one keeps the larger one's row step).
    g_host.Pending = out;
    g_host.HavePending = true;
  }
  if (!lf::Rect16Empty(r.maskRect) && r.haveMask && g_host.HaveMask) {
    lf::TBlockLayout mask;
    if (int16_t e = BlockError(lf::GetMaskBlock(r.maskRect, r.maskRate, g_host.Mask, g_host.MaskBuffer, mask)))
      return e;
    r.maskData = lfh::Addr32(mask.Data);
    r.maskRowBytes = mask.RowBytes;
  }
  return 0;
}

void LF_CDECL UpdateProgress(int32_t done, int32_t total) {
  proto::Writer w;
  w.U32(uint32_t(done)).U32(uint32_t(total));
  Send(proto::kProgress, w);
}

uint8_t LF_CDECL TestAbort() {
  // The editor sends a cancel only when its abort test said so.
  g_host.Aborted = g_cancel.load();
  return g_host.Aborted ? 1 : 0;
}

int16_t LF_CDECL ColorServices(ColorServicesInfo* info) {
  if (!info) return kErrParam;
  proto::Writer w;
  w.Bytes(info, sizeof *info);
  Send(proto::kColorRequest, w);
  for (;;) {
    Message m = NextMessage();
    if (m.Type == proto::kQuit) break;
    if (m.Type != proto::kColorReply) continue;
    ColorServicesInfo answer{};
    proto::Reader rd(m.Payload);
    if (rd.Bytes(&answer, sizeof answer)) std::memcpy(info->colorComponents, answer.colorComponents, sizeof answer.colorComponents);
    break;
  }
  info->infoSize = sizeof(ColorServicesInfo);
  info->sourceSpace = 0;
  info->resultSpace = 0;
  info->reservedSourceSpaceInfo = 0;
  info->reservedResultSpaceInfo = 0;
  info->reserved = 0;
  return 0;
}

int16_t LF_CDECL DisplayPixels(const PSPixelMap* source, const LfRect16* srcRect, int32_t dstRow, int32_t dstCol,
                               lf_ptr32 context) {
  if (!source || !srcRect || !source->baseAddr) return 0;
  const int32_t w = lf::Rect16Width(*srcRect), h = lf::Rect16Height(*srcRect);
  if (w <= 0 || h <= 0) return 0;
  std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 4, 0);
  const auto* base = reinterpret_cast<const uint8_t*>(uintptr_t(source->baseAddr));
  const uint8_t* row = base + (int64_t(srcRect->top) - source->boundsTop) * source->rowBytes +
                       (int64_t(srcRect->left) - source->boundsLeft) * source->colBytes;
  for (int32_t y = 0; y < h; ++y, row += source->rowBytes) {
    const uint8_t* s = row;
    uint8_t* d = pixels.data() + size_t(y) * size_t(w) * 4;
    for (int32_t x = 0; x < w; ++x, s += source->colBytes, d += 4) {
      d[2] = s[0];
      d[1] = s[1];
      d[0] = s[2];
      d[3] = 0xFF;
    }
  }
  lfh::DrawPixels(context, dstCol, dstRow, w, h, pixels.data());
  return 0;
}

// ------------------------------------------------------------------- run

int16_t CallPlugin(int16_t selector) {
  if (!g_host.Entry) return 0;
  int16_t result = 0;
  void* block = selector == kFilterSelectorAbout ? static_cast<void*>(&g_host.About) : &g_host.Record;
  g_host.Entry(selector, block, &g_host.Data, &result);
  return result;
}

void CheckPluginResult(int16_t code, int16_t selector) {
  if (g_host.HostError) throw HostFailure{g_host.HostErrorText};
  if (code == 0) return;
  if (code == kErrUserCanceled || code > 0) throw RunAbort{};
  throw PluginFailure{code, selector};
}

void Call(int16_t selector) {
  CheckPluginResult(CallPlugin(selector), selector);
  if (g_host.Aborted) throw RunAbort{};
}

bool AllRectsEmpty(const FilterRecord& r) {
  return lf::Rect16Empty(r.inRect) && lf::Rect16Empty(r.outRect) && lf::Rect16Empty(r.maskRect);
}

// Empties the caches. Their memory stays for the next run of the same
// picture: touching fresh memory is what costs most on a large picture. It
// is released when the plug-in is unloaded.
void ResetBlocks(bool release) {
  if (release) {
    g_host.InCache.Reset();
    g_host.OutCache.Reset();
    g_host.MaskBuffer.Release();
  } else {
    g_host.InCache.Invalidate();
    g_host.OutCache.Invalidate();
  }
  g_host.HavePending = false;
  g_host.Pending = {};
}

proto::TRunResult Execute(const proto::TRunRequest& q) {
  proto::TRunResult result;
  if (auto refusal = lf::CheckRunSize(q.Width, q.Height, q.OriginalWidth, q.OriginalHeight, q.HaveMask)) {
    result.Status = proto::kRunHostError;
    result.HostText = *refusal;
    return result;
  }
  const proto::TSharedLayout layout = proto::SharedLayout(q);
  lfh::TMapping mapping;
  std::string error;
  if (!lfh::MapShared(q.SharedFile, layout.Size, mapping, error)) {
    result.Status = proto::kRunHostError;
    result.HostText = error;
    return result;
  }
  g_host.Bitmap = {mapping.Base + layout.BitmapOffset, q.Width, q.Height, size_t(q.Width) * 4};
  g_host.Original = {mapping.Base + layout.OriginalOffset, q.OriginalWidth, q.OriginalHeight,
                     size_t(q.OriginalWidth) * 4};
  g_host.HaveMask = q.HaveMask != 0;
  g_host.Mask = {mapping.Base + layout.MaskOffset, q.Width, q.Height, size_t(q.Width)};
  g_host.AutoMask = q.AutoMask != 0;
  g_host.DisplayOutput = q.DisplayOutput != 0;

  const uint16_t savedFpu = lfh::GetFpuControl();
  lfh::SetFpuControl(0x133F);
  ResetBlocks(false);
  g_host.Aborted = false;
  g_host.HostError = false;
  g_cancel = false;
  std::memset(g_host.ErrorString, 0, sizeof g_host.ErrorString);

  lf::TFilterRunSettings settings;
  settings.Width = q.Width;
  settings.Height = q.Height;
  settings.HaveMask = g_host.HaveMask;
  settings.AutoMask = g_host.AutoMask;
  settings.ForeColor = q.ForeColor;
  settings.BackColor = q.BackColor;
  settings.MaxSpace = BufferSpace();
  lf::TFilterRecordAddresses a;
  a.AbortProc = lfh::Addr32(reinterpret_cast<const void*>(&TestAbort));
  a.ProgressProc = lfh::Addr32(reinterpret_cast<const void*>(&UpdateProgress));
  a.AdvanceState = lfh::Addr32(reinterpret_cast<const void*>(&AdvanceState));
  a.ColorServices = lfh::Addr32(reinterpret_cast<const void*>(&ColorServices));
  a.DisplayPixels = lfh::Addr32(reinterpret_cast<const void*>(&DisplayPixels));
  a.BufferProcs = lfh::Addr32(&g_host.Buffers);
  a.HandleProcs = lfh::Addr32(&g_host.Handles);
  a.PlatformData = lfh::Addr32(&g_host.PlatformData);
  a.ErrorString = lfh::Addr32(g_host.ErrorString);
  FillFilterRecord(g_host.Record, settings, a);
  FilterRecord& r = g_host.Record;

  bool takeParameters = true;
  try {
    try {
      if (q.ExecuteLastFilter) {
        r.parameters = g_host.LastParameters;
      } else {
        ReleaseBlock(g_host.LastParameters);
        ReleaseBlock(uint32_t(g_host.Data));
        g_host.LastParameters = 0;
        g_host.Data = 0;
        Call(kFilterSelectorParameters);
      }
      Call(kFilterSelectorPrepare);
      Call(kFilterSelectorStart);
      UpdateProgress(0, 1);
      while (!AllRectsEmpty(r)) {
        if (int16_t e = AdvanceState()) CheckPluginResult(e, kFilterSelectorContinue);
        Call(kFilterSelectorContinue);
      }
      WriteBackPending();
      UpdateProgress(1, 1);
      CheckPluginResult(CallPlugin(kFilterSelectorFinish), kFilterSelectorFinish);
    } catch (const RunAbort&) {
      result.Status = proto::kRunCancelled;
      // The editor restores the bitmap before it reports what finish said.
      const int16_t finish = CallPlugin(kFilterSelectorFinish);
      if (finish < 0 && finish != kErrUserCanceled) {
        result.Code = finish;
        result.Selector = kFilterSelectorFinish;
      }
    }
  } catch (const PluginFailure& f) {
    result.Status = proto::kRunPluginError;
    result.Code = f.Code;
    result.Selector = f.Selector;
    const uint8_t n = g_host.ErrorString[0];
    result.PluginText.assign(reinterpret_cast<const char*>(g_host.ErrorString + 1), n);
    takeParameters = false;
  } catch (const HostFailure& f) {
    result.Status = proto::kRunHostError;
    result.HostText = f.Text;
    takeParameters = false;
  }
  if (takeParameters) g_host.LastParameters = r.parameters;
  lfh::SetFpuControl(savedFpu);
  ResetBlocks(false);
  g_host.Bitmap = {};
  g_host.Original = {};
  g_host.Mask = {};
  lfh::Unmap(mapping);
  return result;
}

void Unload() {
  ResetBlocks(true);
  lfh::ModuleFree(g_host.Module);
  g_host.Module = nullptr;
  g_host.Entry = nullptr;
}

void Serve() {
  for (;;) {
    Message m = NextMessage();
    proto::Reader rd(m.Payload);
    switch (m.Type) {
      case proto::kQuit:
        return;
      case proto::kLoad: {
        const std::string path = rd.Str();
        const std::string entry = rd.Str();
        Unload();
        if (rd.ok()) {
          g_host.Module = lfh::ModuleLoad(path);
          if (g_host.Module)
            g_host.Entry = reinterpret_cast<LfPluginEntry>(lfh::ModuleSymbol(g_host.Module, entry));
        }
        proto::Writer w;
        w.U8(g_host.Module && g_host.Entry ? 1 : 0);
        Send(proto::kLoaded, w);
        break;
      }
      case proto::kUnload:
        Unload();
        Send(proto::kUnloaded);
        break;
      case proto::kAbout: {
        g_host.About = AboutRecord{};
        g_host.About.platformData = lfh::Addr32(&g_host.PlatformData);
        proto::Writer w;
        w.U16(uint16_t(CallPlugin(kFilterSelectorAbout)));
        Send(proto::kAboutDone, w);
        break;
      }
      case proto::kRun: {
        const auto started = std::chrono::steady_clock::now();
        proto::TRunRequest q;
        proto::TRunResult result;
        if (!proto::Decode(rd, q)) {
          result.Status = proto::kRunHostError;
          result.HostText = "malformed run request";
        } else {
          result = Execute(q);
        }
        result.RunMicroseconds = uint32_t(std::min<int64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count(),
            UINT32_MAX));
        proto::Writer w;
        proto::Encode(w, result);
        Send(proto::kDone, w);
        break;
      }
      default:
        break;  // a colour reply that came too late, or an unknown message
    }
  }
}

}  // namespace

int main() {
  lfh::InstallFaultHandler(ReportFault);
  lf::SetBlockAllocator({lfh::LowAlloc, lfh::LowFree});
  g_host.Buffers = {2, 5, lfh::Addr32(reinterpret_cast<const void*>(&AllocateBuffer)),
                    lfh::Addr32(reinterpret_cast<const void*>(&LockBuffer)),
                    lfh::Addr32(reinterpret_cast<const void*>(&UnlockBuffer)),
                    lfh::Addr32(reinterpret_cast<const void*>(&FreeBuffer)),
                    lfh::Addr32(reinterpret_cast<const void*>(&BufferSpace))};
  g_host.Handles = {2, 7, lfh::Addr32(reinterpret_cast<const void*>(&NewHandle)),
                    lfh::Addr32(reinterpret_cast<const void*>(&DisposeHandle)),
                    lfh::Addr32(reinterpret_cast<const void*>(&GetHandleSize)),
                    lfh::Addr32(reinterpret_cast<const void*>(&SetHandleSize)),
                    lfh::Addr32(reinterpret_cast<const void*>(&LockHandle)),
                    lfh::Addr32(reinterpret_cast<const void*>(&UnlockHandle)),
                    lfh::Addr32(reinterpret_cast<const void*>(&RecoverSpace))};
  proto::Writer hello;
  hello.U32(proto::kHelloMagic).U32(proto::kVersion);
  Send(proto::kHello, hello);
  std::thread reader(ReaderThread);
  reader.detach();
  Serve();
  Unload();
  return 0;
}
