#include "imageio/formatprobes.h"

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "imageio/byteorder.h"

namespace {

// The stream headers are compared as a string: the bytes read up to the
// first zero byte. So "JFIF" must be followed by a zero to match.
bool LeadingStringEquals(const TIEProbeSource& src, size_t count, const char* text) {
  std::array<uint8_t, 8> buf{};
  if (!src.ReadExact(0, std::span(buf.data(), count))) return false;
  const size_t len = std::strlen(text);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t want = i < len ? static_cast<uint8_t>(text[i]) : 0;
    if (buf[i] != want) return false;
    if (want == 0) return true;
  }
  return len == count;
}

// The first directory of a TIFF structure: byte order and its entries as
// stored in the file (12 bytes each).
struct TiffFirstDirectory {
  bool littleEndian = true;
  std::vector<uint8_t> entries;
  uint16_t count = 0;

  uint16_t U16(const uint8_t* p) const { return littleEndian ? GetLe16(p) : GetBe16(p); }
  uint32_t U32(const uint8_t* p) const { return littleEndian ? GetLe32(p) : GetBe32(p); }

  const uint8_t* Find(uint16_t tag) const {
    for (uint16_t i = 0; i < count; ++i) {
      const uint8_t* e = entries.data() + size_t{i} * 12;
      if (U16(e) == tag) return e;
    }
    return nullptr;
  }
  uint16_t Type(const uint8_t* e) const { return U16(e + 2); }
  uint32_t Count(const uint8_t* e) const { return U32(e + 4); }
  // The inline value: SHORT and BYTE values stand at the start of the value
  // field in file order; other types are the whole 32-bit field.
  uint32_t InlineValue(const uint8_t* e) const {
    switch (Type(e)) {
      case 1:
        return e[8];
      case 3:
        return U16(e + 8);
      default:
        return U32(e + 8);
    }
  }
};

// Reads the header and the first directory. Fails on an unknown byte order,
// an empty directory or entries that reach past the end of the data.
std::optional<TiffFirstDirectory> ReadTiffFirstDirectory(const TIEProbeSource& src, uint32_t* firstOffset = nullptr) {
  std::array<uint8_t, 8> header{};
  if (!src.ReadExact(0, header)) return std::nullopt;
  TiffFirstDirectory dir;
  if (header[0] == 'I' && header[1] == 'I')
    dir.littleEndian = true;
  else if (header[0] == 'M' && header[1] == 'M')
    dir.littleEndian = false;
  else
    return std::nullopt;
  const uint32_t offset = dir.U32(header.data() + 4);
  if (firstOffset) *firstOffset = offset;
  std::array<uint8_t, 2> countBytes{};
  if (!src.ReadExact(offset, countBytes)) return std::nullopt;
  dir.count = dir.U16(countBytes.data());
  if (dir.count == 0) return std::nullopt;
  const uint64_t bytes = uint64_t{dir.count} * 12;
  if (uint64_t{offset} + 2 + bytes > src.Size()) return std::nullopt;
  dir.entries.resize(static_cast<size_t>(bytes));
  if (!src.ReadExact(uint64_t{offset} + 2, dir.entries)) return std::nullopt;
  return dir;
}

// Sequential reading with a small buffer, for the PNM token scanner.
class Cursor {
 public:
  Cursor(const TIEProbeSource& src, uint64_t offset) : src_(src), pos_(offset) {}
  // The next byte, or -1 at the end of the data.
  int Next() {
    if (index_ == filled_) {
      filled_ = src_.ReadAt(pos_, buf_);
      index_ = 0;
      if (filled_ == 0) return -1;
    }
    ++pos_;
    return buf_[index_++];
  }
  uint64_t Position() const { return pos_; }

 private:
  const TIEProbeSource& src_;
  uint64_t pos_;
  std::array<uint8_t, 512> buf_{};
  size_t filled_ = 0;
  size_t index_ = 0;
};

