#include "platform/metafile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/stream.h"

namespace {

constexpr uint32_t kEmfHeaderType = 1;
constexpr uint32_t kEmfEofType = 14;
constexpr uint32_t kEmfSignature = 0x464D4520;  // " EMF"
constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr int64_t kEmfMinHeader = 88;
constexpr int64_t kWmfHeader = 18;
constexpr int64_t kPlaceableHeader = 22;
// A metafile is a list of drawing records; a file beyond this is not one
// any program wrote, and reading it whole would only exhaust memory.
constexpr int64_t kMaxMetafileBytes = int64_t(1) << 30;

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
int16_t SLe16(const uint8_t* p) { return int16_t(Le16(p)); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
int32_t SLe32(const uint8_t* p) { return int32_t(Le32(p)); }

bool ReadAll(TStream& stream, std::vector<uint8_t>& bytes, int64_t count) {
  bytes.resize(size_t(count));
  return count == 0 || stream.Read(bytes.data(), count) == count;
}

// The fixed part of an EMF record of `type` (its record header and the
// fields before any variable data); 8 for types without fixed fields.
uint32_t EmfRecordMinimum(uint32_t type) {
  switch (type) {
    case 1: return uint32_t(kEmfMinHeader);
    case 2: case 3: case 4: case 5: case 6: case 56:  // poly records: bounds, count
    case 85: case 86: case 87: case 88: case 89: case 92: return 28;
    case 7: case 8: case 90: case 91: return 32;  // poly-poly records: bounds, counts
    case 9: case 10: case 11: case 12: case 13: case 26: case 27: case 54: case 49: case 51: case 75: return 16;
    case 14: case 15: case 50: return 20;
    case 16: case 17: case 18: case 19: case 20: case 21: case 22: case 24: case 25: case 34: case 37: case 40:
    case 48: case 57: case 58: case 67: case 70: case 98: return 12;
    case 29: case 30: case 31: case 32: case 39: case 42: case 43: case 53: case 62: case 63: case 64: return 24;
    case 23: case 35: case 44: case 71: case 93: case 94: return 32;
    case 36: return 36;
    case 38: case 41: case 73: case 74: return 28;
    case 45: case 46: case 47: case 55: case 72: return 40;
    case 76: return 100;
    case 77: case 114: case 116: return 108;
    case 78: return 128;
    case 79: return 140;
    case 80: case 83: case 84: return 76;
    case 81: return 80;
    case 82: return 104;  // handle and a LOGFONTW
    case 95: return 52;
    default: return 8;
  }
}

// True when the record's fixed fields and the point lists they count lie
// inside its `size` bytes.
bool EmfRecordFits(uint32_t type, const uint8_t* rec, uint32_t size) {
  if (size < EmfRecordMinimum(type)) return false;
  uint64_t need = 0;
  switch (type) {
    case 2: case 3: case 4: case 5: case 6: need = 28 + uint64_t(Le32(rec + 24)) * 8; break;
    case 85: case 86: case 87: case 88: case 89: need = 28 + uint64_t(Le32(rec + 24)) * 4; break;
    case 56: need = 28 + uint64_t(Le32(rec + 24)) * 9; break;  // points and their kinds
    case 92: need = 28 + uint64_t(Le32(rec + 24)) * 5; break;
    case 7: case 8: case 90: case 91:
      need = 32 + uint64_t(Le32(rec + 24)) * 4 + uint64_t(Le32(rec + 28)) * (type < 90 ? 8 : 4);
      break;
    default: break;
  }
  return need <= size;
}

// A natural size in pixels from a length at `unitsPerInch`, rounded; -1
// when it does not fit a 32-bit size.
int32_t PixelsOf(double length, double unitsPerInch) {
  const double px = std::nearbyint(std::fabs(length) * kMetafilePixelsPerInch / unitsPerInch);
  return px <= double(std::numeric_limits<int32_t>::max()) ? int32_t(px) : -1;
}

}  // namespace

void TMetafile::Clear() {
  records_.clear();
  enhanced_ = false;
  damaged_ = false;
  naturalWidth_ = naturalHeight_ = Width = Height = 0;
  FrameLeft = FrameTop = FrameWidth = FrameHeight = 0;
  DevicePixelsPerMmX = DevicePixelsPerMmY = 0;
}

bool TMetafile::LoadFromStream(TStream& stream) {
  Clear();
  const int64_t available = stream.Size() - stream.Position();
  uint8_t first[4];
  if (available < 4 || available > kMaxMetafileBytes) return false;
  const int64_t start = stream.Position();
  if (stream.Read(first, 4) != 4) return false;
  stream.SetPosition(start);
  const bool ok = Le32(first) == kEmfHeaderType ? LoadEnhanced(stream, available) : LoadWindows(stream, available);
  if (!ok) {
    Clear();
    return false;
  }
  Width = naturalWidth_;
  Height = naturalHeight_;
  return true;
}

bool TMetafile::LoadEnhanced(TStream& stream, int64_t available) {
  uint8_t h[108] = {};
  if (available < kEmfMinHeader || stream.Read(h, kEmfMinHeader) != kEmfMinHeader) return false;
  const uint32_t headerSize = Le32(h + 4);
  if (Le32(h + 40) != kEmfSignature || headerSize < kEmfMinHeader || headerSize % 4 != 0 ||
      headerSize > available || Le32(h + 48) < headerSize)
    return false;
  // A file cut short keeps the records it has.
  const int64_t total = std::min<int64_t>(Le32(h + 48), available);
  // The rest of the header (the micrometre size of version 2 headers).
  const int64_t extra = std::min<int64_t>(headerSize, sizeof h) - kEmfMinHeader;
  if (extra > 0 && stream.Read(h + kEmfMinHeader, extra) != extra) return false;
  std::vector<uint8_t> bytes(h, h + kEmfMinHeader + extra);
  std::vector<uint8_t> rest;
  if (!ReadAll(stream, rest, int64_t(total) - int64_t(bytes.size()))) return false;
  bytes.insert(bytes.end(), rest.begin(), rest.end());

  // Every record: a type, a size in whole 32-bit words that holds its
  // fixed fields and the points they count, inside the data; the chain ends with the end-of-file
  // record. A chain that breaks before it keeps the records up to the
  // break and marks the graphic damaged.
  size_t end = 0;
  bool eof = false;
  for (size_t at = 0; at + 8 <= bytes.size();) {
    const uint32_t type = Le32(&bytes[at]), size = Le32(&bytes[at + 4]);
    if (at == 0 && type != kEmfHeaderType) return false;
    if (size % 4 != 0 || size > bytes.size() - at || !EmfRecordFits(type, &bytes[at], size)) break;
    at += size;
    end = at;
    if (type == kEmfEofType) {
      eof = true;
      break;
    }
  }
  if (end == 0) return false;
  bytes.resize(end);
  damaged_ = !eof || Le32(h + 48) > available;

  // The reference device: pixels per millimetre, from the micrometre size
  // where the header has one. A header naming no device is taken as a
  // screen at the natural resolution.
  double mmX = SLe32(h + 80), mmY = SLe32(h + 84);
  if (headerSize >= 108 && SLe32(h + 100) > 0 && SLe32(h + 104) > 0) {
    mmX = SLe32(h + 100) / 1000.0;
    mmY = SLe32(h + 104) / 1000.0;
  }
  const double devX = SLe32(h + 72), devY = SLe32(h + 76);
  DevicePixelsPerMmX = devX > 0 && mmX > 0 ? devX / mmX : kMetafilePixelsPerInch / 25.4;
  DevicePixelsPerMmY = devY > 0 && mmY > 0 ? devY / mmY : kMetafilePixelsPerInch / 25.4;

  // The frame, in hundredths of a millimetre; without one, the bounds in
  // device pixels (both rectangles include their right and bottom edges).
  const int64_t fl = SLe32(h + 24), ft = SLe32(h + 28), fr = SLe32(h + 32), fb = SLe32(h + 36);
  const int64_t bl = SLe32(h + 8), bt = SLe32(h + 12), br = SLe32(h + 16), bb = SLe32(h + 20);
  if (fr > fl && fb > ft) {
    FrameLeft = fl / 100.0 * DevicePixelsPerMmX;
    FrameTop = ft / 100.0 * DevicePixelsPerMmY;
    FrameWidth = (fr - fl) / 100.0 * DevicePixelsPerMmX;
    FrameHeight = (fb - ft) / 100.0 * DevicePixelsPerMmY;
    naturalWidth_ = PixelsOf(double(fr - fl), 2540.0);
    naturalHeight_ = PixelsOf(double(fb - ft), 2540.0);
  } else if (br >= bl && bb >= bt) {
    FrameLeft = double(bl);
    FrameTop = double(bt);
    FrameWidth = double(br - bl + 1);
    FrameHeight = double(bb - bt + 1);
    naturalWidth_ = PixelsOf(FrameWidth, DevicePixelsPerMmX * 25.4);
    naturalHeight_ = PixelsOf(FrameHeight, DevicePixelsPerMmY * 25.4);
  } else {
    return false;
  }
  if (naturalWidth_ < 0 || naturalHeight_ < 0) return false;
  records_ = std::move(bytes);
  enhanced_ = true;
  return true;
}

bool TMetafile::LoadWindows(TStream& stream, int64_t available) {
  uint8_t p[kPlaceableHeader];
  int64_t left = available;
  bool placeable = false;
  if (available >= kPlaceableHeader) {
    if (stream.Read(p, kPlaceableHeader) != kPlaceableHeader) return false;
    placeable = Le32(p) == kPlaceableKey;
    if (placeable)
      left -= kPlaceableHeader;
    else
      stream.Seek(-kPlaceableHeader, soCurrent);
  }
  std::vector<uint8_t> bytes;
  if (left < kWmfHeader || !ReadAll(stream, bytes, left)) return false;
  const uint16_t type = Le16(&bytes[0]), headerWords = Le16(&bytes[2]);
  if ((type != 1 && type != 2) || headerWords != 9) return false;

  // Every record: a size in 16-bit words (at least the 6-byte record
  // header) inside the data, a function; the chain ends with function 0.
  constexpr uint16_t kSetWindowOrg = 0x020B, kSetWindowExt = 0x020C;
  bool haveOrg = false, haveExt = false;
  double orgX = 0, orgY = 0, extX = 0, extY = 0;
  size_t end = 0;
  for (size_t at = kWmfHeader; at + 6 <= bytes.size();) {
    const uint64_t size = uint64_t(Le32(&bytes[at])) * 2;
    const uint16_t function = Le16(&bytes[at + 4]);
    if (size < 6 || size > bytes.size() - at) return false;
    if (function == kSetWindowOrg && size >= 10 && !haveOrg) {
      orgY = SLe16(&bytes[at + 6]);
      orgX = SLe16(&bytes[at + 8]);
      haveOrg = true;
    } else if (function == kSetWindowExt && size >= 10 && !haveExt) {
      extY = SLe16(&bytes[at + 6]);
      extX = SLe16(&bytes[at + 8]);
      haveExt = true;
    }
    at += size_t(size);
    if (function == 0) {
      end = at;
      break;
    }
  }
  if (end == 0) return false;
  bytes.resize(end);

  if (placeable) {
    const int16_t l = SLe16(p + 6), t = SLe16(p + 8), r = SLe16(p + 10), b = SLe16(p + 12);
    const uint16_t inch = Le16(p + 14);
    if (inch == 0 || r == l || b == t) return false;
    FrameLeft = l;
    FrameTop = t;
    FrameWidth = double(r) - l;
    FrameHeight = double(b) - t;
    naturalWidth_ = PixelsOf(FrameWidth, inch);
    naturalHeight_ = PixelsOf(FrameHeight, inch);
  } else {
    // Without the placeable header nothing states a physical size: the
    // window the records set up is the picture, one unit a pixel.
    if (!haveExt || extX == 0 || extY == 0) return false;
    FrameLeft = orgX;
    FrameTop = orgY;
    FrameWidth = extX;
    FrameHeight = extY;
    naturalWidth_ = int32_t(std::fabs(extX));
    naturalHeight_ = int32_t(std::fabs(extY));
  }
  records_ = std::move(bytes);
  enhanced_ = false;
  return true;
}
