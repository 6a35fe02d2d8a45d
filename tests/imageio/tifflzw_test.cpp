/*
 * Tests the TIFF LZW strip coder by round trip, on hand-packed code streams and against tiffcp.
 * Encode and Decode drive the two coder functions the way a caller must: a context pointer that
 * starts null goes into each call for one strip, and a last call with null data closes it.
 * MixedBytes and Pack make the input, one compressible data, the other exact codes for damaged
 * strips. The tiffcp tests wrap strips in one-strip TIFF files to cross-check each direction.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "imageio/codecs/tifflzw.h"
#include "imageio/ioinit.h"
#include "imageio/lzwhooks.h"
#include "imagemodel/iestreams.h"
#include "iotest_util.h"
#include "platform/stream.h"
#include "support/testsupport.h"
#include "tiffstrip_util.h"

namespace {

using iotest::Bytes;

Bytes Encode(const Bytes& data, size_t chunk) {
  TMemoryStream out;
  void* ctx = nullptr;
  // The last piece may be shorter than chunk. A chunk of 0 would loop forever.
  for (size_t at = 0; at < data.size(); at += chunk)
    TiffLzwEncode(data.data() + at, int32_t(std::min(chunk, data.size() - at)), &out, &ctx);
  // The closing call must come before the stream is read, or the strip may lack its end.
  TiffLzwEncode(nullptr, 0, &out, &ctx);
  const uint8_t* p = out.Memory();
  return Bytes(p, p + out.GetSize());
}

// Decodes `rows` rows; stops at the first null row, whose index is
// `failedAt`. `endedAt` gets the first row the decoder said the data ended
// in (-1: none).
Bytes Decode(const Bytes& strip, int32_t rowLen, int32_t rows, int32_t* failedAt = nullptr,
             int32_t* endedAt = nullptr) {
  Bytes out;
  void* ctx = nullptr;
  if (failedAt) *failedAt = -1;
  if (endedAt) *endedAt = -1;
  for (int32_t y = 0; y < rows; ++y) {
    bool ended = false;
    // Each call gets the whole strip from its start; how far decoding has come is kept behind ctx.
    const uint8_t* row = TiffLzwDecode(strip.data(), int64_t(strip.size()), rowLen, &ctx, &ended);
    if (!row) {
      if (failedAt) *failedAt = y;
      break;
    }
    if (ended && endedAt && *endedAt < 0) *endedAt = y;
    out.insert(out.end(), row, row + rowLen);
  }
  // Also reached after a null row, since a failed decode leaves ctx set.
  TiffLzwDecode(nullptr, 0, 0, &ctx);
  return out;
}

// Bytes with long runs, repeats and noise, so that strings grow long and
// the table fills and clears several times.
Bytes MixedBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i < n;) {
    // Kind 0 is noise, 1 a run of one value (len modulo 256), 2 a ramp that holds each value for 7
    // bytes. len is at least 1, so the outer loop always moves on.
    const uint32_t kind = rng() % 3, len = 1 + rng() % 300;
    for (uint32_t k = 0; k < len && i < n; ++k, ++i)
      b[i] = kind == 0 ? uint8_t(rng()) : kind == 1 ? uint8_t(len) : uint8_t(i / 7);
  }
  return b;
}

// Codes packed most significant bit first, each at its own width.
Bytes Pack(const std::vector<std::pair<int, int>>& codes) {
  Bytes b;
  uint64_t acc = 0;
  int bits = 0;
  for (auto [code, width] : codes) {
    // Bits already written stay above the pending ones; the cast to uint8_t drops them.
    acc = (acc << width) | uint64_t(code);
    bits += width;
    while (bits >= 8) b.push_back(uint8_t(acc >> (bits -= 8)));
  }
  // Pads the last byte with zero bits: {256, 9}, {'a', 9} are 18 bits and give 0x80, 0x18, 0x40.
  if (bits) b.push_back(uint8_t(acc << (8 - bits)));
  return b;
}

TEST(TiffLzw, RowsCodedInPiecesDecodeRowByRow) {
  for (size_t n : {size_t(1), size_t(2), size_t(5000), size_t(300000)}) {
    const Bytes data = MixedBytes(n, uint32_t(n));
    const int32_t rowLen = n < 100 ? int32_t(n) : 1000;
    const int32_t rows = int32_t(n / size_t(rowLen));
    const Bytes head(data.begin(), data.begin() + int64_t(rows) * rowLen);
    // The pieces need not line up with rows. A row that fails shortens Decode's result, so the
    // comparison catches it too.
    for (size_t chunk : {size_t(1), size_t(rowLen), size_t(65536)})
      EXPECT_EQ(Decode(Encode(head, chunk), rowLen, rows), head) << n << " " << chunk;
  }
}

TEST(TiffLzw, StringsLongerThanARowSplitAcrossRows) {
  const Bytes zeros(20000, 0);  // strings grow to ~200 bytes, rows are 3
  // 6666 rows of 3 take 19998 bytes; the last 2 are never asked for.
  EXPECT_EQ(Decode(Encode(zeros, 7), 3, 6666), Bytes(19998, 0));
}

TEST(TiffLzw, HooksAreSetAtStartUp) {
  ViruzIvIOInitialization();
  EXPECT_EQ(TiffLzwDecoder, &TiffLzwDecode);
  EXPECT_EQ(TiffLzwEncoder, &TiffLzwEncode);
  ViruzIvIOFinalization();
}

// Damaged strips: what the rows hold and where decoding stops.
TEST(TiffLzw, DamagedStrips) {
  std::vector<std::pair<int, int>> overflow = {{256, 9}};
  int width = 9;
  for (int next = 258; next <= 4097; ++next) {
    // The remainder stays below 256, so no second Clear (256) or end-of-information (257) slips
    // in. The 3840 literals cannot fill the 8000-byte row either.
    overflow.push_back({next % 256, width});
    if (next + 1 == 511 || next + 1 == 1023 || next + 1 == 2047) ++width;
  }
  // Its first 3 bytes hold two whole 9-bit codes, Clear and 'x', and 6 bits of a third, hence the
  // single 'x' in the cut case.
  const Bytes valid = Encode(Bytes(64, 'x'), 64);
  // Data that end early are no failure: the row is filled up with zeros and later rows still come
  // back. A bad code loses its whole row, even the bytes decoded before it. An end right after a
  // full row is reported with the next row, the first to need more data.
  struct Case {
    const char* name;
    Bytes strip;
    int32_t rowLen, rows;
    int32_t failedAt;  // -1: every row comes back
    int32_t endedAt;   // the row the data end in, -1: none
    Bytes expected;    // the rows that come back
  } cases[] = {
      {"strip shorter than one code", {0x80}, 4, 2, -1, 0, Bytes(8, 0)},
      {"code beyond the next code", Pack({{256, 9}, {'a', 9}, {300, 9}}), 4, 1, 0, -1, {}},
      {"table code right after Clear", Pack({{256, 9}, {258, 9}}), 4, 1, 0, -1, {}},
      {"end-of-information before the row is full",
       Pack({{256, 9}, {'a', 9}, {'b', 9}, {257, 9}}),
       4,
       2,
       -1,
       0,
       {'a', 'b', 0, 0, 0, 0, 0, 0}},
      {"end-of-information right after a full row",
       Pack({{256, 9}, {'a', 9}, {'b', 9}, {257, 9}}),
       2,
       2,
       -1,
       1,
       {'a', 'b', 0, 0}},
      {"strip cut inside a code",
       Bytes(valid.begin(), valid.begin() + 3),
       8,
       2,
       -1,
       0,
       {'x', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"whole strip", valid, 32, 2, -1, -1, Bytes(64, 'x')},
      {"no Clear at the start", Pack({{'A', 9}, {258, 9}}), 3, 1, -1, -1, {'A', 'A', 'A'}},
      // The first code has no string before it: the first entry is A + B.
      {"no Clear, first entry from the second code",
       Pack({{'A', 9}, {'B', 9}, {258, 9}}),
       4,
       1,
       -1,
       -1,
       {'A', 'B', 'A', 'B'}},
      {"table overflow without Clear", Pack(overflow), 8000, 1, 0, -1, {}},
  };
  for (const Case& c : cases) {
    int32_t failedAt = 0, endedAt = 0;
    EXPECT_EQ(Decode(c.strip, c.rowLen, c.rows, &failedAt, &endedAt), c.expected) << c.name;
    EXPECT_EQ(failedAt, c.failedAt) << c.name;
    EXPECT_EQ(endedAt, c.endedAt) << c.name;
  }
}

TEST(TiffLzw, RowRequestsAfterAFailureStayNull) {
  // The valid 'b' after the bad 300 would let a decoder that read on return a row.
  const Bytes bad = Pack({{256, 9}, {'a', 9}, {300, 9}, {'b', 9}});
  void* ctx = nullptr;
  EXPECT_EQ(TiffLzwDecode(bad.data(), int64_t(bad.size()), 2, &ctx), nullptr);
  // With a null context the second request would start afresh and fail on the same code, proving
  // nothing.
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(TiffLzwDecode(bad.data(), int64_t(bad.size()), 2, &ctx), nullptr);
  TiffLzwDecode(nullptr, 0, 0, &ctx);
}

// libtiff's tools as the independent coder: tiffcp compresses an
// uncompressed strip, we decode it; we compress, tiffcp decompresses.
class TiffLzwTools : public ::testing::Test {
 protected:
  void SetUp() override { IOTEST_REQUIRE_TOOL("tiffcp"); }
  lftest::ScratchDir scratch_;
  std::filesystem::path Path(const char* name) { return scratch_ / name; }
  iotest::TiffStrip Rgb() {
    iotest::TiffStrip s;
    s.width = 301;
    s.height = 203;
    s.samplesPerPixel = 3;
    s.photometric = 2;
    s.strip.resize(size_t(s.width) * size_t(s.height) * 3);
    std::mt19937 rng(7);
    // 903 is the row length, 301 * 3, so the base value is the column number modulo 256, alike in
    // all three samples; about one sample in eight gets noise of 0 to 15.
    for (size_t i = 0; i < s.strip.size(); ++i) s.strip[i] = uint8_t((i % 903) / 3 + (rng() % 8 == 0 ? rng() % 16 : 0));
    return s;
  }
};

TEST_F(TiffLzwTools, DecodesWhatTiffcpWrites) {
  const iotest::TiffStrip plain = Rgb();
  const int32_t rowLen = plain.width * 3;
  iotest::WriteFileBytes(Path("plain.tif"), iotest::MakeTiff(plain));
  for (const char* method : {"lzw", "lzw:2"}) {
    // 100000 rows a strip is more than the 203 there are, so tiffcp writes one strip;
    // ReadTiffStrip returns an empty one for several.
    ASSERT_TRUE(iotest::Run("tiffcp -c " + std::string(method) + " -r 100000 " + Path("plain.tif").string() + " " +
                            Path("lzw.tif").string()));
    const iotest::TiffStrip lzw = iotest::ReadTiffStrip(iotest::ReadFileBytes(Path("lzw.tif")));
    ASSERT_EQ(lzw.compression, 5);
    ASSERT_FALSE(lzw.strip.empty());
    Bytes rows = Decode(lzw.strip, rowLen, plain.height);
    // Must stop the test on a short result, as the loop below indexes every row in full.
    ASSERT_EQ(rows.size(), plain.strip.size()) << method;
    // Decode undoes only the LZW step. Predictor 2 stores differences from the pixel to the left,
    // summed left to right: 10, 2, 3 in one channel becomes 10, 12, 15.
    if (lzw.predictor == 2)
      for (int32_t y = 0; y < plain.height; ++y)
        for (int32_t x = 3; x < rowLen; ++x) rows[size_t(y) * rowLen + x] += rows[size_t(y) * rowLen + x - 3];
    EXPECT_EQ(rows, plain.strip) << method;
  }
}

TEST_F(TiffLzwTools, TiffcpReadsWhatWeWrite) {
  iotest::TiffStrip s = Rgb();
  // Copied before s.strip is replaced by the coded bytes.
  const Bytes plain = s.strip;
  s.compression = 5;
  s.strip = Encode(plain, size_t(s.width) * 3);
  iotest::WriteFileBytes(Path("ours.tif"), iotest::MakeTiff(s));
  ASSERT_TRUE(iotest::Run("tiffcp -c none -r 100000 " + Path("ours.tif").string() + " " + Path("back.tif").string()));
  EXPECT_EQ(iotest::ReadTiffStrip(iotest::ReadFileBytes(Path("back.tif"))).strip, plain);
}

}  // namespace
