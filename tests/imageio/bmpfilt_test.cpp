// BMP reader and writer: round trips of every depth and option, files
// made by ImageMagick, hand-made edge cases and a table of damaged files.

#include "imageio/codecs/bmp/bmpfilt.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/byteorder.h"
#include "imageio/ioparams.h"
#include "imagemodel/iestreams.h"
#include "iotest_util.h"
#include "support/testsupport.h"

namespace {

using iotest::Bytes;

// A bitmap file put together field by field.
struct BmpFile {
  // The default fields describe a 4 x 2 picture of 8 bits per pixel without compression. Tests
  // change only what matters to them, and nothing is checked, so impossible values reach the
  // reader as they are.
  int32_t width = 4;
  int32_t height = 2;
  int bits = 8;
  uint32_t compression = 0;
  // Selects the layout in Build: 12 gives 16-bit sizes and 3-byte colours, other values give
  // 32-bit fields and 4-byte colours. Apart from 12, it must be at least 36, because Build writes
  // up to byte 35 of the header without a check.
  uint32_t headerSize = 40;
  std::vector<TRGB> table;
  std::array<uint32_t, 3> masks{};
  bool masksInStream = false;  // 12 bytes after a 40-byte header
  int32_t ppm = 0;
  // A negative value lets Build work out the offset. Zero or more is written as it stands, even
  // when it points outside the file.
  int64_t dataOffsetOverride = -1;
  // Appended byte for byte, so the caller supplies row padding, bottom-up order and run-length
  // codes. The size field in the header follows from its length.
  Bytes pixels;

  // Joins the 14-byte file header, the info header, the masks and colour table, and the pixels.
  // The info header and the extra part are built first, because the file header needs their
  // lengths for the size and the data offset.
  Bytes Build() const {
    Bytes info(headerSize, 0);
    PutLe32(info.data(), headerSize);
    if (headerSize == 12) {
      PutLe16(info.data() + 4, uint16_t(width));
      PutLe16(info.data() + 6, uint16_t(height));
      PutLe16(info.data() + 8, 1);
      PutLe16(info.data() + 10, uint16_t(bits));
    } else {
      PutLe32(info.data() + 4, uint32_t(width));
      // The cast keeps the bit pattern, so a height of -2 is stored as 0xFFFFFFFE, which a reader
      // takes as rows running from the top down.
      PutLe32(info.data() + 8, uint32_t(height));
      PutLe16(info.data() + 12, 1);
      PutLe16(info.data() + 14, uint16_t(bits));
      PutLe32(info.data() + 16, compression);
      PutLe32(info.data() + 20, uint32_t(pixels.size()));
      PutLe32(info.data() + 24, uint32_t(ppm));
      PutLe32(info.data() + 28, uint32_t(ppm));
      PutLe32(info.data() + 32, uint32_t(table.size()));
      // From 52 bytes on, the header has room for the masks at bytes 40 to 51. A 64-byte header
      // gets them too, as zeros unless the test sets them.
      if (headerSize >= 52)
        for (int i = 0; i < 3; ++i) PutLe32(info.data() + 40 + 4 * i, masks[size_t(i)]);
    }
    Bytes extra;
    // With a 40-byte header the masks follow it directly and come before any colour table, so they
    // must go into extra first.
    if (masksInStream) {
      extra.resize(12);
      for (int i = 0; i < 3; ++i) PutLe32(extra.data() + 4 * i, masks[size_t(i)]);
    }
    for (const TRGB& c : table) {
      extra.insert(extra.end(), {c.b, c.g, c.r});
      // Only the 12-byte header has packed 3-byte colours. With a fourth byte there, each later
      // colour would be read shifted.
      if (headerSize != 12) extra.push_back(0);
    }
    // With a 40-byte header and four colours the offset is 14 + 40 + 16 = 70. An override changes
    // only this field, and the pixels stay where they are.
    const int64_t offset = dataOffsetOverride >= 0 ? dataOffsetOverride : int64_t(14 + info.size() + extra.size());
    Bytes f(14, 0);
    f[0] = 'B';
    f[1] = 'M';
    // Counts the bytes really built, so it stays right when the offset is overridden.
    PutLe32(f.data() + 2, uint32_t(14 + info.size() + extra.size() + pixels.size()));
    PutLe32(f.data() + 10, uint32_t(offset));
    f.insert(f.end(), info.begin(), info.end());
    f.insert(f.end(), extra.begin(), extra.end());
    f.insert(f.end(), pixels.begin(), pixels.end());
    return f;
  }
};

struct ReadResult {
  TIEBitmap bitmap;
  TIOParamsVals params;
  std::unique_ptr<TIEMask> alpha;
  bool aborted = false;
  // Filled through the pointer that Read hands to TestProgress. After a good read its kind is
  // expected to be iearNone.
  TIEAbortReason reason;
};

// Runs ReadBmp over bytes in memory and gathers what it leaves behind. The result comes from the
// caller, so a test can prepare the bitmap beforehand, as the one with stale memory does.
void Read(const Bytes& data, ReadResult& r, bool native = false, bool preview = false) {
  TIEMemStream s(data.data(), int64_t(data.size()));
  iotest::TestProgress p(&r.reason);
  r.params.IsNativePixelFormat = native;
  ReadBmp(s, r.bitmap, 0, r.params, p, preview, false, r.alpha, false);
  // Aborting is copied out because the progress object ends with this function, while the tests
  // look at the flag later.
  r.aborted = p.aborting;
}

Bytes Write(TIEBitmap& b, TIOParamsVals& params, bool useAlpha, bool* aborted = nullptr) {
  TMemoryStream s;
  iotest::TestProgress p;
  WriteBmp(s, b, params, useAlpha, p);
  if (aborted) *aborted = p.aborting;
  // Copies the bytes out, since the stream and its memory are gone once the function returns.
  return Bytes(s.Memory(), s.Memory() + s.GetSize());
}

// TRGB holds blue first, so the braces list the channels in reverse. A literal such as TRGB{1, 2,
// 3} elsewhere therefore means blue 1, green 2, red 3.
TRGB Rgb(uint8_t r, uint8_t g, uint8_t b) { return TRGB{b, g, r}; }

// --- round trips ---

struct RoundTrip {
  const char* name;
  TIEPixelFormat source;
  // Keeps palette cases lossless: 4 levels give at most 4 x 4 x 4 = 64 colours, which fit 8 bits,
  // and 2 levels give 8, which fit 4 bits. More levels there would break the exact comparison.
  int levels;  // colours per channel of the source picture
  int32_t bitsPerSample;
  int32_t samplesPerPixel;
  // Version 2 files carry no resolution, so the test leaves out the resolution checks for them.
  uint8_t version;
  uint8_t compression;
  bool alpha;
  // Also decides how the file is read: ie8p asks for the native format, the others for the usual
  // conversion, which turns a 4-bit palette file into 24 bits.
  TIEPixelFormat expected;
};

class BmpRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// The width of 37 needs row padding at each depth: 111 bytes grow to 112 at 24 bits, 37 to 40 at
// 8, 19 to 20 at 4 and 5 to 8 at 1. A padding mistake would shear the picture and show up as
// differing pixels.
TEST_P(BmpRoundTrip, ReadsBackWhatWasWritten) {
  const RoundTrip& c = GetParam();
  auto src = iotest::TestPicture(37, 13, c.source, c.levels, c.alpha);
  ASSERT_TRUE(src);
  const iotest::Rgba want = iotest::FromBitmap(*src);

  TIOParamsVals params;
  params.BitsPerSample = c.bitsPerSample;
  params.SamplesPerPixel = c.samplesPerPixel;
  params.BMP_Version = c.version;
  params.BMP_Compression = c.compression;
  params.SetDpiX(150);
  params.SetDpiY(96);
  // Starts as true so that the assertion holds only if Write really stored the flag.
  bool aborted = true;
  const Bytes file = Write(*src, params, c.alpha, &aborted);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(GetLe32(file.data() + 2), file.size());

  ReadResult r;
  Read(file, r, c.expected == ie8p);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.bitmap.PixelFormat, c.expected);
  EXPECT_EQ(r.params.BMP_Version, c.version);
  if (c.version != 2) {
    EXPECT_EQ(r.params.DpiX, 150);
    EXPECT_EQ(r.params.DpiY, 96);
  }
  // The reader returns alpha as a mask apart from the bitmap. It has to be copied into the
  // bitmap's alpha channel before FromBitmap, or the comparison would miss it.
  if (r.alpha) r.bitmap.GetAlphaChannel()->CopyFromMask(r.alpha.get());
  EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(r.bitmap), want, 0, c.alpha), 0);
}

