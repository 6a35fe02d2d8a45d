#include "imageio/codecs/tifflzw.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform/stream.h"

namespace {

constexpr int32_t kClear = 256;
constexpr int32_t kEndOfInfo = 257;
constexpr int32_t kFirstCode = 258;
constexpr int32_t kTableSize = 4096;  // codes 0..4095 at 12 bits
constexpr int32_t kLongestString = kTableSize;

// --- decoder ---

// A table string is kept as its last byte and the code of the string
// without it; writing one walks the chain backwards into place. The table
// then has a fixed size, however long the strings get.
struct TLzwEntry {
  uint16_t prefix;
  uint16_t length;
  uint8_t last;
  uint8_t first;
};

struct TLzwDecoder {
  const uint8_t* data = nullptr;
  int64_t dataLen = 0;
  int64_t bitPos = 0;
  int64_t bitLimit = 0;
  int32_t rowLen = 0;
  int32_t fill = 0;  // bytes decoded into `row`, a string's tail may pass rowLen
  int32_t width = 9;
  int32_t nextCode = kFirstCode;
  // -1: nothing decoded yet (the first code is also its own previous
  // code); -2: right after a Clear (the next code adds no entry).
  int32_t previous = -1;
  bool ended = false;
  bool failed = false;
  TLzwEntry table[kTableSize];
  std::unique_ptr<uint8_t[]> row;  // rowLen + kLongestString bytes
};

void ResetTable(TLzwDecoder& d) {
  d.nextCode = kFirstCode;
  d.width = 9;
}

// The next code, or -1 when fewer than `width` bits are left.
inline int32_t ReadCode(TLzwDecoder& d) {
  if (d.bitPos + d.width > d.bitLimit) return -1;
  const int64_t byte = d.bitPos >> 3;
  uint32_t word;
  if (byte + 4 <= d.dataLen) {
    word = (uint32_t(d.data[byte]) << 24) | (uint32_t(d.data[byte + 1]) << 16) | (uint32_t(d.data[byte + 2]) << 8) |
           uint32_t(d.data[byte + 3]);
  } else {
    word = 0;
    for (int64_t i = 0; i < 4; ++i) word = (word << 8) | (byte + i < d.dataLen ? d.data[byte + i] : 0u);
  }
  word <<= (d.bitPos & 7);
  d.bitPos += d.width;
  return int32_t(word >> (32 - d.width));
}

inline void WriteString(TLzwDecoder& d, int32_t code) {
  const TLzwEntry& e = d.table[code];
  uint8_t* p = d.row.get() + d.fill + e.length - 1;
  d.fill += e.length;
  while (code >= kFirstCode) {
    *p-- = d.table[code].last;
    code = d.table[code].prefix;
  }
  *p = uint8_t(code);
}

// Adds previous + `byte`; false when the table is full.
inline bool AddEntry(TLzwDecoder& d, int32_t previous, uint8_t byte) {
  if (d.nextCode >= kTableSize) return false;
  TLzwEntry& e = d.table[d.nextCode];
  e.prefix = uint16_t(previous);
  e.length = uint16_t(d.table[previous].length + 1);
  e.first = d.table[previous].first;
  e.last = byte;
  ++d.nextCode;
  // The width grows one code early, as TIFF's LZW does.
  if (d.nextCode == 511)
    d.width = 10;
  else if (d.nextCode == 1023)
    d.width = 11;
  else if (d.nextCode == 2047)
    d.width = 12;
  return true;
}

uint8_t* DecodeRow(TLzwDecoder& d) {
  if (d.failed) return nullptr;
  if (d.fill > d.rowLen) {
    std::memmove(d.row.get(), d.row.get() + d.rowLen, size_t(d.fill - d.rowLen));
    d.fill -= d.rowLen;
  } else {
    d.fill = 0;
  }
  while (d.fill < d.rowLen) {
    const int32_t code = d.ended ? -1 : ReadCode(d);
    if (code < 0 || code == kEndOfInfo) {
      // The strip ends before the image does: the rest of the row is zero.
      d.ended = true;
      std::memset(d.row.get() + d.fill, 0, size_t(d.rowLen - d.fill));
      d.fill = d.rowLen;
      break;
    }
    if (code == kClear) {
      ResetTable(d);
      d.previous = -2;
      continue;
    }
    if (d.previous == -1) d.previous = code;  // a strip that does not start with Clear
    // A previous code of -2 (right after Clear) adds no entry.
    const bool hasPrevious =
        d.previous >= 0 && d.previous != kClear && d.previous != kEndOfInfo && d.previous < d.nextCode;
    if (code < kClear || (code >= kFirstCode && code < d.nextCode)) {
      if (hasPrevious && !AddEntry(d, d.previous, d.table[code].first)) d.failed = true;
    } else if (code == d.nextCode && hasPrevious) {
      // The string just being defined: previous + its own first byte.
      if (!AddEntry(d, d.previous, d.table[d.previous].first)) d.failed = true;
    } else {
      // Beyond the next free code, or a table code with nothing before it.
      d.failed = true;
    }
    if (d.failed) return nullptr;
    WriteString(d, code);
    d.previous = code;
  }
  return d.row.get();
}

// --- encoder ---

constexpr int32_t kHashSize = 5003;  // a prime about 80% above the table size
constexpr int32_t kEncoderClearAt = 4094;
constexpr int32_t kOutBufferSize = 8192;

struct TLzwEncoder {
  TStream* stream = nullptr;
  int32_t hashKey[kHashSize];
  uint16_t hashCode[kHashSize];
  int32_t width = 9;
  int32_t maxCode = 511;
  int32_t nextCode = kFirstCode;
  bool clearFlag = false;
  uint32_t acc = 0;   // pending bits, right-aligned
  int32_t accBits = 0;
  int32_t prefix = -1;  // code of the string being built; -1 before any byte
  int32_t outFill = 0;
  uint8_t out[kOutBufferSize];
};

void FlushOut(TLzwEncoder& e) {
  if (e.outFill > 0) e.stream->Write(e.out, e.outFill);
  e.outFill = 0;
}

inline void PutCode(TLzwEncoder& e, int32_t code) {
  e.acc = (e.acc << e.width) | uint32_t(code);
  e.accBits += e.width;
  while (e.accBits >= 8) {
    e.accBits -= 8;
    e.out[e.outFill++] = uint8_t(e.acc >> e.accBits);
    if (e.outFill == kOutBufferSize) FlushOut(e);
  }
  e.acc &= (1u << e.accBits) - 1;
  if (e.clearFlag) {
    e.width = 9;
    e.maxCode = 511;
    e.clearFlag = false;
  } else if (e.nextCode >= e.maxCode && e.width < 12) {
    ++e.width;
    e.maxCode = e.width == 12 ? 4095 : (1 << e.width) - 1;
  }
}

void ClearHash(TLzwEncoder& e) { std::fill(std::begin(e.hashKey), std::end(e.hashKey), -1); }

void EncodeBytes(TLzwEncoder& e, const uint8_t* data, int32_t count) {
  int32_t i = 0;
  if (e.prefix < 0) {
    if (count <= 0) return;
    e.prefix = data[i++];
  }
  int32_t prefix = e.prefix;
  for (; i < count; ++i) {
    const int32_t c = data[i];
    const int32_t key = (c << 12) + prefix;
    int32_t slot = (c << 4) ^ prefix;
    if (e.hashKey[slot] == key) {
      prefix = e.hashCode[slot];
      continue;
    }
    if (e.hashKey[slot] >= 0) {
      const int32_t displacement = slot == 0 ? 1 : kHashSize - slot;
      bool found = false;
      do {
        slot -= displacement;
        if (slot < 0) slot += kHashSize;
        if (e.hashKey[slot] == key) {
          found = true;
          break;
        }
      } while (e.hashKey[slot] > 0);
      if (found) {
        prefix = e.hashCode[slot];
        continue;
      }
    }
    PutCode(e, prefix);
    prefix = c;
    if (e.nextCode < kEncoderClearAt) {
      e.hashKey[slot] = key;
      e.hashCode[slot] = uint16_t(e.nextCode++);
    } else {
      ClearHash(e);
      e.nextCode = kFirstCode;
      e.clearFlag = true;
      PutCode(e, kClear);
    }
  }
  e.prefix = prefix;
}

void FinishStrip(TLzwEncoder& e) {
  if (e.prefix >= 0) PutCode(e, e.prefix);
  PutCode(e, kEndOfInfo);
  if (e.accBits > 0) {
    e.out[e.outFill++] = uint8_t(e.acc << (8 - e.accBits));
    e.accBits = 0;
    if (e.outFill == kOutBufferSize) FlushOut(e);
  }
  FlushOut(e);
}

}  // namespace

