/*
 * Checks that changing a bitmap's pixel format gives exact, known values and keeps what should
 * survive: size, alpha channel, storage location and, after a failure or an abort, the old
 * picture. Most tests build a small picture, convert it in place with SetPixelFormat and read the
 * raw samples back from its rows. Pictures start as ie24RGB from a colour function or have their
 * rows written directly. Settings such as BWConversion, MemoryThreshold and the location have to
 * be made before the step they influence.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iecolorspace.h"
#include "imagemodel/ieconvertrows.h"
#include "imagemodel/ieprogress.h"

namespace {

// The pair test runs over this list twice, ten formats and so 100 conversions. A new format is
// covered only once it is added here.
constexpr TIEPixelFormat kAllFormats[] = {ie1g,  ie8p,   ie8g,    ieGray16, ie24RGB,
                                          ie32f, ieCMYK, ieRGB48, ieCIELab, ieRGBA32};

// Calls color once for each pixel, row by row. Its result is stored unchanged, so the picture
// holds exactly the colours the test names.
std::unique_ptr<TIEBitmap> MakeRGB(int32_t w, int32_t h, const std::function<TRGB(int32_t, int32_t)>& color) {
  auto b = std::make_unique<TIEBitmap>();
  // The location is fixed before the allocation, which is the step that uses it.
  b->SetLocation(ieInMemory);
  EXPECT_TRUE(b->Allocate(w, h, ie24RGB));
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<TRGB*>(b->GetScanline(y));
    for (int32_t x = 0; x < w; ++x) row[x] = color(x, y);
  }
  return b;
}

// x counts elements of T, not pixels. With uint16_t on an ieRGB48 row, 0, 1 and 2 are the three
// channels of the first pixel. The reference points into the row, so it can be assigned to, and
// neither index is checked.
template <typename T>
T& At(TIEBitmap& b, int32_t x, int32_t y) {
  return static_cast<T*>(b.GetScanline(y))[x];
}

// The colour of a pixel as an ie24RGB copy of the picture shows it.
TRGB ShownColor(TIEBitmap& b, int32_t x, int32_t y) {
  // Converting a copy leaves b in the format under test, so the caller can go on examining it.
  TIEBitmap copy;
  copy.Assign(&b);
  EXPECT_TRUE(copy.SetPixelFormat(ie24RGB));
  return At<TRGB>(copy, x, y);
}

// Black and white are exact in every format: every cell of the matrix,
// direct or through ie24RGB, keeps them, and the alpha channel travels along.
TEST(PixelFormatConversion, EveryPairKeepsBlackAndWhite) {
  for (TIEPixelFormat from : kAllFormats) {
    for (TIEPixelFormat to : kAllFormats) {
      // The checkerboard puts both colours in each row, and width 11 leaves the last byte of a
      // 1-bit row partly used.
      auto b = MakeRGB(
          11, 3, [](int32_t x, int32_t y) { return (x + y) % 2 ? CreateRGB(255, 255, 255) : CreateRGB(0, 0, 0); });
      ASSERT_TRUE(b->SetPixelFormat(from));
      // Set after the first conversion, so the value tests the step from one format to the other
      // and nothing before it.
      At<uint8_t>(*b->GetAlphaChannel(), 4, 1) = 77;
      ASSERT_TRUE(b->SetPixelFormat(to)) << int(from) << " -> " << int(to);
      ASSERT_EQ(b->PixelFormat, to);
      ASSERT_EQ(b->Width, 11);
      ASSERT_EQ(b->Height, 3);
      ASSERT_TRUE(b->HasAlphaChannel());
      EXPECT_EQ(At<uint8_t>(*b->AlphaChannel, 4, 1), 77);
      for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 11; ++x) {
          const TRGB expected = (x + y) % 2 ? CreateRGB(255, 255, 255) : CreateRGB(0, 0, 0);
          ASSERT_EQ(ShownColor(*b, x, y), expected) << int(from) << " -> " << int(to) << " at " << x << "," << y;
        }
    }
  }
}

// A conversion handed the owner's progress record tells it every band of
// rows that the work goes on, and stops at its abort with the picture as
// it was: a large picture converted as a load ends is stopped by Cancel.
TEST(PixelFormatConversion, TheOwnersAbortStopsItWithThePictureKept) {
  // Height 1000 gives the conversion many bands of rows, so it can be stopped well before its end.
  auto b = MakeRGB(8, 1000, [](int32_t x, int32_t y) { return TRGB{uint8_t(x), uint8_t(y), 7}; });
  ASSERT_TRUE(b->SetPixelFormat(ieCMYK));
  std::atomic<bool> aborting{false};
  int reports = 0;
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  // Raises the abort from inside the third report, in the middle of the work.
  progress.fOnProgress = [&](void*, int32_t) {
    if (++reports == 3) aborting = true;
  };
  EXPECT_FALSE(b->SetPixelFormat(ie24RGB, &progress));
  // Exactly three: once the abort is raised, no further band is reported.
  EXPECT_EQ(reports, 3);
  EXPECT_EQ(b->PixelFormat, ieCMYK);
  EXPECT_EQ(b->Height, 1000);

  // Taken from the picture the abort left behind, so the later comparison also shows that its CMYK
  // pixels were still intact.
  const TRGB expected = ShownColor(*b, 5, 900);
  aborting = false;
  // Starting far below zero keeps the counter from reaching 3, which would raise the abort again:
  // even 1000 reports, one for each row, would only bring it to 0.
  reports = -1000;
  EXPECT_TRUE(b->SetPixelFormat(ie24RGB, &progress));
  // At least one report for every 64 rows: 1000 / 64 is 15 in whole numbers.
  EXPECT_GE(reports, -1000 + 1000 / 64);
  EXPECT_EQ(At<TRGB>(*b, 5, 900), expected);
}

TEST(PixelFormatConversion, SameFormatDoesNothing) {
  auto b = MakeRGB(4, 4, [](int32_t, int32_t) { return CreateRGB(1, 2, 3); });
  uint8_t* bits = b->Bits;
  EXPECT_TRUE(b->SetPixelFormat(ie24RGB));
  // The same address shows that nothing was reallocated or copied.
  EXPECT_EQ(b->Bits, bits);
}

// 1-bit rows to levels go a byte (eight pixels) at a time, then pixel by
// pixel for the rest of the row: every bit lands on its own pixel.
TEST(PixelFormatConversion, OneBitRowsToLevelsPixelByPixel) {
  // The 21 pixels are two whole bytes and five bits of the third. The patterns are irregular
  // enough that a shifted or mirrored bit changes some pixel.
  const uint8_t bytes[3] = {0xA5, 0x3C, 0xE0};
  TIEBitmap bits(21, 1, ie1g);
  std::memcpy(bits.GetScanline(0), bytes, 3);
  ASSERT_TRUE(bits.SetPixelFormat(ie8g));
  // The leftmost pixel is the highest bit. For x = 18 the test is 0xE0 & 0x20, giving 255; for x =
  // 19 it is 0xE0 & 0x10, giving 0.
  for (int32_t x = 0; x < 21; ++x)
    EXPECT_EQ(At<uint8_t>(bits, x, 0), (bytes[x / 8] & (0x80 >> (x % 8))) ? 255 : 0) << x;
}

TEST(PixelFormatConversion, GrayCells) {
  // White has to reach the exact top of each scale: 255, 65535 and 1.0. A weighted sum that lost a
  // fraction would end one step below.
  auto white = MakeRGB(2, 1, [](int32_t, int32_t) { return CreateRGB(255, 255, 255); });
  white->SetPixelFormat(ie8g);
  EXPECT_EQ(At<uint8_t>(*white, 1, 0), 255);
  white = MakeRGB(2, 1, [](int32_t, int32_t) { return CreateRGB(255, 255, 255); });
  white->SetPixelFormat(ieGray16);
  EXPECT_EQ(At<uint16_t>(*white, 1, 0), 65535);
  white = MakeRGB(2, 1, [](int32_t, int32_t) { return CreateRGB(255, 255, 255); });
  white->SetPixelFormat(ie32f);
  EXPECT_FLOAT_EQ(At<float>(*white, 1, 0), 1.0f);

  TIEBitmap g16(1, 1, ieGray16);
  // 0x1234 is 4660, and the 8-bit result is 18, or 0x12.
  At<uint16_t>(g16, 0, 0) = 0x1234;
  g16.SetPixelFormat(ie8g);
  EXPECT_EQ(At<uint8_t>(g16, 0, 0), 0x12);

  auto rgb = MakeRGB(1, 1, [](int32_t, int32_t) { return CreateRGB(10, 20, 30); });
  rgb->SetPixelFormat(ieRGB48);
  EXPECT_EQ(At<uint16_t>(*rgb, 0, 0), 10 * 257);  // red first
  // Multiplying by 257 spreads 0..255 over the whole 16-bit range, since 255 x 257 = 65535. Index
  // 2 is the blue sample of the only pixel.
  EXPECT_EQ(At<uint16_t>(*rgb, 2, 0), 30 * 257);
}

// Floats outside 0..1 are clamped instead of keeping the low byte.
TEST(PixelFormatConversion, FloatToIntegerClamps) {
  // Scaling truncates: 0.5 x 255 = 127.5 gives 127, and 0.5 x 65535 = 32767.5 gives 32767. A NaN
  // compares false with both limits, so it needs a defined result of its own, which is 0.
  struct Case {
    float f;
    uint8_t b8;
    uint16_t b16;
  } cases[] = {{0.5f, 127, 32767},
               {1.5f, 255, 65535},
               {-0.25f, 0, 0},
               {1.0f, 255, 65535},
               {std::numeric_limits<float>::quiet_NaN(), 0, 0}};
  for (const Case& c : cases) {
    TIEBitmap a(1, 1, ie32f), b(1, 1, ie32f);
    At<float>(a, 0, 0) = c.f;
    At<float>(b, 0, 0) = c.f;
    a.SetPixelFormat(ie8g);
    b.SetPixelFormat(ieRGB48);
    EXPECT_EQ(At<uint8_t>(a, 0, 0), c.b8) << c.f;
    // Index 1 is the green sample. The source has one value for each pixel, so any of the three
    // channels would serve.
    EXPECT_EQ(At<uint16_t>(b, 1, 0), c.b16) << c.f;
  }
}

TEST(PixelFormatConversion, LabFromOneBitGoesThroughRGB) {
  TIEBitmap b(2, 1, ie1g);
  static_cast<uint8_t*>(b.GetScanline(0))[0] = 0x40;  // pixel 0 black, pixel 1 white
  ASSERT_TRUE(b.SetPixelFormat(ieCIELab));
  EXPECT_EQ(At<TCIELab>(b, 0, 0), (TCIELab{0, 0, 0}));
  // White is the maximum lightness with both colour channels at 0.
  EXPECT_EQ(At<TCIELab>(b, 1, 0), (TCIELab{255, 0, 0}));
}

TEST(PixelFormatConversion, GrayToPaletteUsesTheRamp) {
  TIEBitmap b(5, 1, ie8g);
  for (int x = 0; x < 5; ++x) At<uint8_t>(b, x, 0) = uint8_t(x * 50);
  ASSERT_TRUE(b.SetPixelFormat(ie8p));
  // Entry i is the gray of level i, so a pixel's old level serves unchanged as its index.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(b.Palette[size_t(i)], (TRGB{uint8_t(i), uint8_t(i), uint8_t(i)}));
  for (int x = 0; x < 5; ++x) EXPECT_EQ(At<uint8_t>(b, x, 0), x * 50);
}

// Entries that no colour fills are zero, not whatever memory held.
TEST(PixelFormatConversion, UnfilledPaletteEntriesAreZero) {
  TIEBitmap bw(9, 1, ie1g);
  // 0xA0 sets pixels 0 and 2, which have to become index 1, white, while pixel 1 becomes index 0,
  // black.
  static_cast<uint8_t*>(bw.GetScanline(0))[0] = 0xA0;
  ASSERT_TRUE(bw.SetPixelFormat(ie8p));
  EXPECT_EQ(bw.Palette[0], CreateRGB(0, 0, 0));
  EXPECT_EQ(bw.Palette[1], CreateRGB(255, 255, 255));
  for (int i = 2; i < 256; ++i) ASSERT_EQ(bw.Palette[size_t(i)], TRGB{});
  EXPECT_EQ(At<uint8_t>(bw, 0, 0), 1);
  EXPECT_EQ(At<uint8_t>(bw, 1, 0), 0);
  EXPECT_EQ(At<uint8_t>(bw, 2, 0), 1);

  const TRGB colours[3] = {CreateRGB(10, 20, 30), CreateRGB(200, 0, 0), CreateRGB(0, 0, 250)};
  auto rgb = MakeRGB(6, 2, [&](int32_t x, int32_t) { return colours[x % 3]; });
  ASSERT_TRUE(rgb->SetPixelFormat(ie8p));
  // With only three colours in the picture, the entries are exact and stand in the order in which
  // the colours first appear.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rgb->Palette[size_t(i)], colours[i]);
  for (int i = 3; i < 256; ++i) ASSERT_EQ(rgb->Palette[size_t(i)], TRGB{});
  for (int x = 0; x < 6; ++x) EXPECT_EQ(At<uint8_t>(*rgb, x, 1), x % 3);
}

// Colour formats other than ie24RGB reach ie8p through an ie24RGB copy.
TEST(PixelFormatConversion, CMYKToPaletteKeepsFewColours) {
  const TRGB colours[3] = {CreateRGB(255, 0, 0), CreateRGB(0, 255, 0), CreateRGB(0, 0, 255)};
  auto b = MakeRGB(6, 2, [&](int32_t x, int32_t) { return colours[x % 3]; });
  ASSERT_TRUE(b->SetPixelFormat(ieCMYK));
  ASSERT_TRUE(b->SetPixelFormat(ie8p));
  // Looks each colour up through the palette, so the test does not depend on the order of the
  // entries.
  for (int x = 0; x < 6; ++x) EXPECT_EQ(b->Palette[At<uint8_t>(*b, x, 0)], colours[x % 3]);
}

TEST(PixelFormatConversion, OrderedDither) {
  TIEBitmap b(16, 16, ie8g);
  for (int y = 0; y < 16; ++y) std::memset(b.GetScanline(y), 128, 16);
  // 0 selects the ordered dither; the default of 1, relied on further down, selects the threshold.
  b.BWConversion = 0;
  ASSERT_TRUE(b.SetPixelFormat(ie1g));
  int set = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const bool bit = GetPixelBit(static_cast<uint8_t*>(b.GetScanline(y)), x);
      // Level 128 is 32 on the scale of 0..63, so a pixel is white where its matrix entry is below
      // 32. The matrix is indexed by column first and repeats every eight pixels.
      EXPECT_EQ(bit, kOrderedDitherMatrix[x % 8][y % 8] < 32) << x << "," << y;
      set += bit;
    }
  // Half of the 64 entries are below 32, which gives 32 white pixels in each of the four 8 x 8
  // tiles.
  EXPECT_EQ(set, 128);

  // Floats and 16-bit gray dither on the same 0..63 scale as bytes.
  TIEBitmap f(8, 8, ie32f), w(8, 8, ieGray16);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      // The extra half keeps the value from falling just under 128 when the float is scaled back
      // and truncated.
      At<float>(f, x, y) = 128.5f / 255;
      At<uint16_t>(w, x, y) = 0x8000;
    }
  f.BWConversion = w.BWConversion = 0;
  ASSERT_TRUE(f.SetPixelFormat(ie1g));
  ASSERT_TRUE(w.SetPixelFormat(ie1g));
  for (int y = 0; y < 8; ++y) {
    // These pictures are 8 pixels wide, so the first byte is the whole row. It matches the first
    // tile of the 16 x 16 result.
    EXPECT_EQ(At<uint8_t>(f, 0, y), At<uint8_t>(b, 0, y)) << y;
    EXPECT_EQ(At<uint8_t>(w, 0, y), At<uint8_t>(b, 0, y)) << y;
  }

  // White stays white (the top level counts above every matrix entry).
  auto white = MakeRGB(16, 8, [](int32_t, int32_t) { return CreateRGB(255, 255, 255); });
  white->BWConversion = 0;
  ASSERT_TRUE(white->SetPixelFormat(ie1g));
  // Sixteen pixels are two bytes with all bits set, so the byte order of the 16-bit read makes no
  // difference.
  for (int y = 0; y < 8; ++y) EXPECT_EQ(At<uint16_t>(*white, 0, y), 0xFFFF);
}

TEST(PixelFormatConversion, ThresholdAtTheMeanColour) {
  // Half the pixels 50, half 200: the mean 125 is the threshold.
  TIEBitmap b(10, 2, ie8g);
  // Both rows get five pixels of 50 and then five of 200.
  for (int x = 0; x < 10; ++x) At<uint8_t>(b, x, 0) = At<uint8_t>(b, x, 1) = x < 5 ? 50 : 200;
  ASSERT_EQ(b.BWConversion, 1);
  ASSERT_TRUE(b.SetPixelFormat(ie1g));
  // Pixels 5 to 7 are the low three bits of the first byte. Pixels 8 and 9 are the top two of the
  // second, and its unused bits are expected to be 0.
  EXPECT_EQ(At<uint8_t>(b, 0, 0), 0x07);
  EXPECT_EQ(At<uint8_t>(b, 1, 0), 0xC0);

  // 16-bit gray: mean Trunc(0x8000 / 257) = 127, so gray 128 is white.
  TIEBitmap g(3, 1, ieGray16);
  for (int x = 0; x < 3; ++x) At<uint16_t>(g, x, 0) = 0x8000;
  ASSERT_TRUE(g.SetPixelFormat(ie1g));
  // Three pixels, three set bits. Had the mean come out as 128, an equal level would not count as
  // above the threshold.
  EXPECT_EQ(At<uint8_t>(g, 0, 0), 0xE0);
}

// A conversion whose storage cannot be had keeps the picture as it was.
TEST(PixelFormatConversion, FailedAllocationKeepsThePixels) {
  auto b = MakeRGB(5, 4, [](int32_t x, int32_t y) { return CreateRGB(uint8_t(x), uint8_t(y), 9); });
  // Creates the channel beforehand, so the test can tell that the failed conversion did not drop
  // it.
  b->GetAlphaChannel();
  b->AllocationKind = TIEAllocationKind(9);  // no allocation can succeed
  EXPECT_FALSE(b->SetPixelFormat(ie8g));
  b->AllocationKind = iakLargeAlloc;
  EXPECT_EQ(b->PixelFormat, ie24RGB);
  EXPECT_EQ(b->Width, 5);
  EXPECT_EQ(b->Height, 4);
  EXPECT_TRUE(b->HasAlphaChannel());
  EXPECT_EQ(At<TRGB>(*b, 3, 2), CreateRGB(3, 2, 9));
}

TEST(PixelFormatConversion, TemporaryFileBuffersConvertAlike) {
  auto mem =
      MakeRGB(37, 23, [](int32_t x, int32_t y) { return CreateRGB(uint8_t(x * 7), uint8_t(y * 11), uint8_t(x * y)); });
  TIEBitmap file;
  // A threshold of 0 sends the pixels to a temporary file, and it has to be set before Assign
  // allocates them. The same holds for b in the loop.
  file.MemoryThreshold = 0;
  file.Assign(mem.get());
  ASSERT_EQ(file.Location, ieInTempFile);
  for (TIEPixelFormat to : {ie8g, ieCIELab, ie1g, ie8p}) {
    TIEBitmap a, b;
    a.Assign(mem.get());
    b.MemoryThreshold = 0;
    b.Assign(&file);
    ASSERT_TRUE(a.SetPixelFormat(to));
    ASSERT_TRUE(b.SetPixelFormat(to));
    // The conversion must keep the storage kind, or the comparison would no longer concern a file
    // buffer.
    ASSERT_EQ(b.Location, ieInTempFile);
    // The pixels' bytes: what a row's padding holds is left to its storage.
    const size_t pixelBytes = (size_t(a.Width) * size_t(a.BitCount) + 7) / 8;
    for (int32_t y = 0; y < 23; ++y) {
      std::vector<uint8_t> rowA(pixelBytes);
      std::memcpy(rowA.data(), a.GetScanline(y), rowA.size());
      ASSERT_EQ(std::memcmp(rowA.data(), b.GetScanline(y), rowA.size()), 0) << int(to) << " row " << y;
    }
  }
}

TEST(PixelFormatConversion, SystemBitmapLocation) {
  TIEBitmap b;
  b.SetLocation(ieTBitmap);
  ASSERT_TRUE(b.Allocate(9, 2, ie24RGB));
  for (int x = 0; x < 9; ++x)
    At<TRGB>(b, x, 0) = At<TRGB>(b, x, 1) = x < 4 ? CreateRGB(0, 0, 0) : CreateRGB(200, 200, 200);
  ASSERT_TRUE(b.SetPixelFormat(ie8g));
  // The system bitmap behind the picture has to follow each change of format, with a gray colour
  // table for ie8g, because it holds the rows read below.
  EXPECT_EQ(b.VclBitmap->PixelFormat(), pf8bit);
  EXPECT_TRUE(b.VclBitmap->IsGrayColorTable());
  EXPECT_EQ(At<uint8_t>(b, 5, 1), 200);

  TIEBitmap c;
  c.SetLocation(ieTBitmap);
  ASSERT_TRUE(c.Allocate(9, 2, ie24RGB));
  for (int x = 0; x < 9; ++x) At<TRGB>(c, x, 1) = x < 4 ? CreateRGB(0, 0, 0) : CreateRGB(255, 255, 255);
  ASSERT_TRUE(c.SetPixelFormat(ie1g));
  EXPECT_EQ(c.VclBitmap->PixelFormat(), pf1bit);
  // Pixels 0 to 3 are black and 4 to 7 white, so the low half of the byte is set.
  EXPECT_EQ(At<uint8_t>(c, 0, 1), 0x0F);
  // From 1 bit back to 24: black and white return exactly, and the edge stays between pixels 3 and
  // 4.
  ASSERT_TRUE(c.SetPixelFormat(ie24RGB));
  EXPECT_EQ(c.VclBitmap->PixelFormat(), pf24bit);
  EXPECT_EQ(At<TRGB>(c, 3, 1), CreateRGB(0, 0, 0));
  EXPECT_EQ(At<TRGB>(c, 4, 1), CreateRGB(255, 255, 255));
}

TEST(GrayScaleTest, ExaminesEveryColourFormat) {
  auto gray =
      MakeRGB(3, 2, [](int32_t x, int32_t) { return CreateRGB(uint8_t(x * 40), uint8_t(x * 40), uint8_t(x * 40)); });
  // Only the last pixel of the last row has colour, so the answer is right only if the search
  // covers the whole picture.
  auto colour = MakeRGB(3, 2, [](int32_t x, int32_t y) {
    return x == 2 && y == 1 ? CreateRGB(10, 10, 30) : CreateRGB(uint8_t(x * 40), uint8_t(x * 40), uint8_t(x * 40));
  });
  EXPECT_TRUE(gray->IsGrayScale());
  EXPECT_FALSE(colour->IsGrayScale());
  for (TIEPixelFormat pf : {ieCMYK, ieCIELab, ieRGBA32, ieRGB48}) {
    TIEBitmap g, c;
    g.Assign(gray.get());
    c.Assign(colour.get());
    // The small differences between channels, 10 against 30, have to survive each format, and the
    // grays must not pick up a tint.
    ASSERT_TRUE(g.SetPixelFormat(pf));
    ASSERT_TRUE(c.SetPixelFormat(pf));
    EXPECT_TRUE(g.IsGrayScale()) << int(pf);
    EXPECT_FALSE(c.IsGrayScale()) << int(pf);
  }
  TIEBitmap p(2, 2, ie8p);
  for (int i = 0; i < 256; ++i) p.Palette[size_t(i)] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
  EXPECT_TRUE(p.IsGrayScale());
  // Changing the last entry alone turns the answer, so the check reaches the end of the palette.
  p.Palette[255].r = 0;
  EXPECT_FALSE(p.IsGrayScale());
  TIEBitmap g8(2, 2, ie8g);
  EXPECT_TRUE(g8.IsGrayScale());
}

}  // namespace
