// PNM, WBMP and raw pixel data: hand-made files for each rule, the header
// tokenizer's comment rule, round trips, and netpbm and ImageMagick as the
// independent writers and readers.

#include "imageio/codecs/pnm/pnmfilt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/codecs/rawpixels/rawpixelsfilt.h"
#include "imageio/codecs/wbmp/wbmpfilt.h"
#include "imageio/formatprobes.h"
#include "imageio/ioparams.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/iestreams.h"
#include "iotest_util.h"
#include "support/testsupport.h"

namespace {

using iotest::Bytes;

// Only text up to the first zero byte survives the trip from a string literal, so rasters that
// hold zeros are appended as Bytes instead.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The left side is taken by value and extended, so a header and its raster join in one expression
// and neither operand changes.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The params go in as well as out: a test sets a field such as IsNativePixelFormat before the read
// and looks at what the reader stored afterwards. Nothing resets a Result, so each read gets a new
// one.
struct Result {
  TIEBitmap bitmap;
  TIOParamsVals params;
  bool aborted = false;
  TIEAbortReason reason;
};

using ReadFn = void (*)(TStream&, TIEBitmap&, TIOParamsVals&, TIOProgressRecord&, bool);

// Runs one reader over a memory stream. The progress record is handed the address of r.reason,
// which is how the cause of an abort reaches the test. ReadWbmp has the same signature as ReadPxm
// and can be passed in its place.
void Read(const Bytes& b, Result& r, ReadFn read = &ReadPxm) {
  TIEMemStream s(b.data(), int64_t(b.size()));
  iotest::TestProgress progress(&r.reason);
  read(s, r.bitmap, r.params, progress, false);
  r.aborted = progress.aborting;
}

// The bytes written so far are returned even when the writer aborted, so a test that cares has to
// pass the flag.
Bytes WritePnm(TIEBitmap& b, TIOParamsVals& params, bool* aborted = nullptr) {
  TMemoryStream s;
  iotest::TestProgress progress;
  WritePxm(s, b, params, progress);
  if (aborted) *aborted = progress.aborting;
  return Bytes(s.Memory(), s.Memory() + s.GetSize());
}

Bytes WriteWbmpBytes(TIEBitmap& b, bool* aborted = nullptr) {
  TMemoryStream s;
  iotest::TestProgress progress;
  WriteWbmp(s, b, progress);
  if (aborted) *aborted = progress.aborting;
  return Bytes(s.Memory(), s.Memory() + s.GetSize());
}

// TRGB is initialised blue first: a pixel with red 10, green 20 and blue 30 is written TRGB{30,
// 20, 10} in the expectations below.
TRGB Px(TIEBitmap& b, int32_t x, int32_t y) { return b.GetPixelAsRGB(x, y); }

// --- recognition ---

TEST(PnmProbe, CommentsRightBehindATokenAndOtherCases) {
  struct Case {
    const char* text;
    bool pnm;
  };
  // The accepted headers put a comment directly behind the signature or a number, with no space
  // between. The refused ones have the P7 signature, a size of zero, or a letter where the width
  // belongs.
  const Case cases[] = {
      {"P6#made by a scanner\n10 10 255\n", true},
      {"P6\n10#width\n10#height\n255\n", true},
      {"P4\n# c\n8 1\n\xff", true},
      {"P7\n10 10 255\n", false},
      {"P6\n0 0 255\n", false},
      {"P2 x 3 255\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Bytes b = Text(c.text);
    TIEMemoryProbeSource src(b);
    EXPECT_EQ(IsPxmStream(src), c.pnm);
  }
  std::string manyComments;
  // The header behind these lines is a good 1 x 1 graymap, yet with 501 comment lines in front of
  // it the probe has to answer no.
  for (int i = 0; i < 501; ++i) manyComments += "# line\n";
  const Bytes b = Text(manyComments + "P5 1 1 255\n\x01");
  EXPECT_FALSE(IsPxmStream(TIEMemoryProbeSource(b)));
}

// --- reading ---

TEST(PnmRead, PlainGrayWithCommentScalingAndClamping) {
  Result r;
  // The stored comment loses the '#' and the blanks and tab on both sides of its text.
  Read(Text("P2\n#  a comment \t\n3 1\n255\n0 128 255\n"), r);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.params.PXM_Comments, std::vector<std::string>{"a comment"});
  EXPECT_EQ(Px(r.bitmap, 1, 0).g, 128);
  EXPECT_EQ(Px(r.bitmap, 2, 0).r, 255);

  Result s;
  // With a maximum of 15 a sample v becomes v * 255 / 15, so 7 gives 119.
  Read(Text("P2 4 1 15 15 7 300 16\n"), s);
  ASSERT_FALSE(s.aborted);
  EXPECT_EQ(Px(s.bitmap, 0, 0).r, 255);
  EXPECT_EQ(Px(s.bitmap, 1, 0).r, 119);
  // Values above the maximum are clamped, not wrapped to their low byte.
  EXPECT_EQ(Px(s.bitmap, 2, 0).r, 255);
  // One above the maximum is enough to show the clamp: 16 * 255 / 15 is 272, and its low byte
  // would be 16.
  EXPECT_EQ(Px(s.bitmap, 3, 0).r, 255);

  Result c;
  // The data end right behind the last digit, so the end of the stream must close a number just as
  // white space does.
  Read(Text("P3 1 1 255 10 20 30"), c);
  ASSERT_FALSE(c.aborted);
  EXPECT_EQ(Px(c.bitmap, 0, 0), (TRGB{30, 20, 10}));
}

// In P1 each digit is a sample of its own and needs no separator; a reader that took "0110" as one
// number would find a single sample instead of four. A 1 is black and a 0 is white.
TEST(PnmRead, PlainBitsCountEveryDigit) {
  Result a, b;
  Read(Text("P1 4 1\n0110"), a);
  Read(Text("P1 4 1\n0 1 1 0\n"), b);
  ASSERT_FALSE(a.aborted);
  ASSERT_FALSE(b.aborted);
  EXPECT_EQ(a.bitmap.PixelFormat, ie1g);
  for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(Px(a.bitmap, x, 0), Px(b.bitmap, x, 0));
  EXPECT_EQ(Px(a.bitmap, 0, 0).r, 255);
  EXPECT_EQ(Px(a.bitmap, 1, 0).r, 0);
}

TEST(PnmRead, BinaryKinds) {
  Result bits;
  // Ten pixels take two bytes per row, high bit first. 0x80 blackens pixel 0, and 0x40 is bit 1 of
  // the second byte, which is pixel 8 + 1 = 9.
  Read(Text("P4 10 1\n") + Bytes{0x80, 0x40}, bits);
  ASSERT_FALSE(bits.aborted);
  EXPECT_EQ(Px(bits.bitmap, 0, 0).r, 0);
  EXPECT_EQ(Px(bits.bitmap, 1, 0).r, 255);
  EXPECT_EQ(Px(bits.bitmap, 9, 0).r, 0);

  // Separators may be any bytes other than letters, digits and '#'.
  Result gray;
  // Exactly one separator follows the maximum; the raster starts with the byte 1. Pixel (2, 1) is
  // sample 1 * 3 + 2 = 5 counted from zero, which holds 6.
  Read(Text("P5,3,2,255,") + Bytes{1, 2, 3, 4, 5, 6}, gray);
  ASSERT_FALSE(gray.aborted);
  EXPECT_EQ(Px(gray.bitmap, 2, 1).g, 6);

  Result scaled;
  // Scaling truncates: 50 * 255 / 100 is 127.5 and gives 127. The blue sample 200 is above the
  // maximum and is clamped to 255.
  Read(Text("P6 1 1 100\n") + Bytes{50, 100, 200}, scaled);
  ASSERT_FALSE(scaled.aborted);
  EXPECT_EQ(Px(scaled.bitmap, 0, 0), (TRGB{255, 255, 127}));

  // A 16-bit graymap is read as two-byte big-endian samples.
  Result wide;
  // The samples are 0x01F4 = 500 and 0x03E8 = 1000, so the first becomes 500 * 255 / 1000 = 127
  // after truncation. Read in the other byte order, both would exceed the maximum.
  Read(Text("P5 2 1 1000\n") + Bytes{0x01, 0xF4, 0x03, 0xE8}, wide);
  ASSERT_FALSE(wide.aborted);
  EXPECT_EQ(Px(wide.bitmap, 0, 0).r, 127);
  EXPECT_EQ(Px(wide.bitmap, 1, 0).r, 255);
}

TEST(PnmRead, SixteenBitPixmaps) {
  const Bytes full = Text("P6 1 1 65535\n") + Bytes{0x12, 0x34, 0, 0, 0xFF, 0xFF};
  Result native;
  // This has to be set before the read, because it decides whether 16-bit samples stay in ieRGB48
  // or are reduced to ie24RGB.
  native.params.IsNativePixelFormat = true;
  Read(full, native);
  ASSERT_FALSE(native.aborted);
  ASSERT_EQ(native.bitmap.PixelFormat, ieRGB48);
  // The big-endian file sample must arrive as a native 16-bit value, and red is the first of the
  // three in a row.
  EXPECT_EQ(static_cast<uint16_t*>(native.bitmap.GetScanline(0))[0], 0x1234);
  EXPECT_EQ(native.params.BitsPerSample, 16);

  Result narrow;
  Read(full, narrow);
  ASSERT_EQ(narrow.bitmap.PixelFormat, ie24RGB);
  EXPECT_EQ(Px(narrow.bitmap, 0, 0).r, 0x12);

  // Another maximum than 65535 is scaled to the full 16-bit range.
  Result scaled;
  scaled.params.IsNativePixelFormat = true;
  // 0x03FF is the maximum 1023 and becomes 65535; 0x0200 is 512 and becomes 512 * 65535 / 1023 =
  // 32799, truncated.
  Read(Text("P6 1 1 1023\n") + Bytes{0x03, 0xFF, 0x02, 0x00, 0, 0}, scaled);
  const auto* s = static_cast<uint16_t*>(scaled.bitmap.GetScanline(0));
  EXPECT_EQ(s[0], 65535);
  EXPECT_EQ(s[1], 512 * 65535 / 1023);
}

// One refused file with the reason expected for it. The text is empty for truncated files, where
// the kind alone says what is wrong.
struct PnmDamage {
  const char* name;
  Bytes file;
  TIEAbortKind kind;  // why it is refused
  const char* text;   // and what the user is told of it
};

TEST(PnmRead, DamagedHeadersAndRasters) {
  // Some files break two rules, and the expected kind fixes which one is reported. 60000 x 60000
  // is 3600 megapixels, over the limit of 400, but with 100 bytes of raster it counts as
  // truncated. The picture 2000000 pixels wide is short of data too, yet its side is what gets
  // named. Megapixels in the text are rounded: 8 x 4294967296 is 34359.7 million and reads 34360.
  const PnmDamage cases[] = {
      {"maximum 0", Text("P5 1 1 0\n") + Bytes{1}, iearDamaged, "states no maximum sample value"},
      {"maximum not a number", Text("P5 1 1 x\n") + Bytes{1}, iearDamaged, "states no maximum sample value"},
      {"maximum above 65535", Text("P6 1 1 65536\n") + Bytes(6, 1), iearDamaged,
       "states a maximum sample value above 65535"},
      {"no height", Text("P5 3"), iearTruncated, ""},
      {"width not a number", Text("P5 x 1 255\n\x01"), iearDamaged, "states no picture size"},
      // A size refused says the size and the limit it passes.
      {"width beyond 32 bits", Text("P5 99999999999 1 255\n"), iearTooLarge,
       "it is 99999999999 x 1 pixels, 100000 megapixels, more than the limit of 400 megapixels; MaxMegapixels in "
       "the [Limits] section of the settings raises it"},
      {"height beyond 32 bits", Text("P4 8 4294967296\n"), iearTooLarge,
       "it is 8 x 4294967296 pixels, 34360 megapixels, more than the limit of 400 megapixels; MaxMegapixels in "
       "the [Limits] section of the settings raises it"},
      {"a side beyond a million", Text("P5 2000000 1 255\n") + Bytes(250000, 1), iearTooLarge,
       "it is 2000000 x 1 pixels, a side longer than the 1000000 pixels a picture may have"},
      {"size the data cannot hold", Text("P6 60000 60000 255\n") + Bytes(100, 1), iearTruncated, ""},
      {"bad magic", Text("P9 1 1 255\n\x01"), iearDamaged, "has no PNM signature"},
      {"arbitrary map", Text("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x01"), iearUnsupported,
       "is a PAM file (P7)"},
      {"floating-point map", Text("Pf\n1 1\n-1.0\n") + Bytes(4, 0), iearUnsupported,
       "holds floating-point samples (PFM)"},
      {"cut raster", Text("P5 4 4 255\n") + Bytes(9, 7), iearTruncated, ""},
      {"cut plain raster", Text("P2 4 4 255\n1 2 3 4 5\n"), iearTruncated, ""},
  };
  for (const PnmDamage& c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    Read(c.file, r);
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(int(r.reason.Kind()), int(c.kind));
    EXPECT_EQ(r.reason.Text(), c.text);
  }
  // A cut file keeps the rows it holds; the rest are zero.
  Result cut;
  // Nine bytes fill rows 0 and 1 and one pixel of row 2. That partial row is kept as well: (0, 2)
  // is 7 while (1, 2) is already zero.
  Read(Text("P5 4 4 255\n") + Bytes(9, 7), cut);
  EXPECT_EQ(Px(cut.bitmap, 3, 1).r, 7);
  EXPECT_EQ(Px(cut.bitmap, 0, 2).r, 7);
  EXPECT_EQ(Px(cut.bitmap, 1, 2).r, 0);
  EXPECT_EQ(Px(cut.bitmap, 0, 3).r, 0);
}

// --- writing ---

TEST(PnmWrite, BitmapWithCommentsHasTheDocumentedLayout) {
  TIEBitmap b(8, 1, ie1g);
  // A set bit is white in ie1g but black in PNM, so the writer inverts the row and 0xF0 becomes
  // 0x0F in the file.
  static_cast<uint8_t*>(b.GetScanline(0))[0] = 0xF0;
  TIOParamsVals params;
  params.PXM_Comments = {"a", "b"};
  // The whole file is compared byte for byte, including the space behind P4 and the blank line
  // between the two comments, so a change of white space in the writer fails here.
  EXPECT_EQ(WritePnm(b, params), Text("P4 \n# a\n\n# b\n8 1\n") + Bytes{0x0F});
}

TEST(PnmWrite, EveryKindReadsBack) {
  // The format is that of the source bitmap; bps and spp are the parameters that choose the kind
  // of file, and the magic is what they must lead to.
  struct Kind {
    const char* name;
    TIEPixelFormat format;
    int32_t bps, spp;
    const char* magic;
  };
  const Kind kinds[] = {
      {"bits", ie1g, 1, 1, "P4"},
      {"gray", ie24RGB, 8, 1, "P5"},
      {"rgb", ie24RGB, 8, 3, "P6"},
      {"rgb16", ie24RGB, 16, 3, "P6"},
      {"rgb48", ieRGB48, 16, 3, "P6"},
      {"palette", ie8p, 8, 3, "P6"},
      {"gray16 to rgb", ieGray16, 8, 3, "P6"},
      {"cmyk", ieCMYK, 8, 3, "P6"},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    // A width of 13 is not a multiple of 8, so the rows of the bitmap kind end in three padding
    // bits that must not show up as pixels.
    auto src = iotest::TestPicture(13, 5, k.format, 16, false);
    ASSERT_NE(src, nullptr);
    TIOParamsVals params;
    params.BitsPerSample = k.bps;
    params.SamplesPerPixel = k.spp;
    const TIEPixelFormat before = src->PixelFormat;
    // Starts as true so that the assertion passes only if the helper really stored the writer's
    // result.
    bool aborted = true;
    const Bytes file = WritePnm(*src, params, &aborted);
    ASSERT_FALSE(aborted);
    // Palette, gray and CMYK sources are converted for the file, but the caller's bitmap must keep
    // its own format.
    EXPECT_EQ(src->PixelFormat, before);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 2), k.magic);
    Result r;
    // Without this the 16-bit files would come back as ie24RGB, and the ieRGB48 comparison below
    // could not be made.
    r.params.IsNativePixelFormat = true;
    Read(file, r);
    ASSERT_FALSE(r.aborted);
    if (k.format == ieRGB48) {
      ASSERT_EQ(r.bitmap.PixelFormat, ieRGB48);
      // Compares the 13 pixels of 6 bytes and leaves out anything a scanline may hold behind them.
      // Going through 8-bit pixels would hide a wrong low byte.
      for (int32_t y = 0; y < 5; ++y) EXPECT_EQ(std::memcmp(r.bitmap.GetScanline(y), src->GetScanline(y), 13 * 6), 0);
      continue;
    }
    auto want = iotest::FromBitmap(*src);
    // The gray file holds levels instead of colours, so the expected picture is turned gray first.
    // Its pixels are four bytes in the order red, green, blue, alpha, hence the reversed indices
    // for TRGB.
    if (k.spp == 1 && k.bps == 8) {
      for (size_t i = 0; i < want.px.size(); i += 4) {
        const uint8_t g = uint8_t(GrayLevel(TRGB{want.px[i + 2], want.px[i + 1], want.px[i]}));
        want.px[i] = want.px[i + 1] = want.px[i + 2] = g;
      }
    }
    // One level of difference is allowed for the gray kind only; the others must match exactly.
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(r.bitmap), want, k.spp == 1 && k.bps == 8 ? 1 : 0), 0);
  }
  TIEBitmap red(1, 1, ie24RGB);
  red.SetPixelRGB(0, 0, TRGB{0, 0, 0x12});
  TIOParamsVals params;
  params.BitsPerSample = 16;
  params.SamplesPerPixel = 3;
  const Bytes file = WritePnm(red, params);
  // The last six bytes are the only pixel. An 8-bit value is widened by repeating its byte, 0x12
  // to 0x1212, so that 0xFF reaches the full 0xFFFF.
  EXPECT_EQ(Bytes(file.end() - 6, file.end()), (Bytes{0x12, 0x12, 0, 0, 0, 0}));
}

