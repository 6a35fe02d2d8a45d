#include "imageio/codecs/tifccitt.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "imagemodel/iestreams.h"

namespace {

// --- the code tables of ITU-T T.4 ---

struct TFaxCode {
  uint8_t length;
  uint16_t code;
};

// Terminating codes of runs 0..63.
constexpr TFaxCode kWhiteTerm[64] = {
    {8, 0x35}, {6, 0x07}, {4, 0x07}, {4, 0x08}, {4, 0x0B}, {4, 0x0C}, {4, 0x0E}, {4, 0x0F}, {5, 0x13}, {5, 0x14},
    {5, 0x07}, {5, 0x08}, {6, 0x08}, {6, 0x03}, {6, 0x34}, {6, 0x35}, {6, 0x2A}, {6, 0x2B}, {7, 0x27}, {7, 0x0C},
    {7, 0x08}, {7, 0x17}, {7, 0x03}, {7, 0x04}, {7, 0x28}, {7, 0x2B}, {7, 0x13}, {7, 0x24}, {7, 0x18}, {8, 0x02},
    {8, 0x03}, {8, 0x1A}, {8, 0x1B}, {8, 0x12}, {8, 0x13}, {8, 0x14}, {8, 0x15}, {8, 0x16}, {8, 0x17}, {8, 0x28},
    {8, 0x29}, {8, 0x2A}, {8, 0x2B}, {8, 0x2C}, {8, 0x2D}, {8, 0x04}, {8, 0x05}, {8, 0x0A}, {8, 0x0B}, {8, 0x52},
    {8, 0x53}, {8, 0x54}, {8, 0x55}, {8, 0x24}, {8, 0x25}, {8, 0x58}, {8, 0x59}, {8, 0x5A}, {8, 0x5B}, {8, 0x4A},
    {8, 0x4B}, {8, 0x32}, {8, 0x33}, {8, 0x34}};
constexpr TFaxCode kBlackTerm[64] = {
    {10, 0x37}, {3, 0x02},  {2, 0x03},  {2, 0x02},  {3, 0x03},  {4, 0x03},  {4, 0x02},  {5, 0x03},
    {6, 0x05},  {6, 0x04},  {7, 0x04},  {7, 0x05},  {7, 0x07},  {8, 0x04},  {8, 0x07},  {9, 0x18},
    {10, 0x17}, {10, 0x18}, {10, 0x08}, {11, 0x67}, {11, 0x68}, {11, 0x6C}, {11, 0x37}, {11, 0x28},
    {11, 0x17}, {11, 0x18}, {12, 0xCA}, {12, 0xCB}, {12, 0xCC}, {12, 0xCD}, {12, 0x68}, {12, 0x69},
    {12, 0x6A}, {12, 0x6B}, {12, 0xD2}, {12, 0xD3}, {12, 0xD4}, {12, 0xD5}, {12, 0xD6}, {12, 0xD7},
    {12, 0x6C}, {12, 0x6D}, {12, 0xDA}, {12, 0xDB}, {12, 0x54}, {12, 0x55}, {12, 0x56}, {12, 0x57},
    {12, 0x64}, {12, 0x65}, {12, 0x52}, {12, 0x53}, {12, 0x24}, {12, 0x37}, {12, 0x38}, {12, 0x27},
    {12, 0x28}, {12, 0x58}, {12, 0x59}, {12, 0x2B}, {12, 0x2C}, {12, 0x5A}, {12, 0x66}, {12, 0x67}};
// Make-up codes of runs 64..2560 in steps of 64 (index run / 64 - 1); from
// 1792 on both colours share T.4's extended make-up codes.
constexpr TFaxCode kWhiteMakeUp[40] = {
    {5, 0x1B},  {5, 0x12},  {6, 0x17},  {7, 0x37},  {8, 0x36},  {8, 0x37},  {8, 0x64},  {8, 0x65},
    {8, 0x68},  {8, 0x67},  {9, 0xCC},  {9, 0xCD},  {9, 0xD2},  {9, 0xD3},  {9, 0xD4},  {9, 0xD5},
    {9, 0xD6},  {9, 0xD7},  {9, 0xD8},  {9, 0xD9},  {9, 0xDA},  {9, 0xDB},  {9, 0x98},  {9, 0x99},
    {9, 0x9A},  {6, 0x18},  {9, 0x9B},  {11, 0x08}, {11, 0x0C}, {11, 0x0D}, {12, 0x12}, {12, 0x13},
    {12, 0x14}, {12, 0x15}, {12, 0x16}, {12, 0x17}, {12, 0x1C}, {12, 0x1D}, {12, 0x1E}, {12, 0x1F}};
constexpr TFaxCode kBlackMakeUp[40] = {
    {10, 0x0F}, {12, 0xC8}, {12, 0xC9}, {12, 0x5B}, {12, 0x33}, {12, 0x34}, {12, 0x35}, {13, 0x6C},
    {13, 0x6D}, {13, 0x4A}, {13, 0x4B}, {13, 0x4C}, {13, 0x4D}, {13, 0x72}, {13, 0x73}, {13, 0x74},
    {13, 0x75}, {13, 0x76}, {13, 0x77}, {13, 0x52}, {13, 0x53}, {13, 0x54}, {13, 0x55}, {13, 0x5A},
    {13, 0x5B}, {13, 0x64}, {13, 0x65}, {11, 0x08}, {11, 0x0C}, {11, 0x0D}, {12, 0x12}, {12, 0x13},
    {12, 0x14}, {12, 0x15}, {12, 0x16}, {12, 0x17}, {12, 0x1C}, {12, 0x1D}, {12, 0x1E}, {12, 0x1F}};

constexpr TFaxCode kEol{12, 0x001};
constexpr TFaxCode kPass{4, 0x1};
constexpr TFaxCode kHorizontal{3, 0x1};
// Vertical codes by b1 - a1 + 3: VR3, VR2, VR1, V0, VL1, VL2, VL3.
constexpr TFaxCode kVertical[7] = {{7, 0x03}, {6, 0x03}, {3, 0x03}, {1, 0x1}, {3, 0x02}, {6, 0x02}, {7, 0x02}};

// --- decoding tables: the next 13 bits of the stream to the run code they
// begin with. Built once, on first use (a function-local static, so two
// threads decoding at once see one finished table). ---

constexpr int kLookupBits = 13;

struct TRunEntry {
  uint8_t length = 0;   // 0: no code starts with these bits
  bool makeUp = false;  // a make-up code (the colour stays)
  int16_t run = 0;
};

struct TRunTables {
  std::array<TRunEntry, 1 << kLookupBits> white;
  std::array<TRunEntry, 1 << kLookupBits> black;
};

void AddRunCode(std::array<TRunEntry, 1 << kLookupBits>& t, const TFaxCode& c, int32_t run, bool makeUp) {
  const int shift = kLookupBits - c.length;
  for (uint32_t i = uint32_t(c.code) << shift; i < (uint32_t(c.code) + 1) << shift; ++i)
    t[i] = {c.length, makeUp, int16_t(run)};
}

const TRunTables& RunTables() {
  static const TRunTables tables = [] {
    TRunTables t;
    for (int32_t run = 0; run < 64; ++run) {
      AddRunCode(t.white, kWhiteTerm[run], run, false);
      AddRunCode(t.black, kBlackTerm[run], run, false);
    }
    for (int32_t i = 0; i < 40; ++i) {
      AddRunCode(t.white, kWhiteMakeUp[i], (i + 1) * 64, true);
      AddRunCode(t.black, kBlackMakeUp[i], (i + 1) * 64, true);
    }
    return t;
  }();
  return tables;
}

constexpr std::array<uint8_t, 256> kReversed = [] {
  std::array<uint8_t, 256> r{};
  for (int i = 0; i < 256; ++i) {
    uint8_t v = 0;
    for (int b = 0; b < 8; ++b)
      if (i & (1 << b)) v |= uint8_t(0x80 >> b);
    r[size_t(i)] = v;
  }
  return r;
}();

// --- the bit reader: bits past the end of the data read as 0 ---

struct TBitReader {
  const uint8_t* data;
  int64_t dataLen;
  int64_t limit;    // dataLen * 8
  bool reversed;    // fill order 2
  int64_t fastEnd;  // below it, eight bytes of data start at the position's byte (fill order 1)

