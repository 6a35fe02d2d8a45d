#pragma once
// The binary protocol between the editor and the plug-in helper, spoken over
// the helper's standard input and output in the messages of
// platform/wiremessage.h.

#include <cstdint>
#include <string>

#include "platform/wiremessage.h"

namespace lf::helperproto {

inline constexpr uint32_t kVersion = 4;
inline constexpr uint32_t kHelloMagic = 0x4850464C;  // "LFPH"
// A payload larger than this is a broken stream, not a message.
inline constexpr uint32_t kMaxPayload = 1u << 20;

enum Type : uint32_t {
  // editor to helper
  kLoad = 1,  // string module path, string entry point
  kUnload = 2,
  kAbout = 3,
  kRun = 4,  // TRunRequest
  kCancel = 5,
  kColorReply = 6,  // 36 bytes of colour-services information
  kQuit = 7,
  kMap = 8,            // string path, u32 size low, u32 size high: the shared mapping from now on
  kOutputStored = 9,   // the output block was written into the picture
  kRaiseWindows = 10,  // bring the plug-in's own windows (its dialog) to the front
  kWatchWindows = 11,  // answer kPluginDialog now, and keep newly opened windows of the plug-in in front
  // helper to editor
  kHello = 100,      // magic, version
  kLoaded = 101,     // u8 ok, string why not
  kAboutDone = 102,  // i16 result
  kProgress = 103,   // i32 done, i32 total
  kAdvanceState = 104,
  kColorRequest = 105,  // 36 bytes
  kOutputBlock = 106,   // TOutputBlock: write this block of the shared memory into the picture
  kDone = 107,          // TRunResult
  kFault = 108,         // u32 code, u32 address, string text
  kUnloaded = 109,
  kMapped = 110,        // u8 ok, string why not
  kPluginDialog = 111,  // u8: 1 a window of the plug-in (its dialog) is open, 0 none is (answers kWatchWindows)
};

// How a run ended.
enum RunStatus : uint8_t { kRunOk = 0, kRunCancelled = 1, kRunPluginError = 2, kRunHostError = 3 };

// A block the plug-in keeps between runs (its parameters, its data slot),
// kept by the editor with the plug-in it belongs to, so that a repeat gets
// the plug-in's own block, in the same helper or in a new one.
enum SavedKind : uint8_t {
  kSavedNone = 0,   // no block (0)
  kSavedBytes = 1,  // a handle the host gave out: its contents, made into a new handle for the next run
  kSavedValue = 2,  // a value that is not one of the host's handles: passed on as it stands (same helper only)
};
// A handle larger than this is kept as a value: a plug-in's parameters
// are a few bytes to a few kilobytes.
inline constexpr uint32_t kMaxSavedBytes = 256u << 10;
struct TSavedBlock {
  uint8_t Kind = kSavedNone;
  uint32_t Value = 0;
  std::string Bytes;
};

// A run works in the shared mapping the helper was given last (kMap).
struct TRunRequest {
  int32_t Width = 0, Height = 0;                  // the bitmap (stays with the editor)
  int32_t OriginalWidth = 0, OriginalHeight = 0;  // the original, at offset 0
  uint8_t HaveMask = 0;                           // the mask (bitmap size) after the original
  uint8_t AutoMask = 0;
  uint32_t ForeColor = 0, BackColor = 0;
  uint8_t DisplayOutput = 0;
  uint8_t ExecuteLastFilter = 0;  // no parameters call: the blocks below are the plug-in's
  TSavedBlock Parameters, Data;
};

struct TRunResult {
  uint8_t Status = kRunOk;
  int16_t Code = 0;                 // the plug-in's result code
  int16_t Selector = 0;             // the selector that gave it
  std::string PluginText;           // the plug-in's error string, if it wrote one
  std::string HostText;             // what went wrong in the host
  uint32_t RunMicroseconds = 0;     // the helper's time for the run
  uint32_t PluginMicroseconds = 0;  // of which inside the plug-in's own code
  TSavedBlock Parameters, Data;     // what the plug-in left, after a run that ran to its end
};

// The messages' fields (platform/wiremessage.h).
using Writer = wire::Writer;
using Reader = wire::Reader;

// An output block for the editor to write into its picture: where it lies
// in the shared mapping and its layout as the plug-in was given it.
struct TOutputBlock {
  uint32_t Offset = 0;
  int32_t Top = 0, Left = 0, Bottom = 0, Right = 0;
  int32_t RowBytes = 0, ColumnBytes = 0, LoPlane = 0, HiPlane = -1, PreDummies = 0;
};

inline void Encode(Writer& w, const TOutputBlock& b) {
  w.U32(b.Offset)
      .U32(uint32_t(b.Top))
      .U32(uint32_t(b.Left))
      .U32(uint32_t(b.Bottom))
      .U32(uint32_t(b.Right))
      .U32(uint32_t(b.RowBytes))
      .U32(uint32_t(b.ColumnBytes))
      .U32(uint32_t(b.LoPlane))
      .U32(uint32_t(b.HiPlane))
      .U32(uint32_t(b.PreDummies));
}
inline bool Decode(Reader& rd, TOutputBlock& b) {
  b.Offset = rd.U32();
  int32_t* fields[] = {&b.Top,         &b.Left,    &b.Bottom,  &b.Right,     &b.RowBytes,
                       &b.ColumnBytes, &b.LoPlane, &b.HiPlane, &b.PreDummies};
  for (int32_t* f : fields) *f = int32_t(rd.U32());
  return rd.ok();
}

inline void Encode(Writer& w, const TSavedBlock& b) { w.U8(b.Kind).U32(b.Value).Str(b.Bytes); }
inline bool Decode(Reader& rd, TSavedBlock& b) {
  b.Kind = rd.U8();
  b.Value = rd.U32();
  b.Bytes = rd.Str();
  return rd.ok() && b.Kind <= kSavedValue && b.Bytes.size() <= kMaxSavedBytes;
}

inline void Encode(Writer& w, const TRunRequest& r) {
  w.U32(uint32_t(r.Width))
      .U32(uint32_t(r.Height))
      .U32(uint32_t(r.OriginalWidth))
      .U32(uint32_t(r.OriginalHeight))
      .U8(r.HaveMask)
      .U8(r.AutoMask)
      .U32(r.ForeColor)
      .U32(r.BackColor)
      .U8(r.DisplayOutput)
      .U8(r.ExecuteLastFilter);
  Encode(w, r.Parameters);
  Encode(w, r.Data);
}
inline bool Decode(Reader& rd, TRunRequest& r) {
  r.Width = int32_t(rd.U32());
  r.Height = int32_t(rd.U32());
  r.OriginalWidth = int32_t(rd.U32());
  r.OriginalHeight = int32_t(rd.U32());
  r.HaveMask = rd.U8();
  r.AutoMask = rd.U8();
  r.ForeColor = rd.U32();
  r.BackColor = rd.U32();
  r.DisplayOutput = rd.U8();
  r.ExecuteLastFilter = rd.U8();
  return Decode(rd, r.Parameters) && Decode(rd, r.Data) && rd.ok();
}
inline void Encode(Writer& w, const TRunResult& r) {
  w.U8(r.Status)
      .U16(uint16_t(r.Code))
      .U16(uint16_t(r.Selector))
      .Str(r.PluginText)
      .Str(r.HostText)
      .U32(r.RunMicroseconds)
      .U32(r.PluginMicroseconds);
  Encode(w, r.Parameters);
  Encode(w, r.Data);
}
inline bool Decode(Reader& rd, TRunResult& r) {
  r.Status = rd.U8();
  r.Code = int16_t(rd.U16());
  r.Selector = int16_t(rd.U16());
  r.PluginText = rd.Str();
  r.HostText = rd.Str();
  r.RunMicroseconds = rd.U32();
  r.PluginMicroseconds = rd.U32();
  return Decode(rd, r.Parameters) && Decode(rd, r.Data) && rd.ok();
}

// Byte offsets in the shared mapping: the original picture, the mask, and
// the output block buffer (room for the whole original at four planes).
struct TSharedLayout {
  uint64_t OriginalOffset = 0, MaskOffset = 0, OutputOffset = 0, OutputSize = 0, Size = 0;
};
inline TSharedLayout SharedLayout(const TRunRequest& r) {
  auto area = [](int32_t w, int32_t h) { return uint64_t(uint32_t(w)) * uint32_t(h); };
  auto aligned = [](uint64_t v) { return (v + 63) & ~uint64_t(63); };
  TSharedLayout l;
  l.MaskOffset = aligned(area(r.OriginalWidth, r.OriginalHeight) * 4);
  l.OutputOffset = aligned(l.MaskOffset + (r.HaveMask ? area(r.Width, r.Height) : 0));
  l.OutputSize = area(r.OriginalWidth, r.OriginalHeight) * 4;
  l.Size = l.OutputOffset + l.OutputSize;
  return l;
}

}  // namespace lf::helperproto