// --- WBMP ---

TEST(Wbmp, MultiByteSizesBothWays) {
  Result r;
  // Each size byte carries seven bits, and a set high bit means that another follows: 0x82 0x2C is
  // 2 * 128 + 44 = 300. A row of 300 pixels takes 38 bytes. 0xAA starts with the bits 1 and 0, and
  // here, unlike in PNM, 1 is white.
  Read(Bytes{0, 0, 0x82, 0x2C, 1} + Bytes(38, 0xAA), r, &ReadWbmp);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.bitmap.Width, 300);
  EXPECT_EQ(Px(r.bitmap, 0, 0).r, 255);
  EXPECT_EQ(Px(r.bitmap, 1, 0).r, 0);

  // Pictures above 255 pixels are written whole, not cropped.
  auto src = iotest::TestPicture(300, 10, ie1g, 256, false);
  bool aborted = true;
  const Bytes file = WriteWbmpBytes(*src, &aborted);
  ASSERT_FALSE(aborted);
  // Type and fixed header are zero, the width takes two bytes and the height 10 takes one, which
  // makes the five header bytes counted in the size check below.
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 5), (Bytes{0, 0, 0x82, 0x2C, 0x0A}));
  EXPECT_EQ(file.size(), 5u + 10 * 38);
  Result back;
  Read(file, back, &ReadWbmp);
  ASSERT_FALSE(back.aborted);
  EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(back.bitmap), iotest::FromBitmap(*src)), 0);
}