bool IsAlnum(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The decimal value of a PNM header token; -1 when it is not a number.
int32_t PxmTokenValue(const std::string& token) {
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (token.empty() || ec != std::errc() || end != token.data() + token.size()) return -1;
  return value;
}

bool IsIconDirectory(const TIEProbeSource& src, uint16_t wantedType) {
  if (src.Size() <= 22) return false;
  std::array<uint8_t, 6> header{};
  if (!src.ReadExact(0, header)) return false;
  const uint16_t count = GetLe16(header.data() + 4);
  if (GetLe16(header.data()) != 0 || GetLe16(header.data() + 2) != wantedType || count == 0) return false;
  if (6 + uint64_t{count} * 16 > src.Size()) return false;
  std::vector<uint8_t> entries(size_t{count} * 16);
  if (!src.ReadExact(6, entries)) return false;
  for (uint32_t k = 0; k < count; ++k) {
    const uint8_t* e = entries.data() + size_t{k} * 16;
    // An image may not start inside the directory read so far.
    const uint64_t directoryEnd = 6 + uint64_t{k + 1} * 16;
    if (e[3] != 0 || GetLe32(e + 8) == 0 || GetLe32(e + 12) < directoryEnd) return false;
  }
  return true;
}

}  // namespace

bool HasJpegStreamHeader(const TIEProbeSource& src) { return src.Size() > 12 && LeadingStringEquals(src, 5, "JFIF"); }
bool HasPcxStreamHeader(const TIEProbeSource& src) { return src.Size() > 12 && LeadingStringEquals(src, 5, "PCX2"); }
bool HasShortPcxStreamHeader(const TIEProbeSource& src) { return src.Size() > 4 && LeadingStringEquals(src, 4, "PCX"); }
bool HasTiffStreamHeader(const TIEProbeSource& src) { return src.Size() > 12 && LeadingStringEquals(src, 5, "TIFF"); }

bool IsGifStream(const TIEProbeSource& src) {
  std::array<uint8_t, 3> sig{};
  return src.Size() > 13 && src.ReadExact(0, sig) && std::memcmp(sig.data(), "GIF", 3) == 0;
}

bool IsPcxStream(const TIEProbeSource& src) {
  std::array<uint8_t, 2> head{};
  return src.Size() > 128 && src.ReadExact(0, head) && head[0] == 10 && head[1] <= 5;
}

namespace {

// A BigTIFF header: byte order, version 43, offsets of 8 bytes and the
// first directory inside the data. The TIFF reader names the variant.
bool IsBigTiffHeader(const TIEProbeSource& src) {
  std::array<uint8_t, 16> h{};
  if (!src.ReadExact(0, h)) return false;
  const bool le = h[0] == 'I' && h[1] == 'I';
  if (!le && !(h[0] == 'M' && h[1] == 'M')) return false;
  const auto u16 = [&](size_t at) { return le ? GetLe16(h.data() + at) : GetBe16(h.data() + at); };
  if (u16(2) != 43 || u16(4) != 8 || u16(6) != 0) return false;
  const uint64_t low = le ? GetLe32(h.data() + 8) : GetBe32(h.data() + 12);
  const uint64_t high = le ? GetLe32(h.data() + 12) : GetBe32(h.data() + 8);
  return high == 0 && low >= 16 && low < src.Size();
}

}  // namespace

bool IsTiffStream(const TIEProbeSource& src) {
  if (IsBigTiffHeader(src)) return true;
  const uint64_t size = src.Size();
  if (size <= 8) return false;
  std::array<uint8_t, 9> head{};
  if (!src.ReadExact(0, head)) return false;
  const bool le = head[0] == 'I' && head[1] == 'I';
  const bool be = head[0] == 'M' && head[1] == 'M';
  if (!le && !be) return false;
  // The magic number 42 is not tested: variants such as camera formats use
  // others. A big-endian file whose byte 8 is 0xBA is not taken as TIFF.
  const uint32_t offset = le ? GetLe32(head.data() + 4) : GetBe32(head.data() + 4);
  if (offset >= size) return false;
  if (be && head[8] == 0xBA) return false;
  const auto dir = ReadTiffFirstDirectory(src);
  return dir && dir->Find(256) != nullptr && dir->Find(257) != nullptr;
}

