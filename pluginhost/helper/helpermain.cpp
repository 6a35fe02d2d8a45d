// The plug-in helper: a small program that loads one filter plug-in module
// at a time and runs it for the editor, which talks to it over standard
// input and output (pluginhost/helperprotocol.h). The original picture and
// the output blocks live in a shared mapping that the editor makes once for
// the helper's life (and again only for a larger picture); the editor
// writes each output block into its picture itself.
//
// The host side of the plug-in interface lives here: the parameter block,
// the buffer and handle suites, the callbacks and the block exchange. There
// is one host per process, so the callbacks reach it through a global
// rather than through call stubs. The parameters a plug-in keeps for a
// repeat are not kept here: each run hands what the plug-in left back to
// the editor, which keeps it with the plug-in it belongs to and hands it in
// again for a repeat (a helper runs many plug-ins, and may be a new one).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pluginhost/blockexchange.h"
#include "pluginhost/filterrecord.h"
#include "pluginhost/filterrun.h"
#include "pluginhost/helper/helperplatform.h"
#include "pluginhost/helperprotocol.h"
#include "pluginhost/rowshuffle.h"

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
    // The editor's end closed without a quit: the editor is gone (killed,
    // or crashed). Nobody is left to answer a dialog or to cancel a call,
    // so the helper ends now, whatever the plug-in is doing, and with it
    // the last program of its Wine session.
    if (!lfh::ReadInput(header, sizeof header)) lfh::EndProcess(0);
    if (header[1] > proto::kMaxPayload) {
      m.Type = proto::kQuit;
    } else {
      m.Type = header[0];
      m.Payload.resize(header[1]);
      if (header[1] && !lfh::ReadInput(m.Payload.data(), header[1])) lfh::EndProcess(0);
    }
    if (m.Type == proto::kCancel) {
      g_cancel = true;
      continue;
    }
    // Served here, beside the main thread, which may be inside the
    // plug-in's dialog: changes are only posted to the dialog's thread, so
    // this one goes on reading (a cancel) whatever the dialog does. (A
    // thread of its own for them brought Wine down under qemu.) The editor
    // asks for the watch every moment of a run: a plug-in may open its
    // window in any call, and the editor says so while one is open.
    if (m.Type == proto::kRaiseWindows) {
      lfh::RaiseOwnWindows();
      continue;
    }
    if (m.Type == proto::kWatchWindows) {
      proto::Writer w;
      Send(proto::kPluginDialog, w.U8(lfh::WatchOwnWindows() > 0 ? 1 : 0));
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
  PropertyProcs Properties{};
  // The parent window of the plug-in's dialogs. The editor's window is a
  // Linux (X11 or Wayland) window: its handle names nothing a Windows module
  // can use, and passing it as a window handle would hand the module a
  // stranger's handle. No parent (0): the dialogs are top-level windows.
  uint32_t PlatformData = 0;
  int32_t Data = 0;
  uint8_t ErrorString[256]{};
  bool Aborted = false;
  bool HostError = false;
  std::string HostErrorText;
  bool DisplayOutput = false;

  void* Module = nullptr;
  LfPluginEntry Entry = nullptr;
  // Time spent in the plug-in's own code during the run (its calls to
  // advanceState excluded), for the editor's timing.
  std::chrono::steady_clock::duration PluginTime{};
  int PluginDepth = 0;

  // Handles this host gave out: only these are ever released by the host.
  std::set<uint32_t> Owned;

  // The shared mapping, and the pictures of the current run inside it.
  lfh::TMapping Shared;
  uint8_t* OutputArea = nullptr;
  lf::TPixelView Original;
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

// What a plug-in left in its parameters or data slot, for the editor to
// keep: the contents of a handle this host gave out (which is then
// released), or the value as it stands.
proto::TSavedBlock SaveBlock(uint32_t h) {
  proto::TSavedBlock b;
  if (!h) return b;
  const bool ours = g_host.Owned.count(h) != 0;
  const uint32_t size = ours ? lfh::MemSize(h) : 0;
  const void* p = ours && size && size <= proto::kMaxSavedBytes ? lfh::MemLock(h) : nullptr;
  if (!ours || (size && !p)) {
    // Not ours, or too large to carry: it stays where it is, and only this
    // helper can hand it in again.
    b.Kind = proto::kSavedValue;
    b.Value = h;
    return b;
  }
  b.Kind = proto::kSavedBytes;
  if (p) {
    b.Bytes.assign(static_cast<const char*>(p), size);
    lfh::MemUnlock(h);
  }
  return b;
}

// A handle of the saved block's contents, or its value; 0 when a new
// handle cannot be had.
uint32_t RestoreBlock(const proto::TSavedBlock& b) {
  if (b.Kind == proto::kSavedValue) return b.Value;
  if (b.Kind != proto::kSavedBytes) return 0;
  const uint32_t h = NewBlock(int32_t(b.Bytes.size()));
  if (!h || b.Bytes.empty()) return h;
  void* p = lfh::MemLock(h);
  if (!p) return h;
  std::memcpy(p, b.Bytes.data(), b.Bytes.size());
  lfh::MemUnlock(h);
  return h;
}

// The property suite: this host keeps no properties, so every property is
// "not available" and the plug-in takes its defaults.
int16_t LF_CDECL GetProperty(uint32_t, uint32_t, int32_t, int32_t* simpleProperty, lf_ptr32* complexProperty) {
  if (simpleProperty) *simpleProperty = 0;
  if (complexProperty) *complexProperty = 0;
  return kErrPropertyUndefined;
}
int16_t LF_CDECL SetProperty(uint32_t, uint32_t, int32_t, int32_t, lf_ptr32) { return kErrPropertyUndefined; }

// -------------------------------------------------------------- callbacks

// The editor writes the pending output block into its picture, straight
// from the shared mapping; the buffer is reused only after it answered.
void WriteBackPending() {
  if (!g_host.HavePending) return;
  g_host.HavePending = false;
  const lf::TBlockLayout& b = g_host.Pending;
  if (lf::Rect16Empty(b.Rect) || !b.Data) return;
  proto::TOutputBlock block;
  block.Offset = uint32_t(b.Data - g_host.Shared.Base);
  block.Top = b.Rect.top;
  block.Left = b.Rect.left;
  block.Bottom = b.Rect.bottom;
  block.Right = b.Rect.right;
  block.RowBytes = b.RowBytes;
  block.ColumnBytes = b.ColumnBytes;
  block.LoPlane = b.LoPlane;
  block.HiPlane = b.HiPlane;
  block.PreDummies = b.PreDummies;
  proto::Writer w;
  proto::Encode(w, block);
  Send(proto::kOutputBlock, w);
  for (;;) {
    Message m = NextMessage();
    if (m.Type == proto::kOutputStored) break;
    if (m.Type == proto::kQuit) {
      g_host.HostError = true;
      g_host.HostErrorText = "The editor stopped.";
      break;
    }
  }
  if (g_host.DisplayOutput) lfh::ProcessPaintMessages();
}

int16_t BlockError(lf::TBlockStatus s) {
  switch (s) {
    case lf::TBlockStatus::Ok:
      return 0;
    case lf::TBlockStatus::BadRequest:
      return kErrParam;
    case lf::TBlockStatus::OutOfMemory:
      return kErrMemFull;
    case lf::TBlockStatus::TooLarge:
      // The run ends with a host error once the plug-in returns.
      g_host.HostError = true;
      g_host.HostErrorText = "A block requested by the filter plug-in is too large.";
      return kErrMemFull;
  }
  return kErrParam;
}

int16_t ExchangeBlocks();

int16_t LF_CDECL AdvanceState() {
  if (g_host.PluginDepth == 0) return ExchangeBlocks();
  const auto start = std::chrono::steady_clock::now();
  const int16_t result = ExchangeBlocks();
  g_host.PluginTime -= std::chrono::steady_clock::now() - start;
  return result;
}

int16_t ExchangeBlocks() {
  FilterRecord& r = g_host.Record;
  Send(proto::kAdvanceState);
  const uint8_t dummy = uint8_t(r.dummyPlaneValue);
  // The input block just filled from the picture: an output block of the
  // same pixels is copied from it rather than converted again.
  std::optional<lf::TBlockLayout> freshInput;
  if (!lf::Rect16Empty(r.inRect)) {
    lf::TBlockLayout in;
    const lf::TBlockRequest q{r.inRect,    r.inLoPlane, r.inHiPlane, r.inPreDummyPlanes, r.inPostDummyPlanes,
                              r.inputRate, dummy};
    if (int16_t e = BlockError(g_host.InCache.Get(q, g_host.Original, in))) return e;
    r.inData = lfh::Addr32(in.Data);
    r.inRowBytes = in.RowBytes;
    r.inColumnBytes = in.ColumnBytes;
    r.inPlaneBytes = in.PlaneBytes;
    if (in.Fresh) freshInput = in;
  }
  if (!lf::Rect16Empty(r.outRect)) {
    WriteBackPending();
    lf::TBlockLayout out;
    const lf::TBlockRequest q{r.outRect, r.outLoPlane, r.outHiPlane, r.outPreDummyPlanes, r.outPostDummyPlanes,
                              0,         dummy};
    if (int16_t e = BlockError(g_host.OutCache.Get(q, g_host.Original, out, freshInput ? &*freshInput : nullptr)))
      return e;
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
    if (rd.Bytes(&answer, sizeof answer))
      std::memcpy(info->colorComponents, answer.colorComponents, sizeof answer.colorComponents);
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

// Draws part of the plug-in's own pixels (its dialog preview). The source
// rectangle is four 32-bit values. It must lie inside the map's bounds, and
// the map must be interleaved RGB (at least 3 bytes a pixel, rows no closer
// than a row of pixels): the pixels are then read inside the map only.
int16_t LF_CDECL DisplayPixels(const PSPixelMap* source, const LfRect32* srcRect, int32_t dstRow, int32_t dstCol,
                               lf_ptr32 context) {
  if (!source || !srcRect || !source->baseAddr) return kErrParam;
  const LfRect32 r = *srcRect;
  const int64_t boundsWidth = int64_t(source->boundsRight) - source->boundsLeft;
  if (r.top < source->boundsTop || r.left < source->boundsLeft || r.bottom > source->boundsBottom ||
      r.right > source->boundsRight || source->colBytes < 3 ||
      int64_t(source->rowBytes) < boundsWidth * source->colBytes)
    return kErrParam;
  const int64_t w = int64_t(r.right) - r.left, h = int64_t(r.bottom) - r.top;
  if (w <= 0 || h <= 0) return 0;
  // Drawn in bands of rows, so that a large preview needs little memory.
  const int64_t band = std::clamp<int64_t>((int64_t(1) << 22) / (w * 4), 1, h);
  std::vector<uint8_t> pixels;
  try {
    pixels.resize(size_t(w * band * 4));
  } catch (const std::exception&) {
    return kErrMemFull;
  }
  const auto* base = reinterpret_cast<const uint8_t*>(uintptr_t(source->baseAddr));
  const uint8_t* row = base + (int64_t(r.top) - source->boundsTop) * source->rowBytes +
                       (int64_t(r.left) - source->boundsLeft) * source->colBytes;
  for (int64_t top = 0; top < h; top += band) {
    const int64_t rows = std::min(band, h - top);
    for (int64_t y = 0; y < rows; ++y, row += source->rowBytes)
      lf::RgbToBgraRow(row, source->colBytes, pixels.data() + y * w * 4, size_t(w));
    lfh::DrawPixels(context, dstCol, int32_t(dstRow + top), int32_t(w), int32_t(rows), pixels.data());
  }
  return 0;
}

// ------------------------------------------------------------------- run

int16_t CallPlugin(int16_t selector) {
  if (!g_host.Entry) return 0;
  int16_t result = 0;
  void* block = selector == kFilterSelectorAbout ? static_cast<void*>(&g_host.About) : &g_host.Record;
  const auto start = std::chrono::steady_clock::now();
  ++g_host.PluginDepth;
  g_host.Entry(selector, block, &g_host.Data, &result);
  --g_host.PluginDepth;
  g_host.PluginTime += std::chrono::steady_clock::now() - start;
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
  if (!g_host.Shared.Base || layout.Size > g_host.Shared.Size) {
    result.Status = proto::kRunHostError;
    result.HostText = "The shared picture memory is smaller than the picture.";
    return result;
  }
  uint8_t* base = g_host.Shared.Base;
  g_host.Original = {base + layout.OriginalOffset, q.OriginalWidth, q.OriginalHeight, size_t(q.OriginalWidth) * 4};
  g_host.HaveMask = q.HaveMask != 0;
  g_host.Mask = {base + layout.MaskOffset, q.Width, q.Height, size_t(q.Width)};
  g_host.OutCache.UseExternal(base + layout.OutputOffset, size_t(layout.OutputSize));
  g_host.AutoMask = q.AutoMask != 0;
  g_host.DisplayOutput = q.DisplayOutput != 0;

  const uint16_t savedFpu = lfh::GetFpuControl();
  lfh::SetFpuControl(0x133F);
  ResetBlocks(false);
  g_host.Aborted = false;
  g_host.HostError = false;
  g_host.PluginTime = {};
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
  a.PropertyProcs = lfh::Addr32(&g_host.Properties);
  a.PlatformData = lfh::Addr32(&g_host.PlatformData);
  a.ErrorString = lfh::Addr32(g_host.ErrorString);
  FillFilterRecord(g_host.Record, settings, a);
  FilterRecord& r = g_host.Record;

  try {
    try {
      if (q.ExecuteLastFilter) {
        r.parameters = RestoreBlock(q.Parameters);
        g_host.Data = int32_t(RestoreBlock(q.Data));
      } else {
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
  } catch (const HostFailure& f) {
    result.Status = proto::kRunHostError;
    result.HostText = f.Text;
  }
  // A run that ran to its end hands its blocks to the editor; the handles
  // of every run go with it (a value that is no handle of ours stays).
  const proto::TSavedBlock parameters = SaveBlock(r.parameters);
  const proto::TSavedBlock data = SaveBlock(uint32_t(g_host.Data));
  if (parameters.Kind == proto::kSavedBytes) ReleaseBlock(r.parameters);
  if (data.Kind == proto::kSavedBytes) ReleaseBlock(uint32_t(g_host.Data));
  r.parameters = 0;
  g_host.Data = 0;
  if (result.Status == proto::kRunOk) {
    result.Parameters = parameters;
    result.Data = data;
  }
  result.PluginMicroseconds = uint32_t(std::clamp<int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(g_host.PluginTime).count(), 0, UINT32_MAX));
  lfh::SetFpuControl(savedFpu);
  ResetBlocks(false);
  g_host.Original = {};
  g_host.Mask = {};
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
        std::string error = "malformed load request";
        if (rd.ok()) {
          g_host.Module = lfh::ModuleLoad(path, error);
          if (g_host.Module) {
            g_host.Entry = reinterpret_cast<LfPluginEntry>(lfh::ModuleSymbol(g_host.Module, entry));
            if (!g_host.Entry) error = "it has no entry routine named \"" + entry + "\"";
          }
        }
        const bool ok = g_host.Module && g_host.Entry;
        proto::Writer w;
        w.U8(ok ? 1 : 0).Str(ok ? std::string() : error);
        Send(proto::kLoaded, w);
        break;
      }
      case proto::kUnload:
        Unload();
        Send(proto::kUnloaded);
        break;
      case proto::kMap: {
        const std::string path = rd.Str();
        const uint64_t size = rd.U32() | (uint64_t(rd.U32()) << 32);
        g_host.OutCache.UseExternal(nullptr, 0);
        lfh::Unmap(g_host.Shared);
        std::string error = "malformed map request";
        const bool ok = rd.ok() && lfh::MapShared(path, size, g_host.Shared, error);
        proto::Writer w;
        w.U8(ok ? 1 : 0).Str(ok ? std::string() : error);
        Send(proto::kMapped, w);
        break;
      }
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
  g_host.Buffers = {2,
                    5,
                    lfh::Addr32(reinterpret_cast<const void*>(&AllocateBuffer)),
                    lfh::Addr32(reinterpret_cast<const void*>(&LockBuffer)),
                    lfh::Addr32(reinterpret_cast<const void*>(&UnlockBuffer)),
                    lfh::Addr32(reinterpret_cast<const void*>(&FreeBuffer)),
                    lfh::Addr32(reinterpret_cast<const void*>(&BufferSpace))};
  g_host.Handles = {2,
                    7,
                    lfh::Addr32(reinterpret_cast<const void*>(&NewHandle)),
                    lfh::Addr32(reinterpret_cast<const void*>(&DisposeHandle)),
                    lfh::Addr32(reinterpret_cast<const void*>(&GetHandleSize)),
                    lfh::Addr32(reinterpret_cast<const void*>(&SetHandleSize)),
                    lfh::Addr32(reinterpret_cast<const void*>(&LockHandle)),
                    lfh::Addr32(reinterpret_cast<const void*>(&UnlockHandle)),
                    lfh::Addr32(reinterpret_cast<const void*>(&RecoverSpace))};
  g_host.Properties = {1, 2, lfh::Addr32(reinterpret_cast<const void*>(&GetProperty)),
                       lfh::Addr32(reinterpret_cast<const void*>(&SetProperty))};
  proto::Writer hello;
  hello.U32(proto::kHelloMagic).U32(proto::kVersion);
  Send(proto::kHello, hello);
  std::thread reader(ReaderThread);
  reader.detach();
  Serve();
  Unload();
  return 0;
}
