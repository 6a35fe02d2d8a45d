// GIF's variable-width LZW: codes of 3 to 12 bits, least significant bit
// first, in sub-blocks of up to 255 bytes.

#include "imageio/codecs/gif/giflzw.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "imageio/boundedreader.h"

int64_t MeasureGifSubBlocks(TIEBoundedReader& in, bool* terminated) {
  int64_t total = 0;
  if (terminated) *terminated = false;
  while (in.Remaining() > 0) {
    const uint8_t len = in.U8();
    if (len == 0) {
      if (terminated) *terminated = true;
      break;
    }
    const int64_t n = std::min<int64_t>(len, in.Remaining());
    total += n;
    in.Skip(n);
  }
  return total;
}

namespace {

constexpr int32_t kMaxCodes = 4096;
constexpr int32_t kMaxWidth = 12;

// The data sub-blocks of one frame, joined. The stream ends up after the
// zero-length block (or at its end when that is missing).
std::vector<uint8_t> CollectSubBlocks(TStream& stream) {
  std::vector<uint8_t> data;
  TIEBoundedReader in(stream, -1, 64 * 1024);
  // The lengths first, so that the bytes are gathered without regrowing.
  data.reserve(size_t(MeasureGifSubBlocks(in)));
  in.SeekTo(0);
  for (;;) {
    const uint8_t len = in.U8();
    if (!in.Ok() || len == 0) break;
    const size_t old = data.size();
    data.resize(old + len);
    const int64_t got = in.ReadUpTo(data.data() + old, len);
    data.resize(old + size_t(got));
    if (got < len) break;
  }
  in.Release();
  return data;
}

// The frame's rows in the order the data stores them (the four passes of
// an interlaced frame), each asked of the sink when the first of its pixels
// arrives. Done once every row is full, or when the sink gives no row.
class StoredRows {
 public:
  StoredRows(TGifRowSink& sink, int32_t width, int32_t height, bool interlaced)
      : sink_(sink), width_(width), height_(height), interlaced_(interlaced) {
    Begin(0);
  }
  bool Done() const { return row_ == nullptr; }
  // Pixels the current row still takes, and where the next one goes.
  int32_t Room() const { return width_ - col_; }
  uint8_t* At() const { return row_ + col_; }
  // n pixels (n <= Room()) were written at At().
  void Advance(int32_t n) {
    col_ += n;
    if (col_ == width_) Begin(NextRow());
  }

 private:
  static constexpr int32_t kPassStart[4] = {0, 4, 2, 1};
  static constexpr int32_t kPassStep[4] = {8, 8, 4, 2};

  // The stored row after y, or height_ once the frame is full.
  int32_t NextRow() {
    if (!interlaced_) return y_ + 1;
    int32_t y = y_ + kPassStep[pass_];
    while (y >= height_ && pass_ < 3) y = kPassStart[++pass_];
    return y;
  }
  void Begin(int32_t y) {
    y_ = y;
    col_ = 0;
    row_ = y < height_ ? sink_.Row(y) : nullptr;
    if (y >= height_) sink_.Filled();
  }