  uint8_t Byte(int64_t i) const {
    if (i >= dataLen) return 0;
    return reversed ? kReversed[data[i]] : data[i];
  }
  // The 32 bits from bitPos, the first in the most significant position.
  uint32_t Peek32(int64_t bitPos) const {
    const int64_t i = bitPos >> 3;
    uint64_t v;
    if (bitPos < fastEnd) {
      std::memcpy(&v, data + i, 8);
      if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    } else {
      v = 0;
      for (int k = 0; k < 5; ++k) v = (v << 8) | Byte(i + k);
      v <<= 24;
    }
    return uint32_t((v << (bitPos & 7)) >> 32);
  }
  int Bit(int64_t bitPos) const { return (Byte(bitPos >> 3) >> (7 - (bitPos & 7))) & 1; }
  // Zero bits from bitPos up to the first 1 or the end of the data.
  int64_t CountZeros(int64_t bitPos) const {
    int64_t n = 0;
    while (bitPos + n < limit) {
      const uint32_t w = Peek32(bitPos + n);
      if (w != 0) return std::min(n + std::countl_zero(w), limit - bitPos);
      n += 32;
    }
    return limit - bitPos;
  }
};

TBitReader MakeReader(const uint8_t* data, int64_t dataLen, int32_t fillOrder) {
  if (!data || dataLen < 0) dataLen = 0;
  const int64_t limit = dataLen > (INT64_MAX >> 3) ? INT64_MAX : dataLen * 8;
  const bool reversed = fillOrder == 2;
  return {data, dataLen, limit, reversed, reversed || dataLen < 8 ? 0 : (dataLen - 7) * 8};
}

enum class TRunKind { Terminating, MakeUp, Eol, Invalid, NoCode, EndOfData };

struct TRunCode {
  TRunKind kind;
  int32_t length;
  int32_t run;
};

// The run code at bitPos in the colour's table. Eight or more zero bits
// start no run code: they are an EOL (eleven zeros and a 1, or more zeros
// as fill before it) or, with fewer zeros before the 1, an invalid code
// that is consumed without effect.
TRunCode DecodeRunCode(const TBitReader& in, int64_t bitPos, bool white) {
  if (bitPos >= in.limit) return {TRunKind::EndOfData, 0, 0};
  const uint32_t w = in.Peek32(bitPos);
  TRunCode r;
  if ((w >> 24) == 0) {
    const int64_t zeros = in.CountZeros(bitPos);
    if (zeros >= 11)
      r = {TRunKind::Eol, int32_t(std::min<int64_t>(zeros + 1, INT32_MAX)), 0};
    else
      r = {TRunKind::Invalid, int32_t(zeros + 1), 0};
  } else {
    const TRunEntry& e = (white ? RunTables().white : RunTables().black)[w >> (32 - kLookupBits)];
    if (e.length == 0) return {TRunKind::NoCode, 0, 0};
    r = {e.makeUp ? TRunKind::MakeUp : TRunKind::Terminating, e.length, e.run};
  }
  if (bitPos + r.length > in.limit) return {TRunKind::EndOfData, 0, 0};
  return r;
}

// --- row helpers ---

int64_t RowBytes(int32_t width) { return (int64_t(width) + 7) / 8; }

// Clears `count` pixels from `start`, clipped to the row: the partial
// bytes at both ends through masks, the whole ones between at once.
void ClearRun(uint8_t* row, int64_t start, int64_t count, int32_t width) {
  const int64_t end = count > 0 ? std::min<int64_t>(start + count, width) : start;
  start = std::max<int64_t>(start, 0);
  if (end <= start) return;
  const int64_t first = start >> 3, last = (end - 1) >> 3;
  const uint8_t headMask = uint8_t(0xFF >> (start & 7));
  const uint8_t tailMask = uint8_t(0xFF << (7 - ((end - 1) & 7)));
  if (first == last) {
    row[first] &= uint8_t(~(headMask & tailMask));
    return;
  }
  row[first] &= uint8_t(~headMask);
  if (last > first + 1) std::memset(row + first + 1, 0, size_t(last - first - 1));
  row[last] &= uint8_t(~tailMask);
}

// The first position >= start whose bit equals `bit`, or width. Positions
// below 0 read as set. Bytes are flipped so that the bits sought are 1; the
// rest of the first byte is looked at first, then eight bytes at a time.
inline int64_t FindBit(const uint8_t* row, int64_t start, int32_t width, int bit) {
  if (start < 0) {
    if (bit) return start;
    start = 0;
  }
  if (start >= width) return width;
  const uint8_t flip = bit ? 0x00 : 0xFF;
  int64_t i = start >> 3;
  const uint8_t first = uint8_t((row[i] ^ flip) & (0xFF >> (start & 7)));
  if (first) return std::min<int64_t>(i * 8 + std::countl_zero(first), width);
  const int64_t bytes = (int64_t(width) + 7) >> 3;
  const uint64_t flipWord = bit ? 0 : ~uint64_t(0);
  for (++i; i + 8 <= bytes; i += 8) {
    uint64_t word;
    std::memcpy(&word, row + i, 8);
    word ^= flipWord;
    if (word) {
      // Pixel order is byte order, then most significant bit first.
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
      return std::min<int64_t>(i * 8 + std::countl_zero(word), width);
    }
  }
  for (; i < bytes; ++i) {
    const uint8_t b = uint8_t(row[i] ^ flip);
    if (b) return std::min<int64_t>(i * 8 + std::countl_zero(b), width);
  }
  return width;
}

// Reads make-up codes and one terminating code; -1 when anything else comes
// (an EOL, an invalid code, the end of the data). Where the data hold every
// bit of the longest code, a code in the table is taken straight away.
int64_t ReadRunLength(const TBitReader& in, int64_t& bitPos, bool white) {
  const auto& table = white ? RunTables().white : RunTables().black;
  int64_t sum = 0;
  for (;;) {
    if (bitPos < in.fastEnd) {
      const TRunEntry& e = table[in.Peek32(bitPos) >> (32 - kLookupBits)];
      if (e.length != 0) {
        bitPos += e.length;
        sum += e.run;
        if (!e.makeUp) return sum;
        continue;
      }
    }
    const TRunCode c = DecodeRunCode(in, bitPos, white);
    if (c.kind != TRunKind::Terminating && c.kind != TRunKind::MakeUp) {
      bitPos += c.length;
      return -1;
    }
    bitPos += c.length;
    sum += c.run;
    if (c.kind == TRunKind::Terminating) return sum;
  }
}

// `damaged` is set (never cleared) for codes that match nothing, runs past
// the row's end, and a row the data or an EOL end before its width: what
// the decoder passes over or fills in.
int64_t DecodeRow1D(uint8_t* row, const TBitReader& in, int64_t bitPos, int32_t width, bool& damaged) {
  std::memset(row, 0xFF, size_t(RowBytes(width)));
  bool white = true;
  bool makeUp = false;
  bool started = false;  // a run code of this row has been read
  int64_t pos = 0;
  while (pos < width || makeUp) {
    const TRunCode c = DecodeRunCode(in, bitPos, white);
    if (c.kind == TRunKind::EndOfData) {
      // The end of the data acts as an EOL.
      if (!white) ClearRun(row, pos, int64_t(width) - pos, width);
      damaged = true;
      return std::min(bitPos, in.limit);
    }
    if (c.kind == TRunKind::NoCode) {
      ++bitPos;  // resynchronise bit by bit
      damaged = true;
      continue;
    }
    bitPos += c.length;
    if (c.kind == TRunKind::Eol) {
      if (!started) continue;  // leading EOLs and fill
      if (!white) ClearRun(row, pos, int64_t(width) - pos, width);
      damaged = true;
      break;
    }
    if (c.kind == TRunKind::Invalid) {
      damaged = true;
      continue;
    }
    started = true;
    if (!white) ClearRun(row, pos, c.run, width);
    pos = std::min<int64_t>(pos + c.run, int64_t(width) + 1);
    makeUp = c.kind == TRunKind::MakeUp;
    if (!makeUp) white = !white;
  }
  damaged |= pos > width;
  return bitPos;
}

enum class TMode { V, Pass, Horizontal, Uncompressed, Eol, Invalid, EndOfData };

struct TModeCode {
  TMode mode;
  int32_t length;
  int32_t offset;  // b1 - a1... as a1 = b1 + offset for vertical modes
};

// The modes whose codes fit in seven bits (every one but the extensions and
// EOL), by the next seven bits of the stream; length 0 where six or more
// zeros lead (vertical and pass come first in TMode, as the decoder takes
// them on one path).
constexpr std::array<TModeCode, 128> kModes = [] {
  std::array<TModeCode, 128> t{};
  t.fill({TMode::Invalid, 0, 0});
  auto add = [&t](const TFaxCode& c, TMode mode, int32_t offset) {
    const int shift = 7 - c.length;
    for (uint32_t i = uint32_t(c.code) << shift; i < (uint32_t(c.code) + 1) << shift; ++i)
      t[i] = {mode, c.length, offset};
  };
  // kVertical is indexed by b1 - a1 + 3; a1 = b1 + offset.
  for (int32_t k = 0; k < 7; ++k) add(kVertical[k], TMode::V, 3 - k);
  add(kPass, TMode::Pass, 0);
  add(kHorizontal, TMode::Horizontal, 0);
  return t;
}();

TModeCode DecodeMode(const TBitReader& in, int64_t bitPos) {
  if (bitPos >= in.limit) return {TMode::EndOfData, 0, 0};
  const uint32_t w = in.Peek32(bitPos);
  TModeCode m = kModes[w >> 25];
  if (m.length == 0) {
    m = {TMode::Invalid, 1, 0};
    switch (std::countl_zero(w)) {
      case 6:  // 0000001111: the two-dimensional extension into uncompressed mode
        if ((w >> 22) == 0x0F) m = {TMode::Uncompressed, 10, 0};
        break;
      case 8:  // 000000001111: the one-dimensional extension into uncompressed mode
        if ((w >> 20) == 0x0F) m = {TMode::Uncompressed, 12, 0};
        break;
      case 7:
      case 9:
      case 10:
        break;
      default: {
        // Eleven or more zeros: an EOL, any zeros before it being fill.
        const int64_t zeros = in.CountZeros(bitPos);
        if (bitPos + zeros >= in.limit) return {TMode::EndOfData, 0, 0};
        m = {TMode::Eol, int32_t(std::min<int64_t>(zeros + 1, INT32_MAX)), 0};
      }
    }
  }
  if (bitPos + m.length > in.limit) return {TMode::EndOfData, 0, 0};
  return m;
}

// The changing elements of a row from its start, white before the first:
// even entries turn black, odd ones white. Three entries of the width
// follow, so that the element after any found one (and the one after that)
// can be read without a check. The room is kept from row to row, never
// shrunk: clearing a width's worth of entries a row would cost more than
// finding them.
struct TChanges {
  std::vector<int32_t> at;
  int32_t width = -1;  // of the row they belong to; -1: none yet

