// The parameter block as the host fills it, the result-code messages and the
// size check before a run.

#include "pluginhost/filterrun.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace lf;

TEST(FillFilterRecord, FieldsAndFill) {
  // FilterRecord is a plain C struct and starts uninitialised, so both the 0x33 bytes and the
  // zeros checked below must be written by FillFilterRecord.
  FilterRecord r;
  TFilterRunSettings s;
  s.Width = 640;
  s.Height = 480;
  s.HaveMask = true;
  s.AutoMask = true;
  s.BackColor = 0xFF000000;  // opaque black
  s.ForeColor = Color32(0x12, 0x34, 0x56, 0xFF);
  TFilterRecordAddresses a;
  a.AbortProc = 0x1000;
  a.ErrorString = 0x2000;
  a.PropertyProcs = 0x3000;
  FillFilterRecord(r, s, a);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
  EXPECT_EQ(r.serialNumber, 0x33333333);
  EXPECT_EQ(r.bufferSpace, 0x33333333);
  EXPECT_EQ(r.inRect.top, 0x3333);  // set by the plug-in: the fill stays
  EXPECT_EQ(r.gap130, 0x3333);
  EXPECT_EQ(bytes[42], 0x33);
  EXPECT_EQ(bytes[202], 0);  // past the fill: the unset bytes are zero
  EXPECT_EQ(r.abortProc, 0x1000u);
  EXPECT_EQ(r.imageSize.v, 480);
  EXPECT_EQ(r.imageSize.h, 640);
  EXPECT_EQ(r.filterRect.bottom, 480);
  EXPECT_EQ(r.filterRect.right, 640);
  // The two flags encode true differently: all bits set here, plain 1 in haveMask.
  EXPECT_EQ(r.autoMask, 0xFFFF);
  EXPECT_EQ(r.haveMask, 1);
  const uint8_t black[4] = {0, 0, 0, 0xFF};
  EXPECT_EQ(std::memcmp(r.backColor, black, 4), 0);
  // Red is at index 2 here, so the 8-bit colours are stored blue first, while the 16-bit ones
  // below start with red.
  EXPECT_EQ(r.foreColor[2], 0x12);
  // The 16-bit colours come from the 8-bit ones, not from the fill.
  EXPECT_EQ(r.background[0], 0);
  // Each 8-bit value is repeated in both bytes: 0x12 * 257 = 0x1212.
  EXPECT_EQ(r.foreground[0], 0x1212);
  EXPECT_EQ(r.foreground[2], 0x5656);
  EXPECT_EQ(r.hostSig, 0x434E5458u);
  EXPECT_EQ(r.imageHRes, 0x00480000);
  EXPECT_EQ(r.monitor[0], 0x0001CCCC);
  EXPECT_EQ(r.monitor[9], 0x8000);
  EXPECT_EQ(r.filterCase, 2);
  EXPECT_EQ(r.dummyPlaneValue, -1);
  EXPECT_EQ(r.cannotUndo, 1);
  EXPECT_EQ(r.outNonLayerPlanes, 3);
  EXPECT_EQ(r.maskTileWidth, 640);
  EXPECT_EQ(r.errorString, 0x2000u);
  EXPECT_EQ(r.propertyProcs, 0x3000u);
  EXPECT_EQ(r.imageServicesProcs, 0u);
  EXPECT_EQ(r.depth, 8);
}

TEST(FillFilterRecord, AutoMaskFollowsTheFilterCaseFlags) {
  std::array<uint8_t, 28> fici{};
  EXPECT_TRUE(AutoMaskWanted(fici, true));
  EXPECT_FALSE(AutoMaskWanted(fici, false));
  // One bit in this byte is enough to turn the automatic mask off, even with the second argument
  // true.
  fici[6] = 0x08;
  EXPECT_FALSE(AutoMaskWanted(fici, true));
}

TEST(PluginErrorMessage, FixedTexts) {
  EXPECT_STREQ(PluginErrorMessage(-30101), "The plug-in does not support the current color mode.");
  EXPECT_STREQ(PluginErrorMessage(-108), "Ran out of memory [not enough room in heap zone]");
  EXPECT_STREQ(PluginErrorMessage(-1), "Unknown plug-in error.");
}

TEST(CheckRunSize, RefusesWhatA32BitHelperCannotHold) {
  // The result is an optional error text, so false means the size is accepted.
  EXPECT_FALSE(CheckRunSize(6000, 4000, 6000, 4000, true));
  // Only 400,000 pixels, but 40000 exceeds 32767, the largest coordinate the record's 16-bit
  // rectangles hold.
  EXPECT_EQ(*CheckRunSize(40000, 10, 40000, 10, false), "Range check error");
  // Each side fits 16 bits, but 400 million pixels at 4 bytes take 1.6 GB for one picture alone.
  EXPECT_TRUE(CheckRunSize(20000, 20000, 20000, 20000, false));
}

}  // namespace