// Names ending in rle ask for compression 1. The pal8_core_rle_ignored case asks for it together
// with version 2, and the file must still read back pixel for pixel.
INSTANTIATE_TEST_SUITE_P(AllDepths, BmpRoundTrip,
                         ::testing::Values(RoundTrip{"rgb24", ie24RGB, 256, 8, 3, 1, 0, false, ie24RGB},
                                           RoundTrip{"rgb24_core", ie24RGB, 256, 8, 3, 2, 0, false, ie24RGB},
                                           RoundTrip{"rgb24_v3", ie24RGB, 256, 8, 3, 3, 0, false, ie24RGB},
                                           RoundTrip{"rgba32", ie24RGB, 256, 8, 3, 1, 0, true, ie24RGB},
                                           RoundTrip{"gray8", ie8g, 256, 8, 1, 1, 0, false, ie8p},
                                           RoundTrip{"gray8_rle", ie8g, 256, 8, 1, 1, 1, false, ie8p},
                                           RoundTrip{"pal8_fewcolors", ie24RGB, 4, 8, 1, 1, 0, false, ie8p},
                                           RoundTrip{"pal8_rle", ie24RGB, 4, 8, 1, 1, 1, false, ie8p},
                                           RoundTrip{"pal8_core_rle_ignored", ie24RGB, 4, 8, 1, 2, 1, false, ie8p},
                                           RoundTrip{"pal4", ie24RGB, 2, 4, 1, 1, 0, false, ie24RGB},
                                           RoundTrip{"pal4_rle", ie24RGB, 2, 4, 1, 1, 1, false, ie24RGB},
                                           RoundTrip{"from_pal8", ie8p, 4, 8, 1, 1, 0, false, ie8p},
                                           RoundTrip{"bw1", ie1g, 256, 1, 1, 1, 0, false, ie1g},
                                           RoundTrip{"bw1_core", ie1g, 256, 1, 1, 2, 0, false, ie1g}),
                         [](const auto& info) { return std::string(info.param.name); });

// Nine pixels take two bytes at 1 bit each, so the last pixel of a row sits alone in the second
// byte, before the padding.
TEST(BmpWrite, TwoColourPictureKeepsItsColoursAsOneBit) {
  TIEBitmap b(9, 3, ie24RGB);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 9; ++x) b.SetPixelRGB(x, y, (x & 1) ? Rgb(255, 0, 0) : Rgb(0, 0, 255));
  TIOParamsVals params;
  params.BitsPerSample = 1;
  params.SamplesPerPixel = 1;
  ReadResult r;
  Read(Write(b, params, false), r);
  ASSERT_FALSE(r.aborted);
  ASSERT_EQ(r.params.ColorMapCount, 2);
  // Not black and white: the reader keeps the colours in a 24-bit picture.
  EXPECT_EQ(r.bitmap.PixelFormat, ie24RGB);
  EXPECT_EQ(r.bitmap.GetPixelRGB(0, 0), Rgb(0, 0, 255));
  EXPECT_EQ(r.bitmap.GetPixelRGB(1, 2), Rgb(255, 0, 0));
}

