#include "platform/metafile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "platform/metafilebounds.h"
#include "platform/sharedbytes.h"
#include "platform/stream.h"

namespace {

constexpr uint32_t kEmfHeaderType = 1;
constexpr uint32_t kEmfEofType = 14;
constexpr uint32_t kEmfSignature = 0x464D4520;  // " EMF"
constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr int64_t kEmfMinHeader = 88;
constexpr int64_t kWmfHeader = 18;
constexpr int64_t kPlaceableHeader = 22;

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
int16_t SLe16(const uint8_t* p) { return int16_t(Le16(p)); }
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
int32_t SLe32(const uint8_t* p) { return int32_t(Le32(p)); }

// The fixed part of an EMF record of `type` (its record header and the
// fields before any variable data); 8 for types without fixed fields.
uint32_t EmfRecordMinimum(uint32_t type) {
  switch (type) {
    case 1:
      return uint32_t(kEmfMinHeader);
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 56:  // poly records: bounds, count
    case 85:
    case 86:
    case 87:
    case 88:
    case 89:
    case 92:
      return 28;
    case 7:
    case 8:
    case 90:
    case 91:
      return 32;  // poly-poly records: bounds, counts
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 26:
    case 27:
    case 54:
    case 49:
    case 51:
    case 75:
      return 16;
    case 14:
    case 15:
    case 50:
      return 20;
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 24:
    case 25:
    case 34:
    case 37:
    case 40:
    case 48:
    case 57:
    case 58:
    case 67:
    case 70:
    case 98:
      return 12;
    case 29:
    case 30:
    case 31:
    case 32:
    case 39:
    case 42:
    case 43:
    case 53:
    case 62:
    case 63:
    case 64:
      return 24;
    case 23:
    case 35:
    case 44:
    case 71:
    case 93:
    case 94:
      return 32;
    case 36:
      return 36;
    case 38:
    case 41:
    case 73:
    case 74:
      return 28;
    case 45:
    case 46:
    case 47:
    case 55:
    case 72:
      return 40;
    case 76:
      return 100;
    case 77:
    case 114:
    case 116:
      return 108;
    case 78:
      return 128;
    case 79:
      return 140;
    case 80:
    case 83:
    case 84:
      return 76;
    case 81:
      return 80;
    case 82:
      return 104;  // handle and a LOGFONTW
    case 95:
      return 52;
    case 108:
      return 36;  // SMALLTEXTOUT: place, count, options, mode, scales
    default:
      return 8;
  }
}

constexpr char kRecordTooSmall[] = "has a record smaller than its fields";
constexpr char kPointsPastEnd[] = "has a record whose points run past its end";
constexpr char kTextPastEnd[] = "has a text record whose characters run past its end";
constexpr char kBitmapPastEnd[] = "has a bitmap record whose bitmap runs past its end";
constexpr char kRegionPastEnd[] = "has a region record whose region runs past its end";
constexpr char kPathOutOfOrder[] = "has path records out of order";
constexpr char kEmptyFrame[] = "has an empty picture frame";

// True when `count` items of `itemSize` bytes from `offset` lie inside
// `size` bytes.
bool Inside(uint64_t offset, uint64_t count, uint64_t itemSize, uint64_t size) {
  return offset <= size && count <= (size - offset) / itemSize;
}

// A bitmap of a record: header and colours at the offset at `at` (its
// length at at + 4), bits at the offset at at + 8 (length at at + 12).
bool EmfBitmapFits(const uint8_t* rec, uint32_t size, size_t at) {
  const uint32_t offBmi = Le32(rec + at), cbBmi = Le32(rec + at + 4), offBits = Le32(rec + at + 8),
                 cbBits = Le32(rec + at + 12);
  return (cbBmi == 0 || Inside(offBmi, cbBmi, 1, size)) && (cbBits == 0 || Inside(offBits, cbBits, 1, size));
}

// Region data of `length` bytes at `at`: a 32-byte header whose count of
// rectangles (16 bytes each) follows it within the length.
bool EmfRegionFits(const uint8_t* rec, uint32_t size, size_t at, uint32_t length) {
  if (length == 0) return true;
  return Inside(at, length, 1, size) && length >= 32 && Inside(32, Le32(rec + at + 8), 16, length);
}

// Null when the record's fixed fields, and the points, characters,
// bitmaps and regions its counts and offsets name for the records that
// are drawn, lie inside its `size` bytes; else what is wrong.
const char* EmfRecordFault(uint32_t type, const uint8_t* rec, uint32_t size) {
  if (size < EmfRecordMinimum(type)) return kRecordTooSmall;
  switch (type) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      return Inside(28, Le32(rec + 24), 8, size) ? nullptr : kPointsPastEnd;
    case 85:
    case 86:
    case 87:
    case 88:
    case 89:
      return Inside(28, Le32(rec + 24), 4, size) ? nullptr : kPointsPastEnd;
    case 56:
      return Inside(28, Le32(rec + 24), 9, size) ? nullptr : kPointsPastEnd;  // points and their kinds
    case 92:
      return Inside(28, Le32(rec + 24), 5, size) ? nullptr : kPointsPastEnd;
    case 7:
    case 8:
    case 90:
    case 91: {  // poly-poly records: the counts, then the points they add up to
      const uint32_t polys = Le32(rec + 24), total = Le32(rec + 28);
      if (!Inside(32, polys, 4, size) || !Inside(32 + uint64_t(polys) * 4, total, type < 90 ? 8 : 4, size))
        return kPointsPastEnd;
      uint64_t sum = 0;
      for (uint32_t i = 0; i < polys; ++i) sum += Le32(rec + 32 + 4 * size_t(i));
      return sum <= total ? nullptr : kPointsPastEnd;
    }
    case 83:
    case 84: {  // EXTTEXTOUTA, EXTTEXTOUTW: the text record at 36
      const uint32_t n = Le32(rec + 44), offString = Le32(rec + 48), options = Le32(rec + 52), offDx = Le32(rec + 72);
      if (n == 0) return nullptr;
      const uint64_t dxSize = (options & 0x2000) ? 8 : 4;  // ETO_PDY: x and y advances
      const bool fits =
          Inside(offString, n, type == 84 ? 2 : 1, size) && (offDx == 0 || Inside(offDx, n, dxSize, size));
      return fits ? nullptr : kTextPastEnd;
    }
    case 108: {  // SMALLTEXTOUT: a clipping rectangle unless ETO_NO_RECT, 8-bit characters with ETO_SMALL_CHARS
      const uint32_t n = Le32(rec + 16), options = Le32(rec + 20);
      return Inside((options & 0x100) ? 36 : 52, n, (options & 0x200) ? 1 : 2, size) ? nullptr : kTextPastEnd;
    }
    case 76:
    case 77:
    case 114:
    case 116:
      return EmfBitmapFits(rec, size, 84) ? nullptr : kBitmapPastEnd;
    case 80:
    case 81:
      return EmfBitmapFits(rec, size, 48) ? nullptr : kBitmapPastEnd;
    case 93:
    case 94:
      return EmfBitmapFits(rec, size, 16) ? nullptr : kBitmapPastEnd;
    case 71:
      return EmfRegionFits(rec, size, 32, Le32(rec + 24)) ? nullptr : kRegionPastEnd;  // FILLRGN
    case 74:
      return EmfRegionFits(rec, size, 28, Le32(rec + 24)) ? nullptr : kRegionPastEnd;  // PAINTRGN
    case 75:
      return EmfRegionFits(rec, size, 16, Le32(rec + 8)) ? nullptr : kRegionPastEnd;  // EXTSELECTCLIPRGN
    default:
      return nullptr;
  }
}

