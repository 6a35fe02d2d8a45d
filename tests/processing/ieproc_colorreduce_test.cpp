/*
 * Checks colour reduction and the conversion to 24 bits on small pictures whose colours are known
 * beforehand. Each test builds its own bitmap, lets the processing component work on it, and reads
 * back the pixel format, the remaining colours, the undo caption and the progress and finish
 * notifications. A refused or failed call shows as the caption "(none)" and no finish. The later
 * tests measure the 256-colour result against ImageMagick's through PPM files, and check
 * BitmapsEqual itself, on which the before-and-after comparisons rest.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "imagemodel/iehelpers.h"
#include "processing/iecolorreduce.h"
#include "processing/iememview.h"
#include "processing/ieproc.h"
#include "proc_runner.h"
#include "proc_support.h"
#include "support/testsupport.h"
#include "support/tooltests.h"

namespace {

using Proc = proctest::Runner;
using proctest::Copy;
using proctest::Gradient;
using proctest::Px;
using proctest::SetPx;
using proctest::Solid;

// Packs each pixel into one integer so that the set keeps a colour once; its size is the number of
// distinct colours.
std::set<uint32_t> Colours(TIEBitmap& b) {
  std::set<uint32_t> s;
  for (int32_t y = 0; y < b.Height; ++y)
    for (int32_t x = 0; x < b.Width; ++x) s.insert(PackRGB(Px(b, x, y)));
  return s;
}

// A picture of exactly n distinct colours.
std::unique_ptr<TIEBitmap> OfColours(int32_t n) {
  auto b = Solid(n, 2, ie24RGB, 0);
  // The odd factor 7 gives 256 different blue bytes before they repeat, and x / 3 then tells x
  // from x + 256 (green 0 against 85 for x = 0), so 300 columns still give 300 colours.
  for (int32_t x = 0; x < n; ++x)
    for (int32_t y = 0; y < 2; ++y) SetPx(*b, x, y, TRGB{uint8_t(x * 7), uint8_t(x / 3), uint8_t(255 - x % 200)});
  return b;
}

// The requested count picks the outcome: 2 or less ends in a 1-bit picture, 256 keeps the 24-bit
// format with fewer colours, and 2000 changes nothing.
TEST(ColourReductionTest, ConvertToFollowsTheColourCount) {
  {
    auto b = Gradient(40, 30);
    Proc p(*b);
    p.proc.ConvertTo(2, false);
    EXPECT_EQ(b->PixelFormat, ie1g);
    EXPECT_EQ(p.Caption(), "ConvertTo 2");
    EXPECT_EQ(p.finished, 1);
  }
  {
    // Threshold at the mean: gray 100 and above is white.
    auto b = Solid(4, 2, ie24RGB, 0);
    // The levels add up to 400, so their mean is exactly 100. The second row repeats the first and
    // leaves the mean as it is; 99 and 100 pin the side on which equality falls.
    const uint8_t levels[4] = {40, 99, 100, 161};
    for (int32_t x = 0; x < 4; ++x)
      SetPx(*b, x, 0, TRGB{levels[x], levels[x], levels[x]}), SetPx(*b, x, 1, Px(*b, x, 0));
    Proc(*b).proc.ConvertTo(2, true);
    ASSERT_EQ(b->PixelFormat, ie1g);
    const auto* row = static_cast<const uint8_t*>(b->GetScanline(0));
    EXPECT_EQ((std::array<bool, 4>{GetPixelBit(row, 0), GetPixelBit(row, 1), GetPixelBit(row, 2), GetPixelBit(row, 3)}),
              (std::array<bool, 4>{false, false, true, true}));
  }
  for (int32_t n : {0, -5}) {
    auto b = Gradient(16, 8);
    Proc(*b).proc.ConvertTo(n, false);
    EXPECT_EQ(b->PixelFormat, ie1g) << n;
  }
  {
    auto b = OfColours(300);
    Proc(*b).proc.ConvertTo(256, false);
    EXPECT_EQ(b->PixelFormat, ie24RGB);
    EXPECT_LE(Colours(*b).size(), 256u);
    // The lower bound catches a reduction that meets the limit by collapsing the picture to a
    // handful of colours.
    EXPECT_GT(Colours(*b).size(), 100u);
  }
  {
    // 200 colours already fit into 256, so the pixels must come through exactly, not merely close.
    auto b = OfColours(200);
    auto before = Copy(*b);
    Proc(*b).proc.ConvertTo(256, false);
    EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*before, *b));
  }
  {
    auto b = OfColours(50);
    Proc p(*b);
    p.proc.ConvertTo(16, false);
    EXPECT_LE(Colours(*b).size(), 16u);
    EXPECT_EQ(p.progress.back(), 100);
  }
  {
    // Above 1024 colours nothing changes, but the entry and the finish come.
    auto b = Gradient(20, 10);
    auto before = Copy(*b);
    Proc p(*b);
    p.proc.ConvertTo(2000, false);
    EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*before, *b));
    EXPECT_EQ(p.Caption(), "ConvertTo 2000");
    EXPECT_EQ(p.progress, (std::vector<int32_t>{100}));
    EXPECT_EQ(p.finished, 1);
  }
}

TEST(ColourReductionTest, ConvertToPaletteChecksAndFillsTheCallersPalette) {
  {
    auto b = Gradient(20, 10);
    std::vector<TRGB> pal(2, TRGB{7, 7, 7});
    Proc p(*b);
    p.proc.ConvertToPalette(2, pal, false);
    // For two colours the palette is fixed to black and white, whatever the caller's entries held
    // before.
    EXPECT_EQ(pal, (std::vector<TRGB>{TRGB{0, 0, 0}, TRGB{255, 255, 255}}));
    EXPECT_EQ(p.Caption(), "ConvertToPalette");
  }
  {
    auto b = OfColours(40);
    std::vector<TRGB> pal(8, TRGB{1, 1, 1});
    Proc(*b).proc.ConvertToPalette(8, pal, false);
    const std::set<uint32_t> made = [&] {
      std::set<uint32_t> s;
      for (const TRGB& c : pal) s.insert(PackRGB(c));
      return s;
    }();
    // The palette handed back must be the one the picture was painted with, so no pixel may have a
    // colour outside it.
    for (uint32_t c : Colours(*b)) EXPECT_TRUE(made.count(c)) << c;
  }
  // A palette shorter than what the reduction writes, or no colours at
  // all, leaves everything as it was: no entry, no change.
  struct Short {
    int32_t colours;
    size_t entries;
  };
  // The first three palettes are one entry short: 2 colours need 2 entries, 16 need 16, and 1000
  // still need 256. The last has room but asks for no colours.
  for (Short s : {Short{2, 1}, Short{16, 15}, Short{1000, 255}, Short{0, 4}}) {
    auto b = Gradient(20, 10);
    auto before = Copy(*b);
    std::vector<TRGB> pal(s.entries);
    Proc p(*b);
    p.proc.ConvertToPalette(s.colours, pal, false);
    EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*before, *b)) << s.colours;
    EXPECT_EQ(p.Caption(), "(none)") << s.colours;
    EXPECT_EQ(p.finished, 0);
  }
}

TEST(ColourReductionTest, ConvertTo24BitExpandsOnlyBlackAndWhite) {
  auto pal = Solid(4, 4, ie8p, 0);
  Proc q(*pal);
  q.proc.ConvertTo24Bit();
  EXPECT_EQ(pal->PixelFormat, ie8p);
  EXPECT_EQ(q.Caption(), "(none)");

  auto bw = Solid(10, 3, ie1g, 0);
  // Pixel 9 lies in the second byte of its row, so the expansion has to step past a byte boundary;
  // its neighbour 8 stays black.
  SetPixelBit(static_cast<uint8_t*>(bw->GetScanline(1)), 9, 1);
  bw->GetAlphaChannel()->SetPixel8(2, 2, 17);
  Proc p(*bw);
  p.proc.ConvertTo24Bit();
  ASSERT_EQ(bw->PixelFormat, ie24RGB);
  EXPECT_EQ(Px(*bw, 9, 1), (TRGB{255, 255, 255}));
  EXPECT_EQ(Px(*bw, 8, 1), (TRGB{0, 0, 0}));
  // The alpha channel has to survive the change of pixel format.
  EXPECT_EQ(bw->GetAlphaPixel(2, 2), 17);
  EXPECT_EQ(p.Caption(), "ConvertTo24Bit");
  EXPECT_EQ(p.finished, 1);
  p.proc.Undo();
  EXPECT_EQ(bw->PixelFormat, ie1g);
}

TEST(ColourReductionTest, ConvertTo24BitWithoutMemoryFailsAndDropsItsEntry) {
  auto bw = Solid(10, 3, ie1g, 0);
  SetPixelBit(static_cast<uint8_t*>(bw->GetScanline(1)), 9, 1);
  auto before = Copy(*bw);
  Proc p(*bw);
  // From the snapshot on, no new pixel block can be had.
  p.proc.OnSaveUndo = [&](void*, TIEUndoSource) { bw->AllocationKind = TIEAllocationKind(9); };
  // The hook fires inside this call, after the checks that let it start, so the failure comes when
  // an undo entry has already been made and must be dropped again.
  p.proc.ConvertTo24Bit();
  bw->AllocationKind = iakLargeAlloc;
  EXPECT_EQ(bw->PixelFormat, ie1g);
  EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*bw, *before));
  EXPECT_EQ(p.Caption(), "(none)");
  EXPECT_EQ(p.finished, 0);
}

TEST(ColourReductionTest, TheSelectionHasNoInfluenceAndUndoGivesTheFormatBack) {
  TIEMemView view(Gradient(30, 20));
  TViruzIvProc proc;
  proc.UndoLocation = ieInMemory;
  proc.SetAttachedViruzIv(&view);
  // Covers 16 of the 600 pixels. Had the reduction stopped at the selection, the rest of the
  // gradient would keep far more than 4 colours.
  view.SelectRect(2, 2, 5, 5);
  proc.ConvertTo(4, false);
  EXPECT_LE(Colours(*view.GetIEBitmap()).size(), 4u);

  auto gray = Gradient(30, 20);
  gray->SetPixelFormat(ie8g);
  auto before = Copy(*gray);
  Proc p(*gray);
  p.proc.ConvertTo(16, false);
  EXPECT_EQ(gray->PixelFormat, ie24RGB);
  p.proc.Undo();
  EXPECT_EQ(gray->PixelFormat, ie8g);
  EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*before, *gray));
}

// --- quality against ImageMagick ---

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Reads a binary PPM with maxval 255 as written by ImageMagick.
std::unique_ptr<TIEBitmap> ReadPPM(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  int32_t w = 0, h = 0, maxval = 0;
  f >> magic >> w >> h >> maxval;
  // Takes the single whitespace byte after maxval; left in the stream, it would shift every sample
  // by one byte.
  f.get();
  // A file that cannot be opened leaves magic empty and ends here too. The size limits keep a bad
  // header from asking for a huge bitmap.
  if (magic != "P6" || maxval != 255 || w <= 0 || h <= 0 || w > 4096 || h > 4096) return nullptr;
  auto b = Solid(w, h, ie24RGB, 0);
  std::vector<char> row(size_t(w) * 3);
  for (int32_t y = 0; y < h; ++y) {
    if (!f.read(row.data(), std::streamsize(row.size()))) return nullptr;
    // The file stores red, green, blue while TRGB starts with blue, hence the reversed indexes.
    for (int32_t x = 0; x < w; ++x)
      SetPx(*b, x, y, TRGB{uint8_t(row[3 * x + 2]), uint8_t(row[3 * x + 1]), uint8_t(row[3 * x])});
  }
  return b;
}

// Peak signal-to-noise ratio in dB over all three channels; higher means closer. The loops use the
// size of a, so b must be at least as large. If every sample is off by 5, the mean square error is
// 25 and the result about 34.2 dB.
double PSNR(TIEBitmap& a, TIEBitmap& b) {
  double se = 0;
  for (int32_t y = 0; y < a.Height; ++y)
    for (int32_t x = 0; x < a.Width; ++x) {
      const TRGB p = Px(a, x, y), q = Px(b, x, y);
      for (auto [u, v] : {std::pair{p.r, q.r}, std::pair{p.g, q.g}, std::pair{p.b, q.b}}) se += double(u - v) * (u - v);
    }
  const double mse = se / (3.0 * a.Width * a.Height);
  // Identical pictures would divide by zero, so they get the fixed value 99.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(ColourReductionTools, TwoHundredFiftySixColoursAreAsGoodAsImageMagicks) {
  LFTEST_REQUIRE_TOOL("convert");
  lftest::ScratchDir dir;
  const std::string photo = (dir / "photo.ppm").string(), peer = (dir / "peer.ppm").string();
  // A photo-like picture: fractal clouds of many colours with fine texture.
  ASSERT_TRUE(Shell("convert -size 320x240 -seed 7 plasma:fractal -blur 0x1 -depth 8 '" + photo + "'"));
  // With dithering off, the peer maps each pixel to a near colour; dithering would spread the
  // error and lower its figure.
  ASSERT_TRUE(Shell("convert '" + photo + "' +dither -colors 256 -depth 8 '" + peer + "'"));
  auto original = ReadPPM(photo);
  auto theirs = ReadPPM(peer);
  ASSERT_TRUE(original && theirs);
  // With 256 colours or fewer ConvertTo(256) would leave the picture as it is, and the comparison
  // would prove nothing.
  ASSERT_GT(Colours(*original).size(), 256u);
  auto ours = Copy(*original);
  Proc(*ours).proc.ConvertTo(256, false);
  EXPECT_LE(Colours(*ours).size(), 256u);
  const double psnrOurs = PSNR(*original, *ours), psnrTheirs = PSNR(*original, *theirs);
  RecordProperty("psnr_ours", std::to_string(psnrOurs));
  RecordProperty("psnr_imagemagick", std::to_string(psnrTheirs));
  // NeuQuant against ImageMagick's colour tree: measured 31.9 dB against
  // 33.2 dB on this picture; a drop beyond 2 dB means the reduction broke.
  EXPECT_GT(psnrOurs, psnrTheirs - 2.0) << "ours " << psnrOurs << " dB, ImageMagick " << psnrTheirs << " dB";
}

// Pictures compare by their pixels: the padding at the end of a row holds
// whatever the memory held, and must not make equal pictures differ.
TEST(BitmapsEqual, ComparesPixelsNotRowPadding) {
  struct Case {
    int32_t width;
    TIEPixelFormat format;
  };
  // The pixels of a row fill 15 bytes, 3 bytes, and 11 bits; the last case also leaves 5 unused
  // bits inside its second byte.
  for (const Case c : {Case{5, ie24RGB}, Case{3, ie8g}, Case{11, ie1g}}) {
    auto a = Solid(c.width, 2, c.format, 0);
    auto b = Solid(c.width, 2, c.format, 0);
    // Without spare room at the end of the row, the write of 0xA5 below would hit a real pixel.
    ASSERT_GT(a->GetRowLen() * 8, c.width * a->GetBitCount()) << c.width;
    for (int32_t y = 0; y < 2; ++y) {
      auto* row = static_cast<uint8_t*>(b->GetScanline(y));
      row[b->GetRowLen() - 1] = 0xA5;
      if (c.format == ie1g) row[c.width / 8] |= 0x1F;  // the bits past the last pixel
    }
    EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*a, *b)) << c.width;
    // The last pixel still counts.
    auto* row = static_cast<uint8_t*>(b->GetScanline(1));
    // For 11 one-bit pixels the last is bit 0x20 of byte 1. For the others it is the final byte of
    // the last pixel: byte 14 at 5 x 24 bits, byte 2 at 3 x 8 bits.
    if (c.format == ie1g)
      row[c.width / 8] ^= uint8_t(0x80u >> ((c.width - 1) % 8));
    else
      row[(c.width * b->GetBitCount()) / 8 - 1] ^= 0x40;
    EXPECT_FALSE(TViruzIvProc::BitmapsEqual(*a, *b)) << c.width;
  }
}

}  // namespace
