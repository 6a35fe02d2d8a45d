/*
 * Checks the ways to and from one bit per pixel: fixed, mean and maximum-entropy thresholds,
 * ordered dithering, expansion to 24 bits, and the row converter between bit depths. Bits unpacks
 * a row so that results can be compared pixel by pixel, with the leftmost pixel in the top bit of
 * a byte. ThresholdTo1Bit needs a target of the source's size, whereas the ConvertToBW functions
 * change the bitmap itself. Progress is reported through a record passed to each conversion, which
 * most tests leave without a callback.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "imagemodel/iebwconvert.h"
#include "pixeltest_util.h"

using pixeltest::Make;
using pixeltest::Row;

namespace {

// The bits of an ie1g row as 0/1 values.
std::vector<int> Bits(TIEBitmap& b, int32_t y) {
  std::vector<int> v;
  // The loop stops at Width, so padding bits at the end of the row never enter a comparison.
  for (int32_t x = 0; x < b.Width; ++x) v.push_back(GetPixelBit(Row(b, y), x) ? 1 : 0);
  return v;
}

TEST(Threshold, FixedLevelsAndOneBitSource) {
  TIOProgressRecord progress;
  auto src = Make(4, 2, ie8g);
  src->Fill(0);
  src->SetPixel8(3, 1, 255);
  auto dst = Make(4, 2, ie1g);
  // A pixel turns white when its gray is at least the level: at level 0 even black passes, and at
  // 256 not even 255 does. The second call reuses the target, so it must also clear bits that were
  // set.
  ThresholdTo1Bit(*src, *dst, 0, progress);
  EXPECT_EQ(Bits(*dst, 0), (std::vector<int>{1, 1, 1, 1}));
  ThresholdTo1Bit(*src, *dst, 256, progress);
  EXPECT_EQ(Bits(*dst, 1), (std::vector<int>{0, 0, 0, 0}));

  auto bw = Make(10, 1, ie1g);
  Row(*bw, 0)[0] = 0x5A;
  Row(*bw, 0)[1] = 0x40;
  auto copy = Make(10, 1, ie1g);
  // Level 256 would blacken any gray source; the pattern survives because one-bit rows are copied
  // as they are. Only the top two bits of byte 1 are pixels, hence the mask 0xC0 below.
  ThresholdTo1Bit(*bw, *copy, 256, progress);
  EXPECT_EQ(Row(*copy, 0)[0], 0x5A);
  EXPECT_EQ(Row(*copy, 0)[1] & 0xC0, 0x40);

  auto wrong = Make(3, 2, ie1g);  // not the source's size: left alone
  wrong->Fill(0);
  ThresholdTo1Bit(*src, *wrong, 0, progress);
  EXPECT_EQ(Bits(*wrong, 0), (std::vector<int>{0, 0, 0}));
}

TEST(Threshold, MeanOfSixteenBitGray) {
  TIOProgressRecord progress;
  auto src = Make(3, 3, ieGray16);
  // 0x8000 has the high byte 128, but the mean is 127: 32768 x 255 / 65535 is 127.5, cut down.
  src->Fill(0x8000);
  int32_t r, g, b;
  MeanColor(*src, r, g, b);
  EXPECT_EQ(r, 127);
  EXPECT_EQ(b, 127);
  auto dst = Make(3, 3, ie1g);
  ThresholdTo1Bit(*src, *dst, kThresholdMeanColor, progress);
  EXPECT_EQ(Bits(*dst, 2), (std::vector<int>{1, 1, 1}));

  TIEBitmap empty;
  // With no pixels there is nothing to divide by, so the mean falls back to the middle gray 128.
  MeanColor(empty, r, g, b);
  EXPECT_EQ(g, 128);
}

// The maximum-entropy level separates a picture of two grays.
TEST(Threshold, MaxEntropySeparatesTwoLevels) {
  TIOProgressRecord progress;
  for (int dark : {0, 50, 120}) {
    auto src = Make(8, 4, ie8g);
    src->Fill(dark);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 3; ++x) src->SetPixel8(x, y, 200);
    auto dst = Make(8, 4, ie1g);
    ThresholdTo1Bit(*src, *dst, kThresholdMaxEntropy, progress);
    EXPECT_EQ(Bits(*dst, 1), (std::vector<int>{1, 1, 1, 0, 0, 0, 0, 0})) << dark;
  }
  std::array<int64_t, 256> flat{};
  flat[90] = 10;
  // The constant that requests the search also comes back as the answer "no level found", so a
  // caller has to test for it before using the result as a level.
  EXPECT_EQ(MaxEntropyThreshold(flat), kThresholdMaxEntropy);  // one gray: nothing to separate
}

TEST(Threshold, ProgressPerRow) {
  TIOProgressRecord progress;
  std::vector<int32_t> seen;
  progress.fOnProgress = [&](void*, int32_t per) { seen.push_back(per); };
  auto src = Make(2, 4, ie24RGB);
  src->Fill(0);
  ConvertToBWThreshold(*src, 128, progress);
  EXPECT_EQ(src->PixelFormat, ie1g);
  // The quotients are 22.2, 44.4, 66.7 and 88.9. The divisor is the height plus a half, so the
  // last row stops short of 100.
  EXPECT_EQ(seen, (std::vector<int32_t>{22, 44, 66, 88}));  // Trunc(row x 100 / 4.5)
}

TEST(OrderedDither, NearWhiteStaysWhite) {
  TIOProgressRecord progress;
  struct Case {
    TColor color;
    int whiteCount;  // of 64 pixels
  };
  // (250, 250, 250): v = 62, white except where the matrix holds 62 or 63.
  for (const Case& c : {Case{0xFFFFFF, 64}, Case{0xFBFBFB, 64}, Case{0xFAFAFA, 62}, Case{0, 0}}) {
    auto b = Make(8, 8, ie24RGB, ieInTempFile);
    b->Fill(c.color);
    b->SetAlphaPixel(0, 0, 3);
    ConvertToBWOrdered(*b, progress);
    ASSERT_EQ(b->PixelFormat, ie1g);
    int white = 0;
    for (int32_t y = 0; y < 8; ++y)
      for (int v : Bits(*b, y)) white += v;
    // One step of gray separates the cases: 251 is still white in all 64 cells, while 250 is white
    // only where the matrix holds 0 to 61.
    EXPECT_EQ(white, c.whiteCount) << std::hex << c.color;
    EXPECT_TRUE(b->HasAlphaChannel());
  }
  auto g = Make(2, 2, ie8g);
  // Gray input is left alone, so callers cannot count on getting ie1g back.
  ConvertToBWOrdered(*g, progress);
  EXPECT_EQ(g->PixelFormat, ie8g);
}

TEST(Expand1Bit, RowsAndBuffers) {
  // The set bits are pixels 0, 7 and 9, which expand to bytes 0, 21 and 27 onwards. The target is
  // prefilled with 7 to reveal a write past the tenth pixel.
  uint8_t src[2] = {0x81, 0x40};
  std::vector<uint8_t> dst(40, 7);
  Expand1BitRow(src, dst.data(), 10);
  EXPECT_EQ(dst[0], 255);
  EXPECT_EQ(dst[3], 0);
  EXPECT_EQ(dst[21], 255);
  EXPECT_EQ(dst[27], 255);  // pixel 9
  EXPECT_EQ(dst[29], 255);
  EXPECT_EQ(dst[30], 7);  // exactly 30 bytes written

  TIOProgressRecord progress;
  auto bw = Make(10, 2, ie1g, ieInTempFile);
  Row(*bw, 1)[1] = 0x40;
  bw->ReleaseMappedRows();
  TIEBitmap rgb;
  Expand1BitTo24(*bw, rgb, progress);
  ASSERT_EQ(rgb.PixelFormat, ie24RGB);
  EXPECT_EQ(rgb.GetPixelRGB(9, 1), (TRGB{255, 255, 255}));
  EXPECT_EQ(rgb.GetPixelRGB(8, 1), (TRGB{0, 0, 0}));

  TBitmap s, d;
  ASSERT_TRUE(s.SetPixelFormat(pf1bit));
  ASSERT_TRUE(s.SetSize(9, 1));
  // This is pixel 8, the first bit of the second byte; in the 24-bit row it starts at byte 24.
  s.ScanLine(0)[1] = 0x80;
  Convert1BitTBitmapTo24(s, d, progress);
  ASSERT_EQ(d.PixelFormat(), pf24bit);
  EXPECT_EQ(d.Width(), 9);
  EXPECT_EQ(d.ScanLine(0)[24], 255);
}

TEST(TwoColours, DetectedAndOrderedDarkFirst) {
  auto b = Make(5, 3, ie24RGB);
  b->Fill(0xFFFFFF);
  b->SetPixelRGB(2, 1, TRGB{0, 0, 0});
  TRGB c0, c1;
  auto bw = ConvertTwoColorsTo1Bit(*b, c0, c1);
  ASSERT_NE(bw, nullptr);
  EXPECT_EQ(c0, (TRGB{0, 0, 0}));
  EXPECT_EQ(c1, (TRGB{255, 255, 255}));
  EXPECT_EQ(Bits(*bw, 1), (std::vector<int>{1, 1, 0, 1, 1}));
  EXPECT_EQ(Bits(*bw, 0), (std::vector<int>{1, 1, 1, 1, 1}));

  // A third colour makes the conversion give null, and so does a picture of a single colour below;
  // exactly two are needed.
  b->SetPixelRGB(4, 2, TRGB{9, 9, 9});
  EXPECT_EQ(ConvertTwoColorsTo1Bit(*b, c0, c1), nullptr);
  b->Fill(0x123456);
  EXPECT_EQ(ConvertTwoColorsTo1Bit(*b, c0, c1), nullptr);

  auto pal = Make(2, 1, ie8p);  // any format through its colours
  // The brighter colour comes first in both palette and picture, yet c0 must be the darker one.
  // Pixel 0 therefore gets bit 1.
  pal->Palette[0] = TRGB{0, 0, 200};
  pal->Palette[1] = TRGB{0, 0, 10};
  pal->SetPixel8(0, 0, 0);
  pal->SetPixel8(1, 0, 1);
  bw = ConvertTwoColorsTo1Bit(*pal, c0, c1);
  ASSERT_NE(bw, nullptr);
  EXPECT_EQ(c0, (TRGB{0, 0, 10}));
  EXPECT_EQ(Bits(*bw, 0), (std::vector<int>{1, 0}));
}

TEST(PaletteHelpers, NearestIndex) {
  const TRGB pal[] = {{0, 0, 0}, {10, 10, 10}, {20, 20, 20}};
  EXPECT_EQ(NearestPaletteIndex(pal, 3, TRGB{15, 15, 15}), 1);  // tie: the lower index
  EXPECT_EQ(NearestPaletteIndex(pal, 3, TRGB{19, 20, 20}), 2);
  // An empty palette also gives 0, so the result is a usable index only when the count is above
  // zero.
  EXPECT_EQ(NearestPaletteIndex(pal, 0, TRGB{19, 20, 20}), 0);
}

// Supplies the one method that the row converter needs from its index source. Red / 16 gives 0 to
// 15, which fits into four bits as well as into a byte.
struct TIndexByRed {
  int32_t RGBIndex(const TRGB& c) const { return c.r / 16; }
};

TEST(PaletteHelpers, RowBitDepths) {
  TIndexByRed q;
  // The entries after the first two are zero, which later cases rely on when they look up entry 5.
  const TRGB pal[256] = {{1, 2, 3}, {4, 5, 6}};
  std::vector<uint8_t> src(40), dst(40, 0xEE);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i);
  EXPECT_EQ(ConvertRowBitDepth(src.data(), dst.data(), 24, q, pal, 10, 24), 30);
  EXPECT_EQ(std::memcmp(src.data(), dst.data(), 30), 0);
  EXPECT_EQ(dst[30], 0xEE);

  std::fill(dst.begin(), dst.end(), 0xEE);
  // The returned length follows from width and target depth alone, so it is 10 even though no byte
  // was written. It cannot serve as a sign of success.
  EXPECT_EQ(ConvertRowBitDepth(src.data(), dst.data(), 32, q, pal, 10, 8), 10);
  EXPECT_EQ(dst[0], 0xEE);  // no such conversion: nothing written

  const uint8_t ones[10] = {1, 0, 1, 0, 0, 0, 0, 1, 1, 0};
  // Eight one-byte pixels are packed top bit first: 1,0,1,0,0,0,0,1 gives 0xA1. The remaining 1,0
  // gives 0x80, and ten pixels need two bytes.
  EXPECT_EQ(ConvertRowBitDepth(ones, dst.data(), 8, q, pal, 10, 1), 2);
  EXPECT_EQ(dst[0], 0xA1);
  EXPECT_EQ(dst[1], 0x80);

  const uint8_t bits[1] = {0x40};
  std::fill(dst.begin(), dst.end(), 0);
  // The pixels 0, 1, 0 become four-bit values, the first in the high half: 0x01, then 0x00. Three
  // halves round up to two bytes.
  EXPECT_EQ(ConvertRowBitDepth(bits, dst.data(), 1, q, pal, 3, 4), 2);
  EXPECT_EQ(dst[0], 0x01);
  EXPECT_EQ(ConvertRowBitDepth(bits, dst.data(), 1, q, pal, 2, 24), 6);
  EXPECT_EQ(dst[3], 4);

  // The remaining pairs, each on the row 0x5A 0x3C (bits 01011010 00111100).
  struct Case {
    int32_t srcBits, dstBits, width, bytes;
    std::vector<uint8_t> expected;
  };
  const uint8_t row[8] = {0x5A, 0x3C, 0, 1, 1, 0, 0, 0};
  const Case cases[] = {
      {1, 1, 12, 2, {0x5A, 0x3C}},       {1, 8, 4, 4, {0, 1, 0, 1}},
      {4, 4, 3, 2, {0x5A, 0x3C}},        {4, 8, 3, 3, {5, 10, 3}},
      {4, 24, 1, 3, {0, 0, 0}},  // palette entry 5: zero
      {8, 8, 2, 2, {0x5A, 0x3C}},        {8, 24, 1, 3, {0, 0, 0}},
      {1, 24, 1, 3, {1, 2, 3}},           // bit 0: palette entry 0
      {16, 8, 3, 3, {0xEE, 0xEE, 0xEE}},  // no such pair: untouched
  };
  for (const Case& c : cases) {
    std::fill(dst.begin(), dst.end(), 0xEE);
    EXPECT_EQ(ConvertRowBitDepth(row, dst.data(), c.srcBits, q, pal, c.width, c.dstBits), c.bytes)
        << c.srcBits << "->" << c.dstBits;
    EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + std::ptrdiff_t(c.expected.size())), c.expected)
        << c.srcBits << "->" << c.dstBits;
  }

  const uint8_t rgb[6] = {0, 0, 0x35, 0, 0, 0xF0};  // red 0x35 and 0xF0
  std::fill(dst.begin(), dst.end(), 0);
  // Red 0x35 gives index 3 and 0xF0 gives 15, packed into the single byte 0x3F; at eight bits each
  // index gets its own byte.
  EXPECT_EQ(ConvertRowBitDepth(rgb, dst.data(), 24, q, pal, 2, 4), 1);
  EXPECT_EQ(dst[0], 0x3F);
  EXPECT_EQ(ConvertRowBitDepth(rgb, dst.data(), 24, q, pal, 2, 8), 2);
  EXPECT_EQ(dst[1], 0x0F);
}

}  // namespace
