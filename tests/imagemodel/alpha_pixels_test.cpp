/*
 * Checks a bitmap's alpha channel, its whole-buffer queries and its per-pixel reads and writes on
 * small buffers whose results can be worked by hand. The alpha channel is itself an ie8g bitmap
 * that an image creates on first request and then keeps, so the two are linked: a write through
 * SetAlphaPixel lands in the channel and clears Full on both. Tests that write bytes through Row
 * go round the setters, so they call SyncFull before they read Full.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "imagemodel/iebitmap.h"
#include "pixeltest_util.h"

using pixeltest::Make;
using pixeltest::Row;

namespace {

TEST(AlphaChannel, CreatedOpaqueOnceAndNotForItself) {
  auto b = Make(10, 10, ie24RGB);
  TIEBitmap* a = b->GetAlphaChannel();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->PixelFormat, ie8g);
  EXPECT_EQ(a->Width, 10);
  EXPECT_EQ(a->Height, 10);
  EXPECT_TRUE(a->Full);
  EXPECT_TRUE(a->IsAlphaChannel);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) ASSERT_EQ(a->GetPixel8(x, y), 255);
  // A second request must give the same object, or edits made through an earlier pointer would be
  // lost. The channel answers null for itself, so channels do not nest.
  EXPECT_EQ(b->GetAlphaChannel(), a);
  EXPECT_EQ(a->GetAlphaChannel(), nullptr);
}

TEST(AlphaChannel, SetAlphaPixelClearsFullOnBoth) {
  auto b = Make(4, 4, ie24RGB);
  b->Fill(0xFFFFFF);
  ASSERT_TRUE(b->Full);
  b->SetAlphaPixel(0, 0, 128);
  EXPECT_FALSE(b->Full);
  EXPECT_FALSE(b->GetAlphaChannel()->Full);
  EXPECT_EQ(b->GetAlphaPixel(0, 0), 128);
  EXPECT_EQ(b->GetAlphaPixel(1, 0), 255);
}

// A merged pixel keeps its colour exactly at alpha 255 and becomes the
// background exactly at alpha 0, in memory and in a temporary file.
TEST(AlphaChannel, DropAlphaMergesExactlyAtBothEnds) {
  struct Case {
    uint8_t channel;
    uint8_t alpha;
    TColor background;
    uint8_t expected;
  };
  // Between the two ends the merged value is pinned as it comes out: channel 255 at alpha 254 over
  // black gives 253, one below the exact 254, so a change of rounding shows up here.
  const Case cases[] = {
      {0, 0, 0xFFFFFF, 255}, {0, 255, 0xFFFFFF, 0},   {0, 128, 0xFFFFFF, 127},
      {200, 255, 0, 200},    {200, 0, 0x808080, 128}, {255, 254, 0, 253},
  };
  for (TIELocation loc : {ieInMemory, ieInTempFile}) {
    for (const Case& c : cases) {
      auto b = Make(3, 2, ie24RGB, loc);
      // The same byte goes into all three components, for example 200 as 0xC8C8C8, so the order of
      // the components in a TColor plays no part.
      b->Fill(double(c.channel | c.channel << 8 | c.channel << 16));
      b->SetAlphaPixel(1, 1, c.alpha);
      b->DropAlpha(true, c.background);
      EXPECT_FALSE(b->HasAlphaChannel());
      const TRGB p = b->GetPixelRGB(1, 1);
      EXPECT_EQ(p.r, c.expected) << int(c.channel) << " alpha " << int(c.alpha) << " loc " << int(loc);
      EXPECT_EQ(p.b, c.expected);
      EXPECT_EQ(b->GetPixelRGB(0, 0).g, c.channel);  // opaque neighbour untouched
    }
  }
}

TEST(AlphaChannel, DropAlphaOfGrayImageOnlyFrees) {
  auto b = Make(2, 2, ie8g);
  b->Fill(10);
  b->SetAlphaPixel(0, 0, 0);
  // A merge of alpha 0 over white would turn this pixel into 255. It stays 10 because an ie8g
  // image gives up its channel without blending.
  b->DropAlpha(true, 0xFFFFFF);
  EXPECT_FALSE(b->HasAlphaChannel());
  EXPECT_EQ(b->GetPixel8(0, 0), 10);
}

TEST(AlphaChannel, CopyAlphaRegionNeverLowers) {
  auto src = Make(4, 4, ie24RGB);
  auto dst = Make(4, 4, ie24RGB);
  src->GetAlphaChannel()->Fill(100);
  dst->GetAlphaChannel()->Fill(50);
  dst->SetAlphaPixel(1, 1, 200);
  // Source (0, 0) lands on (1, 1) and the region is 2 x 2. The larger alpha wins: 200 against 100
  // stays 200, 50 against 100 becomes 100, and pixels outside the region keep 50.
  src->CopyAlphaRegionTo(*dst, 0, 0, 1, 1, 2, 2);
  EXPECT_EQ(dst->GetAlphaPixel(1, 1), 200);
  EXPECT_EQ(dst->GetAlphaPixel(2, 2), 100);
  EXPECT_EQ(dst->GetAlphaPixel(0, 0), 50);
  EXPECT_EQ(dst->GetAlphaPixel(3, 3), 50);
}

TEST(WholeBufferTests, SyncFullIgnoresPaddingAndIsAllZeroDoesNot) {
  auto b = Make(3, 2, ie8g);  // rows of 4 bytes: one padding byte
  for (int y = 0; y < 2; ++y) {
    std::memset(Row(*b, y), 255, 3);
    Row(*b, y)[3] = 0;
  }
  b->SyncFull();
  EXPECT_TRUE(b->Full);
  b->SetPixel8(2, 1, 254);
  b->SyncFull();
  EXPECT_FALSE(b->Full);

  for (int y = 0; y < 2; ++y) {
    std::memset(Row(*b, y), 0, 3);
    Row(*b, y)[3] = 9;
  }
  // All pixels are 0 here, but the padding byte 9 counts as well, so the answer is false until the
  // padding is cleared too.
  EXPECT_FALSE(b->IsAllZero());
  for (int y = 0; y < 2; ++y) Row(*b, y)[3] = 0;
  EXPECT_TRUE(b->IsAllZero());

  auto bw = Make(10, 1, ie1g);  // 10 bits: the last byte is partly padding
  Row(*bw, 0)[0] = 0xFF;
  Row(*bw, 0)[1] = 0xC0;
  bw->SyncFull();
  EXPECT_TRUE(bw->Full);
}

TEST(WholeBufferTests, IsGrayScaleLooksAtEveryColourFormat) {
  auto rgb = Make(3, 3, ie24RGB);
  rgb->Fill(0x0A0A0A);
  EXPECT_TRUE(rgb->IsGrayScale());
  rgb->SetPixelRGB(2, 2, TRGB{11, 10, 10});
  EXPECT_FALSE(rgb->IsGrayScale());

  auto rgba = Make(2, 2, ieRGBA32);
  rgba->Fill(0x202020);
  EXPECT_TRUE(rgba->IsGrayScale());
  // Byte 4 of a row is the first byte of the second pixel, so one component of one pixel now
  // differs from its neighbours.
  Row(*rgba, 1)[4] = 1;
  EXPECT_FALSE(rgba->IsGrayScale());

  auto cmyk = Make(2, 1, ieCMYK);
  cmyk->SetPixelCMYK(0, 0, {90, 90, 90, 200});
  cmyk->SetPixelCMYK(1, 0, {10, 20, 30, 0});  // K 0 is black whatever the inks
  EXPECT_TRUE(cmyk->IsGrayScale());
  cmyk->SetPixelCMYK(1, 0, {10, 20, 30, 100});
  EXPECT_FALSE(cmyk->IsGrayScale());

  auto lab = Make(2, 1, ieCIELab);
  // Only the second and third components decide; the first may take any value. The later -3 shows
  // that they are signed and that a small departure from zero is enough.
  lab->SetPixelLab(0, 0, {200, 0, 0});
  lab->SetPixelLab(1, 0, {10, 0, 0});
  EXPECT_TRUE(lab->IsGrayScale());
  lab->SetPixelLab(1, 0, {10, 0, -3});
  EXPECT_FALSE(lab->IsGrayScale());

  auto gray = Make(2, 2, ie8g);
  EXPECT_TRUE(gray->IsGrayScale());
}

TEST(PixelAccess, GetPixelAsRGBPerFormat) {
  auto g16 = Make(2, 1, ieGray16);
  // The high byte is taken without rounding: 0x12FF gives 0x12, not 0x13.
  g16->SetPixelGray16(1, 0, 0x12FF);
  EXPECT_EQ(g16->GetPixelAsRGB(1, 0), (TRGB{0x12, 0x12, 0x12}));

  auto f = Make(3, 1, ie32f);
  // 0.5 x 255 is 127.5, cut to 127; values above 1 and below 0 are clamped to 255 and 0.
  f->SetPixelFloat(0, 0, 0.5f);
  f->SetPixelFloat(1, 0, 1.5f);
  f->SetPixelFloat(2, 0, -1.0f);
  EXPECT_EQ(f->GetPixelAsRGB(0, 0).r, 127);
  EXPECT_EQ(f->GetPixelAsRGB(1, 0).r, 255);
  EXPECT_EQ(f->GetPixelAsRGB(2, 0).r, 0);

  auto rgb48 = Make(1, 1, ieRGB48);
  // The words are given as red, green, blue while TRGB lists blue first, so the expected triple is
  // reversed.
  rgb48->SetPixelRGB48(0, 0, {0xAB00, 0x1200, 0x3400});
  EXPECT_EQ(rgb48->GetPixelAsRGB(0, 0), (TRGB{0x34, 0x12, 0xAB}));

  auto pal = Make(1, 1, ie8p);
  pal->Palette[7] = TRGB{1, 2, 3};
  pal->SetPixel8(0, 0, 7);
  EXPECT_EQ(pal->GetPixelAsRGB(0, 0), (TRGB{1, 2, 3}));

  auto bw = Make(9, 1, ie1g);
  Row(*bw, 0)[1] = 0x80;
  EXPECT_EQ(bw->GetPixelAsRGB(8, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(bw->GetPixelAsRGB(7, 0), (TRGB{0, 0, 0}));
}

TEST(PixelAccess, WritesBelowTheMaximumClearFull) {
  auto g16 = Make(1, 1, ieGray16);
  // Full is switched on by hand so that the next two writes show the exact border: 65535 keeps it,
  // 65534 clears it.
  g16->SetFull(true);
  g16->SetPixelGray16(0, 0, 65535);
  EXPECT_TRUE(g16->Full);
  g16->SetPixelGray16(0, 0, 65534);
  EXPECT_FALSE(g16->Full);

  auto f = Make(1, 1, ie32f);
  f->SetFull(true);
  f->SetPixelFloat(0, 0, 1.0f);
  EXPECT_TRUE(f->Full);
  f->SetPixelFloat(0, 0, 0.99f);
  EXPECT_FALSE(f->Full);

  auto rgb = Make(1, 1, ie24RGB);
  rgb->SetFull(true);
  rgb->SetPixelRGB(0, 0, TRGB{255, 255, 254});
  EXPECT_FALSE(rgb->Full);
}

}  // namespace