  TGifRowSink& sink_;
  int32_t width_, height_;
  bool interlaced_;
  int32_t pass_ = 0, y_ = 0, col_ = 0;
  uint8_t* row_ = nullptr;
};

// How a frame's codes decoded.
enum class Decoded {
  Clean,   // as the format codes them (data that end early included)
  Beyond,  // filled the frame with codes beyond the table among them
  Refused  // garbled: more likely noise than a frame
};

// Decodes into `rows`; a stream that ends (data or frame) early is no
// failure: what was decoded stands. A code beyond the table's next entry
// is read as that entry, as other decoders read it, when the frame is then
// filled (Beyond); a frame left short after one is refused, and so is a
// frame whose first code is no root (the table holds nothing else then).
Decoded DecodeCodes(const std::vector<uint8_t>& data, int32_t minCodeSize, StoredRows& rows) {
  struct Table {
    std::array<uint16_t, kMaxCodes> prefix;
    std::array<uint16_t, kMaxCodes> length;
    std::array<uint8_t, kMaxCodes> suffix;
    std::array<uint8_t, kMaxCodes> first;
    std::array<uint8_t, kMaxCodes> string;  // one string unwound, across a row's end
  };
  // Left unset: only the roots below are read before the decoding adds an
  // entry, and a frame of a few pixels adds a few.
  auto t = std::make_unique_for_overwrite<Table>();
  const int32_t clear = 1 << minCodeSize, eoi = clear + 1;
  for (int32_t i = 0; i < clear; ++i) {
    t->prefix[size_t(i)] = 0;
    t->length[size_t(i)] = 1;
    t->suffix[size_t(i)] = uint8_t(i);
    t->first[size_t(i)] = uint8_t(i);
  }
  // A stream whose first code is not Clear starts as if it were.
  int32_t width = minCodeSize + 1, next = clear + 2, limit = 1 << width, prev = -1;
  uint32_t bits = 0;
  int32_t bitCount = 0;
  bool beyond = false, painted = false;
  size_t byte = 0;
  const uint8_t* const src = data.data();
  const size_t size = data.size();

  // The previous code's string followed by `suffix`.
  auto addEntry = [&](uint8_t suffix) {
    t->prefix[size_t(next)] = uint16_t(prev);
    t->suffix[size_t(next)] = suffix;
    t->first[size_t(next)] = t->first[size_t(prev)];
    t->length[size_t(next)] = uint16_t(t->length[size_t(prev)] + 1);
    ++next;
  };
  // Writes the string of `code`: unwound straight into the row when it
  // fits there, else unwound aside and copied across the rows' ends
  // (dropping what falls past the frame).
  auto emit = [&](int32_t code) {
    const int32_t len = t->length[size_t(code)];
    if (len <= rows.Room()) {
      uint8_t* out = rows.At();
      for (int32_t p = len - 1; p >= 0; --p) {
        out[p] = t->suffix[size_t(code)];
        code = t->prefix[size_t(code)];
      }
      rows.Advance(len);
      return;
    }
    uint8_t* s = t->string.data();
    for (int32_t p = len - 1; p >= 0; --p) {
      s[p] = t->suffix[size_t(code)];
      code = t->prefix[size_t(code)];
    }
    for (int32_t p = 0; p < len && !rows.Done();) {
      const int32_t n = std::min(len - p, rows.Room());
      std::memcpy(rows.At(), s + p, size_t(n));
      rows.Advance(n);
      p += n;
    }
  };

  while (!rows.Done()) {
    while (bitCount < width) {
      if (byte >= size) return beyond ? Decoded::Refused : Decoded::Clean;  // the data ended early
      bits |= uint32_t(src[byte++]) << bitCount;
      bitCount += 8;
    }
    int32_t code = int32_t(bits & ((1u << width) - 1));
    bits >>= width;
    bitCount -= width;

    if (code == clear) {
      width = minCodeSize + 1;
      next = clear + 2;
      limit = 1 << width;
      prev = -1;
      continue;
    }
    if (code == eoi) break;
    if (prev < 0) {
      // The first code after a Clear must be a root. The frame's first one
      // that is none starts no picture; after a later Clear it reads as 0.
      if (code >= clear && !painted) return Decoded::Refused;
      beyond = beyond || code >= clear;
      const int32_t root = code < clear ? code : 0;
      painted = true;
      *rows.At() = uint8_t(root);
      rows.Advance(1);
      prev = root;
      continue;
    }
    if (code < next) {
      // A full table without a Clear (a deferred clear): codes go on
      // being read at 12 bits and no entry is added until the Clear comes.
      if (next < kMaxCodes) addEntry(t->first[size_t(code)]);
      emit(code);
    } else {
      // The entry about to be made (the previous string and its own first
      // index). A code beyond it names no string; other decoders read it
      // as this one, and so does this.
      beyond = beyond || code > next;
      addEntry(t->first[size_t(prev)]);
      code = next - 1;
      emit(code);
    }
    if (next == limit && width < kMaxWidth) {
      ++width;
      limit <<= 1;
    }
    prev = code;
  }
  if (!beyond) return Decoded::Clean;
  return rows.Done() ? Decoded::Beyond : Decoded::Refused;
}

}  // namespace

void GifLzwDecode(TStream& stream, int32_t height, int32_t width, bool interlaced, TGifRowSink& rows) {
  const int64_t start = stream.Position();
  uint8_t minCodeSize = 0;
  // The format's sizes are 2 to 8; larger ones up to the 12-bit codes'
  // limit are read as other decoders read them.
  if (stream.Read(&minCodeSize, 1) != 1 || minCodeSize < 2 || minCodeSize >= kMaxWidth) {
    stream.SetPosition(start);
    return;
  }
  const std::vector<uint8_t> data = CollectSubBlocks(stream);
  if (data.empty() || width <= 0 || height <= 0) return;
  StoredRows stored(rows, width, height, interlaced);
  switch (DecodeCodes(data, minCodeSize, stored)) {
    case Decoded::Clean:
      break;
    case Decoded::Beyond:
      rows.CodesBeyondTable();
      break;
    case Decoded::Refused:
      stream.SetPosition(start);
      break;
  }
}

