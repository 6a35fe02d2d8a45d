/*
 * Checks the conversions between pictures and packed DIB blocks in both directions, and the
 * routines built on them: selections, gamma, BMP files, canvas drawing and YUV frames. Most tests
 * write or hand-build a block, then compare its bytes at fixed offsets or read it back into a
 * bitmap and compare pixels. The block layout they rely on is a 40-byte header, an optional colour
 * table or masks, then rows padded to four bytes. A reader returns the bit count it found, or 0
 * when it refuses the block, in which case the target bitmap has to stay as it was.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "imageio/iotest_util.h"
#include "imagemodel/iedib.h"
#include "imagemodel/iedibbitmap.h"
#include "imagemodel/iemask.h"
#include "support/testsupport.h"

namespace {

using namespace iotest;

// Reads four bytes, lowest first, so the result does not depend on the byte order of the machine.
// The index is not checked: at + 3 must lie inside b.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}
// Overwrites four bytes in place, lowest first, and does not grow b, so at + 4 may not exceed its
// size.
void SetLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A packed DIB by hand: header, colour table, masks (for bit fields), rows.
std::vector<uint8_t> HandDIB(int32_t w, int32_t h, int bits, uint32_t compression, std::vector<uint8_t> table,
                             std::vector<uint8_t> rows) {
  // Fields not set below stay 0, among them the colour count at offset 32, which the format reads
  // as the full table for the depth. A test with a shorter table has to set that field itself.
  std::vector<uint8_t> d(40, 0);
  SetLe32(d, 0, 40);
  SetLe32(d, 4, uint32_t(w));
  // A negative height keeps its two's complement bits through the cast, which is how a top-down
  // DIB is marked.
  SetLe32(d, 8, uint32_t(h));
  d[12] = 1;
  d[14] = uint8_t(bits);
  SetLe32(d, 16, compression);
  // The table goes directly behind the header and the rows directly behind the table. Bit-field
  // masks are passed in as the table, since they occupy the same place. Callers pad the rows to
  // four bytes themselves.
  d.insert(d.end(), table.begin(), table.end());
  d.insert(d.end(), rows.begin(), rows.end());
  return d;
}

TEST(DIB, A24BitRegionIsBottomUpWithZeroPadding) {
  TIEBitmap pic(3, 2, ie24RGB);
  // The two marked pixels sit in opposite corners, so a row order or column mistake moves at least
  // one of them.
  pic.SetPixelRGB(0, 0, TRGB{1, 2, 3});
  pic.SetPixelRGB(2, 1, TRGB{7, 8, 9});
  // Garbage in the source's own padding must not leave the process.
  static_cast<uint8_t*>(pic.GetScanline(0))[9] = 0xEE;
  // Four zero coordinates select the whole picture here: the header checked below gives 3 x 2.
  const std::vector<uint8_t> dib = _CopyBitmaptoDIBEx(pic, 0, 0, 0, 0, 300, 72);
  // A row of 3 pixels takes 9 bytes and is padded to 12. The rows start at offset 40, so the block
  // ends with four bytes beyond the last row.
  ASSERT_EQ(dib.size(), 68u);  // 44 + 12 x 2
  EXPECT_EQ(Le32(dib, 0), 40u);
  EXPECT_EQ(Le32(dib, 4), 3u);
  EXPECT_EQ(Le32(dib, 8), 2u);
  EXPECT_EQ(dib[14], 24);
  EXPECT_EQ(Le32(dib, 24), 11811u);  // Trunc(300 x 39.3700787)
  // 72 x 39.3700787 is 2834.65, so this value also shows that the resolution is truncated and not
  // rounded to 2835.
  EXPECT_EQ(Le32(dib, 28), 2834u);
  // The first DIB row is the bottom picture row.
  EXPECT_EQ(dib[40 + 6], 7);
  EXPECT_EQ(dib[40 + 12], 1);
  // Each row's nine pixel bytes are followed by three of padding: 40 + 9 = 49 to 51 for the first
  // row and 52 + 9 = 61 to 63 for the second.
  for (size_t i : {49u, 50u, 51u, 61u, 62u, 63u}) EXPECT_EQ(dib[i], 0) << i;
}

TEST(DIB, OneBitRegionsStartAtAnyBitAndPalettesAreWritten) {
  TIEBitmap bw(40, 1, ie1g);
  auto* row = static_cast<uint8_t*>(bw.GetScanline(0));
  std::memset(row, 0, size_t(bw.RowLen));
  row[0] = 0x0F;  // bits 4..7 set
  row[4] = 0xF0;  // bits 32..35 set
  // The right edge is exclusive: columns 4 to 35 make 32 pixels, which fill one four-byte row
  // exactly. The start inside a byte forces the writer to shift bits instead of copying bytes.
  std::vector<uint8_t> dib = _CopyBitmaptoDIBEx(bw, 4, 0, 36, 0, 300, 300);
  ASSERT_EQ(dib.size(), 44u + 8 + 4);
  EXPECT_EQ(Le32(dib, 40), 0u);           // black
  EXPECT_EQ(Le32(dib, 44), 0xFFFFFFFFu);  // white with its fourth byte
  // Source bits 4..7 become bits 0..3 of the row, the high half of its first byte. The row starts
  // at 48, after the header and two table entries.
  EXPECT_EQ(dib[48], 0xF0);
  // Source bits 32..35 land on bits 28..31, the low half of the fourth byte.
  EXPECT_EQ(dib[51], 0x0F);

  TIEBitmap pal(2, 1, ie8p);
  pal.Palette[200] = TRGB{1, 2, 3};
  pal.SetPixel8(1, 0, 200);
  dib = _CopyBitmaptoDIBEx(pal, 0, 0, 0, 0, 300, 300);
  ASSERT_EQ(dib.size(), 44u + 1024 + 4);
  // Table entries take four bytes each, blue first, so entry 200 starts at 40 + 800 and its red is
  // two bytes further on.
  EXPECT_EQ(dib[40 + 4 * 200], 1);
  EXPECT_EQ(dib[40 + 4 * 200 + 2], 3);
  EXPECT_EQ(dib[40 + 1024 + 1], 200);
}

TEST(DIB, OtherFormatsAreWrittenAs24Bit) {
  TIEBitmap wide(2, 1, ieRGB48);
  // Channels are given red first here but blue first in TRGB. The values also show that the high
  // byte is kept: 0x0100 gives 1, where dividing by 257 and truncating would give 0.
  wide.SetPixelRGB48(0, 0, {0xFF00, 0x8000, 0x0100});
  const std::vector<uint8_t> dib = _CopyBitmaptoDIBEx(wide, 0, 0, 0, 0, 300, 300);
  ASSERT_FALSE(dib.empty());
  EXPECT_EQ(dib[14], 24);
  TIEBitmap back;
  ASSERT_EQ(CopyDIBToIEBitmap(dib, back), 24);
  EXPECT_EQ(back.GetPixelRGB(0, 0), (TRGB{1, 0x80, 0xFF}));
}

TEST(DIB, ReadingEveryDepth) {
  // 1 bit: rows as they are.
  TIEBitmap b;
  // 0xA0 is 10100000 in binary, so the three pixels are 1, 0, 1.
  ASSERT_EQ(CopyDIBToIEBitmap(HandDIB(3, 1, 1, 0, {0, 0, 0, 0, 255, 255, 255, 0}, {0xA0, 0, 0, 0}), b), 1);
  EXPECT_EQ(b.PixelFormat, ie1g);
  // Only the top three bits belong to pixels of this picture, so the mask leaves the other five
  // out of the comparison.
  EXPECT_EQ(b.GetPixel8(0, 0) & 0xE0, 0xA0);
  // 4 bits, odd width 5: three bytes give all five pixels.
  std::vector<uint8_t> table(64, 0);
  table[4 * 1 + 2] = 200;  // entry 1 red
  table[4 * 2 + 1] = 100;  // entry 2 green
  // The high half of a byte is the left pixel, so 0x12, 0x21, 0x10 are the indices 1, 2, 2, 1, 1.
  // The last pixel comes from half a byte, which a loop over whole pairs would miss.
  ASSERT_EQ(CopyDIBToIEBitmap(HandDIB(5, 1, 4, 0, table, {0x12, 0x21, 0x10, 0}), b), 4);
  EXPECT_EQ(b.PixelFormat, ie24RGB);
  EXPECT_EQ(b.GetPixelRGB(0, 0), (TRGB{0, 0, 200}));
  EXPECT_EQ(b.GetPixelRGB(1, 0), (TRGB{0, 100, 0}));
  EXPECT_EQ(b.GetPixelRGB(4, 0), (TRGB{0, 0, 200}));
  // 16 bits with 5-6-5 masks: 0xFFFF is (248, 252, 248).
  std::vector<uint8_t> masks(12, 0);
  SetLe32(masks, 0, 0xF800);
  SetLe32(masks, 4, 0x07E0);
  SetLe32(masks, 8, 0x001F);
  ASSERT_EQ(CopyDIBToIEBitmap(HandDIB(1, 1, 16, 3, masks, {0xFF, 0xFF, 0, 0}), b), 16);
  // Five bits shifted up by three give 31 x 8 = 248, and six bits shifted up by two give 63 x 4 =
  // 252. The low bits stay 0, so full intensity does not reach 255.
  EXPECT_EQ(b.GetPixelRGB(0, 0), (TRGB{248, 252, 248}));
  // 16 bits without masks: 5-5-5.
  ASSERT_EQ(CopyDIBToIEBitmap(HandDIB(1, 1, 16, 0, {}, {0xFF, 0x7F, 0, 0}), b), 16);
  EXPECT_EQ(b.GetPixelRGB(0, 0), (TRGB{248, 248, 248}));
  // 32 bits: the first three bytes; a top-down DIB (negative height).
  ASSERT_EQ(CopyDIBToIEBitmap(HandDIB(1, -2, 32, 0, {}, {1, 2, 3, 4, 5, 6, 7, 8}), b), 32);
  EXPECT_EQ(b.PixelFormat, ie24RGB);
  // With the negative height the first stored row is the top one. The fourth byte of each pixel, 4
  // and 8 here, is dropped.
  EXPECT_EQ(b.GetPixelRGB(0, 0), (TRGB{1, 2, 3}));
  EXPECT_EQ(b.GetPixelRGB(0, 1), (TRGB{5, 6, 7}));
}

TEST(DIB, HostileBlocksAreRefusedAndTheBitmapKept) {
  TIEBitmap pic(7, 5, ie24RGB);
  // A valid block of 7 x 5 pixels: rows of 21 bytes padded to 24, so 40 + 120 bytes are needed and
  // 164 are present. The cases below each damage a copy of it, except for the empty one.
  const std::vector<uint8_t> good = _CopyBitmaptoDIBEx(pic, 0, 0, 0, 0, 300, 300);
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
  };
  // Changes one 32-bit field in a fresh copy, so a case differs from the valid block in that field
  // alone.
  auto with = [&](size_t at, uint32_t v) {
    std::vector<uint8_t> b = good;
    SetLe32(b, at, v);
    return b;
  };
  // The bit count is a 16-bit field at offset 14. A 32-bit write there would also change the low
  // half of the compression field at 16.
  auto with16 = [&](size_t at, uint16_t v) {
    std::vector<uint8_t> b = good;
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
    return b;
  };
  // The cut of 10 bytes has to be larger than the four spare bytes at the end, or the rows would
  // still be complete: 164 - 10 = 154 is below the 160 needed. The most negative height has no
  // positive counterpart in 32 bits, so simply negating it cannot give a row count.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 39)},
      {"rows cut", std::vector<uint8_t>(good.begin(), good.end() - 10)},
      {"header size past the data", with(0, 5000)},
      {"header size below 40", with(0, 12)},
      {"width 0", with(4, 0)},
      {"negative width", with(4, uint32_t(-7))},
      {"height 0", with(8, 0)},
      {"height beyond the data", with(8, 4000)},
      {"huge height", with(8, 0x7FFFFFFF)},
      {"most negative height", with(8, 0x80000000u)},
      {"run-length compression", with(16, 1)},
      {"unknown compression", with(16, 99)},
      {"bit count 2", with16(14, 2)},
      {"bit count 0", with16(14, 0)},
      {"colour table past the data", with(32, 1u << 20)},
      {"bit fields on 24 bits", with(16, 3)},
  };
  for (const Case& c : cases) {
    // Size, format and pixel value all differ from the valid block, so a target that was
    // reallocated or written before the refusal shows up in one of the checks.
    TIEBitmap target(2, 2, ie8g);
    target.SetPixel8(1, 1, 42);
    EXPECT_EQ(CopyDIBToIEBitmap(c.block, target), 0) << c.name;
    EXPECT_EQ(target.Width, 2) << c.name;
    EXPECT_EQ(target.PixelFormat, ie8g) << c.name;
    EXPECT_EQ(target.GetPixel8(1, 1), 42) << c.name;
  }
  // Separate pixel data shorter than the rows.
  const std::vector<uint8_t> header(good.begin(), good.begin() + 40);
  const std::vector<uint8_t> bits(10, 0);
  TIEBitmap target;
  // The header describes rows of 120 bytes in all, while the separate buffer holds 10.
  EXPECT_EQ(CopyDIBToIEBitmap(header, target, bits), 0);
  // Indices past a short colour table draw black.
  std::vector<uint8_t> small = HandDIB(2, 1, 8, 0, {10, 20, 30, 0}, {0, 9, 0, 0});
  // With one entry the rows start at 44. Index 9 of the second pixel then points past the table.
  SetLe32(small, 32, 1);  // one table entry
  ASSERT_EQ(CopyDIBToIEBitmap(small, target), 8);
  EXPECT_EQ(target.GetPixelRGB(0, 0), (TRGB{10, 20, 30}));
  EXPECT_EQ(target.GetPixelRGB(1, 0), (TRGB{0, 0, 0}));
}

TEST(DIB, SelectionCarriesTheBackgroundOutsideTheShape) {
  TIEBitmap pic(6, 6, ie24RGB);
  pic.Fill(0x000000);
  TIEMask mask;
  ASSERT_TRUE(mask.AllocateBits(6, 6, 1));
  // Two diagonal pixels span the box from (2, 2) to (3, 3), so the other two pixels of that box
  // are outside the shape.
  mask.SetPixel(2, 2, 1);
  mask.SetPixel(3, 3, 1);
  const std::vector<uint8_t> dib = SelectionToDIB(pic, mask, 0x00FF00, 300, 300);
  TIEBitmap box;
  ASSERT_EQ(CopyDIBToIEBitmap(dib, box), 24);
  EXPECT_EQ(box.Width, 2);
  EXPECT_EQ(box.GetPixelRGB(0, 0), (TRGB{0, 0, 0}));
  // Box pixel (1, 0) is picture pixel (3, 2), which the mask leaves out, so it takes the
  // background colour and not the picture's black.
  EXPECT_EQ(box.GetPixelRGB(1, 0), (TRGB{0, 255, 0}));
}

TEST(DIB, GammaAndSections) {
  TIEBitmap pic(2, 1, ie24RGB);
  pic.SetPixelRGB(0, 0, TRGB{64, 64, 64});
  std::vector<uint8_t> dib = _CopyBitmaptoDIBEx(pic, 0, 0, 0, 0, 300, 300);
  std::vector<uint8_t> same = dib;
  // Gamma 1.0 is the identity: the whole block, header included, has to stay byte for byte the
  // same.
  GammaCorrectDIB(same, 1.0);
  EXPECT_EQ(same, dib);
  GammaCorrectDIB(dib, 2.0);
  // 255 x (64 / 255)^(1/2) is about 127.75, which is expected as 128.
  EXPECT_EQ(dib[40], 128);
  TIEDibbitmap section;
  ASSERT_EQ(DrawDIBToIEBitmap(dib, section), 24);
  EXPECT_EQ(section.Width, 2);
  EXPECT_EQ(static_cast<uint8_t*>(section.GetScanline(0))[0], 128);
}

// A small picture of known colours.
void PaintClip(TIEBitmap& pic) {
  // The picture must be at least 5 x 3. Blue encodes the column and green the row, up to 200 and
  // 180, so no value wraps and all 15 pixels differ.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) pic.SetPixelRGB(x, y, TRGB{uint8_t(50 * x), uint8_t(90 * y), 17});
}

TEST(DIB, BmpFilesRoundTrip) {
  TIEBitmap pic(5, 3, ie24RGB);
  PaintClip(pic);
  const std::vector<uint8_t> dib = _CopyBitmaptoDIBEx(pic, 0, 0, 0, 0, 300, 300);
  const std::vector<uint8_t> file = DIBToBMPFile(dib);
  ASSERT_EQ(file.size(), dib.size() + 14);
  // The pixel offset at byte 10 counts from the start of the file: 14 bytes of file header plus 40
  // of DIB header.
  EXPECT_EQ(Le32(file, 10), 54u);
  // Reading gives back the header and three rows of 16 bytes. The four bytes behind the rows are
  // not part of the result, so the comparison stops there.
  EXPECT_EQ(BMPFileToDIB(file), std::vector<uint8_t>(dib.begin(), dib.begin() + 40 + 16 * 3));
  std::vector<uint8_t> badOffset = file;
  SetLe32(badOffset, 10, 1u << 30);
  EXPECT_TRUE(BMPFileToDIB(badOffset).empty());
  // Of the 48 row bytes only 6 are left after offset 54.
  EXPECT_TRUE(BMPFileToDIB(std::vector<uint8_t>(file.begin(), file.begin() + 60)).empty());
}

TEST(DIBTools, ImageMagickReadsOurBmpFiles) {
  IOTEST_REQUIRE_TOOL("convert");
  TIEBitmap pic(5, 3, ie24RGB);
  PaintClip(pic);
  const std::vector<uint8_t> file = DIBToBMPFile(_CopyBitmaptoDIBEx(pic, 0, 0, 0, 0, 300, 300));
  lftest::ScratchDir dir;
  WriteFileBytes(dir / "clip.bmp", file);
  const Rgba decoded = DecodeWithImageMagick(dir / "clip.bmp", dir.path());
  ASSERT_EQ(decoded.width, 5);
  // An uncompressed 24-bit file loses nothing, so an independent decoder has to give the same
  // pixels as the bitmap itself.
  EXPECT_EQ(CountDifferent(decoded, FromBitmap(pic), 0, false), 0);
}

}  // namespace

namespace {

TEST(DIB, RenderToCanvasStretchesWholeOrInStrips) {
  TIEBitmap pic(2, 2, ie24RGB);
  pic.SetPixelRGB(0, 0, TRGB{10, 20, 30});
  pic.SetPixelRGB(1, 1, TRGB{200, 210, 220});
  TIEDibbitmap canvas;
  ASSERT_TRUE(canvas.AllocateBits(8, 8, 24));
  RenderToCanvas(pic, *canvas.DC, 2, 2, 4, 4, rfNone, 1.0);
  const auto at = [&](int x, int y) {
    const uint8_t* p = static_cast<uint8_t*>(canvas.GetScanline(y)) + 3 * x;
    return TRGB{p[0], p[1], p[2]};
  };
  // The 2 x 2 picture goes to columns and rows 2 to 5, so each source pixel covers a 2 x 2 square.
  // Both (2, 2) and (3, 3) come from its first pixel, and (1, 1) lies outside the drawn area.
  EXPECT_EQ(at(2, 2), (TRGB{10, 20, 30}));
  EXPECT_EQ(at(3, 3), (TRGB{10, 20, 30}));
  EXPECT_EQ(at(5, 5), (TRGB{200, 210, 220}));
  EXPECT_EQ(at(1, 1), (TRGB{0, 0, 0}));
  // Resampled, one strip row at a time.
  pic.MemoryThreshold = 4 * 24;
  RenderToCanvas(pic, *canvas.DC, 0, 0, 8, 8, rfFastLinear, 1.0);
  // The first drawing ended at (5, 5), so a correct corner here shows that the second one reached
  // the last row. The 8 x 8 result takes 192 bytes, twice the threshold just set.
  EXPECT_EQ(at(7, 7), (TRGB{200, 210, 220}));
  EXPECT_NE(at(4, 4), (TRGB{0, 0, 0}));
}

}  // namespace

namespace {

// A YUV frame header: the four-character code in biCompression.
std::vector<uint8_t> YUVHeader(int32_t w, int32_t h, const char* code, int bits) {
  // The depth is written for the layout, but no table or rows follow; samples are appended or
  // passed separately. The code must have at least four characters.
  std::vector<uint8_t> d = HandDIB(w, h, bits, 0, {}, {});
  for (int i = 0; i < 4; ++i) d[size_t(16 + i)] = uint8_t(code[i]);
  return d;
}

TEST(DIB, YUVFramesByLayout) {
  TIEBitmap b;
  // YUY2: Y0 U Y1 V; white and black.
  const std::vector<uint8_t> yuy2 = {235, 128, 16, 128};
  // Luma runs from 16 for black to 235 for white, and 128 is neutral chroma, so the two pixels
  // come out as exact white and black.
  ASSERT_EQ(CopyDIBToIEBitmap(YUVHeader(2, 1, "YUY2", 16), b, yuy2), 16);
  EXPECT_EQ(b.GetPixelRGB(0, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(b.GetPixelRGB(1, 0), (TRGB{0, 0, 0}));
  // UYVY with chroma: U high gives blue.
  const std::vector<uint8_t> uyvy = {228, 126, 128, 126};
  ASSERT_EQ(CopyDIBToIEBitmap(YUVHeader(2, 1, "UYVY", 16), b, uyvy), 16);
  // U is 100 above neutral, which pushes blue past 255, where it is clamped. V is neutral, so red
  // stays near the luma's own level of about 128.
  EXPECT_EQ(b.GetPixelRGB(0, 0).b, 255);
  EXPECT_LT(b.GetPixelRGB(0, 0).r, 150);
  // I420 planes: Y (2 x 2), U, V; the samples after the header.
  std::vector<uint8_t> i420 = YUVHeader(2, 2, "I420", 12);
  // Four luma samples, top row first, then one U and one V shared by the 2 x 2 block: 6 bytes for
  // 4 pixels, the 12 bits of the header.
  for (uint8_t v : {16, 16, 235, 235, 128, 128}) i420.push_back(v);
  ASSERT_EQ(CopyDIBToIEBitmap(i420, b), 12);
  EXPECT_EQ(b.GetPixelRGB(1, 0), (TRGB{0, 0, 0}));
  EXPECT_EQ(b.GetPixelRGB(0, 1), (TRGB{255, 255, 255}));
  // Y41P stores the bottom row first.
  std::vector<uint8_t> y41p(24, 128);
  // Eight pixels take 12 bytes; the luma sits at these offsets and the rest is chroma, left at
  // 128. The first 12 bytes are dark and belong to the bottom row, the next 12 are bright and
  // belong to the top.
  for (int i : {1, 3, 5, 7, 8, 9, 10, 11}) y41p[size_t(i)] = 16;
  for (int i : {13, 15, 17, 19, 20, 21, 22, 23}) y41p[size_t(i)] = 235;
  ASSERT_EQ(CopyDIBToIEBitmap(YUVHeader(8, 2, "Y41P", 12), b, y41p), 12);
  EXPECT_EQ(b.GetPixelRGB(7, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(b.GetPixelRGB(6, 1), (TRGB{0, 0, 0}));
  // CLJR: five-bit luma all set, neutral chroma.
  std::vector<uint8_t> cljr(4);
  // Two six-bit chroma fields at their midpoint 32 fill the low 12 bits, and four five-bit lumas
  // fill the upper 20. One word therefore holds four pixels.
  const uint32_t word = 32u | (32u << 6) | (0xFFFFFu << 12);
  for (int i = 0; i < 4; ++i) cljr[size_t(i)] = uint8_t(word >> (8 * i));
  ASSERT_EQ(CopyDIBToIEBitmap(YUVHeader(4, 1, "CLJR", 8), b, cljr), 8);
  EXPECT_EQ(b.GetPixelRGB(3, 0), (TRGB{255, 255, 255}));
  // Samples shorter than the frame are refused.
  TIEBitmap kept(1, 1, ie8g);
  // This frame needs 64 x 64 x 2 = 8192 bytes and gets 4. The next call passes a header with no
  // samples at all.
  EXPECT_EQ(CopyDIBToIEBitmap(YUVHeader(64, 64, "YUY2", 16), kept, yuy2), 0);
  EXPECT_EQ(CopyDIBToIEBitmap(YUVHeader(64, 64, "YV12", 12), kept), 0);
  EXPECT_EQ(kept.PixelFormat, ie8g);
}

}  // namespace