// The path bracket of an EMF as its records go: a path is filled,
// stroked or made the clip only after its bracket is closed, and only an
// open bracket is closed. (Records that use a path when there is none do
// nothing, as they do on the system's own devices.)
class EmfPathOrder {
 public:
  // False when the record of `type` comes out of order.
  bool Accept(uint32_t type) {
    switch (type) {
      case 59:
        state_ = Open;
        return true;  // BEGINPATH
      case 60:        // ENDPATH
        if (state_ != Open) return false;
        state_ = Closed;
        return true;
      case 62:
      case 63:
      case 64:
      case 67:  // FILLPATH, STROKEANDFILLPATH, STROKEPATH, SELECTCLIPPATH
        if (state_ == Open) return false;
        state_ = None;
        return true;
      case 65:
      case 66:
        return state_ != Open;  // FLATTENPATH, WIDENPATH
      case 68:
        state_ = None;
        return true;  // ABORTPATH
      default:
        return true;
    }
  }

 private:
  enum State : uint8_t { None, Open, Closed };
  State state_ = None;
};

// Null when the counts of a WMF record that is drawn (text, polygons)
// lie inside its `size` bytes; else what is wrong.
const char* WmfRecordFault(uint16_t function, const uint8_t* rec, uint64_t size) {
  const auto u16 = [&](uint64_t at) { return at + 2 <= size ? Le16(rec + at) : uint16_t(0); };
  switch (function) {
    case 0x0521: {  // TEXTOUT: the characters (padded to a word), then the place
      const uint64_t n = u16(6);
      return 8 + ((n + 1) & ~uint64_t(1)) + 4 <= size ? nullptr : kTextPastEnd;
    }
    case 0x0A32: {  // EXTTEXTOUT: a rectangle before the characters when ETO_OPAQUE or ETO_CLIPPED
      if (size < 14) return kRecordTooSmall;
      const uint64_t at = (u16(12) & 6) ? 22 : 14;
      return Inside(at, u16(10), 1, size) ? nullptr : kTextPastEnd;
    }
    case 0x0324:
    case 0x0325:
      return Inside(8, u16(6), 4, size) ? nullptr : kPointsPastEnd;  // POLYGON, POLYLINE
    case 0x0538: {  // POLYPOLYGON: the counts, then the points they add up to
      const uint64_t polys = u16(6);
      if (!Inside(8, polys, 2, size)) return kPointsPastEnd;
      uint64_t sum = 0;
      for (uint64_t i = 0; i < polys; ++i) sum += Le16(rec + 8 + 2 * i);
      return Inside(8 + 2 * polys, sum, 4, size) ? nullptr : kPointsPastEnd;
    }
    default:
      return nullptr;
  }
}