bool IsRawInTiff(const TIEProbeSource& src) {
  if (IsBigTiffHeader(src)) return false;  // its directories are of another layout
  const auto dir = ReadTiffFirstDirectory(src);
  if (!dir) return false;
  if (const uint8_t* e = dir->Find(50706); e && dir->Type(e) == 1 && dir->Count(e) == 4) return true;
  if (const uint8_t* e = dir->Find(262); e && dir->Type(e) == 3 && dir->Count(e) == 1) {
    const uint32_t photometric = dir->InlineValue(e);
    if (photometric == 32803 || photometric == 34892) return true;
  }
  if (dir->Find(330) && dir->Find(37398)) {
    const uint8_t* w = dir->Find(256);
    const uint8_t* h = dir->Find(257);
    const uint32_t width = w ? dir->InlineValue(w) : 0;
    const uint32_t height = h ? dir->InlineValue(h) : 0;
    if (width < 200 && height < 200) return true;
  }
  return false;
}

bool IsDicomStream(const TIEProbeSource& src) {
  std::array<uint8_t, 4> magic{};
  return src.ReadExact(128, magic) && std::memcmp(magic.data(), "DICM", 4) == 0;
}

bool IsIcoStream(const TIEProbeSource& src) { return IsIconDirectory(src, 1); }
bool IsCurStream(const TIEProbeSource& src) { return IsIconDirectory(src, 2); }

bool IsTgaStream(const TIEProbeSource& src) {
  std::array<uint8_t, 18> h{};
  if (!src.ReadExact(0, h)) return false;
  const uint8_t mapType = h[1], imageType = h[2], depth = h[16];
  const bool typeOk =
      imageType == 1 || imageType == 2 || imageType == 3 || imageType == 9 || imageType == 10 || imageType == 11;
  const bool depthOk = depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
  return typeOk && depthOk && mapType <= 1 && GetLe16(h.data() + 12) > 0 && GetLe16(h.data() + 14) > 0;
}

namespace {

// One PNM header token from Offset on. With Whole false (the probe) comment
// texts are passed over and long tokens cut: a binary or text file that is
// no PNM would otherwise be copied whole into memory.
std::string NextPxmToken(const TIEProbeSource& src, uint64_t& offset, bool whole) {
  Cursor cur(src, offset);
  std::string token;
  int c = cur.Next();
  // A sign is part of the number it stands before: "-1" is a negative
  // size, never a 1 behind a separator.
  const auto isSign = [](int ch) { return ch == '-' || ch == '+'; };
  while (c >= 0 && !IsAlnum(c) && !isSign(c) && c != '#') c = cur.Next();
  if (c == '#') {
    std::string text;
    for (c = cur.Next(); c >= 0 && c != 10 && c != 13; c = cur.Next()) {
      if (whole) text.push_back(static_cast<char>(c));
    }
    size_t first = 0, last = text.size();
    while (first < last && static_cast<uint8_t>(text[first]) <= ' ') ++first;
    while (last > first && static_cast<uint8_t>(text[last - 1]) <= ' ') --last;
    token = "#" + text.substr(first, last - first);
  } else if (c >= 0) {
    // The byte that ends the token is consumed with it, except a '#': a
    // comment may follow a token directly ("P6#...", "10#...") and must be
    // read as one. A probe keeps only the start of an overlong token, marked
    // so that it reads as neither a magic nor a number.
    constexpr size_t kProbeTokenLimit = 64;
    if (isSign(c)) {
      token.push_back(static_cast<char>(c));
      c = cur.Next();
    }
    for (; c >= 0 && IsAlnum(c); c = cur.Next()) {
      if (whole || token.size() < kProbeTokenLimit)
        token.push_back(static_cast<char>(c));
      else if (token.size() == kProbeTokenLimit)
        token.push_back('!');
    }
  }
  offset = cur.Position() - (c == '#' ? 1 : 0);
  return token;
}

}  // namespace

std::string ReadPxmToken(const TIEProbeSource& src, uint64_t& offset) { return NextPxmToken(src, offset, true); }