namespace {

// The hashing LZW of the classic compress program, with GIF's packets.
class LzwEncoder {
 public:
  LzwEncoder(TStream& stream, int32_t initBits) : stream_(stream), init_(initBits) {
    clear_ = 1 << initBits;
    eoi_ = clear_ + 1;
    ResetWidth();
    next_ = clear_ + 2;
  }

  void Encode(const uint8_t* pixels, int64_t count, const std::vector<int32_t>& rowOrder, int32_t width) {
    const uint8_t mask = uint8_t((1 << init_) - 1);
    ClearTable();
    Output(clear_);
    if (count == 0) {
      Finish();
      return;
    }
    int32_t prefix = -1;
    for (int32_t y : rowOrder) {
      const uint8_t* row = pixels + int64_t(y) * width;
      for (int32_t x = 0; x < width; ++x) {
        const int32_t c = row[x] & mask;
        if (prefix < 0) {
          prefix = c;
          continue;
        }
        const int32_t key = (c << 12) + prefix;
        int32_t i = (c << 4) ^ prefix;
        if (keys_[size_t(i)] == key) {
          prefix = codes_[size_t(i)];
          continue;
        }
        if (keys_[size_t(i)] >= 0) {
          const int32_t disp = i == 0 ? 1 : kHashSize - i;
          bool found = false;
          for (;;) {
            i -= disp;
            if (i < 0) i += kHashSize;
            if (keys_[size_t(i)] == key) {
              found = true;
              break;
            }
            if (keys_[size_t(i)] < 0) break;
          }
          if (found) {
            prefix = codes_[size_t(i)];
            continue;
          }
        }
        Output(prefix);
        prefix = c;
        if (next_ < kMaxCodes) {
          codes_[size_t(i)] = uint16_t(next_++);
          keys_[size_t(i)] = key;
        } else {
          ClearTable();
          next_ = clear_ + 2;
          clearFlag_ = true;
          Output(clear_);
        }
      }
    }
    Output(prefix);
    Finish();
  }

 private:
  static constexpr int32_t kHashSize = 5003;  // a prime about a fifth above 4096

  void ResetWidth() {
    bits_ = init_ + 1;
    maxCode_ = (1 << bits_) - 1;
  }
  void ClearTable() { keys_.fill(-1); }

  void Output(int32_t code) {
    acc_ |= uint32_t(code) << accBits_;
    accBits_ += bits_;
    while (accBits_ >= 8) {
      PutByte(uint8_t(acc_));
      acc_ >>= 8;
      accBits_ -= 8;
    }
    if (clearFlag_) {
      ResetWidth();
      clearFlag_ = false;
    } else if (next_ > maxCode_) {
      ++bits_;
      maxCode_ = bits_ == kMaxWidth ? kMaxCodes : (1 << bits_) - 1;
    }
  }
  void Finish() {
    Output(eoi_);
    if (accBits_ > 0) PutByte(uint8_t(acc_));
    FlushPacket();
    const uint8_t terminator = 0;
    stream_.WriteBuffer(&terminator, 1);
  }
  void PutByte(uint8_t b) {
    packet_[size_t(fill_++) + 1] = b;
    if (fill_ == kPacketSize) FlushPacket();
  }
  void FlushPacket() {
    if (fill_ == 0) return;
    packet_[0] = uint8_t(fill_);
    stream_.WriteBuffer(packet_.data(), fill_ + 1);
    fill_ = 0;
  }

  static constexpr int32_t kPacketSize = 254;
  TStream& stream_;
  int32_t init_, clear_ = 0, eoi_ = 0, next_ = 0, bits_ = 0, maxCode_ = 0;
  bool clearFlag_ = false;
  uint32_t acc_ = 0;
  int32_t accBits_ = 0;
  int32_t fill_ = 0;
  std::array<int32_t, kHashSize> keys_{};
  std::array<uint16_t, kHashSize> codes_{};
  std::array<uint8_t, kPacketSize + 1> packet_{};
};

}  // namespace

void GifLzwEncode(TStream& stream, int32_t height, int32_t width, bool interlaced, const uint8_t* buffer,
                  int32_t bitsPerPixel) {
  const int32_t init = std::clamp(bitsPerPixel, 2, 8);
  const uint8_t sizeByte = uint8_t(init);
  stream.WriteBuffer(&sizeByte, 1);
  if (width < 0) width = 0;
  if (height < 0) height = 0;
  std::vector<int32_t> rows;
  rows.reserve(size_t(height));
  if (interlaced)
    ForEachInterlacedRow(height, [&](int32_t y) { rows.push_back(y); });
  else
    for (int32_t y = 0; y < height; ++y) rows.push_back(y);
  auto encoder = std::make_unique<LzwEncoder>(stream, init);
  encoder->Encode(buffer, int64_t(width) * height, rows, width);
}