// The memory file of the last records let go, kept for the next load
// (whatever thread reads it: the browser's loader is a new thread at each
// visit) up to this size: a new file's pages are allocated and cleared by
// the system again for every picture, and the worker maps a new file
// again. Larger records are let go with their picture: an idle editor
// holds no more than this (and the worker's mapping of the same file).
constexpr uint64_t kKeptRecordBytes = uint64_t(8) << 20;
std::mutex keptRecordsMutex;
// Never destroyed: a loading thread may let its records go as the program
// ends.
std::unique_ptr<lf::TSharedBytes>& KeptRecords() {
  static auto* kept = new std::unique_ptr<lf::TSharedBytes>;
  return *kept;
}

// Keeps the records' file for the next load when it is one this process
// writes and the largest of its size let go yet.
void KeepRecords(std::unique_ptr<lf::TSharedBytes> records) {
  if (!records || !records->WritableData() || records->Capacity() > kKeptRecordBytes) return;
  std::lock_guard lock(keptRecordsMutex);
  std::unique_ptr<lf::TSharedBytes>& kept = KeptRecords();
  if (!kept || kept->Capacity() < records->Capacity()) kept.swap(records);
}

// The kept records' file when it holds `capacity` bytes, else null.
std::unique_ptr<lf::TSharedBytes> TakeKeptRecords(uint64_t capacity) {
  std::lock_guard lock(keptRecordsMutex);
  std::unique_ptr<lf::TSharedBytes>& kept = KeptRecords();
  if (!kept || kept->Capacity() < capacity) return nullptr;
  return std::move(kept);
}

// A natural size in pixels from a length at `unitsPerInch`, rounded; -1
// when it does not fit a 32-bit size.
int32_t PixelsOf(double length, double unitsPerInch) {
  const double px = std::nearbyint(std::fabs(length) * kMetafilePixelsPerInch / unitsPerInch);
  return px <= double(std::numeric_limits<int32_t>::max()) ? int32_t(px) : -1;
}

}  // namespace

TMetafile::TMetafile() = default;
TMetafile::~TMetafile() { KeepRecords(std::move(records_)); }
TMetafile::TMetafile(TMetafile&&) noexcept = default;
TMetafile& TMetafile::operator=(TMetafile&&) noexcept = default;

