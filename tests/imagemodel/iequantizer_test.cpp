/*
 * Builds small pictures, hands them to TIEQuantizer and checks both the palette it writes and the
 * index it returns for a colour. The constructor fills the caller's palette vector, so a test
 * reads that vector as soon as the quantizer exists and then asks RGBIndex. Which path runs
 * depends on the source: few enough colours are kept exactly, grays get a ramp, a palette bitmap
 * hands over its own entries, and other pictures go to one of two engines. QuantizerMethod and
 * NeuQuantQuality steer the engines and are globals, so a test sets them before it constructs the
 * quantizer and the fixture resets them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "imagemodel/iequantizer.h"

namespace {

// Restores the process-wide quantizer settings after a test.
class QuantizerSettings : public ::testing::Test {
 protected:
  void TearDown() override {
    // With -1 the engine follows from the number of colours and the sampling from the picture
    // size; a value left behind would change the outcome of later tests.
    QuantizerMethod = -1;
    NeuQuantQuality = -1;
  }
};

// Calls color row by row from the top and left to right within a row, which fixes the order in
// which colours first appear. The allocation is checked with EXPECT because ASSERT needs a
// function that returns void.
std::unique_ptr<TIEBitmap> MakeRGB(int32_t w, int32_t h, const std::function<TRGB(int32_t, int32_t)>& color) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocation(ieInMemory);
  EXPECT_TRUE(b->Allocate(w, h, ie24RGB));
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<TRGB*>(b->GetScanline(y));
    for (int32_t x = 0; x < w; ++x) row[x] = color(x, y);
  }
  return b;
}

// A colourful picture with many distinct colours.
TRGB Noise(int32_t x, int32_t y) {
  // Unsigned arithmetic wraps modulo 2^32, so the same x and y give the same colour on every run.
  // The lowest byte of the product is dropped, as it varies least in such a generator.
  uint32_t s = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u;
  s = s * 1103515245u + 12345u;
  return TRGB{uint8_t(s >> 8), uint8_t(s >> 16), uint8_t(s >> 24)};
}

using Quantizer = QuantizerSettings;

TEST_F(Quantizer, ExactColoursInOrderOfAppearance) {
  const TRGB colours[3] = {CreateRGB(10, 20, 30), CreateRGB(200, 0, 0), CreateRGB(0, 0, 250)};
  // Row 0 gives the indices 0, 1, 2, 0, so the three colours first appear in the order of the
  // array.
  auto b = MakeRGB(4, 3, [&](int32_t x, int32_t y) { return colours[(x + 2 * y) % 3]; });
  std::vector<TRGB> pal(16, CreateRGB(7, 7, 7));
  TIEQuantizer q(*b, pal, 16);
  EXPECT_TRUE(q.HasExactColors());
  EXPECT_EQ(q.ColorsMade(), 3);
  EXPECT_EQ(pal[0], colours[0]);
  EXPECT_EQ(pal[1], colours[1]);
  EXPECT_EQ(pal[2], colours[2]);
  EXPECT_EQ(pal[3], CreateRGB(7, 7, 7));  // entries past the count are untouched
  for (int i = 0; i < 3; ++i) EXPECT_EQ(q.RGBIndex(colours[i]), i);
  // In exact mode a colour that the picture does not hold gives -1, not the nearest entry.
  EXPECT_EQ(q.RGBIndex(CreateRGB(1, 2, 3)), -1);
}

// The hash of the exact-colour step answers what a search of the list of
// first appearances answers, up to the full palette of 256 colours.
TEST_F(Quantizer, ExactColourHashMatchesLinearSearch) {
  // The third byte is i itself, so different values of i give different colours even where i * 37
  // wraps around.
  auto b = MakeRGB(64, 40, [](int32_t x, int32_t y) {
    const uint32_t i = uint32_t(x * 7 + y * 13) % 256;
    return TRGB{uint8_t(i * 37), uint8_t(i * 11 + 1), uint8_t(i)};
  });
  std::vector<TRGB> firstSeen;
  for (int32_t y = 0; y < 40; ++y)
    for (int32_t x = 0; x < 64; ++x) {
      const TRGB c = static_cast<TRGB*>(b->GetScanline(y))[x];
      bool found = false;
      for (const TRGB& f : firstSeen) found = found || f == c;
      if (!found) firstSeen.push_back(c);
    }
  // Both halves of the test rest on this count: with fewer colours, asking for 255 would still be
  // exact.
  ASSERT_EQ(firstSeen.size(), 256u);
  std::vector<TRGB> pal(256);
  TIEQuantizer q(*b, pal, 256);
  ASSERT_TRUE(q.HasExactColors());
  for (size_t i = 0; i < firstSeen.size(); ++i) {
    EXPECT_EQ(pal[i], firstSeen[i]);
    EXPECT_EQ(q.RGBIndex(firstSeen[i]), int32_t(i));
  }
  // One colour more than asked for: the exact step gives up.
  TIEQuantizer fewer(*b, pal, 255);
  EXPECT_FALSE(fewer.HasExactColors());
}

TEST_F(Quantizer, EngineChoiceFollowsQuantizerMethod) {
  auto b = MakeRGB(40, 40, Noise);
  std::vector<TRGB> pal(256);
  struct Case {
    // With -1 the limit lies between 127 colours, which gives method 1, and 128, which gives
    // method 0. An explicit 1 holds even at 200 colours, and the unknown value 5 acts like 0.
    int32_t method, ncol, expected;
  } cases[] = {{-1, 128, 0}, {-1, 127, 1}, {0, 16, 0}, {1, 200, 1}, {5, 16, 0}};
  for (const Case& c : cases) {
    QuantizerMethod = c.method;
    TIEQuantizer q(*b, pal, c.ncol);
    EXPECT_TRUE(q.HasEngine());
    EXPECT_EQ(q.Method(), c.expected) << c.method << " " << c.ncol;
  }
}

TEST_F(Quantizer, GraySourceGetsARamp) {
  auto b = MakeRGB(8, 8, [](int32_t x, int32_t y) {
    // The largest value is 7 * 30 + 7 = 217, so no byte wraps, and the 64 different grays are too
    // many for an exact palette of 16.
    const auto v = uint8_t(x * 30 + y);
    return TRGB{v, v, v};
  });
  std::vector<TRGB> pal(16);
  TIEQuantizer q(*b, pal, 16);
  EXPECT_TRUE(q.IsGray());
  EXPECT_FALSE(q.HasEngine());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(pal[size_t(i)], (TRGB{uint8_t(i * 16), uint8_t(i * 16), uint8_t(i * 16)}));
  // 200 lies halfway between entry 12 (192) and entry 13 (208); the lower one is expected.
  EXPECT_EQ(q.RGBIndex(CreateRGB(200, 200, 200)), 12);
}

TEST_F(Quantizer, PaletteSourceHandsOverItsPalette) {
  TIEBitmap b(4, 4, ie8p);
  for (int i = 0; i < 256; ++i) b.SetPaletteEntry(i, CreateRGB(uint8_t(i), uint8_t(255 - i), 3));
  std::vector<TRGB> pal(8);
  TIEQuantizer q(b, pal, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(pal[size_t(i)], CreateRGB(uint8_t(i), uint8_t(255 - i), 3));
  EXPECT_EQ(q.RGBIndex(CreateRGB(5, 250, 3)), 5);
  // The value counts the 256 entries of the source, not the 8 of pal, so it must not be used as an
  // index into pal.
  EXPECT_EQ(q.RGBIndex(CreateRGB(5, 5, 5)), 256);  // no match: the palette length
}

TEST(NeuQuantSampling, FactorFromQualityAndSize) {
  // A given quality decides without regard to size: 100 samples every pixel of a million, and 0
  // gives 30 even for ten pixels. With -1 the factor grows with the pixel count and stops at 30.
  EXPECT_EQ(NeuQuantSampleFactor(100, 1000000), 1);
  EXPECT_EQ(NeuQuantSampleFactor(0, 10), 30);
  EXPECT_EQ(NeuQuantSampleFactor(-1, 1999), 1);
  EXPECT_EQ(NeuQuantSampleFactor(-1, 500 * 300), 15);
  EXPECT_EQ(NeuQuantSampleFactor(-1, 24000000), 30);
  EXPECT_EQ(NeuQuantSampleFactor(150, 10), 1);  // out-of-range qualities are clamped
}

TEST_F(Quantizer, NeuQuantWithoutSamplesKeepsTheInitialRamp) {
  QuantizerMethod = 0;
  NeuQuantQuality = 0;  // sample factor 30: a 5 x 4 picture gives no sample
  auto b = MakeRGB(5, 4, Noise);
  std::vector<TRGB> pal(8);
  TIEQuantizer q(*b, pal, 8);
  for (int i = 0; i < 8; ++i) {
    // Entry i starts at i * 32, so the ramp runs 0, 32 up to 224, and without a sample nothing
    // moves it.
    const auto v = uint8_t(i * 256 / 8);
    EXPECT_EQ(pal[size_t(i)], (TRGB{v, v, v}));
  }
}

TEST_F(Quantizer, NeuQuantMapsColoursToNearEntries) {
  QuantizerMethod = 0;
  NeuQuantQuality = 100;
  // Four clusters of colours with small variations (many distinct colours).
  const TRGB centres[4] = {CreateRGB(200, 30, 30), CreateRGB(30, 200, 30), CreateRGB(30, 30, 200),
                           CreateRGB(220, 220, 40)};
  auto b = MakeRGB(60, 60, [&](int32_t x, int32_t y) {
    // Blocks of 15 x 15 pixels put four blocks on each axis, and the sum of the block numbers
    // gives every block row all four clusters.
    const TRGB c = centres[(x / 15 + y / 15) % 4];
    // The braces take blue first. The offsets are at most 6, 4 and 5, so no channel passes 255.
    return TRGB{uint8_t(c.b + x % 7), uint8_t(c.g + y % 5), uint8_t(c.r + (x + y) % 6)};
  });
  std::vector<TRGB> pal(16);
  TIEQuantizer q(*b, pal, 16);
  ASSERT_TRUE(q.HasEngine());
  std::vector<uint8_t> idx(60);
  for (int32_t y = 0; y < 60; ++y) {
    const auto* row = static_cast<const uint8_t*>(b->GetScanline(y));
    q.RGBIndexRow(row, idx.data(), 60);
    for (int32_t x = 0; x < 60; ++x) {
      const TRGB c{row[x * 3], row[x * 3 + 1], row[x * 3 + 2]};
      const int32_t i = q.RGBIndex(c);
      // The row call must agree with the single lookup for each pixel; the first difference ends
      // the test.
      ASSERT_EQ(idx[size_t(x)], i);
      const TRGB p = pal[size_t(i)];
      // The two closest centres are 220 apart in this sum, so an entry from a wrong cluster would
      // miss by far more than 40.
      EXPECT_LE(std::abs(p.r - c.r) + std::abs(p.g - c.g) + std::abs(p.b - c.b), 40);
    }
  }
}

TEST_F(Quantizer, MedianCutSingleBoxOfTwoReds) {
  auto b = MakeRGB(3, 2, [](int32_t x, int32_t) { return x % 2 ? CreateRGB(255, 0, 0) : CreateRGB(250, 0, 0); });
  std::vector<TRGB> pal(1);
  TIEQuantizer q(*b, pal, 1);
  EXPECT_EQ(q.Method(), 1);
  // 250 and 255 share one histogram cell, and the entry is the low end of that cell, 248, not
  // their mean.
  EXPECT_EQ(pal[0], CreateRGB(248, 0, 0));
  EXPECT_EQ(q.RGBIndex(CreateRGB(255, 0, 0)), 0);
}

TEST_F(Quantizer, MedianCutStopsWhenNoBoxCanSplit) {
  // 128 distinct colours that fall into two histogram cells.
  auto b = MakeRGB(16, 8, [](int32_t x, int32_t y) {
    // Each half holds 8 x 8 = 64 colours, so the total of 128 is beyond an exact palette of 64.
    return x < 8 ? CreateRGB(uint8_t(x), uint8_t(y), 0) : CreateRGB(uint8_t(200 + x - 8), uint8_t(y), 0);
  });
  std::vector<TRGB> pal(64, CreateRGB(1, 1, 1));
  TIEQuantizer q(*b, pal, 64);
  EXPECT_EQ(q.Method(), 1);
  EXPECT_EQ(q.ColorsMade(), 2);
  EXPECT_EQ(pal[2], CreateRGB(1, 1, 1));
  // The order of the two boxes is left open, so the entries are reached through RGBIndex and not
  // by fixed positions.
  EXPECT_NE(q.RGBIndex(CreateRGB(3, 3, 0)), q.RGBIndex(CreateRGB(203, 3, 0)));
  EXPECT_EQ(pal[size_t(q.RGBIndex(CreateRGB(3, 3, 0)))], CreateRGB(0, 0, 0));
  EXPECT_EQ(pal[size_t(q.RGBIndex(CreateRGB(203, 3, 0)))], CreateRGB(200, 0, 0));
}

TEST_F(Quantizer, MedianCutMapsColoursToNearEntries) {
  QuantizerMethod = 1;
  // Both x * 4 and (x + y) * 2 end at 252, so no channel wraps and all 4,096 pixels differ.
  auto b = MakeRGB(
      64, 64, [](int32_t x, int32_t y) { return CreateRGB(uint8_t(x * 4), uint8_t(y * 4), uint8_t((x + y) * 2)); });
  std::vector<TRGB> pal(64);
  TIEQuantizer q(*b, pal, 64);
  EXPECT_EQ(q.ColorsMade(), 64);
  double total = 0;
  for (int32_t y = 0; y < 64; ++y)
    for (int32_t x = 0; x < 64; ++x) {
      const TRGB c = static_cast<TRGB*>(b->GetScanline(y))[x];
      const TRGB p = pal[size_t(q.RGBIndex(c))];
      total += std::abs(p.r - c.r) + std::abs(p.g - c.g) + std::abs(p.b - c.b);
    }
  // The limit holds for the mean over the picture, summed over three channels; a single pixel may
  // be further off.
  EXPECT_LT(total / (64 * 64), 40);
}

}  // namespace
