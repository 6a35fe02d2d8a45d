/*
 * Checks the bitmap kept in a device-independent section and the routine that draws packed bitmaps
 * into it. Allocate creates the section and leaves it selected in the bitmap's DC; IEDrawDibDraw
 * then writes through that DC, and the tests read the result back with GetScanline. Drawing also
 * needs a context from IEDrawDibOpen.
 */
#include "imagemodel/iedibbitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(TIEDibbitmap, AllocateAndRowLayout) {
  TIEDibbitmap dib;
  ASSERT_TRUE(dib.Allocate(10, 5, ie1g));
  EXPECT_EQ(dib.RowLen, 4);
  EXPECT_EQ(dib.GetPixelFormat(), ie1g);
  // 10 pixels of 1 bit take 10 bits, padded to 4 bytes; 5 rows make the 20 bytes of biSizeImage,
  // and row 0 begins at offset 16.
  EXPECT_EQ(dib.GetScanline(0), dib.Bits + 4 * 4);  // row 0 is the last in memory
  EXPECT_EQ(dib.GetScanline(4), dib.Bits);
  EXPECT_EQ(dib.GetPaletteLength(), 0);
  TRGB c{1, 2, 3};
  dib.GetPaletteEntry(1, c);
  EXPECT_EQ(c, TRGB{});
  EXPECT_EQ(dib.BitmapInfo.bmiHeader.biHeight, 5);
  EXPECT_EQ(dib.BitmapInfo.bmiHeader.biSizeImage, 20u);
  ASSERT_NE(dib.DC, nullptr);
  EXPECT_EQ(dib.DC->Selected, dib.DIBSection.get());
}

TEST(TIEDibbitmap, RefusesOtherFormatsAndZeroSizes) {
  TIEDibbitmap dib;
  ASSERT_TRUE(dib.Allocate(3, 2, ie24RGB));
  EXPECT_EQ(dib.RowLen, 12);
  uint8_t* bits = dib.Bits;
  EXPECT_FALSE(dib.Allocate(3, 2, ie8g));
  EXPECT_FALSE(dib.AllocateBits(0, 4, 24));
  EXPECT_EQ(dib.Bits, bits);  // unchanged
  EXPECT_EQ(dib.GetPixelFormat(), ie24RGB);
  // Zero and negative sizes fail differently: after the zero width above the old section is still
  // there, after the negative one it is gone and GetScanline gives null.
  EXPECT_FALSE(dib.AllocateBits(-3, 4, 24));
  EXPECT_EQ(dib.GetScanline(0), nullptr);
  EXPECT_EQ(dib.GetPixelFormat(), ieNoFormat);
}

TEST(TIEDibbitmap, AssignCopiesOnlyDibBitmaps) {
  TIEDibbitmap a, b;
  ASSERT_TRUE(a.Allocate(2, 2, ie24RGB));
  std::memset(a.Bits, 0x5A, 16);
  b.Assign(&a);
  ASSERT_EQ(b.Width, 2);
  EXPECT_EQ(std::memcmp(a.Bits, b.Bits, 16), 0);
  TIEBitmap other(2, 2, ie24RGB);
  b.Assign(&other);
  // other has the same size and format, yet Assign ignores it because it is a plain TIEBitmap, and
  // b keeps the bytes copied from a.
  EXPECT_EQ(b.Bits[0], 0x5A);
}

