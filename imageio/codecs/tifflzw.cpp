#include "imageio/codecs/tifflzw.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/stream.h"

namespace {

constexpr int32_t kClear = 256;
constexpr int32_t kEndOfInfo = 257;
constexpr int32_t kFirstCode = 258;
constexpr int32_t kTableSize = 4096;  // codes 0..4095 at 12 bits
constexpr int32_t kLongestString = kTableSize;

// --- decoder ---

// Every string of the table is a string the decoder already wrote out: the
// previous code's string followed by the first byte written after it. The
// output since the last Clear is kept in one window, and an entry is where
// its string stands there; decoding a code copies those bytes in one piece
// instead of walking a chain of prefixes. Clear drops every entry, so the
// window holds at most what one table's worth of codes can write.
struct TLzwEntry {
  uint32_t offset;
  uint32_t length;
};

// Bytes a string copy may write past its end (a fixed-size copy of a short
// string); the window keeps them spare.
constexpr int64_t kCopySlack = 16;

struct TLzwDecoder {
  const uint8_t* data = nullptr;
  int64_t dataLen = 0;
  int64_t bitPos = 0;
  int64_t bitLimit = 0;
  int32_t rowLen = 0;
  int32_t width = 9;
  int32_t nextCode = kFirstCode;
  bool havePrevious = false;  // false at the start and right after Clear
  int64_t previousAt = 0;     // where the previous code's string stands
  int64_t previousLength = 0;
  bool handedOut = false;  // a row was returned; the next call moves past it
  bool ended = false;
  bool failed = false;
  int64_t rowStart = 0;  // window offset of the row being filled
  int64_t fill = 0;      // bytes written into the window
  std::vector<uint8_t> window;
  TLzwEntry table[kTableSize];
};

// Room for `more` bytes (and the copy slack) after the fill.
inline void Reserve(TLzwDecoder& d, int64_t more) {
  const int64_t need = d.fill + more + kCopySlack;
  if (need > int64_t(d.window.size())) d.window.resize(size_t(std::max<int64_t>(need, 2 * int64_t(d.window.size()))));
}

// The next code, or -1 when fewer than `width` bits are left.
inline int32_t ReadCode(TLzwDecoder& d) {
  if (d.bitPos + d.width > d.bitLimit) return -1;
  const int64_t byte = d.bitPos >> 3;
  const int shift = int(d.bitPos & 7);
  d.bitPos += d.width;
  if (byte + 8 <= d.dataLen) {
    uint64_t word;
    std::memcpy(&word, d.data + byte, 8);
    word = __builtin_bswap64(word);
    return int32_t((word << shift) >> (64 - d.width));
  }
  uint32_t word = 0;
  for (int64_t i = 0; i < 4; ++i) word = (word << 8) | (byte + i < d.dataLen ? d.data[byte + i] : 0u);
  return int32_t((word << shift) >> (32 - d.width));
}

// Copies `length` bytes from an earlier place of the window to the fill;
// the source ends at or before the fill.
inline void CopyString(uint8_t* window, int64_t from, int64_t to, int64_t length) {
  if (length <= kCopySlack) {
    uint8_t piece[kCopySlack];
    std::memcpy(piece, window + from, kCopySlack);
    std::memcpy(window + to, piece, kCopySlack);
  } else {
    std::memcpy(window + to, window + from, size_t(length));
  }
}

// Adds the previous string plus the byte that follows it (the first byte
// just written); false when the table is full.
inline bool AddEntry(TLzwDecoder& d) {
  if (d.nextCode >= kTableSize) return false;
  d.table[d.nextCode] = {uint32_t(d.previousAt), uint32_t(d.previousLength + 1)};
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

// Clear: the entries go, and with them every byte before the row being
// filled.
void ClearTable(TLzwDecoder& d) {
  d.nextCode = kFirstCode;
  d.width = 9;
  d.havePrevious = false;
  if (d.rowStart > 0) {
    std::memmove(d.window.data(), d.window.data() + d.rowStart, size_t(d.fill - d.rowStart));
    d.fill -= d.rowStart;
    d.rowStart = 0;
  }
}

uint8_t* DecodeRow(TLzwDecoder& d) {
  if (d.failed) return nullptr;
  if (d.ended && d.handedOut) {
    // Every row after the strip's end is zero; no entry looks back anymore.
    std::memset(d.window.data(), 0, size_t(d.rowLen));
    return d.window.data();
  }
  if (d.handedOut) d.rowStart += d.rowLen;
  d.handedOut = false;
  // Clear moves the row to the window's start: the row's end is taken anew.
  while (d.fill < d.rowStart + d.rowLen) {
    const int32_t code = d.ended ? -1 : ReadCode(d);
    if (code < 0 || code == kEndOfInfo) {
      const int64_t rowEnd = d.rowStart + d.rowLen;
      // The strip ends before the image does: the rest of the row is zero.
      d.ended = true;
      Reserve(d, rowEnd - d.fill);
      std::memset(d.window.data() + d.fill, 0, size_t(rowEnd - d.fill));
      d.fill = rowEnd;
      break;
    }
    if (code == kClear) {
      ClearTable(d);
      continue;
    }
    const int64_t at = d.fill;
    int64_t length;
    if (code < kClear) {
      Reserve(d, 1);
      d.window[size_t(at)] = uint8_t(code);
      length = 1;
    } else if (code >= kFirstCode && code < d.nextCode) {
      length = d.table[code].length;
      Reserve(d, length);
      CopyString(d.window.data(), d.table[code].offset, at, length);
    } else if (code == d.nextCode && d.havePrevious) {
      // The string just being defined: the previous one and its own first
      // byte.
      length = d.previousLength + 1;
      Reserve(d, length);
      CopyString(d.window.data(), d.previousAt, at, d.previousLength);
      d.window[size_t(at + d.previousLength)] = d.window[size_t(d.previousAt)];
    } else {
      // Beyond the next free code, or a table code with nothing before it.
      d.failed = true;
      return nullptr;
    }
    if (d.havePrevious && !AddEntry(d)) {
      d.failed = true;
      return nullptr;
    }
    d.fill = at + length;
    d.havePrevious = true;
    d.previousAt = at;
    d.previousLength = length;
  }
  d.handedOut = true;
  return d.window.data() + d.rowStart;
}

// --- encoder ---

// The classic compress program hashes 4094 strings into 5003 slots by
// byte and prefix bits laid over each other; at that load, and with keys
// that differ only where they overlap, the probe chains grow long. Here a
// multiplicative hash spreads the keys over four times the table size and
// a miss looks at the next slot, most often in the same cache line. The
// codes written are the same, since they depend only on the strings, not
// on where they are kept.
constexpr int32_t kHashBits = 14;
constexpr int32_t kHashSize = 1 << kHashBits;
constexpr int32_t kEncoderClearAt = 4094;
constexpr int32_t kOutBufferSize = 8192;
// A slot holds its string's key (the byte above the prefix code, 20 bits)
// above the string's code (12 bits), so that a look-up reads one word. No
// key is all ones (prefix codes stay below kEncoderClearAt), so all ones
// marks a free slot.
constexpr uint32_t kFreeSlot = UINT32_MAX;

struct TLzwEncoder {
  TStream* stream = nullptr;
  uint32_t slots[kHashSize];
  // The slots taken since the last Clear: a Clear frees only those.
  uint16_t taken[kEncoderClearAt];
  int32_t takenCount = 0;
  int32_t width = 9;
  int32_t maxCode = 511;
  int32_t nextCode = kFirstCode;
  bool clearFlag = false;
  uint32_t acc = 0;  // pending bits, right-aligned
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

void ClearHash(TLzwEncoder& e) {
  for (int32_t i = 0; i < e.takenCount; ++i) e.slots[e.taken[i]] = kFreeSlot;
  e.takenCount = 0;
}

void EncodeBytes(TLzwEncoder& e, const uint8_t* data, int32_t count) {
  int32_t i = 0;
  if (e.prefix < 0) {
    if (count <= 0) return;
    e.prefix = data[i++];
  }
  int32_t prefix = e.prefix;
  for (; i < count; ++i) {
    const int32_t c = data[i];
    const uint32_t key = (uint32_t(c) << 12) | uint32_t(prefix);
    int32_t slot = int32_t((key * 0x9E3779B1u) >> (32 - kHashBits));
    uint32_t entry = e.slots[slot];
    if ((entry >> 12) == key) {
      prefix = int32_t(entry & 0xFFF);
      continue;
    }
    if (entry != kFreeSlot) {
      bool found = false;
      do {
        slot = (slot + 1) & (kHashSize - 1);
        entry = e.slots[slot];
        if ((entry >> 12) == key) {
          found = true;
          break;
        }
      } while (entry != kFreeSlot);
      if (found) {
        prefix = int32_t(entry & 0xFFF);
        continue;
      }
    }
    PutCode(e, prefix);
    prefix = c;
    if (e.nextCode < kEncoderClearAt) {
      e.slots[slot] = (key << 12) | uint32_t(e.nextCode++);
      e.taken[e.takenCount++] = uint16_t(slot);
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

uint8_t* TiffLzwDecode(const uint8_t* data, int64_t dataLen, int32_t rowLen, void** ctx, bool* ended) {
  if (!ctx) return nullptr;
  auto* d = static_cast<TLzwDecoder*>(*ctx);
  if (d) {
    if (!data) {
      delete d;
      return nullptr;
    }
    uint8_t* row = DecodeRow(*d);
    if (ended) *ended = d->ended;
    return row;
  }
  if (!data || dataLen < 0 || rowLen <= 0) return nullptr;
  d = new (std::nothrow) TLzwDecoder;
  if (!d) return nullptr;
  try {
    d->window.resize(size_t(rowLen) + kLongestString + kCopySlack);
  } catch (const std::bad_alloc&) {
    delete d;
    return nullptr;
  }
  d->data = data;
  d->dataLen = dataLen;
  d->bitLimit = dataLen > (INT64_MAX >> 3) ? INT64_MAX : dataLen * 8;
  d->rowLen = rowLen;
  *ctx = d;
  uint8_t* row = DecodeRow(*d);
  if (ended) *ended = d->ended;
  return row;
}

void TiffLzwEncode(const uint8_t* data, int32_t count, TStream* stream, void** ctx) {
  if (!ctx) return;
  auto* e = static_cast<TLzwEncoder*>(*ctx);
  if (!e) {
    if (!data || !stream) return;
    e = new TLzwEncoder;
    e->stream = stream;
    std::fill(std::begin(e->slots), std::end(e->slots), kFreeSlot);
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
