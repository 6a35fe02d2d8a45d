/*
 * Checks the CCITT fax row encoders and decoders against each other, against hand-written bit
 * strings and against libtiff's tiffcp. A seeded bilevel page goes through EncodeStrip, which
 * feeds it row by row to one of four codings, and DecodeStrip turns the strip back into rows.
 * Encoder rows have set bits black while decoded rows have set bits white, so results are compared
 * with Decoded(page), not with the page itself. Reference rows, carry and stream positions live
 * for a whole strip, so rows must be handled in order. Other tests feed damaged data and noise to
 * check clipping and positions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "imageio/codecs/tifccitt.h"
#include "imagemodel/iestreams.h"
#include "iotest_util.h"
#include "platform/stream.h"
#include "support/testsupport.h"
#include "tiffstrip_util.h"

namespace {

using iotest::Bytes;

// A bit string such as "0000001111 1 01" as bytes, zero-padded.
Bytes BitsOf(const std::string& text) {
  // Only the digits count towards n, so spaces may separate codes freely. Digits fill each byte
  // from its top bit: "1000 000000000001" gives 0x80, 0x01.
  Bytes b;
  int n = 0;
  for (char c : text) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) b.push_back(0);
    if (c == '1') b.back() |= uint8_t(0x80 >> (n % 8));
    ++n;
  }
  return b;
}

// Mirrors the bits within each byte and keeps the byte order, which is what fill order 2 means:
// 0x01 becomes 0x80.
Bytes Reversed(Bytes b) {
  for (uint8_t& v : b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
      if (v & (1 << i)) r |= uint8_t(0x80 >> i);
    v = r;
  }
  return b;
}

// Widened before the addition so that a width near the int32_t limit cannot overflow. 1001 pixels
// need 1008 / 8 = 126 bytes.
int64_t RowBytes(int32_t width) { return (int64_t(width) + 7) / 8; }

// A bilevel page in encoding form (set bit black): text-like strokes, long
// runs, a row starting black, single pixels and noise.
Bytes Page(int32_t width, int32_t height, uint32_t seed) {
  // The same seed must give the same page, because tests build a page again to compare against it.
  // The raw generator with % is used since the standard fixes its output, unlike that of the
  // distributions.
  std::mt19937 rng(seed);
  const int64_t rb = RowBytes(width);
  Bytes p(size_t(rb * height), 0);
  // There is no range check here: callers keep x below width, which also leaves the padding bits
  // zero.
  auto set = [&](int64_t x, int64_t y) { p[size_t(y * rb + x / 8)] |= uint8_t(0x80 >> (x % 8)); };
  for (int32_t y = 0; y < height; ++y) {
    if (y % 7 == 3)
      for (int64_t x = 0; x < width; ++x)
        if ((x / 9) % 3 != 1) set(x, y);  // a row starting black
    // Every fifth row may get strokes of up to 2999 pixels, the others up to 39. Strokes may
    // overlap, have length 0 or be cut at the row's end.
    for (int k = 0; k < 6; ++k) {
      const int64_t x0 = rng() % uint32_t(width), len = rng() % (y % 5 == 0 ? 3000u : 40u);
      for (int64_t x = x0; x < std::min<int64_t>(x0 + len, width); ++x) set(x, y);
    }
    if (y % 11 == 5)
      for (int64_t x = 0; x < width; x += 2) set(x, y);  // one change every pixel
  }
  return p;
}

// Decoded rows have set bits white: the page with its pixel bits flipped,
// padding bits set.
Bytes Decoded(const Bytes& page, int32_t width) {
  Bytes d(page.size());
  const int64_t rb = RowBytes(width);
  for (size_t i = 0; i < page.size(); ++i) {
    d[i] = uint8_t(~page[i]);
    // The width % 8 test matters: for a whole-byte width the shift would be 0 and 0xFF would
    // whiten eight real pixels. For width 7 the mask is 0x01.
    if (int64_t(i % size_t(rb)) == rb - 1 && width % 8) d[i] |= uint8_t(0xFF >> (width % 8));
  }
  return d;
}

enum class Coding { MH, G3_1D, G3_2D, G4 };

// Codes a whole strip with one coding. With a target the codes go there and the returned bytes are
// empty, since they are taken from the local stream alone.
Bytes EncodeStrip(const Bytes& page, int32_t width, int32_t height, Coding coding, int32_t fillOrder,
                  std::atomic<bool>* aborting = nullptr, TStream* target = nullptr) {
  TMemoryStream mem;
  TStream& out = target ? *target : mem;
  std::atomic<bool> flag{false};
  TIOProgressRecord progress;
  progress.Aborting = aborting ? aborting : &flag;
  // Both stand outside the loop because the row encoders carry state from one row to the next
  // through them.
  std::vector<uint8_t> ref;
  TCcittCarry carry;
  const int64_t rb = RowBytes(width);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* row = page.data() + y * rb;
    switch (coding) {
      case Coding::MH:
        CcittEncodeRowMH(row, width, out, fillOrder, progress);
        break;
      case Coding::G3_1D:
        CcittEncodeRow1D(row, width, out, fillOrder, progress, carry);
        break;
      case Coding::G3_2D:
        CcittEncodeRowG3(row, width, out, fillOrder, progress, ref, carry);
        break;
      case Coding::G4:
        CcittEncodeRowG4(row, width, out, fillOrder, progress, ref, carry);
        break;
    }
  }
  // A null row is the closing call, made once after the last row. MH has none, as no state is
  // passed between its rows.
  if (coding == Coding::G3_1D) CcittEncodeRow1D(nullptr, 0, out, fillOrder, progress, carry);
  if (coding == Coding::G3_2D) CcittEncodeRowG3(nullptr, width, out, fillOrder, progress, ref, carry);
  if (coding == Coding::G4) CcittEncodeRowG4(nullptr, width, out, fillOrder, progress, ref, carry);
  return Bytes(mem.Memory(), mem.Memory() + mem.GetSize());
}

// Each row is decoded into a slot with a guard byte on either side;
// `afterRow` (when set) sees the slot and the position reached (bytes for
// MH, bits otherwise) after every row.
using RowCheck = std::function<void(const Bytes& slot, int64_t position)>;
// Differs from 0x00 and 0xFF, the bytes of solid black and solid white rows, so a stray write of
// either shows.
constexpr uint8_t kGuard = 0xA5;

// Decodes exactly height rows, even when the strip runs out earlier, and returns them packed
// without the guard bytes.
Bytes DecodeStrip(const Bytes& strip, int32_t width, int32_t height, Coding coding, int32_t fillOrder,
                  const RowCheck& afterRow = nullptr) {
  const int64_t rb = RowBytes(width);
  Bytes rows(size_t(rb * height));
  // The first 2D row is coded against an imaginary white row, hence all bits set. Nothing in this
  // loop updates it afterwards: carrying each row over as the next reference is left to
  // CcittDecodeRow2D.
  Bytes ref(size_t(rb), 0xFF);
  Bytes slot(size_t(rb + 2), kGuard);
  uint8_t* row = slot.data() + 1;
  int64_t bitPos = 0, bytePos = 0;
  for (int32_t y = 0; y < height; ++y) {
    // Clears the previous row's pixels, so bytes that the decoder fails to write cannot pass as
    // correct by repeating the row above.
    std::fill(row, row + rb, uint8_t(0));
    switch (coding) {
      case Coding::MH:
        // The MH decoder returns the bytes it used, so the result is added. The other decoders
        // take and return an absolute bit position, so theirs is assigned.
        bytePos += CcittDecodeRowMH(row, strip.data() + bytePos, int64_t(strip.size()) - bytePos, fillOrder, width);
        break;
      case Coding::G3_1D:
        bitPos = CcittDecodeRow1D(row, strip.data(), int64_t(strip.size()), fillOrder, bitPos, width);
        break;
      case Coding::G3_2D:
      // Both codings make the same call, so the decoder has to recognise the EOL and tag bit of a
      // G3 row from the data.
      case Coding::G4:
        bitPos =
            CcittDecodeRow2D(row, strip.data(), int64_t(strip.size()), false, fillOrder, bitPos, ref.data(), width);
        break;
    }
    if (afterRow) afterRow(slot, coding == Coding::MH ? bytePos : bitPos);
    std::copy(row, row + rb, rows.begin() + y * rb);
  }
  return rows;
}

TEST(Ccitt, LongRunsUseExtendedMakeUpCodes) {
  struct Case {
    int64_t run;
    bool white;
    const char* bits;
  } cases[] = {
      {2561, true, "000000011111 000111"},          // make-up 2560, terminating 1
      {2624, true, "000000011111 11011 00110101"},  // 2560, 64, terminating 0
      {2624, false, "000000011111 0000001111 0000110111"},
      {1728, true, "010011011 00110101"},
      {0, false, "0000110111"},
  };
  for (const Case& c : cases) {
    // Must start zeroed, because the comparison includes the padding bits of the last byte, which
    // BitsOf leaves zero.
    uint8_t buffer[16] = {};
    int64_t bitPos = 0;
    CcittPutRun(buffer, bitPos, c.run, c.white);
    const Bytes expected = BitsOf(c.bits);
    EXPECT_EQ(Bytes(buffer, buffer + expected.size()), expected) << c.run;
    // Checks that the position counts code bits and not whole bytes: run 2561 takes 12 + 6 = 18
    // bits, though it fills three bytes.
    EXPECT_EQ(bitPos, int64_t(std::count_if(c.bits, c.bits + strlen(c.bits), [](char ch) { return ch != ' '; })));
  }
}

TEST(Ccitt, EveryRunLengthRoundTripsInBothColours) {
  const int32_t width = 2700 * 2 + 8;
  // Steps of 1 cover every terminating code and the first make-up codes, then steps of 37 sample
  // the rest. The white run that follows is 5405 - run pixels, always above 2560, so white needs
  // the extended make-up code each time.
  for (int32_t run = 0; run <= 2700; run += (run < 200 ? 1 : 37)) {
    Bytes row(size_t(RowBytes(width)), 0);
    for (int32_t x = 3; x < 3 + run; ++x) row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));  // black run
    const Bytes coded = EncodeStrip(row, width, 1, Coding::MH, 1);
    EXPECT_EQ(DecodeStrip(coded, width, 1, Coding::MH, 1), Decoded(row, width)) << run;
  }
}

TEST(Ccitt, StripsRoundTripInEveryCodingAndFillOrder) {
  // Widths below one byte, of whole bytes, and with a single pixel in the last byte.
  for (int32_t width : {1, 7, 64, 1001}) {
    const int32_t height = 40;
    const Bytes page = Page(width, height, uint32_t(width));
    for (Coding coding : {Coding::MH, Coding::G3_1D, Coding::G3_2D, Coding::G4})
      for (int32_t fillOrder : {1, 2}) {
        const Bytes strip = EncodeStrip(page, width, height, coding, fillOrder);
        EXPECT_EQ(DecodeStrip(strip, width, height, coding, fillOrder), Decoded(page, width))
            << width << " " << int(coding) << " " << fillOrder;
        if (fillOrder == 2) {
          // A round trip alone would miss a bit order that encoder and decoder both get wrong, so
          // the strip is also compared with the mirrored fill order 1 strip.
          EXPECT_EQ(strip, Reversed(EncodeStrip(page, width, height, coding, 1))) << int(coding);
        }
      }
  }
}

TEST(Ccitt, G4StripEndsByteAlignedWithTwoEols) {
  const Bytes page = Page(100, 5, 3);
  const Bytes strip = EncodeStrip(page, 100, 5, Coding::G4, 1);
  ASSERT_GE(strip.size(), 3u);
  // EOL EOL is 000000000001 000000000001; zero padding may follow.
  uint32_t tail = 0;
  for (size_t i = strip.size() - 4; i < strip.size(); ++i) tail = (tail << 8) | strip[i];
  while (!(tail & 1)) tail >>= 1;
  // An EOL ends in a 1, so once the padding is shifted out the low 24 bits are the two codes:
  // 000000000001 twice is 0x001001.
  EXPECT_EQ(tail & 0xFFFFFF, 0x001001u);
}

TEST(Ccitt, ShortWriteSetsTheAbortFlag) {
  struct Full : TMemoryStream {
    // Accepts no bytes and reports so, as a full disk would.
    int64_t Write(const void*, int64_t) override { return 0; }
  } full;
  std::atomic<bool> aborting{false};
  EncodeStrip(Page(50, 3, 1), 50, 3, Coding::G4, 1, &aborting, &full);
  EXPECT_TRUE(aborting);
}

// Decoding damaged or unusual data: every row stays complete and inside
// its buffer.
TEST(Ccitt, DecodingEdgeCases) {
  struct Case {
    const char* name;
    Coding coding;
    int32_t width;
    // A string and not a pointer, because the last case builds its 200 zeros at run time.
    std::string bits;
    Bytes row;  // the first decoded row
  } cases[] = {
      {"leading EOLs with fill zeros are skipped",
       Coding::G3_1D,
       16,
       "0000000000000000000001 000000000001 0111 010 000011",
       {0xDF, 0xFF}},  // white 2, black 1, white 13
      {"EOL inside a row ends it in the current colour",
       Coding::G3_1D,
       16,
       "1000 000000000001",
       {0xE0, 0x00}},  // white 3, then the black run cut by the EOL
      {"end of data completes the row as an EOL", Coding::G3_1D, 16, "1000", {0xE0, 0x00}},
      {"codes that match nothing are skipped",
       Coding::G3_1D,
       8,
       "00000000001 1011 010 1000",
       {0xF7}},  // invalid 11-bit word, white 4, black 1, white 3
      {"T.4 2D row with tag 1 is coded 1D", Coding::G3_2D, 8, "000000000001 1 0111 11 1011", {0xCF}},
      {"uncompressed mode is painted", Coding::G4, 16, "0000001111 1 01 00000010 1", {0x5F, 0xFF}},
      // Row 1: pixel 0 black. Row 2: VL3 puts a1 at -3, VR3 paints 0..3.
      {"vertical left of the row start is clipped",
       Coding::G4,
       8,
       "001 00110101 010 1  0000010 0000011 1",
       {0x7F, 0x0F}},
      {"vertical right of the row end is clipped", Coding::G4, 8, "010 0000011", {0xFE}},
      {"pass in black is clipped to the row", Coding::G4, 8, "010 0001 0001", {0xFE}},
      {"only zeros: the EOL scan stops at the end", Coding::G4, 8, std::string(200, '0'), {0xFF}},
  };
  // One case traced: in "vertical right of the row end", 010 puts the change at 8 - 1 = 7, then
  // 0000011 asks for 8 + 3 = 11. Cut at 8, that paints pixel 7 alone black, giving 0xFE.
  for (const Case& c : cases) {
    const Bytes data = BitsOf(c.bits);
    // The number of rows follows from the expected bytes: two bytes are one row at width 16 but
    // two rows at width 8.
    const Bytes rows = DecodeStrip(data, c.width, int32_t(int64_t(c.row.size()) / RowBytes(c.width)), c.coding, 1);
    EXPECT_EQ(rows, c.row) << c.name;
  }
}

// Whatever the bytes, a decoder writes inside its row alone (the guard
// bytes around it stay) and never reaches past the end of the strip or
// back before where the row started.
TEST(Ccitt, NoiseNeverLeavesTheRow) {
  std::mt19937 rng(1);
  for (int i = 0; i < 300; ++i) {
    Bytes noise(1 + rng() % 200);
    // About a quarter of the bytes are forced to zero to produce the long zero runs that EOL codes
    // and fill consist of.
    for (uint8_t& b : noise) b = uint8_t(rng() % 4 == 0 ? 0 : rng());
    const int32_t width = 1 + int32_t(rng() % 100);
    for (Coding coding : {Coding::MH, Coding::G3_1D, Coding::G3_2D, Coding::G4})
      for (int32_t fillOrder : {1, 2}) {
        const int64_t end = int64_t(noise.size()) * (coding == Coding::MH ? 1 : 8);
        int64_t last = 0;
        int32_t y = 0;
        // Twenty rows often outlast the data, so the decoders are also called with the position
        // already at the end, where it has to stay.
        DecodeStrip(noise, width, 20, coding, fillOrder, [&](const Bytes& slot, int64_t position) {
          ASSERT_EQ(slot.front(), kGuard) << "noise " << i << " row " << y;
          ASSERT_EQ(slot.back(), kGuard) << "noise " << i << " row " << y;
          ASSERT_GE(position, last) << "noise " << i << " row " << y;
          ASSERT_LE(position, end) << "noise " << i << " row " << y;
          last = position;
          ++y;
        });
        // A failed ASSERT inside the lambda leaves only the lambda and skips ++y, so this check is
        // what stops the test itself.
        ASSERT_EQ(y, 20);
      }
  }
}

TEST(Ccitt, DecodersRunOnSeveralThreadsAtOnce) {
  const Bytes page = Page(500, 30, 9);
  const Bytes strip = EncodeStrip(page, 500, 30, Coding::G3_2D, 1);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // The threads share the strip and page for reading only, and DecodeStrip's buffers are local, so
  // a wrong result would point to state shared inside the decoder.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] { good += DecodeStrip(strip, 500, 30, Coding::G3_2D, 1) == Decoded(page, 500); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 4);
}

// libtiff's tools as the independent coder.
class CcittTools : public ::testing::Test {
 protected:
  void SetUp() override { IOTEST_REQUIRE_TOOL("tiffcp"); }
  lftest::ScratchDir scratch_;
  std::string Path(const char* name) { return (scratch_ / name).string(); }
  // 1728 pixels, the standard fax line, fill 216 whole bytes, so strips can be compared without
  // regard to padding bits.
  static constexpr int32_t kWidth = 1728, kHeight = 60;
  iotest::TiffStrip Plain() {
    iotest::TiffStrip s;
    s.width = kWidth;
    s.height = kHeight;
    s.bitsPerSample = 1;
    s.photometric = 0;  // min-is-white: a set bit is black, as our encoder's rows
    s.strip = Page(kWidth, kHeight, 5);
    return s;
  }
};

TEST_F(CcittTools, DecodesWhatTiffcpWrites) {
  iotest::WriteFileBytes(Path("plain.tif"), iotest::MakeTiff(Plain()));
  const Bytes expected = Decoded(Plain().strip, kWidth);
  struct Case {
    const char* options;
    Coding coding;
  } cases[] = {{"-c g3", Coding::G3_1D}, {"-c g3:2d", Coding::G3_2D},      {"-c g3:2d:fill", Coding::G3_2D},
               {"-c g4", Coding::G4},    {"-c g4 -f lsb2msb", Coding::G4}, {"-c g3:fill -f lsb2msb", Coding::G3_1D}};
  for (const Case& c : cases) {
    // The large -r value keeps all 60 rows in one strip, as DecodeStrip handles a single strip
    // with one running position.
    ASSERT_TRUE(
        iotest::Run("tiffcp " + std::string(c.options) + " -r 100000 " + Path("plain.tif") + " " + Path("fax.tif")))
        << c.options;
    const iotest::TiffStrip fax = iotest::ReadTiffStrip(iotest::ReadFileBytes(Path("fax.tif")));
    ASSERT_FALSE(fax.strip.empty()) << c.options;
    EXPECT_EQ(DecodeStrip(fax.strip, kWidth, kHeight, c.coding, fax.fillOrder), expected) << c.options;
  }
}

TEST_F(CcittTools, TiffcpReadsWhatWeWrite) {
  struct Case {
    Coding coding;
    // The TIFF tag values that describe the coding to libtiff: compression 2 is MH, 3 is G3 and 4
    // is G4. Bit 0 of t4Options marks G3 as 2D.
    int32_t compression, t4Options, fillOrder;
  } cases[] = {{Coding::G3_2D, 3, 1, 1}, {Coding::G4, 4, 0, 1}, {Coding::G4, 4, 0, 2}, {Coding::MH, 2, 0, 1}};
  for (const Case& c : cases) {
    iotest::TiffStrip s = Plain();
    // Copied before s.strip is replaced by the coded data, as it is both the encoder's input and
    // the expected result.
    const Bytes plain = s.strip;
    s.compression = c.compression;
    s.t4Options = c.t4Options;
    s.fillOrder = c.fillOrder;
    s.strip = EncodeStrip(plain, kWidth, kHeight, c.coding, c.fillOrder);
    iotest::WriteFileBytes(Path("ours.tif"), iotest::MakeTiff(s));
    // Asking for msb2lsb makes the copy's bytes comparable with the plain page even when our file
    // has fill order 2.
    ASSERT_TRUE(iotest::Run("tiffcp -c none -f msb2lsb -r 100000 " + Path("ours.tif") + " " + Path("back.tif")))
        << c.compression;
    const iotest::TiffStrip back = iotest::ReadTiffStrip(iotest::ReadFileBytes(Path("back.tif")));
    EXPECT_EQ(back.strip, plain) << c.compression << " " << c.fillOrder;
  }
}

}  // namespace