  // Room for a row of `w` pixels: w + 4 entries.
  int32_t* Start(int32_t w) {
    if (at.size() < size_t(w) + 4) at.resize(size_t(w) + 4);
    width = w;
    return at.data();
  }
  // Ends the list after n entries.
  void End(size_t n) { at[n] = at[n + 1] = at[n + 2] = width; }
};

// The changing elements of `row`. `whiteBit` is the bit value of white (0
// in the encoding form, 1 in the decoding form). A pixel differs from the
// one before it where the row and the row shifted by one pixel differ:
// that takes 64 pixels at a time, then one step per change.
void RowChanges(const uint8_t* row, int32_t width, int whiteBit, TChanges& changes) {
  int32_t* out = changes.Start(width);
  size_t n = 0;
  const int64_t bytes = (int64_t(width) + 7) >> 3;
  uint64_t before = uint64_t(whiteBit);  // the pixel before the word
  // Pixel order is byte order, then most significant bit first.
  auto take = [&](uint64_t edges, int64_t first) {
    while (edges) {
      const int bit = std::countl_zero(edges);
      if (first + bit >= width) return;  // padding past the row's end
      out[n++] = int32_t(first + bit);
      edges &= ~(uint64_t(1) << (63 - bit));
    }
  };
  int64_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    uint64_t word;
    std::memcpy(&word, row + i, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    take(word ^ ((word >> 1) | (before << 63)), i * 8);
    before = word & 1;
  }
  for (; i < bytes; ++i) {
    const uint64_t word = uint64_t(row[i]) << 56;
    take((word ^ ((word >> 1) | (before << 63))) & (uint64_t(0xFF) << 56), i * 8);
    before = row[i] & 1;
  }
  changes.End(n);
}

// The black runs of a row being decoded (each [from, to) clipped to the
// row). Runs that come left to right, apart or touching, are kept as the
// row's changing elements: the row is then filled from them a word at a
// time, and they serve as the next row's reference without another look at
// its bytes. A run that overlaps or precedes the last one (damaged data
// moving a0 back) switches to painting the row, whose changes are then
// found from its bytes.
class TBlackRuns {
 public:
  // `changes` gets the row's changing elements in RowChanges' form.
  // Kept runs lie a pixel apart at least: width + 1 entries at most.
  TBlackRuns(uint8_t* row, int32_t width, TChanges& changes)
      : row_(row), width_(width), changes_(changes), out_(changes.Start(width)) {}