TEST(Wbmp, DamagedHeaders) {
  // The short cases are an empty stream, a type other than zero, a fixed header other than zero,
  // and a width of zero. In the last case 16 x 4 pixels need 8 bytes and only 3 are there.
  const Bytes cases[] = {
      {},
      {1, 0, 1, 1, 0},
      {0, 1, 1, 1, 0},
      {0, 0, 0, 1, 0},
      // A fifth continuation byte: no size is that large.
      {0, 0, 0x81, 0x80, 0x80, 0x80, 0x01, 1, 0},
      // 2^28 - 1 pixels square from a few bytes.
      {0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0},
      // Cut rows.
      {0, 0, 16, 4, 1, 2, 3},
  };
  for (const Bytes& b : cases) {
    Result r;
    Read(b, r, &ReadWbmp);
    EXPECT_TRUE(r.aborted);
  }
}

// --- raw pixel data ---

struct RawRun {
  bool aborted = false;
  // Percentages in the order in which they were reported.
  std::vector<int32_t> progress;
  TIEAbortKind kind = iearNone;
  std::string text;
};

// Raw data state neither size nor format, so the caller allocates the bitmap beforehand and its
// shape tells the reader how much to take.
RawRun ReadRaw(const Bytes& b, TIEBitmap& bitmap, TIOParamsVals& params) {
  TIEMemStream s(b.data(), int64_t(b.size()));
  RawRun run;
  iotest::TestProgress progress;
  progress.Sender = &run;
  // The callback is a plain function pointer and can capture nothing, so the run is reached
  // through Sender. Both live until the read is over.
  progress.fOnProgress = [](void* sender, int32_t per) { static_cast<RawRun*>(sender)->progress.push_back(per); };
  ReadRawPixels(s, bitmap, params, progress);
  run.aborted = progress.aborting;
  run.kind = progress.reason.Kind();
  run.text = progress.reason.Text();
  return run;
}