std::span<const uint8_t> TMetafile::Records() const {
  if (!records_) return {};
  return {records_->Data(), size_t(records_->Size())};
}

int TMetafile::RecordsFd() const { return records_ ? records_->Fd() : -1; }

void TMetafile::AssignChecked(std::unique_ptr<lf::TSharedBytes> records, bool enhanced, bool damaged) {
  Clear();
  records_ = std::move(records);
  enhanced_ = enhanced;
  damaged_ = damaged;
  if (damaged) fault_ = TMetafileFault::Damaged;
}

void TMetafile::Clear() {
  KeepRecords(std::move(records_));
  stopped_ = false;
  enhanced_ = false;
  damaged_ = false;
  fault_ = TMetafileFault::None;
  faultText_ = "";
  naturalWidth_ = naturalHeight_ = Width = Height = 0;
  FrameLeft = FrameTop = FrameWidth = FrameHeight = 0;
  DevicePixelsPerMmX = DevicePixelsPerMmY = 0;
}

bool TMetafile::Refuse(TMetafileFault fault, const char* text) {
  if (fault_ == TMetafileFault::None) {
    fault_ = fault;
    faultText_ = text;
  }
  return false;
}

void TMetafile::RefuseRecordPastData(bool cut) {
  if (cut)
    Refuse(TMetafileFault::Cut);
  else
    Refuse(TMetafileFault::Damaged, "has a record that runs past the end of the file");
}

bool TMetafile::RefuseSize(TMetafileFault fault, const char* text) {
  // A picture that cannot be sized is refused for that, whatever its
  // records held.
  fault_ = TMetafileFault::None;
  return Refuse(fault, text);
}

lf::TSharedBytes* TMetafile::NewRecords(uint64_t capacity) {
  KeepRecords(std::move(records_));
  records_ = TakeKeptRecords(capacity);
  if (!records_) {
    std::string error;
    records_ = std::make_unique<lf::TSharedBytes>();
    if (!records_->Create(capacity, error)) {
      records_.reset();
      Refuse(TMetafileFault::TooLarge, "needs more memory to read than there is");
      return nullptr;
    }
  }
  records_->SetSize(capacity);
  return records_.get();
}

bool TMetafile::ReadAll(TStream& stream, uint8_t* to, int64_t count) {
  // Read a piece at a time, each piece's memory first written as it is
  // read into: a file of a gigabyte takes a while to read, and fresh
  // memory costs its first writer the clearing of its pages.
  for (int64_t done = 0; done < count;) {
    if (StopAt(size_t(done))) return false;
    const int64_t piece = std::min(kRecordBytesBetweenStopChecks, count - done);
    if (stream.Read(to + done, piece) != piece) return false;
    done += piece;
  }
  nextStopCheck_ = 0;  // the walk of the records counts from their start
  return true;
}

bool TMetafile::StopAt(size_t at) {
  if (at < nextStopCheck_) return false;
  nextStopCheck_ = at + size_t(kRecordBytesBetweenStopChecks);
  stopped_ = stop_ && *stop_ && (*stop_)();
  return stopped_;
}

bool TMetafile::LoadFromStream(TStream& stream, const TMetafileStopCheck& stop) {
  Clear();
  const int64_t available = stream.Size() - stream.Position();
  uint8_t first[4];
  static_assert(kMaxMetafileBytes == int64_t(1024) << 20, "the words below name the limit");
  if (available > kMaxMetafileBytes)
    return Refuse(TMetafileFault::TooLarge, "is larger than the 1024 MB a metafile may have");
  const int64_t start = stream.Position();
  if (available < 4 || stream.Read(first, 4) != 4) return Refuse(TMetafileFault::Cut);
  stream.SetPosition(start);
  stop_ = &stop;
  nextStopCheck_ = 0;
  const bool ok = Le32(first) == kEmfHeaderType ? LoadEnhanced(stream, available) : LoadWindows(stream, available);
  stop_ = nullptr;
  if (stopped_) {
    Clear();
    stopped_ = true;
    return false;
  }
  if (!ok) {
    const TMetafileFault fault = fault_;
    const char* text = faultText_;
    Clear();
    return Refuse(fault == TMetafileFault::None ? TMetafileFault::Damaged : fault, text);
  }
  Width = naturalWidth_;
  Height = naturalHeight_;
  // Checked: the player in the worker maps them itself. Records of a file
  // kept for the next load stay mapped here, which writes them again (each
  // page let go would be faulted in anew); larger ones leave this
  // process's memory, and one player in this process brings them back as
  // it reads them.
  if (records_->Capacity() > kKeptRecordBytes) records_->Release();
  return true;
}