  void Add(int64_t from, int64_t to) { Paint(from, to, true); }

  // Add when `black`. The colour alternates without a pattern a predictor
  // could learn, so the kept list is written whatever it is, and only the
  // count and the end move.
  void Paint(int64_t from, int64_t to, bool black) {
    to = std::min<int64_t>(to, width_);
    from = black ? std::max<int64_t>(from, 0) : to;
    const bool some = to > from;
    if (some & (from < last_)) [[unlikely]] {
      if (!painting_) StartPainting();
      ClearRun(row_, from, to - from, width_);
      return;
    }
    // A run that begins where the last one ends lengthens it. Nothing is
    // kept for an empty run; the two entries past the list are room.
    const bool touches = some & (from == last_);
    const size_t at = touches ? n_ - 2 : n_;
    out_[at] = touches ? out_[at] : int32_t(from);
    out_[at + 1] = int32_t(to);
    n_ = some ? at + 2 : n_;
    last_ = some ? to : last_;
  }

  // The row was painted by someone else (a one-dimensional row).
  void TakePaintedRow() {
    painting_ = true;
    last_ = INT64_MAX;
    n_ = 0;
  }

  void Finish() {
    if (painting_) {
      RowChanges(row_, width_, 1, changes_);
      return;
    }
    FillRow();
    changes_.End(n_);
  }

