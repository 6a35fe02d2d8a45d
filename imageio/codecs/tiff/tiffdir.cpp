/*
 * Reads and writes TIFF directories: the chain of entry tables and the values they hold inline or
 * point to. For reading, TiffWalkIFDs fills a context with one directory's entries in decoded
 * form, and the getters then look a tag up there and fetch its value from the entry or, through
 * the context's stream, from Base plus the offset. For writing, the add functions put long values
 * into the stream at once and collect entries in a list, which TiffWriteIFD sorts and writes last,
 * when the offsets are known. Reading follows the context's byte order, while writing is
 * little-endian throughout.
 */
#include "imageio/codecs/tiff/tiffdir.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "imageio/byteorder.h"
#include "imageio/codecs/tiff/tiffbounds.h"
#include "imagemodel/iestreams.h"

namespace {

// Reads size bytes at Base + offset when the stream holds them all.
bool ReadAt(const TIFDContext& ctx, int64_t offset, void* out, int64_t size) {
  // The size is compared with what is left after pos, not added to it, so a huge claim cannot
  // overflow the test. A successful read leaves the stream just past the bytes, so callers
  // position it anew for each read.
  if (!ctx.Stream || offset < 0 || size < 0) return false;
  const int64_t pos = ctx.Base + offset;
  const int64_t streamSize = ctx.Stream->Size();
  if (pos < 0 || pos > streamSize || size > streamSize - pos) return false;
  ctx.Stream->SetPosition(pos);
  return ctx.Stream->Read(out, size) == size;
}

// The bytes of an entry's values (inline or out of line), at most maxBytes.
bool EntryBytes(const TIFDContext& ctx, const TIFDEntry& e, std::vector<uint8_t>& out, int64_t maxBytes) {
  // Widened to 64 bits before multiplying: a count of 4294967295 rationals would wrap in 32. An
  // unknown type has size 0 and is refused here together with a zero count, before anything is
  // allocated.
  const int64_t size = int64_t(e.Count) * TiffTypeSize(e.Type);
  if (size <= 0 || size > maxBytes) return false;
  out.resize(size_t(size));
  // TIFF keeps values of up to four bytes in the entry itself and otherwise an offset there, so
  // the size of the whole array decides. Two SHORTs are inline; three take six bytes and are read
  // from the offset.
  if (size <= 4) {
    std::copy_n(e.Value, size, out.begin());
    return true;
  }
  if (!ReadAt(ctx, TiffGet32(ctx, e.Value), out.data(), size)) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace

// Zero stands for a type not known here; EntryBytes relies on it to turn such entries down.
int32_t TiffTypeSize(uint16_t type) {
  switch (type) {
    case ttByte:
    case ttAscii:
    case ttSByte:
    case ttUndefined:
      return 1;
    case ttShort:
    case ttSShort:
      return 2;
    case ttLong:
    case ttSLong:
    case ttFloat:
      return 4;
    case ttRational:
    case ttSRational:
    case ttDouble:
      return 8;
    default:
      return 0;
  }
}

uint16_t TiffGet16(const TIFDContext& ctx, const uint8_t* p) { return ctx.LittleEndian ? GetLe16(p) : GetBe16(p); }
uint32_t TiffGet32(const TIFDContext& ctx, const uint8_t* p) { return ctx.LittleEndian ? GetLe32(p) : GetBe32(p); }

// A linear search, because a file's entries need not be sorted as the standard asks. Of duplicate
// tags the first wins.
int32_t TiffFindTag(uint16_t tag, const TIFDContext& ctx) {
  for (size_t i = 0; i < ctx.Entries.size(); ++i)
    if (ctx.Entries[i].Tag == tag) return int32_t(i);
  return -1;
}

// The pointer goes into ctx.Entries and is good only until that vector is changed, as by another
// TiffWalkIFDs.
const TIFDEntry* TiffEntry(const TIFDContext& ctx, uint16_t tag) {
  const int32_t i = TiffFindTag(tag, ctx);
  return i < 0 ? nullptr : &ctx.Entries[size_t(i)];
}

// Decodes the entry's own four bytes by type and does not look at the count, so it suits single
// values that fit there. For a rational or double the result is the offset of the value; arrays go
// through TiffGetIndexedValue or TiffGetLongArray.
int64_t TiffGetValue(const TIFDContext& ctx, uint16_t tag, int64_t def) {
  const TIFDEntry* e = TiffEntry(ctx, tag);
  if (!e) return def;
  switch (e->Type) {
    case ttShort:
      return TiffGet16(ctx, e->Value);
    case ttSShort:
      return int16_t(TiffGet16(ctx, e->Value));
    case ttByte:
    case ttUndefined:
    case ttAscii:
      return e->Value[0];
    case ttSByte:
      return int8_t(e->Value[0]);
    case ttSLong:
      return int32_t(TiffGet32(ctx, e->Value));
    default:
      return TiffGet32(ctx, e->Value);
  }
}

// The field is taken as 32 bits whatever the type. The 0 for a missing tag is no valid directory
// offset: TiffWalkIFDs stops at anything below 8.
uint32_t TiffGetOffset(const TIFDContext& ctx, uint16_t tag) {
  const TIFDEntry* e = TiffEntry(ctx, tag);
  return e ? TiffGet32(ctx, e->Value) : 0;
}

bool TiffGetRationalPair(const TIFDContext& ctx, uint16_t tag, int32_t i, int64_t& numerator, int64_t& denominator) {
  const TIFDEntry* e = TiffEntry(ctx, tag);
  // Only true rationals pass, since the read below takes the entry's field as an offset: eight
  // bytes never fit inline.
  if (!e || i < 0 || uint32_t(i) >= e->Count || (e->Type != ttRational && e->Type != ttSRational)) return false;
  uint8_t b[8];
  if (!ReadAt(ctx, int64_t(TiffGet32(ctx, e->Value)) + 8 * int64_t(i), b, 8)) return false;
  const uint32_t num = TiffGet32(ctx, b), den = TiffGet32(ctx, b + 4);
  const bool isSigned = e->Type == ttSRational;
  // 64-bit results hold both ranges: the bits FFFFFFFF become -1 for a signed rational and
  // 4294967295 for an unsigned one.
  numerator = isSigned ? int64_t(int32_t(num)) : int64_t(num);
  denominator = isSigned ? int64_t(int32_t(den)) : int64_t(den);
  // A zero denominator becomes 1, so 5/0 reads as 5 and TiffGetRationalItem can divide without a
  // check.
  if (denominator == 0) denominator = 1;
  return true;
}

double TiffGetRationalItem(const TIFDContext& ctx, uint16_t tag, int32_t i) {
  const TIFDEntry* e = TiffEntry(ctx, tag);
  if (!e || i < 0 || uint32_t(i) >= e->Count) return 0.0;
  // Some files store whole numbers where a rational is expected; SHORT and LONG values are taken
  // as they are.
  if (e->Type == ttShort || e->Type == ttLong) return double(TiffGetIndexedValue(ctx, tag, i));
  int64_t num = 0, den = 1;
  return TiffGetRationalPair(ctx, tag, i, num, den) ? double(num) / double(den) : 0.0;
}

uint32_t TiffGetIndexedValue(const TIFDContext& ctx, uint16_t tag, int64_t i) {
  const TIFDEntry* e = TiffEntry(ctx, tag);
  if (!e || i < 0 || i >= int64_t(e->Count)) return 0;
  const int32_t size = TiffTypeSize(e->Type);
  if (e->Type != ttShort && e->Type != ttLong && e->Type != ttByte && e->Type != ttUndefined) return 0;
  // Inline or not depends on the whole array, not on the one item: item 1 of two SHORTs is at
  // Value + 2, but item 1 of three is in the stream at the offset plus 2.
  const int64_t total = int64_t(e->Count) * size;
  uint8_t b[4]{};
  if (total <= 4) {
    std::copy_n(e->Value + i * size, size, b);
  } else if (!ReadAt(ctx, int64_t(TiffGet32(ctx, e->Value)) + i * size, b, size)) {
    return 0;
  }
  return size == 1 ? b[0] : size == 2 ? TiffGet16(ctx, b) : TiffGet32(ctx, b);
}

std::vector<uint32_t> TiffGetLongArray(const TIFDContext& ctx, uint16_t tag) {
  std::vector<uint32_t> values;
  const TIFDEntry* e = TiffEntry(ctx, tag);
  if (!e || (e->Type != ttShort && e->Type != ttLong)) return values;
  std::vector<uint8_t> raw;
  // The stream's size bounds the claim: the values must be in it.
  const int64_t streamSize = ctx.Stream ? ctx.Stream->Size() : 0;
  // The floor of 4 lets inline values through even when the context has no stream or a tiny one.
  if (!EntryBytes(ctx, *e, raw, std::max<int64_t>(4, streamSize))) return values;
  const int32_t size = TiffTypeSize(e->Type);
  // Sized only after EntryBytes has delivered all the bytes, so a false count cannot cause a large
  // allocation here.
  values.resize(e->Count);
  for (uint32_t i = 0; i < e->Count; ++i)
    values[i] = size == 2 ? TiffGet16(ctx, raw.data() + 2 * size_t(i)) : TiffGet32(ctx, raw.data() + 4 * size_t(i));
  return values;
}

std::vector<uint8_t> TiffGetRawData(const TIFDContext& ctx, uint16_t tag) {
  std::vector<uint8_t> raw;
  const TIFDEntry* e = TiffEntry(ctx, tag);
  if (!e) return raw;
  const int64_t streamSize = ctx.Stream ? ctx.Stream->Size() : 0;
  // The result needs no test: raw starts empty, and a refused or failed read leaves it empty.
  EntryBytes(ctx, *e, raw, std::max<int64_t>(4, streamSize));
  return raw;
}

std::string TiffGetString(const TIFDContext& ctx, uint16_t tag) {
  const TIFDEntry* e = TiffEntry(ctx, tag);
  if (!e || e->Count == 0 || e->Count > kTiffMaxStringBytes) return {};
  std::vector<uint8_t> raw;
  // A copy of the entry retyped as bytes, so that the count is a byte count whatever type the file
  // gave the text.
  const TIFDEntry bytes{e->Tag, ttByte, e->Count, {e->Value[0], e->Value[1], e->Value[2], e->Value[3]}};
  if (!EntryBytes(ctx, bytes, raw, kTiffMaxStringBytes)) return {};
  // The count of a TIFF text includes its NUL, inline or not.
  if (!raw.empty() && raw.back() == 0) raw.pop_back();
  return std::string(raw.begin(), raw.end());
}

std::string TiffGetInlineString(const TIFDContext& ctx, uint16_t tag) {
  const TIFDEntry* e = TiffEntry(ctx, tag);
  if (!e || e->Count == 0) return {};
  // Longer texts lie out of line; TiffGetString fetches them and drops a single closing NUL, where
  // the loop below drops every trailing one from ASCII.
  if (e->Count > 4) return TiffGetString(ctx, tag);
  std::string s(reinterpret_cast<const char*>(e->Value), e->Count);
  // A text's count holds its NUL; version bytes have none.
  if (e->Type == ttAscii)
    while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// UTF-16 text stored as bytes, so the count is in bytes. The units are read little-endian even in
// a big-endian file, matching TiffAddWideString. An odd last byte is dropped, and so is one
// closing NUL.
std::u16string TiffGetWideString(const TIFDContext& ctx, uint16_t tag) {
  const TIFDEntry* e = TiffEntry(ctx, tag);
  if (!e || e->Count < 2 || e->Count > kTiffMaxStringBytes) return {};
  std::vector<uint8_t> raw;
  const TIFDEntry bytes{e->Tag, ttByte, e->Count, {e->Value[0], e->Value[1], e->Value[2], e->Value[3]}};
  if (!EntryBytes(ctx, bytes, raw, kTiffMaxStringBytes)) return {};
  std::u16string s(raw.size() / 2, u'\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = char16_t(GetLe16(raw.data() + 2 * i));
  if (!s.empty() && s.back() == 0) s.pop_back();
  return s;
}

// Walks the whole chain even after the wanted page is found, because count must end up as the
// number of directories. With a pageIndex outside the chain, it still counts but returns false
// with no entries.
bool TiffWalkIFDs(int32_t pageIndex, uint32_t firstOffset, TIFDContext& ctx, int32_t& count) {
  ctx.Entries.clear();
  ctx.Truncated = false;
  count = 0;
  if (!ctx.Stream) return false;
  bool found = false;
  const int64_t streamSize = ctx.Stream->Size();
  std::set<uint32_t> visited;
  uint32_t offset = firstOffset;
  // Offsets are unsigned 32-bit numbers from the base; the chain ends at
  // the stream's end, inside the header, or where it meets itself again.
  while (offset >= 8 && ctx.Base + int64_t(offset) + 2 <= streamSize && visited.insert(offset).second) {
    // Four bytes serve both the 2-byte entry count here and the 4-byte next pointer below.
    uint8_t b[4];
    if (!ReadAt(ctx, offset, b, 2)) break;
    const uint16_t n = TiffGet16(ctx, b);
    // An empty directory ends the chain and is not counted.
    if (n == 0) break;
    const int64_t entriesPos = int64_t(offset) + 2;
    if (count == pageIndex) {
      // Entries the stream does not hold completely are absent.
      const int64_t held = std::max<int64_t>(0, std::min<int64_t>(n, (streamSize - ctx.Base - entriesPos) / 12));
      // With 10 entries claimed and 65 bytes left, 65 / 12 gives 5 entries kept, and Truncated
      // tells the caller that others are lost.
      ctx.Truncated = held < n;
      std::vector<uint8_t> raw(size_t(held) * 12);
      if (held > 0 && !ReadAt(ctx, entriesPos, raw.data(), int64_t(raw.size()))) break;
      ctx.Entries.resize(size_t(held));
      for (int64_t i = 0; i < held; ++i) {
        const uint8_t* p = raw.data() + 12 * i;
        TIFDEntry& e = ctx.Entries[size_t(i)];
        e.Tag = TiffGet16(ctx, p);
        e.Type = TiffGet16(ctx, p + 2);
        e.Count = TiffGet32(ctx, p + 4);
        std::copy_n(p + 8, 4, e.Value);
      }
      found = true;
    }
    // Reckoned from the claimed n, not from the entries held: for a cut directory this lies past
    // the stream's end, so the read fails and the walk ends there.
    const int64_t nextPos = entriesPos + 12 * int64_t(n);
    if (!ReadAt(ctx, nextPos, b, 4)) {
      // A directory whose next pointer is cut off is the last one.
      if (count == pageIndex) ctx.Truncated = true;
      ++count;
      break;
    }
    ++count;
    // The last directory's next pointer is 0, which fails the loop's test of at least 8.
    offset = TiffGet32(ctx, b);
  }
  return found;
}

std::string BytesToDotted(const std::string& bytes) {
  std::string s;
  for (unsigned char c : bytes) {
    if (!s.empty()) s += '.';
    s += std::to_string(unsigned(c));
  }
  return s;
}

std::string DottedToBytes(const std::string& dotted) {
  std::string out;
  size_t start = 0;
  // The test is <= so that an empty part after a final dot still counts: "2." gives the bytes 2
  // and 0.
  while (start <= dotted.size()) {
    size_t end = dotted.find('.', start);
    if (end == std::string::npos) end = dotted.size();
    unsigned v = 0;
    const auto r = std::from_chars(dotted.data() + start, dotted.data() + end, v);
    // A part must be a number to its last character, or it becomes 0: "3a" gives 0, not 3. Numbers
    // above 255 keep their low eight bits, so 300 gives 44.
    if (r.ec != std::errc() || r.ptr != dotted.data() + end) v = 0;
    out += char(uint8_t(v));
    start = end + 1;
  }
  return out;
}

// --- writing ---

int64_t TiffEvenPosition(TStream& stream, std::atomic<bool>& aborting) {
  int64_t pos = stream.Position();
  // TIFF wants values and directories at even offsets. At position 7 a zero byte is written and 8
  // returned.
  if (pos & 1) {
    const uint8_t zero = 0;
    WriteOrAbort(stream, aborting, &zero, 1);
    ++pos;
  }
  return pos;
}

uint32_t TiffWriteValueData(TStream& stream, const void* data, int64_t size, std::atomic<bool>& aborting) {
  const int64_t pos = TiffEvenPosition(stream, aborting);
  // Written as a subtraction so that the end of the data, not just its start, stays within 32
  // bits. The 0 returned on failure is no usable offset; the aborting flag is what callers must go
  // by.
  if (pos > int64_t(UINT32_MAX) - size) {
    // Classic TIFF offsets are 32-bit: the file would be unreadable.
    aborting = true;
    return 0;
  }
  WriteOrAbort(stream, aborting, data, size);
  return uint32_t(pos);
}

namespace {

// Packs the bytes so that PutLe32 in TiffWriteIFD puts them back in the same order: bytes 1, 2
// become 0x0201 and are written as 1, 2, 0, 0.
uint32_t InlineValue(const void* data, int64_t size) {
  uint8_t v[4]{};
  std::copy_n(static_cast<const uint8_t*>(data), std::min<int64_t>(size, 4), v);
  return GetLe32(v);
}

}  // namespace

void TiffAddLong(TTIFFTagList& list, uint16_t tag, uint32_t value) { list.push_back({tag, ttLong, 1, value}); }
// Written little-endian, the masked value puts its two bytes first in the field, where TIFF wants
// a short value, with zeros after them.
void TiffAddShort(TTIFFTagList& list, uint16_t tag, uint32_t value) {
  list.push_back({tag, ttShort, 1, value & 0xFFFF});
}
void TiffAddByte(TTIFFTagList& list, uint16_t tag, uint32_t value) { list.push_back({tag, ttByte, 1, value & 0xFF}); }

// For at most four bytes: the count is the full size of s, but InlineValue keeps only the first
// four.
void TiffAddBytesInline(TTIFFTagList& list, uint16_t tag, const std::string& s) {
  list.push_back({tag, ttByte, uint32_t(s.size()), InlineValue(s.data(), int64_t(s.size()))});
}
void TiffAddUndefinedInline(TTIFFTagList& list, uint16_t tag, const std::string& s) {
  list.push_back({tag, ttUndefined, uint32_t(s.size()), InlineValue(s.data(), int64_t(s.size()))});
}

void TiffAddData(TTIFFTagList& list, TStream& stream, uint16_t tag, uint16_t type, uint32_t count, const void* data,
                 int64_t size, std::atomic<bool>& aborting) {
  // count is in values and size in bytes, and they must agree for the type, since readers work out
  // from count and type whether the field is a value or an offset. The data must already be
  // little-endian.
  if (size <= 4) {
    list.push_back({tag, type, count, InlineValue(data, size)});
    return;
  }
  list.push_back({tag, type, count, TiffWriteValueData(stream, data, size, aborting)});
}

void TiffAddAscii(TTIFFTagList& list, TStream& stream, uint16_t tag, const std::string& s,
                  std::atomic<bool>& aborting) {
  if (s.empty()) return;
  // ASCII values end in a NUL, which the count holds; three characters
  // and the NUL fit in the entry itself.
  TiffAddData(list, stream, tag, ttAscii, uint32_t(s.size() + 1), s.c_str(), int64_t(s.size()) + 1, aborting);
}

void TiffAddWideString(TTIFFTagList& list, TStream& stream, uint16_t tag, const std::u16string& s,
                       std::atomic<bool>& aborting) {
  if (s.empty()) return;
  // One unit more than the text, left zero as its closing NUL: two characters take six bytes.
  std::vector<uint8_t> b(2 * (s.size() + 1), 0);
  for (size_t i = 0; i < s.size(); ++i) PutLe16(b.data() + 2 * i, uint16_t(s[i]));
  TiffAddData(list, stream, tag, ttByte, uint32_t(b.size()), b.data(), int64_t(b.size()), aborting);
}

void TiffAddRationals(TTIFFTagList& list, TStream& stream, uint16_t tag, const std::vector<int64_t>& pairs,
                      bool isSigned, std::atomic<bool>& aborting) {
  // pairs alternates numerators and denominators; the size is rounded up to whole pairs, so a lone
  // last numerator gets a zero denominator. Negative values keep their low 32 bits, which a signed
  // rational reads back as the same number.
  std::vector<uint8_t> b(((pairs.size() + 1) / 2) * 8, 0);
  for (size_t i = 0; i < pairs.size(); ++i) PutLe32(b.data() + 4 * i, uint32_t(pairs[i]));
  list.push_back({tag, uint16_t(isSigned ? ttSRational : ttRational), uint32_t(b.size() / 8),
                  TiffWriteValueData(stream, b.data(), int64_t(b.size()), aborting)});
}

void TiffAddLongs(TTIFFTagList& list, TStream& stream, uint16_t tag, const std::vector<uint32_t>& values,
                  std::atomic<bool>& aborting) {
  std::vector<uint8_t> b(values.size() * 4);
  for (size_t i = 0; i < values.size(); ++i) PutLe32(b.data() + 4 * i, values[i]);
  TiffAddData(list, stream, tag, ttLong, uint32_t(values.size()), b.data(), int64_t(b.size()), aborting);
}

void TiffAddShorts(TTIFFTagList& list, TStream& stream, uint16_t tag, const std::vector<uint16_t>& values,
                   std::atomic<bool>& aborting) {
  std::vector<uint8_t> b(values.size() * 2);
  for (size_t i = 0; i < values.size(); ++i) PutLe16(b.data() + 2 * i, values[i]);
  TiffAddData(list, stream, tag, ttShort, uint32_t(values.size()), b.data(), int64_t(b.size()), aborting);
}

// Directories must be in ascending tag order. The stable sort keeps duplicates in the order they
// were added, so the first added is the one TiffFindTag returns.
void TiffSortTags(TTIFFTagList& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const TTIFFTagEntry& a, const TTIFFTagEntry& b) { return a.Tag < b.Tag; });
}

// Sorts the caller's list in place and writes the entry count, 12 bytes an entry and the next
// pointer: three entries take 42 bytes. Call it after all values are added. The returned offset is
// for the header or a parent entry to point at, and is 0 if the write was refused for size.
uint32_t TiffWriteIFD(TStream& stream, TTIFFTagList& list, uint32_t nextOffset, std::atomic<bool>& aborting) {
  TiffSortTags(list);
  std::vector<uint8_t> b(2 + 12 * list.size() + 4);
  PutLe16(b.data(), uint16_t(list.size()));
  for (size_t i = 0; i < list.size(); ++i) {
    uint8_t* p = b.data() + 2 + 12 * i;
    PutLe16(p, list[i].Tag);
    PutLe16(p + 2, list[i].Type);
    PutLe32(p + 4, list[i].Count);
    PutLe32(p + 8, list[i].Value);
  }
  PutLe32(b.data() + b.size() - 4, nextOffset);
  return TiffWriteValueData(stream, b.data(), int64_t(b.size()), aborting);
}

// Starts at millionths and cuts the denominator by tens until the numerator fits a signed 32-bit
// field: 72.5 gives 72500000/1000000, while 5000 would need 5000000000 and becomes
// 500000000/100000. Infinities and NaN give 0/1.
int64_t FloatToRational(double value, int64_t& denominator) {
  denominator = 1000000;
  if (!std::isfinite(value)) {
    denominator = 1;
    return 0;
  }
  while (denominator > 1 && std::fabs(double(denominator) * value) > 2147483640.0) denominator /= 10;
  const double n = std::nearbyint(double(denominator) * value);
  // Beyond 32 bits even a denominator of 1 cannot hold it: clamp.
  return int64_t(std::clamp(n, -2147483648.0, 2147483647.0));
}