bool IsPxmStream(const TIEProbeSource& src) {
  uint64_t offset = 0;
  std::string magic;
  bool bitmapKind = false;
  int32_t width = 0, height = 0;
  for (int i = 0; i < 501 && offset < src.Size(); ++i) {
    const std::string token = NextPxmToken(src, offset, false);
    if (!token.empty() && token[0] == '#') continue;
    if (magic.empty()) {
      magic = token;
      // The family's other members, the arbitrary map (P7, whose header
      // is of named fields) and the floating-point maps (PF, Pf, sized as
      // the others), are the PNM reader's to name.
      const bool floating = magic == "PF" || magic == "Pf";
      if (magic != "P7" && !floating && (magic.size() != 2 || magic[0] != 'P' || magic[1] < '1' || magic[1] > '6'))
        break;
      bitmapKind = magic[1] == '1' || magic[1] == '4' || floating;
    } else if (magic == "P7") {
      for (const char* field : {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL", "TUPLTYPE", "ENDHDR"})
        if (token == field) return true;
      return false;
    } else if (width == 0) {
      // A width that reads 0 is read again from the next token.
      width = PxmTokenValue(token);
    } else if (height == 0) {
      height = PxmTokenValue(token);
      if (bitmapKind) break;  // P1 and P4 have no maximum
    } else {
      break;  // the maximum of a gray or colour kind
    }
  }
  return width >= 1 && height >= 1;
}

int64_t FindJpegStart(const TIEProbeSource& src) {
  std::array<uint8_t, 102> head{};
  const size_t got = src.ReadAt(0, head);
  for (size_t p = 0; p + 2 < got; ++p) {
    if (head[p] == 0xFF && head[p + 1] == 0xD8 && head[p + 2] == 0xFF) return static_cast<int64_t>(p);
  }
  return -1;
}

bool IsJp2Stream(const TIEProbeSource& src) {
  static constexpr uint8_t kSignatureBox[12] = {0, 0, 0, 12, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
  std::array<uint8_t, 12> head{};
  return src.ReadExact(0, head) && std::memcmp(head.data(), kSignatureBox, 12) == 0;
}

bool IsJ2kStream(const TIEProbeSource& src) {
  std::array<uint8_t, 4> head{};
  return src.ReadExact(0, head) && GetBe16(head.data()) == 0xFF4F && GetBe16(head.data() + 2) == 0xFF51;
}

bool IsAviStream(const TIEProbeSource& src) {
  std::array<uint8_t, 12> head{};
  return src.ReadExact(0, head) && std::memcmp(head.data(), "RIFF", 4) == 0 &&
         std::memcmp(head.data() + 8, "AVI ", 4) == 0;
}

bool IsDcxStream(const TIEProbeSource& src) {
  static constexpr uint32_t kDcxSignature = 987654321;
  static constexpr int kMaxPages = 1024;
  std::array<uint8_t, 4> word{};
  if (!src.ReadExact(0, word) || GetLe32(word.data()) != kDcxSignature) return false;
  // The page table ends with a zero offset or after 1024 entries; every
  // page must start inside the data. A table cut short is not DCX.
  for (int i = 0; i < kMaxPages; ++i) {
    if (!src.ReadExact(4 + uint64_t(i) * 4, word)) return false;
    const uint32_t offset = GetLe32(word.data());
    if (offset == 0) break;
    if (offset >= src.Size()) return false;
  }
  return true;
}

bool IsWmfStream(const TIEProbeSource& src) {
  std::array<uint8_t, 4> first{};
  if (!src.ReadExact(0, first)) return false;
  const uint64_t headerAt = GetLe32(first.data()) == 0x9AC6CDD7u ? 22 : 0;
  std::array<uint8_t, 18> h{};
  return src.ReadExact(headerAt, h) && GetLe16(h.data()) == 1 && GetLe16(h.data() + 2) == 9 &&
         GetLe16(h.data() + 16) == 0;
}

bool IsEmfStream(const TIEProbeSource& src) {
  std::array<uint8_t, 44> h{};
  return src.ReadExact(0, h) && GetLe32(h.data()) == 1 && GetLe32(h.data() + 40) == 0x464D4520u;
}

bool IsPsdStream(const TIEProbeSource& src) {
  std::array<uint8_t, 26> h{};
  if (!src.ReadExact(0, h) || std::memcmp(h.data(), "8BPS", 4) != 0) return false;
  const uint16_t version = GetBe16(h.data() + 4), channels = GetBe16(h.data() + 12), depth = GetBe16(h.data() + 22),
                 mode = GetBe16(h.data() + 24);
  return version == 1 && channels >= 1 && channels <= 24 && depth >= 1 && depth <= 16 && mode <= 9;
}