TEST(BmpWrite, RunLengthRows) {
  std::vector<uint8_t> out;
  // The count of a run is one byte, so 300 equal pixels split into 255 and 45. The two zeros that
  // follow mark the end of the row.
  BmpEncodeRleRow(std::vector<uint8_t>(300, 7), 8, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{255, 7, 45, 7, 0, 0}));
  out.clear();
  BmpEncodeRleRow(std::vector<uint8_t>{1, 1, 1, 2, 3}, 8, out);
  // A run, then the literal tail as single pixels, never a run past the row.
  EXPECT_EQ(out, (std::vector<uint8_t>{3, 1, 1, 2, 1, 3, 0, 0}));
  out.clear();
  // With 4 bits a literal stretch packs two pixels to a byte. Five pixels take three bytes, 0x12
  // 0x34 0x50, and one zero pads them to an even count before the end-of-row pair.
  BmpEncodeRleRow(std::vector<uint8_t>{1, 2, 3, 4, 5}, 4, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 5, 0x12, 0x34, 0x50, 0, 0, 0}));

  TIEBitmap b(6, 2, ie8g);
  TIOParamsVals params;
  params.SamplesPerPixel = 1;
  params.BMP_Compression = 1;
  const Bytes file = Write(b, params, false);
  ASSERT_GE(file.size(), 4u);
  // The last row closes with its own end of line, 0 0, and only then comes the end of the bitmap,
  // 0 1.
  EXPECT_EQ(Bytes(file.end() - 4, file.end()), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(GetLe32(file.data() + 14 + 16), 1u);  // BI_RLE8
}

TEST(BmpWrite, ResolutionInPixelsPerMetre) {
  TIEBitmap b(2, 2, ie24RGB);
  TIOParamsVals params;
  params.SetDpiX(72);
  params.SetDpiY(72);
  const Bytes file = Write(b, params, false);
  // 72 dots per inch are 72 / 0.0254 = 2834.6 pixels per metre. The field holds whole numbers, so
  // the writer must round, not cut to 2834.
  EXPECT_EQ(GetLe32(file.data() + 14 + 24), 2835u);
}

// --- hand-made files ---

TEST(BmpRead, SixteenBitFields) {
  BmpFile f;
  f.width = 2;
  f.height = 1;
  f.bits = 16;
  // Without masks a 16-bit pixel has five bits per channel. The full value 31 becomes 31 x 8 =
  // 248, because the low bits are filled with zeros.
  f.pixels = {0xFF, 0x7F, 0x1F, 0x00};  // 0x7FFF white-ish, 0x001F blue
  ReadResult r;
  Read(f.Build(), r);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.bitmap.GetPixelRGB(0, 0), Rgb(248, 248, 248));
  EXPECT_EQ(r.bitmap.GetPixelRGB(1, 0), Rgb(0, 0, 248));

  f.compression = 3;
  // Green has six bits here, so its full value is 63 x 4 = 252, while red and blue stay at 248.
  // The second pixel, 0x07E0, has only the green bits set.
  f.masks = {0xF800, 0x7E0, 0x1F};
  f.masksInStream = true;
  f.pixels = {0xFF, 0xFF, 0xE0, 0x07};
  ReadResult r565;
  Read(f.Build(), r565);
  ASSERT_FALSE(r565.aborted);
  EXPECT_EQ(r565.bitmap.GetPixelRGB(0, 0), Rgb(248, 252, 248));
  EXPECT_EQ(r565.bitmap.GetPixelRGB(1, 0), Rgb(0, 252, 0));

  // A longer header carries the masks itself.
  f.headerSize = 108;
  // The same masks now lie inside the header. Writing them after it as well would put 12 more
  // bytes before the pixels.
  f.masksInStream = false;
  ReadResult rV4;
  Read(f.Build(), rV4);
  ASSERT_FALSE(rV4.aborted);
  EXPECT_EQ(rV4.bitmap.GetPixelRGB(0, 0), Rgb(248, 252, 248));
  EXPECT_EQ(rV4.params.BMP_Version, 0);
}

TEST(BmpRead, ThirtyTwoBitFieldsInAnyByteOrder) {
  // Two pixels: red 10, green 20, blue 30, alpha 40; and 200, 100, 50, 255.
  struct Case {
    const char* name;
    uint32_t headerSize;
    std::array<uint32_t, 3> masks;  // red, green, blue
    uint32_t alphaMask;             // at byte 52 of headers that hold it
    Bytes pixels;
    bool alpha;
  };
  // In the first row the bytes 40, 30, 20, 10 form the little-endian value 0x0A141E28. The red
  // mask picks 0x0A = 10, green 0x14 = 20, blue 0x1E = 30 and alpha 0x28 = 40. The second row has
  // the same bytes but no alpha mask, so the 40 must not become alpha.
  const Case cases[] = {
      {"r8g8b8a8_v5", 124, {0xFF000000, 0xFF0000, 0xFF00}, 0xFF, {40, 30, 20, 10, 255, 50, 100, 200}, true},
      {"r8g8b8x8_v5", 124, {0xFF000000, 0xFF0000, 0xFF00}, 0, {40, 30, 20, 10, 255, 50, 100, 200}, false},
      {"a8r8g8b8_v4", 108, {0xFF0000, 0xFF00, 0xFF}, 0xFF000000, {30, 20, 10, 40, 50, 100, 200, 255}, true},
      {"x8b8g8r8_in_stream", 40, {0xFF, 0xFF00, 0xFF0000}, 0, {10, 20, 30, 0, 200, 100, 50, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BmpFile f;
    f.width = 2;
    f.height = 1;
    f.bits = 32;
    f.compression = 3;
    f.headerSize = c.headerSize;
    f.masks = c.masks;
    // A 40-byte header ends before the mask fields, so this case alone needs them in the stream.
    f.masksInStream = c.headerSize == 40;
    f.pixels = c.pixels;
    Bytes b = f.Build();
    // Build has no field for the alpha mask, so it is patched into the finished file, past the
    // 14-byte file header. The mask fills header bytes 52 to 55, hence the need for at least 56.
    if (c.headerSize >= 56) PutLe32(b.data() + 14 + 52, c.alphaMask);
    ReadResult r;
    Read(b, r);
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.bitmap.GetPixelRGB(0, 0), Rgb(10, 20, 30));
    EXPECT_EQ(r.bitmap.GetPixelRGB(1, 0), Rgb(200, 100, 50));
    // Stops the test on a mismatch, since the lines below dereference the mask.
    ASSERT_EQ(r.alpha != nullptr, c.alpha);
    if (c.alpha) {
      EXPECT_EQ(r.alpha->Scanline(0)[0], 40);
      EXPECT_EQ(r.alpha->Scanline(0)[1], 255);
    }
  }
}

TEST(BmpRead, OneBitColourTables) {
  BmpFile f;
  f.width = 8;
  f.height = 1;
  f.bits = 1;
  // The high bit is the leftmost pixel: 0xF0 gives four pixels of index 1, then four of index 0.
  // The left side therefore shows the second colour of the table. Three bytes pad the row to four.
  f.pixels = {0xF0, 0, 0, 0};
  struct Case {
    TRGB c0, c1;
    TIEPixelFormat pf;
    TRGB left, right;
  };
  const TRGB black{0, 0, 0}, white{255, 255, 255}, red = Rgb(255, 0, 0), blue = Rgb(0, 0, 255);
  // A table of black and white gives a 1-bit picture in either order, so the reader has to make up
  // for the swapped order in the bits. Other colours need 24 bits.
  for (const Case& c : {Case{black, white, ie1g, white, black}, Case{white, black, ie1g, black, white},
                        Case{red, blue, ie24RGB, blue, red}}) {
    f.table = {c.c0, c.c1};
    ReadResult r;
    Read(f.Build(), r);
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.bitmap.PixelFormat, c.pf);
    EXPECT_EQ(r.bitmap.GetPixelAsRGB(0, 0), c.left);
    EXPECT_EQ(r.bitmap.GetPixelAsRGB(7, 0), c.right);
  }
}