 private:
  void StartPainting() {
    painting_ = true;
    last_ = INT64_MAX;  // every later run is painted
    std::memset(row_, 0xFF, size_t(RowBytes(width_)));
    for (size_t k = 0; k < n_; k += 2) ClearRun(row_, out_[k], int64_t(out_[k + 1]) - out_[k], width_);
    n_ = 0;
  }

  // The row from the kept changes, 64 pixels a word: each change flips its
  // word from its pixel on, then every word is flipped whole when an odd
  // number of changes came before it. No branch depends on the runs.
  // Padding past the width stays set (white), as runs end at the width.
  void FillRow() {
    thread_local std::vector<uint64_t> words;
    const size_t count = (size_t(width_) + 63) / 64;
    words.assign(count + 1, 0);  // a change at the width may fall in the word past the row
    uint64_t* w = words.data();
    // The changes of a word come together: their flips gather in a register
    // that is stored, not added to memory, at every step (a read of the word
    // just written would wait for the store).
    size_t at = 0;
    uint64_t flips = 0;
    for (size_t k = 0; k < n_; ++k) {
      const size_t word = size_t(out_[k]) >> 6;
      w[at] = flips;
      flips = (word == at ? flips : 0) ^ (~uint64_t(0) >> (out_[k] & 63));
      at = word;
    }
    w[at] = flips;
    const int64_t bytes = RowBytes(width_);
    uint64_t black = 0;  // all set after an odd number of changes
    for (size_t i = 0; i < count; ++i) {
      uint64_t word = w[i] ^ black;
      black = 0 - (word & 1);
      word = ~word;                          // set bits white
      const int64_t first = int64_t(i) * 8;  // the word's first byte
      if (first + 8 <= bytes) {
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        std::memcpy(row_ + first, &word, 8);
      } else {
        for (int64_t b = first; b < bytes; ++b, word <<= 8) row_[b] = uint8_t(word >> 56);
      }
    }
  }