TEST(RawPixels, InterleavedAlignmentAndChannelOrder) {
  TIEBitmap b(2, 1, ie24RGB);
  TIOParamsVals params;
  // With the default channel order the bytes are red, green, blue, so 1, 2, 3 is the pixel TRGB{3,
  // 2, 1}.
  EXPECT_FALSE(ReadRaw({1, 2, 3, 4, 5, 6}, b, params).aborted);
  EXPECT_EQ(Px(b, 0, 0), (TRGB{3, 2, 1}));
  EXPECT_EQ(Px(b, 1, 0), (TRGB{6, 5, 4}));
  params.BMPRAW_DataStart = 2;
  // Order 1 takes blue first. The same params go on being used, and the data start of 2 skips the
  // two bytes of 9.
  params.BMPRAW_ChannelOrder = 1;
  EXPECT_FALSE(ReadRaw({9, 9, 1, 2, 3, 4, 5, 6}, b, params).aborted);
  EXPECT_EQ(Px(b, 0, 0), (TRGB{1, 2, 3}));

  // Rows of three pixels padded to 32 bits: 12 bytes each.
  TIEBitmap w(3, 2, ie24RGB);
  TIOParamsVals aligned;
  aligned.BMPRAW_RowAlign = 32;
  Bytes data(24, 0);
  // The alignment is given in bits: 9 bytes of pixels are padded to 12, so offset 12 is the red of
  // the first pixel in row 1. With unpadded rows it would land in the second pixel of that row.
  data[12] = 77;
  EXPECT_FALSE(ReadRaw(data, w, aligned).aborted);
  EXPECT_EQ(Px(w, 0, 1).r, 77);
}