uint8_t* TiffLzwDecode(const uint8_t* data, int64_t dataLen, int32_t rowLen, void** ctx) {
  if (!ctx) return nullptr;
  auto* d = static_cast<TLzwDecoder*>(*ctx);
  if (d) {
    if (data) return DecodeRow(*d);
    delete d;
    return nullptr;
  }
  if (!data || dataLen < 0 || rowLen <= 0) return nullptr;
  d = new (std::nothrow) TLzwDecoder;
  if (!d) return nullptr;
  d->row.reset(new (std::nothrow) uint8_t[size_t(rowLen) + kLongestString]);
  if (!d->row) {
    delete d;
    return nullptr;
  }
  d->data = data;
  d->dataLen = dataLen;
  d->bitLimit = dataLen > (INT64_MAX >> 3) ? INT64_MAX : dataLen * 8;
  d->rowLen = rowLen;
  for (int32_t i = 0; i < 256; ++i) d->table[i] = {0, 1, uint8_t(i), uint8_t(i)};
  d->table[kClear] = {0, 0, 0, 0};
  d->table[kEndOfInfo] = {0, 0, 0, 0};
  *ctx = d;
  return DecodeRow(*d);
}

void TiffLzwEncode(const uint8_t* data, int32_t count, TStream* stream, void** ctx) {
  if (!ctx) return;
  auto* e = static_cast<TLzwEncoder*>(*ctx);
  if (!e) {
    if (!data || !stream) return;
    e = new TLzwEncoder;
    e->stream = stream;
    ClearHash(*e);
    PutCode(*e, kClear);
    *ctx = e;
    EncodeBytes(*e, data, count);
    return;
  }
  if (data) {
    EncodeBytes(*e, data, count);
    return;
  }
  FinishStrip(*e);
  delete e;
}
