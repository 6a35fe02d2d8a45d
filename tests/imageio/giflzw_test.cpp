// The GIF LZW coder: round trips at every code size and in interlaced
// order, hand-built code streams for the table's edge cases (a deferred
// clear, EOI after Clear, no leading Clear, a first code that is no root,
// codes beyond the table, code sizes beyond the format's), and the packet
// layout the encoder writes.

#include "imageio/codecs/gif/giflzw.h"

#include <gtest/gtest.h>

#include <vector>

#include "imagemodel/iestreams.h"
#include "iotest_util.h"

namespace {

using iotest::Bytes;

Bytes Encode(const Bytes& indices, int32_t w, int32_t h, bool interlaced, int32_t bpp) {
  TMemoryStream s;
  GifLzwEncode(s, h, w, interlaced, indices.data(), bpp);
  return Bytes(s.Memory(), s.Memory() + s.GetSize());
}

// The rows of a buffer, and whether the decoder said codes beyond the
// table filled them.
class BufferRows final : public TGifRowSink {
 public:
  BufferRows(uint8_t* buffer, int32_t width) : rows_(buffer, width) {}
  uint8_t* Row(int32_t y) override { return rows_.Row(y); }
  void CodesBeyondTable() override { beyond = true; }
  bool beyond = false;

 private:
  TGifBufferRows rows_;
};

// Decodes `data` into a w x h buffer that starts filled with `fill`;
// `moved` says whether the stream moved (the decoder's success), `beyond`
// whether it read codes beyond the table.
Bytes Decode(const Bytes& data, int32_t w, int32_t h, bool interlaced, bool* moved = nullptr, uint8_t fill = 0xEE,
             bool* beyond = nullptr) {
  TIEMemStream s(data.data(), int64_t(data.size()));
  Bytes out(size_t(w) * size_t(h), fill);
  BufferRows rows(out.data(), w);
  GifLzwDecode(s, h, w, interlaced, rows);
  if (moved) *moved = s.Position() != 0;
  if (beyond) *beyond = rows.beyond;
  return out;
}

Bytes Noise(size_t n, int32_t bpp, uint32_t seed) {
  Bytes b(n);
  for (auto& v : b) {
    seed = seed * 1103515245u + 12345u;
    v = uint8_t((seed >> 16) & ((1u << bpp) - 1));
  }
  return b;
}

// A code stream written code by code, with the decoder's width rule, as
// sub-blocks of 255 bytes.
struct CodeWriter {
  int32_t minCodeSize;
  int32_t width, next, limit;
  bool afterClear = true;
  uint64_t acc = 0;
  int bits = 0;
  Bytes bytes;