TEST(BmpRead, IndicesBeyondTheTableReadBlack) {
  BmpFile f;
  f.width = 3;
  f.height = 1;
  f.table = {Rgb(10, 20, 30), Rgb(40, 50, 60)};
  // Index 1 is the last valid one and 200 lies far past the two colours. The third pixel is index
  // 0 and the last byte is padding.
  f.pixels = {1, 200, 0, 0};
  ReadResult r;
  Read(f.Build(), r);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.bitmap.GetPixelRGB(0, 0), Rgb(40, 50, 60));
  EXPECT_EQ(r.bitmap.GetPixelRGB(1, 0), Rgb(0, 0, 0));
  EXPECT_EQ(r.params.ColorMapCount, 2);
}

TEST(BmpRead, RunLengthEight) {
  BmpFile f;
  f.compression = 1;
  // Six colours make index 5 the last valid one.
  f.table = std::vector<TRGB>(6);
  // 4 x 2: a run of three 5s, end of line, end of bitmap.
  f.pixels = {3, 5, 0, 0, 0, 1};
  ReadResult r;
  Read(f.Build(), r, true);
  ASSERT_FALSE(r.aborted);
  // Rows are stored from the bottom up, so the first row of the data is scanline 1 of two. Its
  // fourth pixel was never drawn and must read as 0.
  const uint8_t* bottom = static_cast<uint8_t*>(r.bitmap.GetScanline(1));
  EXPECT_EQ(Bytes(bottom, bottom + 4), (Bytes{5, 5, 5, 0}));

  // Two pixels, a delta of (2, 1): continues at column 4 of the next row.
  f.width = 6;
  // The first pair fills columns 0 and 1 of the bottom row. The delta then moves from column 2 to
  // column 4, one row up, where a single 3 is drawn before the end of the bitmap.
  f.pixels = {2, 1, 0, 2, 2, 1, 1, 3, 0, 1};
  ReadResult d;
  Read(f.Build(), d, true);
  ASSERT_FALSE(d.aborted);
  const uint8_t* row1 = static_cast<uint8_t*>(d.bitmap.GetScanline(0));
  EXPECT_EQ(Bytes(row1, row1 + 6), (Bytes{0, 0, 0, 0, 3, 0}));

  // Pixels past the width are dropped, not piled onto the last column.
  f.width = 2;
  f.height = 1;
  f.pixels = {4, 9, 0, 1};
  ReadResult w;
  Read(f.Build(), w, true);
  ASSERT_FALSE(w.aborted);
  const uint8_t* row = static_cast<uint8_t*>(w.bitmap.GetScanline(0));
  EXPECT_EQ(row[0], 9);
  EXPECT_EQ(row[1], 9);
  // The three literal bytes are followed by a padding zero. If the reader did not skip it, the end
  // marker would be read out of step.
  f.pixels = {0, 3, 1, 2, 7, 0, 0, 1};  // absolute run of 1, 2, 7 in a 2-wide row
  ReadResult a;
  Read(f.Build(), a, true);
  const uint8_t* arow = static_cast<uint8_t*>(a.bitmap.GetScanline(0));
  // The 7 falls outside the row. Clamping it to the last column would leave 7 here in place of 2.
  EXPECT_EQ(arow[1], 2);
}

TEST(BmpRead, RunLengthFour) {
  BmpFile f;
  f.width = 5;
  f.height = 1;
  f.bits = 4;
  f.compression = 2;
  f.table = std::vector<TRGB>(16);
  // A run takes its two half bytes in turn, so three pixels of 0x12 are 1, 2, 1. The literal 4, 5,
  // 6 fills two bytes, already an even count, so no padding follows.
  f.pixels = {3, 0x12, 0, 3, 0x45, 0x60, 0, 1};  // 1 2 1 | 4 5 6 (one dropped)
  ReadResult r;
  Read(f.Build(), r, true);
  ASSERT_FALSE(r.aborted);
  const uint8_t* row = static_cast<uint8_t*>(r.bitmap.GetScanline(0));
  EXPECT_EQ(Bytes(row, row + 5), (Bytes{1, 2, 1, 4, 5}));
}