TEST(RawPixels, PlanesAndTheirProgress) {
  TIEBitmap cmyk(2, 1, ieCMYK);
  TIOParamsVals params;
  params.BMPRAW_Planes = 1;
  // Each plane holds one channel of both pixels, 1 and 2 for the first, 3 and 4 for the second and
  // so on; the scanline must come out interleaved as 1, 3, 5, 7 and 2, 4, 6, 8.
  const RawRun run = ReadRaw({1, 2, 3, 4, 5, 6, 7, 8}, cmyk, params);
  EXPECT_FALSE(run.aborted);
  EXPECT_EQ(run.progress, (std::vector<int32_t>{0, 25, 50, 75, 100}));
  const auto* p = static_cast<uint8_t*>(cmyk.GetScanline(0));
  EXPECT_EQ(Bytes(p, p + 8), (Bytes{1, 3, 5, 7, 2, 4, 6, 8}));

  TIEBitmap rgb(1, 1, ie24RGB);
  // Three planes give steps of 100 / 3, truncated to 33 and 66, and the last report is still
  // exactly 100.
  EXPECT_EQ(ReadRaw({1, 2, 3}, rgb, params).progress, (std::vector<int32_t>{0, 33, 66, 100}));
}

TEST(RawPixels, BadParametersAndShortDataAbort) {
  struct Case {
    const char* name;
    int32_t width, height;
    TIEPixelFormat format;
    int32_t align;
    uint8_t planes;
    int32_t dataStart;
    size_t bytes;
    // The caller's layout that cannot be read is a variant not taken;
    // data that end early are a cut file.
    TIEAbortKind kind;
    const char* text;
  };
  // A 2 x 2 picture of 24 bits needs 12 bytes, so 64 are plenty and those rows fail on the named
  // parameter alone. The short cases need 4 * 4 * 3 = 48 bytes and get 20.
  const Case cases[] = {
      {"alignment 0", 2, 2, ie24RGB, 0, 0, 0, 64, iearUnsupported, "has rows aligned to 0 bits"},
      {"alignment not whole bytes", 2, 2, ie24RGB, 12, 0, 0, 64, iearUnsupported, "has rows aligned to 12 bits"},
      {"unknown arrangement", 2, 2, ie24RGB, 8, 2, 0, 64, iearUnsupported, "is arranged in planes of kind 2"},
      {"planes of a gray picture", 2, 2, ie8g, 8, 1, 0, 64, iearUnsupported,
       "is arranged in planes for a pixel format without them"},
      {"a format without a raw layout", 2, 2, ieRGBA32, 8, 0, 0, 64, iearUnsupported,
       "is to be read in a pixel format without a raw layout"},
      {"data start beyond the data", 2, 2, ie24RGB, 8, 0, 100, 64, iearTruncated, ""},
      {"negative data start", 2, 2, ie24RGB, 8, 0, -1, 64, iearUnsupported, "starts before the stream's position"},
      {"short data", 4, 4, ie24RGB, 8, 0, 0, 20, iearTruncated, ""},
      {"short planes", 4, 4, ie24RGB, 8, 1, 0, 20, iearTruncated, ""},
      {"empty picture", 0, 0, ie24RGB, 8, 0, 0, 64, iearUnsupported, "is to be read into a picture of no size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap b;
    // For the empty picture the bitmap stays unallocated, which is the state the reader has to
    // refuse.
    if (c.width > 0) b.Allocate(c.width, c.height, c.format);
    TIOParamsVals params;
    params.BMPRAW_RowAlign = c.align;
    params.BMPRAW_Planes = c.planes;
    params.BMPRAW_DataStart = c.dataStart;
    const RawRun run = ReadRaw(Bytes(c.bytes, 5), b, params);
    EXPECT_TRUE(run.aborted);
    EXPECT_EQ(int(run.kind), int(c.kind));
    EXPECT_EQ(run.text, c.text);
  }
}

// A cancel ends the read of a large picture within a band of rows, in
// every layout, and the rows never reached are not cleared afterwards (a
// pass over the rest of the picture); nothing is said to be wrong with
// the data.
TEST(PnmRead, TheOwnersCancelEndsTheReadWithoutAPassOverTheRest) {
  constexpr int32_t kW = 32, kH = 256;
  // The last row stands for everything the reader never reached: it must still hold the value from
  // before the read.
  const auto lastRowIs = [](TIEBitmap& b, uint8_t v) {
    const auto* row = static_cast<const uint8_t*>(b.GetScanline(b.Height - 1));
    return std::all_of(row, row + b.RowLen, [v](uint8_t x) { return x == v; });
  };
  {
    SCOPED_TRACE("PNM");
    const Bytes file = Text("P6 32 256 255\n") + Bytes(size_t(kW) * kH * 3, 0x11);
    TIEBitmap b(kW, kH, ie24RGB);
    // The bitmap already has the size and format of the file and is filled with 0x55, while the
    // raster is 0x11. A last row of 0x55 therefore shows that it was neither read nor cleared;
    // zeros would mean a clearing pass.
    for (int32_t y = 0; y < kH; ++y) std::memset(b.GetScanline(y), 0x55, size_t(b.RowLen));
    TIEMemStream s(file.data(), int64_t(file.size()));
    TIOParamsVals params;
    iotest::CancelOnReport progress(1);
    ReadPxm(s, b, params, progress, false);
    EXPECT_TRUE(progress.aborting);
    // A cancel by the owner sets the abort flag but gives no reason, which keeps it apart from a
    // damaged file.
    EXPECT_EQ(progress.reason.Kind(), iearNone);
    EXPECT_TRUE(lastRowIs(b, 0x55));
  }
  for (uint8_t planes : {0, 1}) {
    SCOPED_TRACE(planes ? "raw pixels in planes" : "raw pixels");
    TIEBitmap b(kW, kH, ie24RGB);
    TIOParamsVals params;
    params.BMPRAW_Planes = planes;
    const Bytes data(size_t(kW) * kH * 3, 0x11);
    TIEMemStream s(data.data(), int64_t(data.size()));
    iotest::CancelOnReport progress(1);
    ReadRawPixels(s, b, params, progress);
    EXPECT_TRUE(progress.aborting);
    EXPECT_EQ(progress.reason.Kind(), iearNone);
    // This bitmap is not filled beforehand, so its last row is expected to be zero; 0x11 in any
    // channel would mean that the data were read to the end of a plane.
    EXPECT_TRUE(lastRowIs(b, 0));
  }
}

TEST(RawPixels, ThroughTheIOComponentIntoTheShapedBitmap) {
  TViruzIvIO io;
  // The component takes the shape from its work bitmap, so this must happen before the load.
  ASSERT_TRUE(io.WorkBitmap->Allocate(2, 1, ie24RGB));
  const Bytes data{1, 2, 3, 4, 5, 6};
  TIEMemStream s(data.data(), int64_t(data.size()));
  io.LoadFromStreamBMPRAW(s);
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params->FileType, ioBMPRAW);
  EXPECT_EQ(Px(*io.WorkBitmap, 1, 0), (TRGB{6, 5, 4}));
  // An alignment of zero is refused, and the component must pass that on through Aborting. A new
  // stream is used because the first one has been read.
  io.Params->BMPRAW_RowAlign = 0;
  TIEMemStream again(data.data(), int64_t(data.size()));
  io.LoadFromStreamBMPRAW(again);
  EXPECT_TRUE(io.Aborting);
}