  uint8_t* row_;
  int32_t width_;
  TChanges& changes_;
  int32_t* out_;
  size_t n_ = 0;
  int64_t last_ = -1;  // the end of the last kept run
  bool painting_ = false;
};

// T.4 uncompressed mode from a0 until its exit code (T.4 table 8): a code
// word of n bits up to its first 1 stands for n - 1 white pixels and one
// black (n = 1..5) or five white pixels (n = 6); n = 7..11 is an exit with
// n - 7 white pixels, followed by the tag bit of the next run's colour (1
// black). The new a0; `white` is the colour that follows.
int64_t DecodeUncompressed(TBlackRuns& runs, const TBitReader& in, int64_t& bitPos, int64_t a0, int32_t width,
                           bool& white, bool& damaged) {
  a0 = std::max<int64_t>(a0, 0);
  while (a0 < width && bitPos < in.limit) {
    const uint32_t w = in.Peek32(bitPos);
    const int n = std::countl_zero(w) + 1;
    if (n > 11 || bitPos + n > in.limit) {
      bitPos = std::min(bitPos + 11, in.limit);
      damaged = true;
      break;
    }
    bitPos += n;
    if (n <= 5) {
      a0 += n - 1;
      runs.Add(a0, a0 + 1);
      a0 += 1;
    } else if (n == 6) {
      a0 += 5;
    } else {
      a0 += n - 7;
      if (bitPos < in.limit) white = in.Bit(bitPos) == 0;
      ++bitPos;
      break;
    }
  }
  return a0;
}

// `damaged` as for DecodeRow1D; also for a changing element left of the
// one before it.
int64_t DecodeRow2D(uint8_t* row, const TBitReader& in, int64_t bitPos, uint8_t* refRow, int32_t width, bool& damaged) {
  // b1 and b2 come from the reference row's changing elements; the index
  // follows a0 (back too, as damaged codes can move a0 left). The reference
  // row is most often the row decoded just before: its changes are kept,
  // with a copy of the row to tell.
  thread_local TChanges reference, decoded;
  thread_local std::vector<uint8_t> lastRow;
  const size_t bytes = size_t(RowBytes(width));
  if (reference.width != width || lastRow.size() != bytes || std::memcmp(lastRow.data(), refRow, bytes) != 0)
    RowChanges(refRow, width, 1, reference);
  const int32_t* r = reference.at.data();
  size_t j = 0;
  TBlackRuns runs(row, width, decoded);
  int64_t a0 = -1;
  bool white = true;
  bool started = false;  // a mode other than EOL has been read in this row
  // Vertical and pass modes (nine in ten codes of a page) share one path
  // without branches on the mode: the target is b1 + offset (vertical) or
  // b2 (pass), painted black after a black a0; vertical changes the colour.
  auto verticalOrPass = [&](const TModeCode& m) {
    // b1: the first change on the reference row after a0 to the colour
    // opposite a0's (after white a0 an even element). It is most often the
    // next element or the one after, stepped to without a branch: the
    // elements rise (the three ends past the list are the width, beyond any
    // a0 here), so those of the next three at or before a0 are the steps.
    j += size_t(r[j] <= a0) + size_t(r[j + 1] <= a0) + size_t(r[j + 2] <= a0);
    while (r[j] <= a0) ++j;
    const bool pass = m.mode == TMode::Pass;
    const int64_t target = r[j + size_t((j & 1) == size_t(white)) + size_t(pass)] + m.offset;
    runs.Paint(a0, target, !white);
    white ^= !pass;
    // Valid codes move a0 right, and the elements before j stay at or
    // before it; a damaged vertical code can move it left of them.
    if (target < a0) [[unlikely]] {
      damaged = true;
      while (j > 0 && r[j - 1] > target) --j;
    }
    a0 = target;
    started = true;
  };
  // While eight bytes remain (fill order 1), the codes come from a
  // register holding the stream from bitPos (`held` bits of it), refilled
  // when fewer than a horizontal code with two run codes are left: vertical
  // and pass codes, and horizontal ones whose two runs are single
  // terminating codes. Everything else goes through DecodeMode.
  const TRunTables& runTables = RunTables();
  uint64_t stream = 0;
  int32_t held = 0;
  while (a0 < width && bitPos < in.limit) {
    if (held < 3 + 2 * kLookupBits && bitPos < in.fastEnd) {
      std::memcpy(&stream, in.data + (bitPos >> 3), 8);
      if constexpr (std::endian::native == std::endian::little) stream = __builtin_bswap64(stream);
      stream <<= bitPos & 7;
      held = 64 - int32_t(bitPos & 7);
    }
    if (held >= 7) {
      const TModeCode& m = kModes[stream >> 57];
      if (m.mode <= TMode::Pass) {
        stream <<= m.length;
        held -= m.length;
        bitPos += m.length;
        verticalOrPass(m);
        continue;
      }
      if (m.mode == TMode::Horizontal && held >= 3 + 2 * kLookupBits) {
        const uint64_t runs1 = stream << 3;
        const TRunEntry& e1 = (white ? runTables.white : runTables.black)[runs1 >> (64 - kLookupBits)];
        const TRunEntry& e2 = (white ? runTables.black : runTables.white)[(runs1 << e1.length) >> (64 - kLookupBits)];
        if (e1.length != 0 && !e1.makeUp && e2.length != 0 && !e2.makeUp) {
          const int32_t length = 3 + e1.length + e2.length;
          stream <<= length;
          held -= length;
          bitPos += length;
          a0 = std::max<int64_t>(a0, 0);
          runs.Paint(a0, a0 + e1.run, !white);
          a0 += e1.run;
          runs.Paint(a0, a0 + e2.run, white);
          a0 += e2.run;
          started = true;
          continue;
        }
      }
    }
    held = 0;  // the codes below move bitPos by themselves
    const int64_t codeStart = bitPos;
    const TModeCode m = DecodeMode(in, bitPos);
    if (m.mode == TMode::EndOfData) {
      damaged = true;
      break;
    }
    bitPos += m.length;
    if (m.mode <= TMode::Pass) {
      verticalOrPass(m);
      continue;
    }
    if (m.mode == TMode::Eol) {
      if (started) {
        // An EOL inside the row ends it in the current colour; the next
        // row begins with it.
        if (!white) runs.Add(a0, a0 + width - std::max<int64_t>(a0, 0));
        bitPos = codeStart;
        damaged = true;
        break;
      }
      // The T.4 tag bit: 1, the row is coded one-dimensionally.
      const int tag = bitPos < in.limit ? in.Bit(bitPos) : 0;
      ++bitPos;
      if (tag) {
        bitPos = DecodeRow1D(row, in, bitPos, width, damaged);
        runs.TakePaintedRow();
        break;
      }
      continue;
    }
    if (m.mode == TMode::Invalid) {  // resynchronise bit by bit
      damaged = true;
      continue;
    }
    started = true;
    if (m.mode == TMode::Horizontal) {
      const int64_t run1 = ReadRunLength(in, bitPos, white);
      const int64_t run2 = run1 < 0 ? -1 : ReadRunLength(in, bitPos, !white);
      if (run1 < 0 || run2 < 0) {
        damaged = true;
        continue;
      }
      a0 = std::max<int64_t>(a0, 0);
      if (!white) runs.Add(a0, a0 + run1);
      a0 += run1;
      if (white) runs.Add(a0, a0 + run2);
      a0 += run2;
      continue;
    }
    a0 = DecodeUncompressed(runs, in, bitPos, a0, width, white, damaged);  // uncompressed mode
  }
  damaged |= a0 > width;
  runs.Finish();
  std::swap(reference, decoded);
  std::memcpy(refRow, row, bytes);
  lastRow.assign(row, row + bytes);
  return bitPos;
}

// --- encoding ---

inline void PutCode(uint8_t* buffer, int64_t& bitPos, const TFaxCode& c) {
  CcittPutBits(buffer, bitPos, c.length, c.code);
}

// A scratch buffer holding the carried bits, then room for one row. The
// buffer is the thread's own and stays zero between rows: only the bytes a
// row used are cleared again, not the room a row could need at worst.
struct TRowOutput {
  std::vector<uint8_t>& bytes;
  int64_t bitPos = 0;

