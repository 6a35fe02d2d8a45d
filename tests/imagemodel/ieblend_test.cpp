/*
 * Pins down the integer arithmetic of the pixel blend operations. BlendPixel is checked against a
 * table of worked results for two colour pairs and against single-channel extremes; BlendRow is
 * checked against BlendPixel, so the row version rests on the values proved for the single pixel.
 * Blending overwrites the destination in place, which is why destinations are rebuilt or copied
 * between operations. The final test checks CosineTable directly, after its own InitCosineTable
 * call.
 */
#include "imagemodel/ieblend.h"

#include <gtest/gtest.h>

#include <vector>

#include "imagemodel/iehelpers.h"

namespace {

struct Rgb {
  int r, g, b;
};
TRGB Make(Rgb c) { return CreateRGB(uint8_t(c.r), uint8_t(c.g), uint8_t(c.b)); }

// Each operation applied to two source/destination pairs:
//   pair 1: source (200, 60, 0) over destination (100, 180, 255)
//   pair 2: source (30, 140, 250) over destination (220, 90, 10)
// (red, green, blue). Expected values worked out from each operation's
// integer formula.
struct BlendCase {
  int op;
  Rgb expect1;
  Rgb expect2;
};
// Worked for red of pair 1, s = 200 and d = 100: ieboMultiply is 20000 >> 8 = 78, ieboExclusion
// 300 - (20000 >> 7) = 144, ieboNegation 255 - |255 - 300| = 210, and ieboColorBurn 255 - (155 <<
// 8) / 200 = 57. Shifts and divisions drop the remainder.
const BlendCase kBlendCases[] = {
    {ieboCopy, {200, 60, 0}, {30, 140, 250}},
    {ieboAdd, {255, 240, 255}, {250, 230, 255}},
    {ieboDifference, {100, 120, 255}, {190, 50, 240}},
    {ieboDivide, {0, 3, 255}, {7, 0, 0}},
    {ieboMultiply, {78, 42, 0}, {25, 49, 9}},
    {ieboOr, {236, 188, 255}, {222, 222, 250}},
    {ieboAnd, {64, 52, 0}, {28, 8, 10}},
    {ieboXor, {172, 136, 255}, {194, 214, 240}},
    {ieboLighten, {200, 180, 255}, {220, 140, 250}},
    {ieboDarken, {100, 60, 0}, {30, 90, 10}},
    {ieboAverage, {150, 120, 127}, {125, 115, 130}},
    {ieboScreen, {222, 198, 255}, {225, 181, 251}},
    {ieboNegation, {210, 240, 255}, {250, 230, 250}},
    {ieboExclusion, {144, 156, 255}, {199, 132, 241}},
    {ieboOverlay, {156, 141, 255}, {194, 98, 19}},
    {ieboHardLight, {189, 84, 0}, {51, 107, 246}},
    {ieboSoftLight, {133, 151, 255}, {196, 96, 48}},
    {ieboSoftLightInt, {134, 151, 254}, {196, 95, 18}},
    {ieboColorDodge, {255, 236, 255}, {250, 200, 255}},
    {ieboColorBurn, {57, 0, 0}, {0, 0, 5}},
    {ieboReverseDodge, {255, 204, 255}, {219, 217, 255}},
    {ieboReverseBurn, {115, 0, 0}, {0, 0, 127}},
    {ieboSoftDodge, {185, 118, 128}, {125, 100, 191}},
    {ieboReverseSoftDodge, {156, 102, 255}, {109, 108, 130}},
    {ieboReflect, {181, 166, 255}, {215, 70, 20}},
    {ieboGlow, {255, 48, 255}, {25, 118, 255}},
    {ieboFreeze, {135, 162, 0}, {215, 61, 15}},
    {ieboHeat, {225, 44, 0}, {25, 109, 253}},
    {ieboSubtractive, {44, 0, 0}, {0, 0, 4}},
    {ieboCosineInterpolation, {157, 120, 128}, {126, 109, 128}},
    {ieboLinearLight, {244, 44, 0}, {24, 114, 254}},
    {ieboRedOnly, {200, 180, 255}, {30, 90, 10}},
    {ieboGreenOnly, {100, 60, 255}, {220, 140, 10}},
    {ieboBlueOnly, {100, 180, 0}, {220, 90, 250}},
    {ieboHue, {255, 146, 100}, {10, 115, 220}},
    {ieboSaturation, {100, 180, 255}, {225, 89, 5}},
    {ieboColor, {255, 146, 100}, {5, 115, 225}},
    {ieboHueLuminance, {200, 60, 0}, {35, 140, 245}},
};

TEST(BlendPixel, EveryOperationTable) {
  // Stops the build when the operation count grows without a new row here. Rows carry their own
  // operation, so their order is free.
  static_assert(std::size(kBlendCases) == kBlendOperationCount);
  for (const auto& c : kBlendCases) {
    SCOPED_TRACE(c.op);
    const TRGB s1 = Make({200, 60, 0}), s2 = Make({30, 140, 250});
    TRGB d1 = Make({100, 180, 255}), d2 = Make({220, 90, 10});
    BlendPixel(&s1, &d1, TIEBlendOperation(c.op));
    BlendPixel(&s2, &d2, TIEBlendOperation(c.op));
    EXPECT_EQ(d1, Make(c.expect1));
    EXPECT_EQ(d2, Make(c.expect2));
    EXPECT_EQ(s1, Make({200, 60, 0}));  // the source never changes
  }
}

// The row kernel gives the pixel routine's result for every operation and
// every pixel, the source row included as the destination.
TEST(BlendRow, MatchesBlendPixel) {
  std::vector<TRGB> src, dst;
  for (int i = 0; i < 997; ++i) {
    src.push_back(CreateRGB(uint8_t(i * 7), uint8_t(i * 13 + 5), uint8_t(255 - i)));
    dst.push_back(CreateRGB(uint8_t(i * 3 + 1), uint8_t(255 - i * 5), uint8_t(i * 11)));
  }
  // Runs of one colour (the kernels reuse conversions within a run).
  for (int i = 0; i < 300; ++i) {
    // The first 150 sources share one colour and the rest change every 7 pixels, while the
    // destination changes faster. A conversion reused beyond its run would show up as a
    // difference.
    src.push_back(i < 150 ? CreateRGB(200, 40, 90) : CreateRGB(uint8_t(i / 7), 3, 250));
    dst.push_back(CreateRGB(uint8_t((i / 4) * 9), uint8_t(i % 3 ? 30 : 220), 128));
  }
  // Goes past the 38 defined operations, so 38 and 39 check that both versions treat unknown
  // operations alike.
  for (int op = 0; op < 40; ++op) {
    SCOPED_TRACE(op);
    std::vector<TRGB> row = dst, each = dst;
    BlendRow(src.data(), row.data(), int64_t(row.size()), TIEBlendOperation(op));
    for (size_t i = 0; i < each.size(); ++i) BlendPixel(&src[i], &each[i], TIEBlendOperation(op));
    EXPECT_EQ(row, each);
    // A row blended onto itself.
    std::vector<TRGB> self = src, selfEach = src;
    BlendRow(self.data(), self.data(), int64_t(self.size()), TIEBlendOperation(op));
    for (auto& p : selfEach) {
      // The copy keeps the source intact while the pixel is overwritten, which is the result the
      // in-place row call has to match.
      const TRGB s = p;
      BlendPixel(&s, &p, TIEBlendOperation(op));
    }
    EXPECT_EQ(self, selfEach);
  }
}

struct ChannelCase {
  int op, s, d, expect;
};

TEST(BlendPixel, EdgeValues) {
  // Boundaries of the formulas, with one value used in all three channels. Zero divisors take a
  // special path: ieboDivide with s = 0 returns d, and ieboColorBurn with s = 0 gives 0.
  // ieboOverlay switches formula at d = 128: 255 over 127 is 32385 >> 7 = 253, and 0 over 128 is
  // 255 - (32385 >> 7) = 2.
  const ChannelCase cases[] = {
      {ieboDivide, 0, 77, 77},
      {ieboDivide, 255, 254, 0},
      {ieboDivide, 255, 255, 1},
      {ieboMultiply, 255, 255, 254},
      {ieboScreen, 0, 0, 1},
      {ieboExclusion, 255, 255, 2},
      {ieboExclusion, 0, 255, 255},
      {ieboColorDodge, 255, 0, 255},
      {ieboColorBurn, 0, 255, 0},
      {ieboSoftLight, 255, 255, 255},
      {ieboSoftLight, 0, 128, 64},
      {ieboCosineInterpolation, 255, 255, 255},
      {ieboCosineInterpolation, 0, 0, 0},
      {ieboOverlay, 255, 127, 253},
      {ieboOverlay, 0, 128, 2},
      {ieboSoftDodge, 255, 0, 255},
      {ieboReverseSoftDodge, 0, 255, 255},
      {ieboReflect, 255, 3, 255},
      {ieboFreeze, 0, 200, 0},
      {ieboHeat, 200, 0, 0},
      {ieboSubtractive, 255, 255, 254},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << c.op << " s " << c.s << " d " << c.d);
    const TRGB s = CreateRGB(uint8_t(c.s), uint8_t(c.s), uint8_t(c.s));
    TRGB d = CreateRGB(uint8_t(c.d), uint8_t(c.d), uint8_t(c.d));
    BlendPixel(&s, &d, TIEBlendOperation(c.op));
    EXPECT_EQ(d, CreateRGB(uint8_t(c.expect), uint8_t(c.expect), uint8_t(c.expect)));
  }
}