// A packed 2x2 8-bit bitmap (bottom-up) drawn at full size and stretched.
TEST(IEDrawDibDraw, DrawsPackedBitmapIntoTheSelectedSection) {
  TIEDibbitmap dib;
  ASSERT_TRUE(dib.Allocate(4, 2, ie24RGB));
  TBitmapInfoHeader h;
  h.biWidth = 2;
  h.biHeight = 2;
  h.biBitCount = 8;
  const TRGBQuad colors[3] = {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}};
  // Bottom row first: bottom = (2, 0), top = (1, 200: past the table).
  const uint8_t bits[8] = {2, 0, 0, 0, 1, 200, 0, 0};
  auto ctx = IEDrawDibOpen();
  // Two source columns over four destination columns double the pixels: index 1 in the top row
  // gives 4, 5, 6 twice. Index 200 has no entry in the 3-entry table and draws black.
  ASSERT_TRUE(IEDrawDibDraw(ctx.get(), dib.DC.get(), 0, 0, 4, 2, h, colors, bits, 0, 0, 2, 2, 0));
  const auto* top = static_cast<const uint8_t*>(dib.GetScanline(0));
  const auto* bottom = static_cast<const uint8_t*>(dib.GetScanline(1));
  EXPECT_EQ(std::vector<uint8_t>(top, top + 12), (std::vector<uint8_t>{4, 5, 6, 4, 5, 6, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(bottom, bottom + 12), (std::vector<uint8_t>{7, 8, 9, 7, 8, 9, 1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(IEDrawDibRealize(ctx.get(), dib.DC.get(), false), 0);
  EXPECT_TRUE(IEDrawDibClose(ctx));
}

TEST(IEDrawDibDraw, OneBitSectionTakesTheNearerDeviceColour) {
  TIEDibbitmap dib;
  ASSERT_TRUE(dib.Allocate(3, 1, ie1g));
  TBitmapInfoHeader h;
  h.biWidth = 3;
  h.biHeight = -1;  // top-down
  h.biBitCount = 24;
  const uint8_t bits[12] = {200, 200, 200, 10, 250, 100, 255, 255, 0};
  auto ctx = IEDrawDibOpen();
  ASSERT_TRUE(IEDrawDibDraw(ctx.get(), dib.DC.get(), 0, 0, 3, 1, h, {}, bits, 0, 0, 3, 1, 0));
  // The bits read 1, 0, 1 from the high end. The middle pixel is the telling one: its squared
  // distance to black, 72600, is below the 84075 to white, although its green is 250.
  EXPECT_EQ(static_cast<const uint8_t*>(dib.GetScanline(0))[0] & 0xE0, 0x80 | 0x20);
}

// Headers as they come from the clipboard: every one is refused before a
// byte of pixels is read.
TEST(IEDrawDibDraw, RefusesDamagedHeaders) {
  TIEDibbitmap dib;
  ASSERT_TRUE(dib.Allocate(4, 4, ie24RGB));
  auto ctx = IEDrawDibOpen();
  // 16 bytes are exactly two rows of a 2-pixel 24-bit bitmap (6 bytes padded to 8), so the ok
  // header below fits and the first case, which needs 24, does not.
  const std::vector<uint8_t> bits(16, 0);
  struct Case {
    const char* what;
    int32_t w, h;
    uint16_t bpp, planes;
    uint32_t compression;
  } cases[] = {
      {"rows past the data", 2, 3, 24, 1, 0},  // 3 rows of 8 bytes > 16
      {"zero width", 0, 1, 24, 1, 0},         {"zero height", 1, 0, 24, 1, 0},
      {"huge width", INT32_MAX, 1, 32, 1, 0}, {"most negative height", 1, INT32_MIN, 24, 1, 0},
      {"compressed", 2, 2, 8, 1, 1},          {"odd depth", 2, 2, 7, 1, 0},
      {"two planes", 2, 2, 24, 2, 0},
  };
  // INT32_MAX pixels of 32 bits overflow 32-bit size arithmetic, and INT32_MIN has no positive
  // 32-bit counterpart, so sizes need wider arithmetic before they are compared with the data.
  for (const auto& c : cases) {
    TBitmapInfoHeader h;
    h.biWidth = c.w;
    h.biHeight = c.h;
    h.biBitCount = c.bpp;
    h.biPlanes = c.planes;
    h.biCompression = c.compression;
    EXPECT_FALSE(IEDrawDibDraw(ctx.get(), dib.DC.get(), 0, 0, 4, 4, h, {}, bits, 0, 0, 2, 2, 0)) << c.what;
  }
  TBitmapInfoHeader ok;
  ok.biWidth = 2;
  ok.biHeight = 2;
  ok.biBitCount = 24;
  EXPECT_FALSE(IEDrawDibDraw(ctx.get(), nullptr, 0, 0, 4, 4, ok, {}, bits, 0, 0, 2, 2, 0));
  EXPECT_FALSE(IEDrawDibDraw(ctx.get(), dib.DC.get(), 0, 0, 0, 4, ok, {}, bits, 0, 0, 2, 2, 0));
  // Rectangles partly outside both bitmaps are clipped.
  EXPECT_TRUE(IEDrawDibDraw(ctx.get(), dib.DC.get(), -3, 2, 10, 10, ok, {}, bits, -1, 1, 5, 5, 0));
}

}  // namespace
