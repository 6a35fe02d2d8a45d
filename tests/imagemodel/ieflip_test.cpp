/*
 * Checks that FlipBitmap mirrors a bitmap in place, either along its rows or from top to bottom.
 * The tests write known bytes through GetScanline, flip, and compare what the rows then hold.
 * MakeBitmap supplies zeroed bitmaps in memory or in a temporary file, and Row copies out the
 * leading bytes of a scanline. The cases cover whole-byte pixels, packed one-bit rows, palettes,
 * the alpha channel, and calls that must change nothing.
 */
#include "imagemodel/ieflip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "imagemodel/iebitmap.h"

namespace {

// A buffer in memory, or in a temporary file (threshold 0).
std::unique_ptr<TIEBitmap> MakeBitmap(int32_t w, int32_t h, TIEPixelFormat pf, bool tempFile = false) {
  auto bmp = std::make_unique<TIEBitmap>();
  // The storage settings go in before Allocate; the first test checks that Location still names
  // the requested kind afterwards.
  bmp->SetLocation(tempFile ? ieInTempFile : ieInMemory);
  bmp->MemoryThreshold = tempFile ? 0 : INT64_MAX;
  EXPECT_TRUE(bmp->Allocate(w, h, pf));
  // Tests set only the bytes or bits they care about, so the rest must start as zero. The one-bit
  // test depends on this, since it sets bits and never clears one.
  for (int32_t y = 0; y < h; ++y) std::memset(bmp->GetScanline(y), 0, size_t(bmp->RowLen));
  return bmp;
}

// Callers pass the number of pixel bytes as n, not RowLen, which keeps row padding out of the
// comparison.
std::vector<uint8_t> Row(TIEBitmap& bmp, int32_t y, size_t n) {
  auto* p = static_cast<uint8_t*>(bmp.GetScanline(y));
  return {p, p + n};
}

TEST(FlipBitmap, Rgb24HorizontalAndVertical) {
  for (bool tempFile : {false, true}) {
    auto bmp = MakeBitmap(3, 2, ie24RGB, tempFile);
    EXPECT_EQ(bmp->Location, tempFile ? ieInTempFile : ieInMemory);
    const uint8_t top[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const uint8_t bottom[9] = {10, 11, 12, 13, 14, 15, 16, 17, 18};
    std::memcpy(bmp->GetScanline(0), top, 9);
    std::memcpy(bmp->GetScanline(1), bottom, 9);
    FlipBitmap(*bmp, kFlipHorizontal);
    // Pixels change places but the bytes inside each keep their order. A plain byte reversal would
    // give 9, 8, 7 first instead of 7, 8, 9.
    EXPECT_EQ(Row(*bmp, 0, 9), (std::vector<uint8_t>{7, 8, 9, 4, 5, 6, 1, 2, 3}));
    EXPECT_EQ(Row(*bmp, 1, 9), (std::vector<uint8_t>{16, 17, 18, 13, 14, 15, 10, 11, 12}));
    // This flip works on the rows already mirrored above, so the result is the original turned by
    // 180 degrees.
    FlipBitmap(*bmp, kFlipVertical);
    EXPECT_EQ(Row(*bmp, 0, 9), (std::vector<uint8_t>{16, 17, 18, 13, 14, 15, 10, 11, 12}));
    EXPECT_EQ(Row(*bmp, 1, 9), (std::vector<uint8_t>{7, 8, 9, 4, 5, 6, 1, 2, 3}));
  }
}

TEST(FlipBitmap, OneRowVerticalIsUnchanged) {
  auto bmp = MakeBitmap(3, 1, ie24RGB);
  const uint8_t px[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::memcpy(bmp->GetScanline(0), px, 9);
  FlipBitmap(*bmp, kFlipVertical);
  EXPECT_EQ(Row(*bmp, 0, 9), (std::vector<uint8_t>(px, px + 9)));
}

TEST(FlipBitmap, VerticalOddHeightInTempFile) {
  auto bmp = MakeBitmap(2, 5, ie8g, true);
  for (int32_t y = 0; y < 5; ++y) std::memset(bmp->GetScanline(y), y + 1, 2);
  FlipBitmap(*bmp, kFlipVertical);
  // Row y was filled with y + 1 and now holds 5 - y: row 0 reads 5, and the middle row 2 keeps its
  // 3 because it is its own partner.
  for (int32_t y = 0; y < 5; ++y) EXPECT_EQ(Row(*bmp, y, 2), (std::vector<uint8_t>(2, uint8_t(5 - y)))) << y;
}

// Pixel x moves to width - 1 - x. The expected positions are listed in ascending order, as the
// scan finds them: for width 10, pixels 0, 1, 9 land on 9, 8, 0 and are listed as 0, 8, 9.
struct BitCase {
  int32_t width;
  std::vector<int32_t> set;
  std::vector<int32_t> expect;
};

TEST(FlipBitmap, OneBitRowsMirrorBitByBit) {
  const BitCase cases[] = {
      {10, {0, 1, 9}, {0, 8, 9}},  // two bytes, six padding bits
      {8, {0}, {7}},               // no padding
      {1, {0}, {0}},
      {17, {0, 3, 16}, {0, 13, 16}},
      {33, {32}, {0}},
  };
  for (const auto& c : cases) {
    auto bmp = MakeBitmap(c.width, 1, ie1g);
    auto* row = static_cast<uint8_t*>(bmp->GetScanline(0));
    for (int32_t x : c.set) SetPixelBit(row, x, 1);
    FlipBitmap(*bmp, kFlipHorizontal);
    // The scanline is fetched again, so the test does not rely on the earlier pointer surviving
    // the flip.
    row = static_cast<uint8_t*>(bmp->GetScanline(0));
    std::vector<int32_t> got;
    for (int32_t x = 0; x < c.width; ++x)
      if (GetPixelBit(row, x)) got.push_back(x);
    EXPECT_EQ(got, c.expect) << "width " << c.width;
  }
}

TEST(FlipBitmap, WholePixelsOfEachFormat) {
  struct Case {
    TIEPixelFormat pf;
    int size;
  } cases[] = {{ie8g, 1},  {ieGray16, 2}, {ie24RGB, 3},  {ieCIELab, 3},
               {ie32f, 4}, {ieCMYK, 4},   {ieRGBA32, 4}, {ieRGB48, 6}};
  for (const auto& c : cases) {
    auto bmp = MakeBitmap(4, 1, c.pf);
    auto* row = static_cast<uint8_t*>(bmp->GetScanline(0));
    // Each byte holds its own offset, so a misplaced byte shows where it came from. With 3-byte
    // pixels the first pixel must read 9, 10, 11 after the flip.
    for (int i = 0; i < 4 * c.size; ++i) row[i] = uint8_t(i);
    FlipBitmap(*bmp, kFlipHorizontal);
    row = static_cast<uint8_t*>(bmp->GetScanline(0));
    for (int x = 0; x < 4; ++x)
      for (int k = 0; k < c.size; ++k) EXPECT_EQ(row[x * c.size + k], (3 - x) * c.size + k) << int(c.pf);
  }
}

TEST(FlipBitmap, PaletteStaysAndIndicesMove) {
  auto bmp = MakeBitmap(2, 1, ie8p);
  bmp->SetPaletteEntry(0, CreateRGB(10, 20, 30));
  bmp->SetPaletteEntry(1, CreateRGB(40, 50, 60));
  auto* row = static_cast<uint8_t*>(bmp->GetScanline(0));
  row[0] = 0;
  row[1] = 1;
  FlipBitmap(*bmp, kFlipHorizontal);
  EXPECT_EQ(Row(*bmp, 0, 2), (std::vector<uint8_t>{1, 0}));
  TRGB c;
  bmp->GetPaletteEntry(1, c);
  EXPECT_EQ(c, CreateRGB(40, 50, 60));
  EXPECT_EQ(bmp->PixelFormat, ie8p);
}

TEST(FlipBitmap, AlphaChannelFollows) {
  auto bmp = MakeBitmap(2, 2, ie24RGB);
  TIEBitmap* alpha = bmp->GetAlphaChannel();
  ASSERT_NE(alpha, nullptr);
  // One marked alpha pixel among others expected to be 255: the horizontal flip carries the 7 to
  // column 1, then the vertical flip carries it to row 1.
  static_cast<uint8_t*>(alpha->GetScanline(0))[0] = 7;
  FlipBitmap(*bmp, kFlipHorizontal);
  EXPECT_EQ(Row(*bmp->AlphaChannel, 0, 2), (std::vector<uint8_t>{255, 7}));
  FlipBitmap(*bmp, kFlipVertical);
  EXPECT_EQ(Row(*bmp->AlphaChannel, 1, 2), (std::vector<uint8_t>{255, 7}));
  EXPECT_EQ(Row(*bmp->AlphaChannel, 0, 2), (std::vector<uint8_t>{255, 255}));
}

TEST(FlipBitmap, EmptyAndUnknownDirectionDoNothing) {
  TIEBitmap empty;
  FlipBitmap(empty, kFlipHorizontal);
  EXPECT_TRUE(empty.IsEmpty());
  auto bmp = MakeBitmap(2, 1, ie8g);
  auto* row = static_cast<uint8_t*>(bmp->GetScanline(0));
  row[0] = 1;
  row[1] = 2;
  // The value 2 stands for a direction that FlipBitmap does not know, and the row must stay as
  // written.
  FlipBitmap(*bmp, 2);
  EXPECT_EQ(Row(*bmp, 0, 2), (std::vector<uint8_t>{1, 2}));
}

}  // namespace