// --- netpbm and ImageMagick as the independent writers and readers ---

class PnmTools : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, since all of them need convert from ImageMagick, and
  // pnmtopnm stands for the netpbm programs.
  void SetUp() override {
    IOTEST_REQUIRE_TOOL("convert");
    IOTEST_REQUIRE_TOOL("pnmtopnm");
  }
  // The fixture is built anew for each test, so files of the same name in two tests do not meet.
  lftest::ScratchDir dir;
};

TEST_F(PnmTools, OurFilesReadInNetpbmAndImageMagick) {
  struct Kind {
    const char* name;
    TIEPixelFormat format;
    int32_t bps, spp;
  };
  const Kind kinds[] = {
      {"bits", ie1g, 1, 1}, {"gray", ie24RGB, 8, 1}, {"rgb", ie24RGB, 8, 3}, {"rgb16", ie24RGB, 16, 3}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    auto src = iotest::TestPicture(29, 17, k.format, 256, false);
    TIOParamsVals params;
    params.BitsPerSample = k.bps;
    params.SamplesPerPixel = k.spp;
    params.PXM_Comments = {"made here"};
    const auto file = dir / (std::string(k.name) + ".pnm");
    iotest::WriteFileBytes(file, WritePnm(*src, params));
    Result ours;
    Read(iotest::ReadFileBytes(file), ours);
    ASSERT_FALSE(ours.aborted);
    const auto viaNetpbm = dir / (std::string(k.name) + "_netpbm.pnm");
    // Netpbm has to parse our file to copy it. The copy is then decoded by ImageMagick, so that
    // both routes end in pixels that can be compared.
    ASSERT_TRUE(iotest::Run("pnmtopnm '" + file.string() + "' > '" + viaNetpbm.string() + "'"));
    const iotest::Rgba netpbm = iotest::DecodeWithImageMagick(viaNetpbm, dir.path());
    const iotest::Rgba magick = iotest::DecodeWithImageMagick(file, dir.path());
    ASSERT_EQ(magick.width, 29);
    // Our own reader is held against ImageMagick on the same file. The 16-bit kind is read without
    // the native format here, so it is compared as 8-bit pixels.
    EXPECT_EQ(iotest::CountDifferent(magick, iotest::FromBitmap(ours.bitmap)), 0);
    EXPECT_EQ(iotest::CountDifferent(netpbm, magick), 0);
  }
}