bool TMetafile::LoadEnhanced(TStream& stream, int64_t available) {
  uint8_t h[108] = {};
  if (available < kEmfMinHeader || stream.Read(h, kEmfMinHeader) != kEmfMinHeader) return Refuse(TMetafileFault::Cut);
  const uint32_t headerSize = Le32(h + 4);
  if (Le32(h + 40) != kEmfSignature) return Refuse(TMetafileFault::NotMetafile, "has no enhanced metafile signature");
  if (headerSize < kEmfMinHeader || headerSize % 4 != 0 || Le32(h + 48) < headerSize)
    return Refuse(TMetafileFault::Damaged, "has a damaged header");
  if (headerSize > available) return Refuse(TMetafileFault::Cut);
  // A file cut short keeps the records it has.
  const int64_t total = std::min<int64_t>(Le32(h + 48), available);
  // The rest of the header (the micrometre size of version 2 headers).
  const int64_t extra = std::min<int64_t>(headerSize, sizeof h) - kEmfMinHeader;
  if (extra > 0 && stream.Read(h + kEmfMinHeader, extra) != extra) return Refuse(TMetafileFault::Cut);
  lf::TSharedBytes* const records = NewRecords(uint64_t(total));
  if (!records) return false;
  uint8_t* const bytes = records->WritableData();
  const int64_t headerBytes = kEmfMinHeader + extra;
  std::memcpy(bytes, h, size_t(headerBytes));
  if (!ReadAll(stream, bytes + headerBytes, total - headerBytes)) return Refuse(TMetafileFault::Cut);
  const size_t size = size_t(total);

  // Every record: a type, a size in whole 32-bit words that holds its
  // fixed fields and what its counts and offsets name, inside the data;
  // path records in their bracket; the chain ends with the end-of-file
  // record. A chain that breaks before it keeps the records up to the
  // break and marks the graphic damaged.
  size_t end = 0;
  bool eof = false;
  EmfPathOrder path;
  for (size_t at = 0; at + 8 <= size;) {
    if (StopAt(at)) return false;
    const uint32_t type = Le32(bytes + at), recordSize = Le32(bytes + at + 4);
    if (recordSize % 4 != 0 || recordSize < 8) {
      Refuse(TMetafileFault::Damaged, "has a record of a size the format does not allow");
      break;
    }
    if (recordSize > size - at) {
      RefuseRecordPastData(size < Le32(h + 48));
      break;
    }
    if (const char* fault = EmfRecordFault(type, bytes + at, recordSize)) {
      Refuse(TMetafileFault::Damaged, fault);
      break;
    }
    if (!path.Accept(type)) {
      Refuse(TMetafileFault::Damaged, kPathOutOfOrder);
      break;
    }
    at += recordSize;
    end = at;
    if (type == kEmfEofType) {
      eof = true;
      break;
    }
  }
  if (end == 0) return false;
  records->SetSize(end);
  // Shorter than its header says: cut, whether or not the end record
  // happens to be in what is there.
  if (Le32(h + 48) > available)
    Refuse(TMetafileFault::Cut);
  else if (!eof)
    Refuse(TMetafileFault::Damaged, "lacks its end record");
  damaged_ = fault_ != TMetafileFault::None;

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
    return RefuseSize(TMetafileFault::Damaged, kEmptyFrame);
  }
  if (naturalWidth_ < 0 || naturalHeight_ < 0)
    return RefuseSize(TMetafileFault::TooLarge, "has a frame larger than any picture");
  enhanced_ = true;
  return true;
}