  explicit CodeWriter(int32_t s) : minCodeSize(s) { Reset(); }
  void Reset() {
    width = minCodeSize + 1;
    next = (1 << minCodeSize) + 2;
    limit = 1 << width;
    afterClear = true;
  }
  void Put(int32_t code) {
    acc |= uint64_t(code) << bits;
    bits += width;
    while (bits >= 8) {
      bytes.push_back(uint8_t(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  void Clear() {
    Put(1 << minCodeSize);
    Reset();
  }
  // A root code, with the table entry the decoder adds for it.
  void Literal(int32_t v) {
    Put(v);
    if (!afterClear && next < 4096) ++next;
    afterClear = false;
    if (next == limit && width < 12) {
      ++width;
      limit <<= 1;
    }
  }
  Bytes Finish(bool eoi = true) {
    if (eoi) Put((1 << minCodeSize) + 1);
    if (bits > 0) bytes.push_back(uint8_t(acc));
    Bytes out{uint8_t(minCodeSize)};
    for (size_t at = 0; at < bytes.size(); at += 255) {
      const size_t n = std::min<size_t>(255, bytes.size() - at);
      out.push_back(uint8_t(n));
      out.insert(out.end(), bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + n));
    }
    out.push_back(0);
    return out;
  }
};

TEST(GifLzw, RoundTripsEveryCodeSizeAndShape) {
  struct Case {
    int32_t w, h, bpp;
    bool interlaced;
  };
  const Case cases[] = {
      {1, 1, 1, false},     {7, 3, 1, false}, {64, 64, 2, false}, {33, 17, 4, false},
      {300, 200, 8, false}, {5, 1, 8, true},  {5, 2, 8, true},    {5, 3, 3, true},
      {5, 4, 8, true},      {13, 9, 5, true}, {40, 17, 8, true},  {1000, 300, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " bpp " + std::to_string(c.bpp) +
                 (c.interlaced ? " interlaced" : ""));
    const Bytes src = Noise(size_t(c.w) * size_t(c.h), c.bpp, uint32_t(c.w * 31 + c.h));
    const Bytes data = Encode(src, c.w, c.h, c.interlaced, c.bpp);
    EXPECT_EQ(data[0], std::max(2, c.bpp));
    bool moved = false;
    EXPECT_EQ(Decode(data, c.w, c.h, c.interlaced, &moved), src);
    EXPECT_TRUE(moved);
  }
}

TEST(GifLzw, EncoderRestartsAFullTableAndWritesFullPackets) {
  // Noise over 256 values fills the 4096 codes many times over.
  const Bytes src = Noise(200 * 200, 8, 7);
  const Bytes data = Encode(src, 200, 200, false, 8);
  EXPECT_EQ(Decode(data, 200, 200, false), src);
  size_t at = 1, blocks = 0;
  while (data[at] != 0) {
    const size_t n = data[at];
    at += 1 + n;
    ++blocks;
    if (data[at] != 0) {
      EXPECT_EQ(n, 254u) << "packet " << blocks;
    }
  }
  EXPECT_EQ(at + 1, data.size());
  EXPECT_GT(blocks, 100u);
}

TEST(GifLzw, DeferredClearKeepsDecodingWithoutNewEntries) {
  CodeWriter w(8);
  Bytes want;
  w.Clear();
  // 3839 roots add 3838 entries: the table is full at 4096 codes.
  for (int i = 0; i < 3839; ++i) {
    w.Literal(i % 256);
    want.push_back(uint8_t(i % 256));
  }
  ASSERT_EQ(w.next, 4096);
  ASSERT_EQ(w.width, 12);
  // No Clear yet: codes go on at 12 bits and refer to the full table.
  for (int i = 0; i < 300; ++i) {
    w.Literal((i * 7) % 256);
    want.push_back(uint8_t((i * 7) % 256));
  }
  w.Put(300);  // an entry made before the table filled: roots 42, 43
  want.push_back(42);
  want.push_back(43);
  w.Clear();
  for (int i = 0; i < 10; ++i) {
    w.Literal(i);
    want.push_back(uint8_t(i));
  }
  const Bytes data = w.Finish();
  bool moved = false;
  EXPECT_EQ(Decode(data, int32_t(want.size()), 1, false, &moved), want);
  EXPECT_TRUE(moved);
}

TEST(GifLzw, EdgesOfTheCodeStream) {
  {
    SCOPED_TRACE("EOI right after a Clear ends the data, with data after it");
    CodeWriter w(2);
    w.Clear();
    w.Put(5);
    w.Literal(3);
    bool moved = false;
    EXPECT_EQ(Decode(w.Finish(false), 4, 1, false, &moved), (Bytes{0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_TRUE(moved);
  }
  {
    SCOPED_TRACE("a first code other than Clear starts as after a Clear");
    CodeWriter w(2);
    for (int v : {1, 2, 3, 0}) w.Literal(v);
    EXPECT_EQ(Decode(w.Finish(), 4, 1, false), (Bytes{1, 2, 3, 0}));
  }
  {
    SCOPED_TRACE("pixels beyond the frame are dropped");
    CodeWriter w(2);
    w.Clear();
    for (int i = 0; i < 50; ++i) w.Literal(i % 4);
    EXPECT_EQ(Decode(w.Finish(), 3, 2, false), (Bytes{0, 1, 2, 3, 0, 1}));
  }
  {
    SCOPED_TRACE("data that ends early keeps what it decoded");
    CodeWriter w(2);
    w.Clear();
    for (int v : {3, 2}) w.Literal(v);
    EXPECT_EQ(Decode(w.Finish(false), 4, 1, false, nullptr, 0), (Bytes{3, 2, 0, 0}));
  }
  for (uint8_t size : {uint8_t(0), uint8_t(1), uint8_t(12), uint8_t(255)}) {
    SCOPED_TRACE("code size " + std::to_string(size) + " is refused");
    const Bytes data{size, 2, 0x44, 0x01, 0};
    bool moved = true;
    Decode(data, 4, 1, false, &moved);
    EXPECT_FALSE(moved);
  }
  for (int32_t size : {9, 10, 11}) {
    SCOPED_TRACE("code size " + std::to_string(size) + ", past the format's 8, is read as other decoders read it");
    CodeWriter w(size);
    w.Clear();
    for (int v : {1, 2, 1, 2, 3}) w.Literal(v);
    w.Put(w.next - 2);  // "1 2" again
    EXPECT_EQ(Decode(w.Finish(), 8, 1, false, nullptr, 0), (Bytes{1, 2, 1, 2, 3, 1, 2, 0}));
  }
  {
    // ImageMagick and browsers read it as the code about to be made: the
    // previous string and its own first index.
    SCOPED_TRACE("a code beyond the next free code reads as the next one");
    CodeWriter w(2);
    w.Clear();
    w.Literal(2);
    w.Put(7);  // the next free code is 6: "2 2"
    w.Put(6);  // then 6 is that same entry, and 7 is made
    w.width = 4;
    const Bytes data = w.Finish();
    bool moved = false, beyond = false;
    EXPECT_EQ(Decode(data, 5, 1, false, &moved, 0xEE, &beyond), (Bytes{2, 2, 2, 2, 2}));
    EXPECT_TRUE(moved);
    EXPECT_TRUE(beyond);
    // Such codes that leave the frame short are taken for noise.
    Decode(data, 6, 1, false, &moved);
    EXPECT_FALSE(moved);
  }
  {
    SCOPED_TRACE("a frame whose first code is no root is refused; after a later Clear it reads as 0");
    CodeWriter w(2);
    w.Put(6);
    for (int v : {1, 2}) w.Literal(v);
    bool moved = true;
    Decode(w.Finish(), 2, 1, false, &moved);
    EXPECT_FALSE(moved);
    CodeWriter later(2);
    later.Literal(3);
    later.Clear();
    later.Put(6);
    later.afterClear = false;
    later.Literal(1);
    bool beyond = false;
    EXPECT_EQ(Decode(later.Finish(), 3, 1, false, &moved, 0xEE, &beyond), (Bytes{3, 0, 1}));
    EXPECT_TRUE(moved);
    EXPECT_TRUE(beyond);
  }
  {
    SCOPED_TRACE("codes within the table are not beyond it");
    CodeWriter w(2);
    w.Clear();
    for (int v : {1, 2, 1, 2}) w.Literal(v);
    w.Put(6);  // "1 2"
    bool beyond = true;
    EXPECT_EQ(Decode(w.Finish(), 6, 1, false, nullptr, 0xEE, &beyond), (Bytes{1, 2, 1, 2, 1, 2}));
    EXPECT_FALSE(beyond);
  }
}

TEST(GifLzw, InterlacedFramesOfOneToFourRowsKeepEveryRow) {
  for (int32_t h = 1; h <= 4; ++h) {
    SCOPED_TRACE(h);
    Bytes src(size_t(3) * size_t(h));
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i / 3 + 1);
    const Bytes data = Encode(src, 3, h, true, 8);
    EXPECT_EQ(Decode(data, 3, h, true), src);
    // Stored order: row 0, then (for 4 rows) 2, 1, 3.
    const Bytes stored = Decode(data, 3, h, false);
    if (h == 4) {
      EXPECT_EQ(stored, (Bytes{1, 1, 1, 3, 3, 3, 2, 2, 2, 4, 4, 4}));
    }
  }
}

}  // namespace
