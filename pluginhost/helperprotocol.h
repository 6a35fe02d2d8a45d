#pragma once
// The binary protocol between the editor and the plug-in helper, spoken over
// the helper's standard input and output. A message is a 32-bit type, a
// 32-bit payload length and the payload, all little-endian. Payload fields
// are read with bounds checks: a short or malformed message reads as zeros
// and is refused by its reader.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace lf::helperproto {

inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kHelloMagic = 0x4850464C;  // "LFPH"
// A payload larger than this is a broken stream, not a message.
inline constexpr uint32_t kMaxPayload = 1u << 20;

enum Type : uint32_t {
  // editor to helper
  kLoad = 1,         // string module path, string entry point
  kUnload = 2,
  kAbout = 3,
  kRun = 4,          // TRunRequest
  kCancel = 5,
  kColorReply = 6,   // 36 bytes of colour-services information
  kQuit = 7,
  // helper to editor
  kHello = 100,      // magic, version
  kLoaded = 101,     // u8 ok
  kAboutDone = 102,  // i16 result
  kProgress = 103,   // i32 done, i32 total
  kAdvanceState = 104,
  kColorRequest = 105,  // 36 bytes
  kOutputBlock = 106,   // i32 top, left, bottom, right (written into the shared bitmap)
  kDone = 107,          // TRunResult
  kFault = 108,         // u32 code, u32 address, string text
  kUnloaded = 109,
};

// How a run ended.
enum RunStatus : uint8_t { kRunOk = 0, kRunCancelled = 1, kRunPluginError = 2, kRunHostError = 3 };

struct TRunRequest {
  std::string SharedFile;  // path of the shared-memory file
  int32_t Width = 0, Height = 0;                  // the bitmap, at offset 0
  int32_t OriginalWidth = 0, OriginalHeight = 0;  // the original, after the bitmap
  uint8_t HaveMask = 0;                           // the mask (bitmap size) after the original
  uint8_t AutoMask = 0;
  uint32_t ForeColor = 0, BackColor = 0;
  uint8_t DisplayOutput = 0;
  uint8_t ExecuteLastFilter = 0;
};

struct TRunResult {
  uint8_t Status = kRunOk;
  int16_t Code = 0;      // the plug-in's result code
  int16_t Selector = 0;  // the selector that gave it
  std::string PluginText;  // the plug-in's error string, if it wrote one
  std::string HostText;    // what went wrong in the host
  uint32_t RunMicroseconds = 0;  // the helper's time for the run, mapping included
};

class Writer {
 public:
  Writer& U8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Writer& U16(uint16_t v) { return U8(uint8_t(v)).U8(uint8_t(v >> 8)); }
  Writer& U32(uint32_t v) { return U16(uint16_t(v)).U16(uint16_t(v >> 16)); }
  Writer& Str(const std::string& s) {
    U32(uint32_t(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Writer& Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }
  // The framed message: type, length, payload.
  std::vector<uint8_t> Frame(uint32_t type) const {
    Writer w;
    w.U32(type).U32(uint32_t(bytes_.size()));
    std::vector<uint8_t> out = std::move(w.bytes_);
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  explicit Reader(const std::vector<uint8_t>& v) : Reader(v.data(), v.size()) {}
  bool ok() const { return ok_; }
  uint8_t U8() {
    if (!Need(1)) return 0;
    return p_[at_++];
  }
  uint16_t U16() {
    const uint16_t lo = U8();
    return uint16_t(lo | (uint16_t(U8()) << 8));
  }
  uint32_t U32() {
    const uint32_t lo = U16();
    return lo | (uint32_t(U16()) << 16);
  }
  std::string Str() {
    const uint32_t n = U32();
    if (!Need(n)) return {};
    std::string s(reinterpret_cast<const char*>(p_ + at_), n);
    at_ += n;
    return s;
  }
  bool Bytes(void* out, size_t n) {
    if (!Need(n)) return false;
    std::memcpy(out, p_ + at_, n);
    at_ += n;
    return true;
  }

 private:
  bool Need(size_t n) {
    if (!ok_ || n > n_ - at_) {
      ok_ = false;
      return false;
    }
    return true;
  }
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
  bool ok_ = true;
};

inline void Encode(Writer& w, const TRunRequest& r) {
  w.Str(r.SharedFile).U32(uint32_t(r.Width)).U32(uint32_t(r.Height)).U32(uint32_t(r.OriginalWidth))
      .U32(uint32_t(r.OriginalHeight)).U8(r.HaveMask).U8(r.AutoMask).U32(r.ForeColor).U32(r.BackColor)
      .U8(r.DisplayOutput).U8(r.ExecuteLastFilter);
}
inline bool Decode(Reader& rd, TRunRequest& r) {
  r.SharedFile = rd.Str();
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
  return rd.ok();
}
inline void Encode(Writer& w, const TRunResult& r) {
  w.U8(r.Status).U16(uint16_t(r.Code)).U16(uint16_t(r.Selector)).Str(r.PluginText).Str(r.HostText)
      .U32(r.RunMicroseconds);
}
inline bool Decode(Reader& rd, TRunResult& r) {
  r.Status = rd.U8();
  r.Code = int16_t(rd.U16());
  r.Selector = int16_t(rd.U16());
  r.PluginText = rd.Str();
  r.HostText = rd.Str();
  r.RunMicroseconds = rd.U32();
  return rd.ok();
}

// Byte offsets of the three pictures in the shared-memory file.
struct TSharedLayout {
  uint64_t BitmapOffset = 0, OriginalOffset = 0, MaskOffset = 0, Size = 0;
};
inline TSharedLayout SharedLayout(const TRunRequest& r) {
  TSharedLayout l;
  l.OriginalOffset = uint64_t(uint32_t(r.Width)) * uint32_t(r.Height) * 4;
  l.MaskOffset = l.OriginalOffset + uint64_t(uint32_t(r.OriginalWidth)) * uint32_t(r.OriginalHeight) * 4;
  l.Size = l.MaskOffset + (r.HaveMask ? uint64_t(uint32_t(r.Width)) * uint32_t(r.Height) : 0);
  return l;
}

}  // namespace lf::helperproto