// OS/2 2.x bitmaps (a 64-byte header) use compression 4 for run lengths of
// 24-bit pixels: a run is its count and one blue, green, red pixel; an
// absolute stretch its count of such pixels, padded to a whole word.
TEST(BmpRead, RunLengthTwentyFourOfOs2) {
  BmpFile f;
  f.headerSize = 64;
  f.width = 5;
  f.height = 3;
  f.bits = 24;
  f.compression = 4;
  // The literal stretch holds 3 x 3 = 9 bytes and one of padding. The delta in the middle row
  // moves without drawing, so that row stays black.
  f.pixels = {3, 10,   20, 30,                            // bottom row: 3 x (30, 20, 10)
              0, 3,    1,  2,    3, 4, 5, 6, 7, 8, 9, 0,  // absolute: 2 drawn, one dropped, padded
              0, 0,                                       // end of line
              0, 2,    2,  0,                             // delta: two columns on, no rows
              0, 0,                                       // end of line: the middle row ends there
              5, 0xFF, 0,  0x80,                          // top row: 5 x (128, 0, 255)
              0, 1};
  ReadResult r;
  Read(f.Build(), r);
  ASSERT_FALSE(r.aborted) << r.reason.Text();
  ASSERT_EQ(r.bitmap.PixelFormat, ie24RGB);
  ASSERT_EQ(r.bitmap.Width, 5);
  ASSERT_EQ(r.bitmap.Height, 3);
  const auto row = [&](int32_t y) {
    const auto* p = static_cast<const uint8_t*>(r.bitmap.GetScanline(y));
    // 5 pixels x 3 bytes: compares the pixels and leaves out the padding of the scanline.
    return Bytes(p, p + 15);
  };
  EXPECT_EQ(row(2), (Bytes{10, 20, 30, 10, 20, 30, 10, 20, 30, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(row(1), Bytes(15, 0));
  EXPECT_EQ(row(0), (Bytes{0xFF, 0, 0x80, 0xFF, 0, 0x80, 0xFF, 0, 0x80, 0xFF, 0, 0x80, 0xFF, 0, 0x80}));

  // Cut inside a run's pixel: the file is incomplete.
  Bytes cut = f.Build();
  // The data end in 5, 0xFF, 0, 0x80, 0, 1, so four bytes less leaves the count and only the blue
  // byte of the pixel.
  cut.resize(cut.size() - 4);
  ReadResult c;
  Read(cut, c);
  EXPECT_TRUE(c.aborted);
  EXPECT_EQ(c.reason.Kind(), iearTruncated);
  // Compression 4 with other depths is named as what it is there.
  f.bits = 8;
  f.table = std::vector<TRGB>(256);
  ReadResult e;
  Read(f.Build(), e);
  EXPECT_TRUE(e.aborted);
  EXPECT_EQ(e.reason.Kind(), iearUnsupported);
  EXPECT_EQ(e.reason.Text(), "uses OS/2 RLE24 compression with 8 bits per pixel");
}

TEST(BmpRead, TopDownThirtyTwoBitsWithAlpha) {
  BmpFile f;
  f.width = 1;
  // A negative height means the first row in the file is the top one, so alpha 40 belongs to row
  // 0. The reader reports the height as 2, without the sign.
  f.height = -2;
  f.bits = 32;
  f.pixels = {1, 2, 3, 40, 5, 6, 7, 80};
  ReadResult r;
  Read(f.Build(), r);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.params.Height, 2);
  EXPECT_EQ(r.bitmap.GetPixelRGB(0, 0), (TRGB{1, 2, 3}));
  ASSERT_TRUE(r.alpha);
  EXPECT_EQ(r.alpha->GetPixel(0, 0), 40);
  EXPECT_EQ(r.alpha->GetPixel(0, 1), 80);

  // A fourth byte that is 0 in all pixels, or 255 in all, carries no transparency worth keeping,
  // so the reader must return no mask.
  for (uint8_t a : {uint8_t(0), uint8_t(255)}) {
    f.pixels = {1, 2, 3, a, 5, 6, 7, a};
    ReadResult none;
    Read(f.Build(), none);
    EXPECT_FALSE(none.alpha) << int(a);
  }
}

TEST(BmpRead, ResolutionAndPreview) {
  BmpFile f;
  f.bits = 24;
  // 2835 x 0.0254 = 72.009, which comes back as 72 dots per inch.
  f.ppm = 2835;
  f.pixels = Bytes(24, 0);
  ReadResult r;
  Read(f.Build(), r, false, true);
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.params.DpiX, 72);
  EXPECT_EQ(r.params.Width, 4);
  EXPECT_TRUE(r.bitmap.IsEmpty());  // nothing allocated for a preview

  // A resolution of zero means the file states none, and the default takes its place.
  f.ppm = 0;
  ReadResult d;
  Read(f.Build(), d);
  EXPECT_EQ(d.params.DpiX, DefaultDpiX);
}

// --- damaged and hostile files: one row a case ---

struct Damage {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything. The file is
  // built only when its case runs.
  Bytes (*make)();
  bool allocates;  // a bitmap is allocated (the rows decoded before the damage stay)
  TIEAbortKind kind;
  // Compared as a whole with the reader's text, so changing the wording of a message means
  // changing its row too.
  const char* text = "";  // what the reason says is wrong
};

// Run-length rows of a w x h picture: each row the pairs `row` (with its
// end of line), then the end of the bitmap.
Bytes RleRows(int32_t w, int32_t h, const Bytes& row) {
  BmpFile f;
  f.width = w;
  f.height = h;
  f.compression = 1;
  f.table.resize(4);
  for (int32_t y = 0; y < h; ++y) f.pixels.insert(f.pixels.end(), row.begin(), row.end());
  f.pixels.insert(f.pixels.end(), {0, 1});
  return f.Build();
}

// A file of 14 + 40 + 16 + 8 = 78 bytes. The cases that cut or patch it rely on these lengths, so
// another table size here would move their damage to a different part.
Bytes ValidEight() {
  BmpFile f;
  f.table = std::vector<TRGB>(4, Rgb(9, 9, 9));
  f.pixels = {1, 1, 1, 1, 2, 2, 2, 2};
  return f.Build();
}

const Damage kDamage[] = {
    {"empty", [] { return Bytes{}; }, false, iearTruncated},
    {"not_bm",
     [] {
       Bytes b = ValidEight();
       b[0] = 'X';
       return b;
     },
     false, iearDamaged, "has no BMP signature"},
    {"cut_in_file_header",
     [] {
       Bytes b = ValidEight();
       b.resize(10);
       return b;
     },
     false, iearTruncated},
    {"cut_in_info_header",
     [] {
       Bytes b = ValidEight();
       // Leaves 16 of the 40 bytes of the info header.
       b.resize(30);
       return b;
     },
     false, iearTruncated},
    {"cut_in_colour_table",
     [] {
       Bytes b = ValidEight();
       // The table begins at byte 54, so one colour and half of the next remain.
       b.resize(60);
       return b;
     },
     false, iearTruncated},
    {"header_size_huge",
     [] {
       Bytes b = ValidEight();
       // Expected as damaged and not as truncated: a header of that length is wrong in itself,
       // however many bytes follow.
       PutLe32(b.data() + 14, 0x7FFFFFF0);
       return b;
     },
     false, iearDamaged, "an info header of 2147483632 bytes"},
    {"header_size_tiny",
     [] {
       Bytes b = ValidEight();
       PutLe32(b.data() + 14, 8);
       return b;
     },
     false, iearDamaged, "an info header of 8 bytes"},
    {"zero_width",
     [] {
       BmpFile f;
       f.width = 0;
       f.table.resize(4);
       return f.Build();
     },
     false, iearDamaged, "a size of 0 x 2 pixels in its header"},
    {"negative_width",
     [] {
       BmpFile f;
       f.width = -5;
       f.table.resize(4);
       return f.Build();
     },
     false, iearDamaged, "a size of -5 x 2 pixels in its header"},
    {"most_negative_height",
     [] {
       BmpFile f;
       // This height has no positive counterpart in 32 bits, so the reader must widen it before
       // changing the sign. The message shows the result: 4 x 2147483648 is about 8590 million
       // pixels.
       f.height = INT32_MIN;
       f.table.resize(4);
       return f.Build();
     },
     false, iearTooLarge,
     "it is 4 x 2147483648 pixels, 8590 megapixels, more than the limit of 400 megapixels; MaxMegapixels in the "
     "[Limits] section of the settings raises it"},
    {"huge_size_little_data",
     [] {
       BmpFile f;
       // 60000 x 60000 pixels at 3 bytes would need 10.8 GB and the file holds 64 bytes. The
       // expected answer is truncated, with no bitmap allocated on the strength of the header.
       f.width = 60000;
       f.height = 60000;
       f.bits = 24;
       f.pixels = Bytes(64);
       return f.Build();
     },
     false, iearTruncated},
    {"huge_rle_little_data",
     [] {
       BmpFile f;
       f.width = 900000;
       f.height = 900000;
       f.compression = 1;
       f.pixels = {0, 1};
       return f.Build();
     },
     false, iearTruncated},
    // 1100 x 1000 pixels of end-of-line pairs: the bytes could stand for
    // the pixels, but the runs draw none of them.
    {"large_rle_drawing_nothing",
     [] {
       return RleRows(1100, 1000, {0, 0});
     },
     false, iearTooLarge, "it is 1100 x 1000 pixels, of which its runs draw only 0"},
    {"bit_count_2",
     [] {
       BmpFile f;
       // A depth of 2 is reported as unsupported, while 0 and 30000 further down are reported as
       // damaged, so the reader must tell these apart.
       f.bits = 2;
       f.table.resize(4);
       return f.Build();
     },
     false, iearUnsupported, "has 2 bits per pixel"},
    {"bit_count_0",
     [] {
       BmpFile f;
       f.bits = 0;
       return f.Build();
     },
     false, iearDamaged, "a bit count of 0"},
    // No variant of the format has these: damage, not a variant not read.
    {"bit_count_30000",
     [] {
       BmpFile f;
       f.bits = 30000;
       return f.Build();
     },
     false, iearDamaged, "a bit count of 30000"},
    {"compression_no_variant_has",
     [] {
       BmpFile f;
       f.compression = 2566914247u;
       f.table.resize(4);
       return f.Build();
     },
     false, iearDamaged, "a compression of 2566914247"},
    {"cmyk_compression",
     [] {
       BmpFile f;
       f.compression = 12;
       f.table.resize(4);
       return f.Build();
     },
     false, iearUnsupported, "uses compression 12 with 8 bits per pixel"},
    {"rle8_with_4_bits",
     [] {
       BmpFile f;
       f.bits = 4;
       // Compression 1 is the run-length code for 8 bits, so it does not go with a depth of 4.
       f.compression = 1;
       f.table.resize(16);
       return f.Build();
     },
     false, iearUnsupported, "uses compression 1 with 4 bits per pixel"},
    // A JPEG or PNG inside gives the depth: the bit count is 0, as the
    // format prescribes for them.
    {"jpeg_compression",
     [] {
       BmpFile f;
       f.bits = 0;
       f.compression = 4;
       f.pixels = {0xFF, 0xD8, 0xFF, 0xD9};
       return f.Build();
     },
     false, iearUnsupported, "holds a JPEG inside the bitmap"},
    {"png_compression",
     [] {
       BmpFile f;
       f.bits = 0;
       f.compression = 5;
       f.pixels = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
       return f.Build();
     },
     false, iearUnsupported, "holds a PNG inside the bitmap"},
    {"odd_32_bit_masks",
     [] {
       BmpFile f;
       f.bits = 32;
       f.compression = 3;
       // ThirtyTwoBitFieldsInAnyByteOrder reads these same masks without trouble. What fails here
       // is the data: the header asks for 4 x 2 pixels and none follow.
       f.masks = {0xFF, 0xFF00, 0xFF0000};
       f.masksInStream = true;
       return f.Build();
     },
     false, iearTruncated},
    {"offset_beyond_stream",
     [] {
       BmpFile f;
       f.dataOffsetOverride = 100000;
       f.pixels = Bytes(8);
       return f.Build();
     },
     false, iearTruncated},
    {"truncated_rows",
     [] {
       const Bytes b = ValidEight();
       // Drops the second row of the data, which is the top one. The first row is decoded by then,
       // so a bitmap is expected to remain.
       return Bytes(b.begin(), b.end() - 4);
     },
     true, iearTruncated},
    {"truncated_rle_run",
     [] {
       BmpFile f;
       f.compression = 1;
       f.table.resize(4);
       // One full row and its end of line, then a literal stretch that announces four pixels and
       // holds one.
       f.pixels = {4, 1, 0, 0, 0, 4, 1};
       return f.Build();
     },
     true, iearTruncated},
    {"rle_without_end",
     [] {
       BmpFile f;
       f.compression = 1;
       f.table.resize(4);
       // One full row, then the data stop with neither the second row nor the end marker 0 1.
       f.pixels = {4, 1, 0, 0};
       return f.Build();
     },
     true, iearTruncated},
};

class BmpDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(BmpDamage, SetsAbortingWithItsReasonAndStaysInside) {
  const Damage& d = GetParam();
  ReadResult r;
  Read(d.make(), r, true);
  EXPECT_TRUE(r.aborted);
  // Checks that hopeless headers are turned down before any bitmap is made, and that damage found
  // later keeps the rows already decoded.
  EXPECT_EQ(!r.bitmap.IsEmpty(), d.allocates);
  EXPECT_EQ(int(r.reason.Kind()), int(d.kind));
  EXPECT_EQ(r.reason.Text(), d.text);
}

// A large run-length picture is made when its runs draw a fair part of it;
// 100 KB of end-of-line pairs under 10000 x 10000 pixels draw none and
// once made a 300 MB picture.
TEST(BmpBounds, RunLengthPicturesAreMadeForWhatTheirRunsDraw) {
  {
    SCOPED_TRACE("bounds/bmp-rle8-10000sq-100KB.bmp");
    const Bytes file = iotest::ReadFileBytes(lftest::FixturePath("bounds/bmp-rle8-10000sq-100KB.bmp"));
    ASSERT_FALSE(file.empty());
    ReadResult r;
    // The file is loaded outside the lambda, so its bytes do not count towards the limit of 1 MiB.
    // A picture allocated first and dropped afterwards would exceed it.
    iotest::ExpectHeapPeakBelow(1 << 20, [&] { Read(file, r); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.reason.Kind(), iearTooLarge);
    EXPECT_TRUE(r.bitmap.IsEmpty());
  }
  // A run of 255 pixels a row: a quarter of the picture.
  ReadResult r;
  Read(RleRows(1100, 1000, {255, 2, 0, 0}), r);
  EXPECT_FALSE(r.aborted);
  ASSERT_EQ(r.bitmap.Width, 1100);
  EXPECT_EQ(r.reason.Kind(), iearNone);
}

// A picture of too many pixels is refused with its size, the limit and,
// where one moves the limit, the setting; so is one whose runs reach only
// a part of it so small that the part never reached would take more than
// kMaxUnreachedBytes: runs of 255 pixels a row draw a 40th of 10000 x
// 10000 pixels, and leaves 290 MB of a 24-bit picture unreached but only
// 98 MB of an 8-bit one.
// Run-length pairs that draw nothing (deltas of no distance) still take
// their time: the owner is asked among them, not only at the ends of lines,
// and while their megabytes are read.
TEST(BmpBounds, TheOwnerIsAskedAmongPairsThatDrawNothing) {
  BmpFile f;
  f.width = 1;
  f.height = 1;
  f.compression = 1;
  f.table.resize(2);
  // Each delta moves by 0 columns and 0 rows, so a million of them, 4 MB of data, never leave the
  // single pixel.
  for (int i = 0; i < 1000000; ++i) f.pixels.insert(f.pixels.end(), {0, 2, 0, 0});
  f.pixels.insert(f.pixels.end(), {0, 1});
  const Bytes file = f.Build();
  TIOParamsVals params;
  std::unique_ptr<TIEMask> alpha;
  {
    SCOPED_TRACE("among the pairs");
    TIEMemStream s(file.data(), int64_t(file.size()));
    // Cancels at the first report. The reader must then stop without reporting again, and the
    // reason stays iearNone, because a cancelled read is not a faulty file.
    iotest::CancelOnReport cancel(1);
    TIEBitmap bitmap;
    ReadBmp(s, bitmap, 0, params, cancel, false, false, alpha, false);
    EXPECT_TRUE(cancel.aborting);
    EXPECT_EQ(cancel.reportsAfter, 0);
    EXPECT_EQ(cancel.reason.Kind(), iearNone);
  }
  {
    SCOPED_TRACE("while the data are read");
    iotest::TestProgress progress;
    // The stream gets the abort flag and a mark of 1 MiB. The reader may take at most 2 MiB in
    // all, so it has to look at the flag between blocks and not load the 4 MB in one go.
    iotest::CountingStream s(file, 1 << 20, &progress.aborting);
    TIEBitmap bitmap;
    ReadBmp(s, bitmap, 0, params, progress, false, false, alpha, false);
    EXPECT_TRUE(progress.aborting);
    EXPECT_LE(s.read, 2 << 20);  // of 4 MB
    EXPECT_EQ(progress.reason.Kind(), iearNone);
  }
}

TEST(BmpBounds, TooLargeNamesTheSizeAndTheLimit) {
  struct Case {
    const char* name;
    Bytes file;
    bool native;
    std::vector<std::string> says;  // empty: the picture loads
  };
  BmpFile longSide;
  // Two million pixels are far below the limit of 400 megapixels, so only the limit on the length
  // of a side can refuse this picture.
  longSide.width = 2000000;
  longSide.height = 1;
  longSide.table.resize(4);
  // Five runs of 51 pixels a row: data enough for the picture's size.
  const Bytes runs = RleRows(10000, 10000, {51, 2, 51, 2, 51, 2, 51, 2, 51, 2, 0, 0});
  // Five runs of 51 draw 255 pixels a row, and 10000 rows make the 2550000 in the message. The
  // last two cases share one file, and only the pixel size asked for decides whether it loads.
  const Case cases[] = {
      {"a side beyond the longest", longSide.Build(), true, {"2000000 x 1 pixels", "1000000 pixels"}},
      {"runs over a 40th, in colour", runs, false, {"10000 x 10000 pixels", "draw only 2550000"}},
      {"runs over a 40th, as indices", runs, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r;
    // 120 MiB hold one 8-bit picture of 100 million bytes but neither a second copy nor a 24-bit
    // one. Refused files must stay below 1 MiB, so they have to be refused before allocation.
    iotest::ExpectHeapPeakBelow(c.says.empty() ? int64_t(120) << 20 : int64_t(1) << 20,
                                [&] { Read(c.file, r, c.native); });
    if (c.says.empty()) {
      EXPECT_FALSE(r.aborted);
      EXPECT_EQ(r.bitmap.Width, 10000);
      // The runs cover columns 0 to 254. Column 254 is the last one drawn, and column 255 must
      // read as 0.
      EXPECT_EQ(r.bitmap.GetPixel8(254, 9999), 2);
      EXPECT_EQ(r.bitmap.GetPixel8(255, 0), 0);
      continue;
    }
    EXPECT_TRUE(r.aborted);
    EXPECT_TRUE(r.bitmap.IsEmpty());
    EXPECT_EQ(r.reason.Kind(), iearTooLarge);
    for (const std::string& part : c.says) EXPECT_NE(r.reason.Text().find(part), std::string::npos) << r.reason.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BmpDamage, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BmpRead, TruncatedRowsKeepWhatWasDecodedAndZeroTheRest) {
  // 4 x 2, bottom-up: the file's first row is the bottom one.
  Bytes b = ValidEight();
  b.resize(b.size() - 4);
  ReadResult r;
  r.bitmap.Allocate(4, 2, ie8p);
  // Fills only the top row, the one the shortened file does not supply. If the reader kept this
  // memory without clearing it, 0xEE would show up in the result.
  std::memset(r.bitmap.GetScanline(0), 0xEE, size_t(r.bitmap.RowLen));  // stale memory
  r.bitmap.Reallocate = true;
  Read(b, r, true);
  EXPECT_TRUE(r.aborted);
  const uint8_t* top = static_cast<uint8_t*>(r.bitmap.GetScanline(0));
  const uint8_t* bottom = static_cast<uint8_t*>(r.bitmap.GetScanline(1));
  EXPECT_EQ(Bytes(bottom, bottom + 4), (Bytes{1, 1, 1, 1}));
  EXPECT_EQ(Bytes(top, top + 4), (Bytes{0, 0, 0, 0}));
}

// --- ImageMagick as the independent writer and reader ---

class BmpTools : public ::testing::Test {
 protected:
  // Stands in SetUp so that the check for the tool comes before the body of each test.
  void SetUp() override { IOTEST_REQUIRE_TOOL("convert"); }
  // GoogleTest makes a new fixture object for each test, so the two tests do not share a
  // directory.
  lftest::ScratchDir dir;
};

TEST_F(BmpTools, ReadsItsVariants) {
  const auto ppm = dir / "src.ppm";
  ASSERT_TRUE(iotest::Run("convert -size 41x23 gradient:red-blue -depth 8 '" + ppm.string() + "'"));
  struct Variant {
    const char* file;
    const char* options;
  };
  // The options must end in the format prefix with no space after it, because the quoted file name
  // is joined directly to them in the command.
  const Variant variants[] = {
      {"b24.bmp", "BMP3:"},
      {"b24_core.bmp", "BMP2:"},
      {"b24_v5.bmp", "BMP:"},
      {"b16_565.bmp", "-define bmp:subtype=RGB565 BMP:"},
      {"b16_555.bmp", "-define bmp:subtype=RGB555 BMP:"},
      {"b32_alpha.bmp", "-alpha set -channel A -fx 'i/w' +channel BMP:"},
      {"p8.bmp", "-colors 200 -type palette BMP3:"},
      {"p8_rle.bmp", "-colors 200 -type palette -compress RLE BMP3:"},
      {"p4.bmp", "-colors 16 -type palette BMP3:"},
      {"p4_core.bmp", "-colors 16 -type palette BMP2:"},
      {"b1.bmp", "-type bilevel BMP3:"},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.file);
    const auto file = dir / v.file;
    ASSERT_TRUE(iotest::Run("convert '" + ppm.string() + "' " + v.options + "'" + file.string() + "'"));
    // ImageMagick's own reading of the finished file is the reference, not the source gradient,
    // since cutting down colours or bits has already changed the pixels.
    const iotest::Rgba want = iotest::DecodeWithImageMagick(file, dir.path());
    ASSERT_GT(want.width, 0);
    ReadResult r;
    Read(iotest::ReadFileBytes(file), r);
    ASSERT_FALSE(r.aborted);
    if (r.alpha) r.bitmap.GetAlphaChannel()->CopyFromMask(r.alpha.get());
    // ImageMagick widens 5- and 6-bit channels by replicating bits, the
    // reader by zero low bits.
    const int tolerance = std::string(v.file).rfind("b16", 0) == 0 ? 7 : 0;
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(r.bitmap), want, tolerance, want.hasAlpha), 0);
  }
}

TEST_F(BmpTools, ReadsOurFiles) {
  struct Variant {
    const char* name;
    int32_t bps, spp;
    uint8_t version, compression;
    bool alpha;
    int levels;
  };
  const Variant variants[] = {
      {"rgb24", 8, 3, 1, 0, false, 256}, {"core24", 8, 3, 2, 0, false, 256}, {"v3_24", 8, 3, 3, 0, false, 256},
      {"rgba32", 8, 3, 1, 0, true, 256}, {"pal8", 8, 1, 1, 0, false, 4},     {"pal8rle", 8, 1, 1, 1, false, 4},
      {"pal4", 4, 1, 1, 0, false, 2},    {"pal4rle", 4, 1, 1, 1, false, 2},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    auto src = iotest::Gradient(29, 17, v.levels);
    if (v.alpha) {
      // The width is 29, so alpha runs from 255 down to 255 - 28 x 5 = 115. It stays inside a byte
      // and differs from column to column, so a shifted or missing channel would be noticed.
      for (int32_t y = 0; y < src->Height; ++y)
        for (int32_t x = 0; x < src->Width; ++x) src->SetAlphaPixel(x, y, uint8_t(255 - x * 5));
    }
    TIOParamsVals params;
    params.BitsPerSample = v.bps;
    params.SamplesPerPixel = v.spp;
    params.BMP_Version = v.version;
    params.BMP_Compression = v.compression;
    const auto file = dir / (std::string(v.name) + ".bmp");
    iotest::WriteFileBytes(file, Write(*src, params, v.alpha));
    const iotest::Rgba got = iotest::DecodeWithImageMagick(file, dir.path());
    // Stops here if the decoded picture does not have the expected width, before the pixels are
    // compared.
    ASSERT_EQ(got.width, 29);
    EXPECT_EQ(iotest::CountDifferent(got, iotest::FromBitmap(*src), 0, v.alpha), 0);
  }
}

}  // namespace