  TRowOutput(int32_t width, const TCcittCarry& carry) : bytes(Scratch()) {
    const size_t size = size_t(CcittRowBufferSize(width));
    if (bytes.size() < size) bytes.resize(size, 0);
    if (carry.bits > 0) CcittPutBits(bytes.data(), bitPos, carry.bits, uint32_t(carry.byte >> (8 - carry.bits)));
  }
  ~TRowOutput() { std::memset(bytes.data(), 0, std::min(bytes.size(), size_t((bitPos + 7) >> 3))); }
  TRowOutput(const TRowOutput&) = delete;
  TRowOutput& operator=(const TRowOutput&) = delete;
  static std::vector<uint8_t>& Scratch() {
    thread_local std::vector<uint8_t> scratch;
    return scratch;
  }
  void PadToByte() { bitPos = (bitPos + 7) & ~int64_t(7); }
  // Writes the whole bytes and carries the partial one.
  void Flush(TStream& stream, int32_t fillOrder, const TIOProgressRecord& progress, TCcittCarry& carry) {
    const int64_t whole = bitPos >> 3;
    carry.bits = int32_t(bitPos & 7);
    carry.byte = carry.bits ? bytes[size_t(whole)] : 0;
    if (fillOrder == 2)
      for (int64_t i = 0; i < whole; ++i) bytes[size_t(i)] = kReversed[bytes[size_t(i)]];
    if (whole > 0) WriteOrAbort(stream, progress, bytes.data(), whole);
  }
};

void KeepReference(std::vector<uint8_t>& refRow, const uint8_t* row, int32_t width) {
  const size_t n = size_t((RowBytes(width) + 3) & ~int64_t(3));
  refRow.assign(n, 0);
  std::memcpy(refRow.data(), row, size_t(RowBytes(width)));
}

bool BadWidth(int32_t width) { return width <= 0; }

}  // namespace

// --- decoding ---

int64_t CcittDecodeRow1D(uint8_t* row, const uint8_t* data, int64_t dataLen, int32_t fillOrder, int64_t bitPos,
                         int32_t width, bool* damaged) {
  if (BadWidth(width)) return bitPos;
  bool bad = false;
  const int64_t end = DecodeRow1D(row, MakeReader(data, dataLen, fillOrder), std::max<int64_t>(bitPos, 0), width, bad);
  if (damaged) *damaged |= bad;
  return end;
}

int64_t CcittDecodeRowMH(uint8_t* row, const uint8_t* data, int64_t dataLen, int32_t fillOrder, int32_t width,
                         bool* damaged) {
  if (BadWidth(width)) return 0;
  const TBitReader in = MakeReader(data, dataLen, fillOrder);
  bool bad = false;
  const int64_t bits = DecodeRow1D(row, in, 0, width, bad);
  if (damaged) *damaged |= bad;
  return std::min((bits + 7) >> 3, in.dataLen);
}

int64_t CcittDecodeRow2D(uint8_t* row, const uint8_t* data, int64_t dataLen, bool /*fillBeforeEOL*/, int32_t fillOrder,
                         int64_t bitPos, uint8_t* refRow, int32_t width, bool* damaged) {
  // Zero bits before an EOL are taken as fill whether or not the file says
  // so: no valid code begins with eleven zeros.
  if (BadWidth(width)) return bitPos;
  bool bad = false;
  const int64_t end =
      DecodeRow2D(row, MakeReader(data, dataLen, fillOrder), std::max<int64_t>(bitPos, 0), refRow, width, bad);
  if (damaged) *damaged |= bad;
  return end;
}

// --- encoding building blocks ---

void CcittPutBits(uint8_t* buffer, int64_t& bitPos, int32_t count, uint32_t code) {
  if (count > 0 && count <= 24) {
    // One shift places the code after the bits already in its first byte;
    // it then touches two to four bytes, no more than it fills.
    const int64_t i = bitPos >> 3;
    const int32_t shift = int32_t(bitPos & 7);
    const uint32_t v = (code & ((1u << count) - 1)) << (32 - count - shift);
    const int32_t last = (shift + count - 1) >> 3;
    buffer[i] |= uint8_t(v >> 24);
    if (last >= 1) buffer[i + 1] |= uint8_t(v >> 16);
    if (last >= 2) buffer[i + 2] |= uint8_t(v >> 8);
    if (last >= 3) buffer[i + 3] |= uint8_t(v);
    bitPos += count;
    return;
  }
  while (count > 0) {
    const int32_t free = 8 - int32_t(bitPos & 7);
    const int32_t take = std::min(free, count);
    const uint32_t bits = (code >> (count - take)) & ((1u << take) - 1);
    buffer[bitPos >> 3] |= uint8_t(bits << (free - take));
    bitPos += take;
    count -= take;
  }
}

void CcittPutRun(uint8_t* buffer, int64_t& bitPos, int64_t run, bool white) {
  const TFaxCode* makeUp = white ? kWhiteMakeUp : kBlackMakeUp;
  while (run > 63) {
    const int64_t part = run > 2560 ? 2560 : run / 64 * 64;
    PutCode(buffer, bitPos, makeUp[part / 64 - 1]);
    run -= part;
  }
  PutCode(buffer, bitPos, (white ? kWhiteTerm : kBlackTerm)[run]);
}

void CcittEncodeRuns(const uint8_t* row, int32_t width, uint8_t* buffer, int64_t& bitPos) {
  int64_t pos = 0;
  bool white = true;
  while (pos < width) {
    const int64_t next = FindBit(row, pos, width, white ? 1 : 0);
    CcittPutRun(buffer, bitPos, next - pos, white);
    pos = next;
    white = !white;
  }
}

