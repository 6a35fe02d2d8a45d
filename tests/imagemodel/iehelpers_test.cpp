/*
 * Checks the small numeric, bit, row, geometry, sorting and text helpers by calling them with
 * fixed inputs and comparing exact results. The inputs are mostly chosen at the edges of a rule,
 * such as reversed ranges, misaligned bit runs, short sources and empty lists. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iehelpers.h"

namespace {

TEST(Rounding, CeilFloorAndLimits) {
  EXPECT_EQ(CeilInt(2.0L), 2);
  EXPECT_EQ(CeilInt(2.1L), 3);
  EXPECT_EQ(CeilInt(-2.5L), -2);
  // Negative values tell rounding down from truncation, which would give -2 here.
  EXPECT_EQ(FloorInt(-2.5L), -3);
  EXPECT_EQ(FloorInt(2.9L), 2);
  EXPECT_EQ(ILimit(5, 5, 10), 5);
  EXPECT_EQ(ILimit(10, 0, 10), 10);
  EXPECT_EQ(ILimit(7, 10, 0), 10);  // a reversed range answers lo
  EXPECT_EQ(BLimit(-3), 0);
  EXPECT_EQ(BLimit(300), 255);
  int32_t x1 = 5, y1 = 1, x2 = 2, y2 = 4;
  // The x pair and the y pair are ordered separately. Only x is reversed here, so 5 and 2 trade
  // places while 1 and 4 stay.
  OrderCorners(x1, y1, x2, y2);
  EXPECT_EQ((std::vector<int32_t>{x1, y1, x2, y2}), (std::vector<int32_t>{2, 1, 5, 4}));
}

TEST(Colour, GrayLevelAndColourOrder) {
  // The weights differ per channel, so reading red and blue in the wrong order would trade 53 and
  // 20.
  EXPECT_EQ(GrayLevel(CreateRGB(255, 0, 0)), 53);
  EXPECT_EQ(GrayLevel(CreateRGB(0, 255, 0)), 181);
  EXPECT_EQ(GrayLevel(CreateRGB(0, 0, 255)), 20);
  const TRGB c = CreateRGB(0x11, 0x22, 0x33);
  EXPECT_EQ(PackRGB(c), 0x112233u);
  // PackRGB puts red in the high byte, while TRGB2TColor puts it in the low byte.
  EXPECT_EQ(TRGB2TColor(c), 0x332211);
  EXPECT_EQ(TColor2TRGB(0x332211), c);
}

TEST(Bits, CountsAndWidths) {
  struct Case {
    uint32_t n;
    int32_t needed;
  };
  // The answer is the number of bits that can index n distinct values: 256 values fit in 8 bits,
  // 257 need 9, and a single value needs none. Zero values have no answer and give -1.
  for (const Case& c : {Case{1, 0}, Case{256, 8}, Case{255, 8}, Case{257, 9}, Case{0, -1}})
    EXPECT_EQ(BitsNeeded(c.n), c.needed) << c.n;
  EXPECT_EQ(BitFieldWidth(0x07E0), 6);
  EXPECT_EQ(BitFieldWidth(0xF800), 5);
  EXPECT_EQ(BitFieldWidth(0), 0);
  EXPECT_EQ(CalcRowLen(1, 1, 32), 4);
  // The arguments are width, bits per pixel and alignment in bits. Three 24-bit pixels take 72
  // bits, rounded up to 96, which is 12 bytes; with 8-bit alignment the same row takes 9.
  EXPECT_EQ(CalcRowLen(3, 24, 32), 12);
  EXPECT_EQ(CalcRowLen(5, 8, 8), 5);
  EXPECT_EQ(CalcRowLen(33, 1, 32), 8);
  EXPECT_EQ(CalcRowLen(3, 24, 8), 9);
  // A 64-bit row length never wraps.
  EXPECT_EQ(CalcRowLen64(2000000000, 48, 32), 12000000000LL);
  uint8_t b = 0x01;
  ReverseBitsByte(b);
  EXPECT_EQ(b, 0x80);
  uint32_t d = 0x00000001;
  ReverseBitsDWord(d);
  EXPECT_EQ(d, 0x80000000u);
  d = 0x12345678;
  ReverseBitsDWord(d);
  // Reversing all 32 bits reverses the byte order and also the bits in each byte: 0x78 becomes the
  // leading 0x1E and 0x12 the trailing 0x48.
  EXPECT_EQ(d, 0x1E6A2C48u);
  EXPECT_EQ(Swap16(0x1234), 0x3412);
  EXPECT_EQ(Swap32(0x12345678), 0x78563412u);
  EXPECT_EQ(CondSwap16(0x1234, false), 0x1234);
}

TEST(Bits, CopyBitsKeepsTheBitsAroundTheRun) {
  // 3 bits from source bit 6 to destination bit 7: the last bit of the
  // first destination byte and the first two of the second change.
  const uint8_t src[2] = {0b00000011, 0b10000000};  // bits 6,7,8 set
  uint8_t dst[2] = {0x00, 0x00};
  // After the buffers come destination bit, source bit, bit count and source length in bytes. Bit
  // 0 is the top bit of the first byte.
  CopyBits(dst, src, 7, 6, 3, 2);
  EXPECT_EQ(dst[0], 0b00000001);
  EXPECT_EQ(dst[1], 0b11000000);
  uint8_t keep[2] = {0xFF, 0xFF};
  const uint8_t zeros[2] = {0, 0};
  // The same run copied as zeros over ones proves that bits are cleared as well as set: bit 7 of
  // the first byte and the top two bits of the second.
  CopyBits(keep, zeros, 7, 6, 3, 2);
  EXPECT_EQ(keep[0], 0xFE);
  EXPECT_EQ(keep[1], 0x3F);
  // Source bytes past sourceBytes read as zero.
  uint8_t out[2] = {0xFF, 0xFF};
  const uint8_t one[1] = {0xFF};
  // The run covers source bits 4 to 11, but only 4 to 7 exist, so four ones are followed by four
  // zeros.
  CopyBits(out, one, 0, 4, 8, 1);
  EXPECT_EQ(out[0], 0xF0);
  // Byte-aligned runs copy directly; negative positions copy nothing.
  uint8_t aligned[3] = {0, 0, 0};
  const uint8_t abc[3] = {1, 2, 3};
  CopyBits(aligned, abc, 8, 0, 16, 3);
  EXPECT_EQ(aligned[1], 1);
  EXPECT_EQ(aligned[2], 2);
  CopyBits(aligned, abc, -1, 0, 8, 3);
  EXPECT_EQ(aligned[0], 0);
}

TEST(Rows, ChannelSwapsAndInversion) {
  uint8_t row[6] = {1, 2, 3, 4, 5, 6};
  SwapRBRow(row, 2);
  EXPECT_EQ((std::vector<uint8_t>(row, row + 6)), (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));
  uint8_t copy[6];
  CopySwapRBRow(copy, row, 2);
  EXPECT_EQ((std::vector<uint8_t>(copy, copy + 6)), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  // Every length, so that rows taken a word at a time end right too.
  for (int32_t n = 0; n < 12; ++n) {
    // Two spare bytes follow the n pixels. They stay 0xEE in the expected row, so a word-sized
    // write past the end makes the comparison fail.
    std::vector<uint8_t> src(size_t(3 * n) + 2), dst(src.size(), 0xEE), want(src.size(), 0xEE);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i + 1);
    for (int32_t i = 0; i < n; ++i)
      for (int c = 0; c < 3; ++c) want[size_t(3 * i + c)] = src[size_t(3 * i + 2 - c)];
    CopySwapRBRow(dst.data(), src.data(), n);
    EXPECT_EQ(dst, want) << n;
  }
  uint16_t w[3] = {1, 2, 3};
  // The count is in pixels, so 1 covers all three words.
  SwapRBRow48(w, 1);
  EXPECT_EQ(w[0], 3);
  EXPECT_EQ(w[2], 1);
  uint8_t bytes[2] = {0, 200};
  InvertBytes(bytes, 2);
  EXPECT_EQ(bytes[0], 255);
  EXPECT_EQ(bytes[1], 55);
}

TEST(Arithmetic, Powers) {
  EXPECT_EQ(FastPower(0, -1), 0.0L);
  EXPECT_EQ(FastPower(-8, 3), -512.0L);
  EXPECT_NEAR(double(FastPower(2, 0.5)), 1.41421356, 1e-8);
  EXPECT_EQ(IEPower(5, 0), 1.0L);
  EXPECT_EQ(IEPower(0, 2), 0.0L);
  EXPECT_EQ(IEPower(2, -2), 0.25L);
  EXPECT_NEAR(double(IEPower(9, 0.5)), 3.0, 1e-12);
  EXPECT_EQ(ShlPower(2, 3), 64);
  EXPECT_EQ(ShlPower(2, 0), 1);
  // The exponent comes first and the base second: 2 to the power -3 is 0.125.
  EXPECT_EQ(IntPowerExt(-3, 2.0L), 0.125L);
}

TEST(Geometry, PolygonRectFitAndBezier) {
  const std::vector<TPoint> square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  EXPECT_TRUE(PointInPolygon(0, 5, square));    // left edge: inside
  EXPECT_FALSE(PointInPolygon(10, 5, square));  // right edge: outside
  EXPECT_TRUE(PointInPolygon(5, 5, square));
  // Unlike the polygon's right edge above, the far corner of a rectangle counts as inside.
  EXPECT_TRUE(PointInRect(10, 10, 0, 0, 10, 10));
  int32_t w = -1, h = -1;
  FitSize(400, 100, 100, 100, w, h);
  EXPECT_EQ(w, 100);
  EXPECT_EQ(h, 25);
  FitSize(1000, 1, 10, 10, w, h);
  EXPECT_EQ(h, 1);  // raised from 0
  // The tighter side sets the scale: width allows a factor of 2 and height 4, so the result is 20
  // wide.
  FitSize(10, 10, 20, 40, w, h);
  EXPECT_EQ(w, 20);  // enlarged too
  std::vector<TPoint> pts;
  // The start point is not emitted; with one step only the end point comes out.
  CubicBezierPoints({0, 0}, {1, 1}, {2, 2}, {7, 9}, pts, 1);
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_EQ(pts[0], (TPoint{7, 9}));
  CubicBezierPoints({0, 0}, {0, 0}, {10, 10}, {10, 10}, pts, 2);
  ASSERT_EQ(pts.size(), 2u);
  // Halfway along the curve the four points weigh 1, 3, 3 and 1 eighths, so each coordinate is (30
  // + 10) / 8 = 5.
  EXPECT_EQ(pts[0], (TPoint{5, 5}));
}

TEST(Sort, QuickSortThroughCallbacks) {
  std::vector<int> v{5, 3, 9, 1, 1, 8, 2, 7, 0, 6};
  // The sort sees only indices and reaches the data through the two callbacks, so both must act on
  // the same vector. The repeated 1 covers equal items.
  IEQuickSort(
      int32_t(v.size()), [&](int32_t i, int32_t j) { std::swap(v[size_t(i)], v[size_t(j)]); },
      [&](int32_t i, int32_t j) { return v[size_t(i)] - v[size_t(j)]; });
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  IEQuickSort(0, nullptr, nullptr);  // nothing to do
}

TEST(Text, StrToFloatWithEitherSeparator) {
  EXPECT_EQ(IEStrToFloatDef("1,5", 0), 1.5L);
  EXPECT_EQ(IEStrToFloatDef("1.5", 0), 1.5L);
  // A second separator makes the whole text invalid, so the default is returned instead of the
  // leading 1.5.
  EXPECT_EQ(IEStrToFloatDef("1.5.2", 7), 7.0L);
  EXPECT_EQ(IEStrToFloatDef("", 3), 3.0L);
  EXPECT_EQ(IEStrToFloatDef("abc", 3), 3.0L);
}

}  // namespace