bool TMetafile::LoadWindows(TStream& stream, int64_t available) {
  uint8_t p[kPlaceableHeader];
  int64_t left = available;
  bool placeable = false;
  if (available >= kPlaceableHeader) {
    if (stream.Read(p, kPlaceableHeader) != kPlaceableHeader) return Refuse(TMetafileFault::Cut);
    placeable = Le32(p) == kPlaceableKey;
    if (placeable)
      left -= kPlaceableHeader;
    else
      stream.Seek(-kPlaceableHeader, soCurrent);
  }
  if (left < kWmfHeader) return Refuse(TMetafileFault::Cut);
  lf::TSharedBytes* const records = NewRecords(uint64_t(left));
  if (!records) return false;
  uint8_t* const bytes = records->WritableData();
  if (!ReadAll(stream, bytes, left)) return Refuse(TMetafileFault::Cut);
  const size_t size = size_t(left);
  const uint16_t type = Le16(bytes), headerWords = Le16(bytes + 2);
  if ((type != 1 && type != 2) || headerWords != 9)
    return Refuse(TMetafileFault::NotMetafile, "has no Windows metafile header");

  // Every record: a size in 16-bit words (at least the 6-byte record
  // header) inside the data, a function, counts that stay inside it; the
  // chain ends with function 0. A chain that breaks before it keeps the
  // records up to the break and marks the graphic damaged.
  constexpr uint16_t kSetWindowOrg = 0x020B, kSetWindowExt = 0x020C;
  bool haveOrg = false, haveExt = false, eof = false;
  double orgX = 0, orgY = 0, extX = 0, extY = 0;
  size_t end = kWmfHeader;
  for (size_t at = kWmfHeader; at + 6 <= size;) {
    if (StopAt(at)) return false;
    const uint64_t recordSize = uint64_t(Le32(bytes + at)) * 2;
    const uint16_t function = Le16(bytes + at + 4);
    if (recordSize < 6) {
      Refuse(TMetafileFault::Damaged, "has a record of a size the format does not allow");
      break;
    }
    if (recordSize > size - at) {
      // The header gives the file's size in words.
      RefuseRecordPastData(uint64_t(Le32(bytes + 6)) * 2 > size);
      break;
    }
    if (const char* fault = WmfRecordFault(function, bytes + at, recordSize)) {
      Refuse(TMetafileFault::Damaged, fault);
      break;
    }
    if (function == kSetWindowOrg && recordSize >= 10 && !haveOrg) {
      orgY = SLe16(bytes + at + 6);
      orgX = SLe16(bytes + at + 8);
      haveOrg = true;
    } else if (function == kSetWindowExt && recordSize >= 10 && !haveExt) {
      extY = SLe16(bytes + at + 6);
      extX = SLe16(bytes + at + 8);
      haveExt = true;
    }
    at += size_t(recordSize);
    end = at;
    if (function == 0) {
      eof = true;
      break;
    }
  }
  // Nothing to draw before the break: no picture.
  if (end == kWmfHeader) return Refuse(TMetafileFault::Cut);
  records->SetSize(end);
  if (!eof) {
    // The header gives the file's size in words.
    if (uint64_t(Le32(bytes + 6)) * 2 > uint64_t(left))
      Refuse(TMetafileFault::Cut);
    else
      Refuse(TMetafileFault::Damaged, "lacks its end record");
  }
  damaged_ = fault_ != TMetafileFault::None;

  if (placeable) {
    const int16_t l = SLe16(p + 6), t = SLe16(p + 8), r = SLe16(p + 10), b = SLe16(p + 12);
    const uint16_t inch = Le16(p + 14);
    if (inch == 0 || r == l || b == t) return RefuseSize(TMetafileFault::Damaged, kEmptyFrame);
    FrameLeft = l;
    FrameTop = t;
    FrameWidth = double(r) - l;
    FrameHeight = double(b) - t;
    naturalWidth_ = PixelsOf(FrameWidth, inch);
    naturalHeight_ = PixelsOf(FrameHeight, inch);
  } else {
    // Without the placeable header nothing states a physical size: the
    // window the records set up is the picture, one unit a pixel.
    if (!haveExt || extX == 0 || extY == 0) return RefuseSize(TMetafileFault::Unsupported, "states no picture size");
    FrameLeft = orgX;
    FrameTop = orgY;
    FrameWidth = extX;
    FrameHeight = extY;
    naturalWidth_ = int32_t(std::fabs(extX));
    naturalHeight_ = int32_t(std::fabs(extY));
  }
  enhanced_ = false;
  return true;
}