TEST(BlendPixel, SoftLightWorksPerChannel) {
  const TRGB red = CreateRGB(255, 0, 0);
  TRGB gray = CreateRGB(128, 128, 128);
  BlendPixel(&red, &gray, ieboSoftLight);
  // Red has s = 255 and gets 255 x sqrt(128 / 255) = 180; green and blue have s = 0 and get 128 x
  // 128 / 255 = 64. A branch chosen once for the whole pixel would fail here.
  EXPECT_EQ(gray, CreateRGB(180, 64, 64));
}

TEST(BlendPixel, UnknownOperationLeavesDestination) {
  const TRGB s = CreateRGB(1, 2, 3);
  for (int op : {38, 100, 255}) {
    TRGB d = CreateRGB(9, 8, 7);
    BlendPixel(&s, &d, TIEBlendOperation(op));
    EXPECT_EQ(d, CreateRGB(9, 8, 7));
  }
}

TEST(CosineTable, Anchors) {
  InitCosineTable();
  EXPECT_EQ(CosineTable[0], 0);
  // Index 127 lies just below the middle and still rounds up to 64, half the peak. Two peak
  // entries add up to 256, one more than a byte holds, so ieboCosineInterpolation of 255 with 255
  // is expected as 255.
  EXPECT_EQ(CosineTable[127], 64);
  EXPECT_EQ(CosineTable[255], 128);
  for (size_t i = 1; i < 256; ++i) EXPECT_GE(CosineTable[i], CosineTable[i - 1]);
}

}  // namespace