TEST_F(PnmTools, TheirFilesDecodeLikeTheyDo) {
  const auto ppm = dir / "src.ppm";
  ASSERT_TRUE(iotest::Run("convert -size 37x21 gradient:orange-navy -depth 8 '" + ppm.string() + "'"));
  struct Variant {
    const char* file;
    const char* command;  // %s: source, %d: destination
  };
  // The netpbm programs write to standard output and need a redirection, while convert takes the
  // destination as an argument. The maxima 1000, 4095 and 65535 all lead to two-byte samples.
  const Variant variants[] = {
      {"plain.ppm", "pnmtopnm -plain '%s' > '%d'"},
      {"plain.pgm", "ppmtopgm '%s' | pnmtopnm -plain > '%d'"},
      {"plain.pbm", "ppmtopgm '%s' | pgmtopbm | pnmtopnm -plain > '%d'"},
      {"raw.pbm", "ppmtopgm '%s' | pgmtopbm > '%d'"},
      {"raw.pgm", "ppmtopgm '%s' > '%d'"},
      {"deep.ppm", "pnmdepth 65535 '%s' > '%d'"},
      {"odd.ppm", "pnmdepth 1000 '%s' > '%d'"},
      {"deep.pgm", "ppmtopgm '%s' | pnmdepth 4095 > '%d'"},
      {"magick16.ppm", "convert '%s' -depth 16 '%d'"},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.file);
    std::string cmd = v.command;
    const auto file = dir / v.file;
    // Both placeholders must be present in each command: find would otherwise return npos, and
    // replace throws for such a position.
    cmd.replace(cmd.find("%s"), 2, ppm.string());
    cmd.replace(cmd.find("%d"), 2, file.string());
    ASSERT_TRUE(iotest::Run(cmd));
    const iotest::Rgba want = iotest::DecodeWithImageMagick(file, dir.path());
    // Makes sure that the reference was decoded at all before our result is measured against it.
    ASSERT_GT(want.width, 0);
    Result r;
    Read(iotest::ReadFileBytes(file), r);
    ASSERT_FALSE(r.aborted);
    // Scaling an odd maximum to 8 bits truncates here and rounds there.
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(r.bitmap), want, 1), 0);
  }
}

TEST_F(PnmTools, WbmpBothWays) {
  auto src = iotest::TestPicture(300, 9, ie1g, 256, false);
  const auto ours = dir / "ours.wbmp";
  iotest::WriteFileBytes(ours, WriteWbmpBytes(*src));
  EXPECT_EQ(iotest::CountDifferent(iotest::DecodeWithImageMagick(ours, dir.path()), iotest::FromBitmap(*src)), 0);

  const auto theirs = dir / "theirs.wbmp";
  // A width of 130 is above 127 and so takes two size bytes, 0x81 0x02, and its rows end in six
  // padding bits: 17 bytes hold 136.
  ASSERT_TRUE(iotest::Run("convert -size 130x7 pattern:checkerboard '" + theirs.string() + "'"));
  Result r;
  Read(iotest::ReadFileBytes(theirs), r, &ReadWbmp);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(r.bitmap), iotest::DecodeWithImageMagick(theirs, dir.path())), 0);
}

}  // namespace