// T.6 coding over the changing elements of both rows, found once a row:
// a1 and a2 are the coding row's next two elements after a0; b1 is the
// reference row's first element after a0 that turns to the colour opposite
// a0's, b2 the element after it. a0 only moves right, so each row's index
// only moves forward.
void CcittEncodeRow2D(const uint8_t* row, const uint8_t* refRow, int32_t width, uint8_t* buffer, int64_t& bitPos) {
  // The reference row is most often the row coded just before: its
  // changes are kept, with a copy of the row to tell.
  thread_local TChanges coding, reference;
  thread_local std::vector<uint8_t> lastRow;
  const size_t bytes = size_t(RowBytes(width));
  if (coding.width == width && lastRow.size() == bytes && std::memcmp(lastRow.data(), refRow, bytes) == 0)
    std::swap(coding, reference);
  else
    RowChanges(refRow, width, 0, reference);
  RowChanges(row, width, 0, coding);
  lastRow.assign(row, row + bytes);
  const int32_t* c = coding.at.data();
  const int32_t* r = reference.at.data();
  size_t k = 0, j = 0;  // the first elements after a0
  int64_t a0 = -1;      // the imaginary white pixel before the row
  bool black = false;   // a0's colour
  for (;;) {
    while (c[k] <= a0) ++k;
    while (r[j] <= a0) ++j;
    // Even elements turn black: after a white a0, b1 is an even one.
    const size_t jb1 = j + ((j & 1) != size_t(black));
    const int64_t a1 = c[k], b1 = r[jb1], b2 = r[jb1 + 1];
    if (b2 < a1) {
      PutCode(buffer, bitPos, kPass);
      a0 = b2;
    } else if (const int64_t d = b1 - a1; d >= -3 && d <= 3) {
      PutCode(buffer, bitPos, kVertical[d + 3]);
      a0 = a1;
      black = !black;
    } else {
      const int64_t a2 = c[k + 1];
      const int64_t from = std::max<int64_t>(a0, 0);
      PutCode(buffer, bitPos, kHorizontal);
      CcittPutRun(buffer, bitPos, a1 - from, !black);
      CcittPutRun(buffer, bitPos, a2 - a1, black);
      a0 = a2;
    }
    if (a0 >= width) break;
  }
}

int64_t CcittRowBufferSize(int32_t width) {
  // Each coding step moves a0 by at least one pixel and costs at most a
  // horizontal code with two terminating codes (27 bits) plus make-up codes
  // (at most 13 bits per 64 pixels): five bytes a pixel is ample.
  return (int64_t(std::max(width, 0)) + 2) * 5 + 64;
}

// --- stream encoders ---

void CcittEncodeRowMH(const uint8_t* row, int32_t width, TStream& stream, int32_t fillOrder,
                      const TIOProgressRecord& progress) {
  if (!row || BadWidth(width)) return;
  TCcittCarry carry;
  TRowOutput out(width, carry);
  CcittEncodeRuns(row, width, out.bytes.data(), out.bitPos);
  out.PadToByte();
  out.Flush(stream, fillOrder, progress, carry);
}

void CcittEncodeRow1D(const uint8_t* row, int32_t width, TStream& stream, int32_t fillOrder,
                      const TIOProgressRecord& progress, TCcittCarry& carry) {
  if (!row || BadWidth(width)) {
    TRowOutput out(0, carry);
    out.PadToByte();
    out.Flush(stream, fillOrder, progress, carry);
    return;
  }
  TRowOutput out(width, carry);
  CcittEncodeRuns(row, width, out.bytes.data(), out.bitPos);
  out.Flush(stream, fillOrder, progress, carry);
}

void CcittEncodeRowG3(const uint8_t* row, int32_t width, TStream& stream, int32_t fillOrder,
                      const TIOProgressRecord& progress, std::vector<uint8_t>& refRow, TCcittCarry& carry) {
  TRowOutput out(row ? std::max(width, 0) : 0, carry);
  PutCode(out.bytes.data(), out.bitPos, kEol);
  if (!row || BadWidth(width)) {
    out.PadToByte();
    out.Flush(stream, fillOrder, progress, carry);
    refRow.clear();
    return;
  }
  if (refRow.empty()) {
    CcittPutBits(out.bytes.data(), out.bitPos, 1, 1);
    CcittEncodeRuns(row, width, out.bytes.data(), out.bitPos);
  } else {
    CcittPutBits(out.bytes.data(), out.bitPos, 1, 0);
    CcittEncodeRow2D(row, refRow.data(), width, out.bytes.data(), out.bitPos);
  }
  KeepReference(refRow, row, width);
  out.Flush(stream, fillOrder, progress, carry);
}

void CcittEncodeRowG4(const uint8_t* row, int32_t width, TStream& stream, int32_t fillOrder,
                      const TIOProgressRecord& progress, std::vector<uint8_t>& refRow, TCcittCarry& carry) {
  TRowOutput out(row ? std::max(width, 0) : 0, carry);
  if (!row || BadWidth(width)) {
    PutCode(out.bytes.data(), out.bitPos, kEol);
    PutCode(out.bytes.data(), out.bitPos, kEol);
    out.PadToByte();
    out.Flush(stream, fillOrder, progress, carry);
    refRow.clear();
    return;
  }
  if (refRow.empty()) refRow.assign(size_t((RowBytes(width) + 3) & ~int64_t(3)), 0);
  CcittEncodeRow2D(row, refRow.data(), width, out.bytes.data(), out.bitPos);
  KeepReference(refRow, row, width);
  out.Flush(stream, fillOrder, progress, carry);
}
