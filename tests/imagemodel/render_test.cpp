/*
 * Checks how a TIEBitmap is drawn into a display buffer: scaling, clipping, blending, pixel
 * formats, resampling filters and the selection outline. Most tests build a small picture, call
 * StretchRender, StretchRectTo or IERenderViewFrame, and compare single destination pixels with
 * values worked out by hand. Coordinates makes pictures whose colour tells which source pixel was
 * read, and BackBuffer gives a 32-bit target that is drawn through its TIEBitmap but read back
 * from the bitmap's own rows. The geometry tests compute a placement, which the frame and outline
 * tests then share so that both line up.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iecolorspace.h"
#include "imagemodel/iemask.h"
#include "imagemodel/ierender.h"

namespace {

// A back buffer as the view keeps it: a 32-bit system bitmap (top-down
// rows a QImage can wrap) seen through a TIEBitmap.
struct BackBuffer {
  // Declared before view, so it is built first and destroyed last: view wraps this bitmap and must
  // not outlive it.
  TBitmap bitmap;
  TIEBitmap view;
  BackBuffer(int32_t w, int32_t h, TColor fill = 0) {
    bitmap.SetPixelFormat(pf32bit);
    bitmap.SetSize(w, h);
    view.WrapBitmap(&bitmap, false);
    // The corners are inclusive, hence w - 1 and h - 1. The fill also gives every pixel a known
    // value, so a test can tell drawn pixels from untouched ones.
    IEFillRenderRect(view, 0, 0, w - 1, h - 1, fill);
  }
  TRGB At(int32_t x, int32_t y) {
    // TRGB lists blue first, which is also the byte order of the row, so the three bytes are taken
    // as they lie.
    const uint8_t* p = bitmap.ScanLine(y) + 4 * x;
    return TRGB{p[0], p[1], p[2]};
  }
  uint8_t Fourth(int32_t x, int32_t y) { return bitmap.ScanLine(y)[4 * x + 3]; }
};

// A picture whose pixel (x, y) is (b = x, g = y, r = 200).
std::unique_ptr<TIEBitmap> Coordinates(int32_t w, int32_t h) {
  // Coordinates are cut to 8 bits, so positions are unique only below 256. The constant red of 200
  // also keeps the picture apart from the outline colours used further down.
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) b->SetPixelRGB(x, y, TRGB{uint8_t(x), uint8_t(y), 200});
  return b;
}

TEST(Render, ZoomedPixelsComeFromTheNearestSourcePixelAndAreOpaque) {
  auto pic = Coordinates(4, 3);
  BackBuffer back(12, 9);
  pic->StretchRender(back.view, nullptr, nullptr, 0, 0, 12, 9, 0, 0, 4, 3, true, true, 255, rfNone);
  for (int32_t y = 0; y < 9; ++y)
    for (int32_t x = 0; x < 12; ++x) {
      // The zoom is 3, so display columns 0 to 2 show source column 0 and column 11 shows 11 / 3 =
      // 3.
      EXPECT_EQ(back.At(x, y), (TRGB{uint8_t(x / 3), uint8_t(y / 3), 200})) << x << "," << y;
      EXPECT_EQ(back.Fourth(x, y), 255);
    }
  // Reduced: every other source pixel.
  BackBuffer small(2, 2);
  // Eight source pixels on two display pixels give a step of 4, so display (1, 1) reads source (4,
  // 4).
  auto big = Coordinates(8, 8);
  big->StretchRender(small.view, nullptr, nullptr, 0, 0, 2, 2, 0, 0, 8, 8, false, false, 255, rfNone);
  EXPECT_EQ(small.At(1, 1), (TRGB{4, 4, 200}));
}

TEST(Render, ADestinationLeftOfTheBufferDropsTheHiddenSourceColumns) {
  auto pic = Coordinates(30, 2);
  TIEBitmap dest(20, 2, ie24RGB);
  // The picture starts 10 columns left of the buffer, so column 0 shows source column 10 and
  // column 19 shows 29. The scale must still come from the full width of 30, not from the 20
  // visible columns.
  pic->StretchRender(dest, nullptr, nullptr, -10, 0, 30, 2, 0, 0, 30, 2, false, false, 255, rfNone);
  EXPECT_EQ(dest.GetPixelRGB(0, 0).b, 10);
  EXPECT_EQ(dest.GetPixelRGB(19, 1).b, 29);
}

TEST(Render, TheClipRectangleLimitsTheDrawnRange) {
  auto pic = Coordinates(10, 10);
  BackBuffer back(10, 10, 0x000000);
  const TRect clip{2, 3, 4, 5};  // inclusive
  pic->StretchRender(back.view, nullptr, &clip, 0, 0, 10, 10, 0, 0, 10, 10, false, false, 255, rfNone);
  // The checks sit on both sides of the edges: column 1 is just outside and column 2 inside, while
  // (4, 5) is the last pixel drawn and column 5 and row 6 are left alone.
  EXPECT_EQ(back.At(1, 3), (TRGB{0, 0, 0}));
  EXPECT_EQ(back.At(2, 3), (TRGB{2, 3, 200}));
  EXPECT_EQ(back.At(4, 5), (TRGB{4, 5, 200}));
  EXPECT_EQ(back.At(5, 5), (TRGB{0, 0, 0}));
  EXPECT_EQ(back.At(4, 6), (TRGB{0, 0, 0}));
}

TEST(Render, TransparencyBlendsOverTheDestination) {
  TIEBitmap pic(1, 1, ie24RGB);
  // The odd value 51 shows the rounding: half of it is 25.5, which has to come out as 25.
  pic.SetPixelRGB(0, 0, TRGB{200, 100, 51});
  BackBuffer back(1, 1, 0x000000);
  pic.StretchRender(back.view, nullptr, nullptr, 0, 0, 1, 1, 0, 0, 1, 1, false, false, 128, rfNone);
  EXPECT_EQ(back.At(0, 0), (TRGB{100, 50, 25}));  // floor(v x 128 / 256)
}

TEST(Render, AlphaBlendsOverTheBackgroundAndAFullAlphaChannelIsOpaque) {
  TIEBitmap pic(3, 1, ie24RGB);
  for (int x = 0; x < 3; ++x) pic.SetPixelRGB(x, 0, TRGB{250, 250, 250});
  TIEBitmap* alpha = pic.GetAlphaChannel();
  ASSERT_NE(alpha, nullptr);
  alpha->SetPixel8(0, 0, 0);
  alpha->SetPixel8(1, 0, 255);
  alpha->SetPixel8(2, 0, 128);
  // The flag has to be cleared after alpha values are written, because a channel marked Full is
  // drawn as opaque.
  alpha->SetFull(false);
  BackBuffer back(5, 1);
  const TColor background = 0x0A0A0A;  // 10, 10, 10
  // The picture takes columns 1 to 3 of a 5-pixel buffer, which leaves one background pixel on
  // each side to check.
  IERenderViewFrame(pic, back.view, TIEViewPlacement{1, 0, 3, 1}, background, true, rfNone, nullptr);
  EXPECT_EQ(back.At(0, 0), (TRGB{10, 10, 10}));     // around the picture
  EXPECT_EQ(back.At(1, 0), (TRGB{10, 10, 10}));     // transparent
  EXPECT_EQ(back.At(2, 0), (TRGB{249, 249, 249}));  // 10 + floor(240 x 255 / 256): one below
  EXPECT_EQ(back.At(3, 0), (TRGB{130, 130, 130}));  // 10 + floor(240 x 128 / 256)
  EXPECT_EQ(back.At(4, 0), (TRGB{10, 10, 10}));
  // Without alpha display, and with a Full alpha channel, the picture is opaque.
  IERenderViewFrame(pic, back.view, TIEViewPlacement{1, 0, 3, 1}, background, false, rfNone, nullptr);
  EXPECT_EQ(back.At(1, 0), (TRGB{250, 250, 250}));
  alpha->SetFull(true);
  // The frame before left 250 in column 1, the value expected below. Without this refill the check
  // would pass even if nothing were drawn.
  IEFillRenderRect(back.view, 0, 0, 4, 0, background);
  pic.StretchRender(back.view, nullptr, nullptr, 1, 0, 3, 1, 0, 0, 3, 1, true, false, 255, rfNone);
  EXPECT_EQ(back.At(1, 0), (TRGB{250, 250, 250}));
}

TEST(Render, AlphaOnAZoomedPictureFollowsTheSourcePixels) {
  TIEBitmap pic(2, 1, ie24RGB);
  pic.SetPixelRGB(0, 0, TRGB{255, 255, 255});
  pic.SetPixelRGB(1, 0, TRGB{255, 255, 255});
  TIEBitmap* alpha = pic.GetAlphaChannel();
  // Only source pixel 0 is made transparent; pixel 1 keeps the 255 that a new alpha channel starts
  // with.
  alpha->SetPixel8(0, 0, 0);
  alpha->SetFull(false);
  BackBuffer back(8, 4, 0);
  pic.StretchRender(back.view, nullptr, nullptr, 0, 0, 8, 4, 0, 0, 2, 1, true, true, 255, rfNone);
  EXPECT_EQ(back.At(3, 3), (TRGB{0, 0, 0}));
  // The zoom is 4, so column 3 is the last one of source pixel 0 and column 4 the first of pixel
  // 1. There 255 x 255 / 256 is 254.004, cut to 254 over black.
  EXPECT_EQ(back.At(4, 3), (TRGB{254, 254, 254}));
}

// One row of the format table: set writes pixel (0, 0) in the format's own way, and expected is
// the colour it must show, listed blue, green, red. A plain function pointer is enough because the
// lambdas capture nothing.
struct FormatCase {
  const char* name;
  TIEPixelFormat format;
  void (*set)(TIEBitmap&);
  TRGB expected;
};

// Wider samples are cut, not rounded: 0x1234 shows as 0x12, and 0.5 x 255 = 127.5 as 127. A float
// above 1 is limited to 255. In the 1-bit case 0x80 sets only the leftmost pixel, because the
// highest bit comes first.
const FormatCase kFormats[] = {
    {"1g", ie1g, [](TIEBitmap& b) { static_cast<uint8_t*>(b.GetScanline(0))[0] = 0x80; }, {255, 255, 255}},
    {"8p",
     ie8p,
     [](TIEBitmap& b) {
       b.Palette[3] = TRGB{10, 20, 30};
       b.SetPixel8(0, 0, 3);
     },
     {10, 20, 30}},
    {"8g", ie8g, [](TIEBitmap& b) { b.SetPixel8(0, 0, 77); }, {77, 77, 77}},
    {"Gray16", ieGray16, [](TIEBitmap& b) { b.SetPixelGray16(0, 0, 0x1234); }, {0x12, 0x12, 0x12}},
    {"24RGB",
     ie24RGB,
     [](TIEBitmap& b) {
       b.SetPixelRGB(0, 0, TRGB{1, 2, 3});
     },
     {1, 2, 3}},
    {"32f", ie32f, [](TIEBitmap& b) { b.SetPixelFloat(0, 0, 0.5f); }, {127, 127, 127}},
    {"32fAboveOne", ie32f, [](TIEBitmap& b) { b.SetPixelFloat(0, 0, 7.0f); }, {255, 255, 255}},
    {"CMYK",
     ieCMYK,
     [](TIEBitmap& b) {
       // The expected red, green and blue equal the first three values, so in this format 255
       // means no ink, and the last 255 adds no black.
       b.SetPixelCMYK(0, 0, TCMYK{255, 128, 0, 255});
     },
     {0, 128, 255}},
    {"RGB48",
     ieRGB48,
     [](TIEBitmap& b) {
       // Here the first value is red, while TRGB starts with blue, so the expected bytes appear in
       // reverse. The low byte FF of the middle value must not round 0x22 up.
       b.SetPixelRGB48(0, 0, {0x1100, 0x22FF, 0x3300});
     },
     {0x33, 0x22, 0x11}},
    {"RGBA32",
     ieRGBA32,
     [](TIEBitmap& b) {
       // The fourth byte, 99, must not reach the display: the back buffer's own fourth byte is
       // expected to be 255.
       const uint8_t px[4] = {5, 6, 7, 99};
       std::memcpy(b.GetScanline(0), px, 4);
     },
     {5, 6, 7}},
};

TEST(Render, EveryPixelFormatShowsItsColour) {
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.name);
    TIEBitmap pic(2, 1, c.format);
    ASSERT_FALSE(pic.IsEmpty());
    c.set(pic);
    // The grey fill equals none of the expected colours, so a format that draws nothing fails. At
    // zoom 2, display (1, 1) still belongs to source pixel 0, the only one that set writes.
    BackBuffer back(4, 2, 0x808080);
    pic.StretchRender(back.view, nullptr, nullptr, 0, 0, 4, 2, 0, 0, 2, 1, false, true, 255, rfNone);
    EXPECT_EQ(back.At(0, 0), c.expected);
    EXPECT_EQ(back.At(1, 1), c.expected);
    EXPECT_EQ(back.Fourth(1, 1), 255);
    // The 24-bit destination shows the same.
    TIEBitmap dest24(1, 1, ie24RGB);
    pic.StretchRender(dest24, nullptr, nullptr, 0, 0, 1, 1, 0, 0, 1, 1, false, false, 255, rfNone);
    EXPECT_EQ(dest24.GetPixelRGB(0, 0), c.expected);
  }
  // CIELab through the colour-space conversion.
  TIEBitmap lab(1, 1, ieCIELab);
  lab.SetPixelLab(0, 0, TCIELab{200, 20, -30});
  TRGB expected;
  // The expected colour comes from the conversion function itself, so this checks that the
  // renderer agrees with it, not that the conversion is right.
  CIELab2RGB(expected, TCIELab{200, 20, -30});
  BackBuffer back(1, 1);
  lab.StretchRender(back.view, nullptr, nullptr, 0, 0, 1, 1, 0, 0, 1, 1, false, false, 255, rfNone);
  EXPECT_EQ(back.At(0, 0), expected);
  // A palette picture without palette draws nothing.
  TIEBitmap noPalette(1, 1, ie8p);
  noPalette.Palette.reset();
  BackBuffer untouched(1, 1, 0x123456);
  noPalette.StretchRender(untouched.view, nullptr, nullptr, 0, 0, 1, 1, 0, 0, 1, 1, false, false, 255, rfNone);
  EXPECT_EQ(untouched.At(0, 0), (TRGB{0x12, 0x34, 0x56}));  // TColor: red in the low byte
}

TEST(Render, DisplayRangeAndContrast) {
  TIEBitmap gray(4, 1, ie8g);
  const uint8_t values[4] = {40, 75, 100, 120};
  for (int x = 0; x < 4; ++x) gray.SetPixel8(x, 0, values[x]);
  // The range 50 to 100 is stretched over 0 to 255: 75 gives 25 x 255 / 50 = 127.5, cut to 127. 40
  // lies below the range and becomes 0; 120 lies above it and becomes 255.
  gray.DisplayRangeMin = 50;
  gray.DisplayRangeMax = 100;
  TIEBitmap dest(4, 1, ie24RGB);
  gray.StretchRender(dest, nullptr, nullptr, 0, 0, 4, 1, 0, 0, 4, 1, false, false, 255, rfNone);
  EXPECT_EQ(dest.GetPixelRGB(0, 0).r, 0);
  EXPECT_EQ(dest.GetPixelRGB(1, 0).r, 127);
  EXPECT_EQ(dest.GetPixelRGB(2, 0).r, 255);
  EXPECT_EQ(dest.GetPixelRGB(3, 0).r, 255);

  TIEBitmap rgb(2, 1, ie24RGB);
  rgb.SetPixelRGB(0, 0, TRGB{200, 200, 200});
  rgb.SetPixelRGB(1, 0, TRGB{100, 100, 100});
  rgb.Contrast = 10;  // doubles the distance from 128
  rgb.StretchRender(dest, nullptr, nullptr, 0, 0, 2, 1, 0, 0, 2, 1, false, false, 255, rfNone);
  // 128 + 2 x 72 = 272 is limited to 255, and 128 - 2 x 28 = 72 stays in range. At -100 the
  // distance shrinks to nothing, so any value becomes 128.
  EXPECT_EQ(dest.GetPixelRGB(0, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(dest.GetPixelRGB(1, 0), (TRGB{72, 72, 72}));
  rgb.Contrast = -100;
  rgb.StretchRender(dest, nullptr, nullptr, 0, 0, 2, 1, 0, 0, 2, 1, false, false, 255, rfNone);
  EXPECT_EQ(dest.GetPixelRGB(0, 0), (TRGB{128, 128, 128}));
}

TEST(Render, ABlendOperationCombinesWithTheDestination) {
  TIEBitmap pic(1, 1, ie24RGB);
  pic.SetPixelRGB(0, 0, TRGB{10, 20, 30});
  TIEBitmap dest(1, 1, ie24RGB);
  dest.SetPixelRGB(0, 0, TRGB{1, 2, 3});
  pic.StretchRender(dest, nullptr, nullptr, 0, 0, 1, 1, 0, 0, 1, 1, false, false, 255, rfNone, ieboAdd);
  // Each channel is the sum of source and destination, such as 10 + 1 = 11; the values are too
  // small to reach the upper limit.
  EXPECT_EQ(dest.GetPixelRGB(0, 0), (TRGB{11, 22, 33}));
}

// Source columns beyond 131,072 overflow 32-bit table arithmetic
// ((x - xDst) x 16384); every column must still map to itself.
TEST(Render, TablesOfPicturesWiderThan131072PixelsMapEveryColumn) {
  constexpr int32_t kWide = 200000;
  TIEBitmap gray(kWide, 1, ie8g);
  gray.SetLocation(ieInMemory);
  // The remainder by 251 does not repeat with a period that is a power of two, so a column that is
  // off by such a step shows a different value.
  for (int32_t x = 0; x < kWide; ++x) gray.SetPixel8(x, 0, uint8_t(x % 251));
  TIEBitmap dest(kWide, 1, ie24RGB);
  dest.SetLocation(ieInMemory);
  gray.StretchRender(dest, nullptr, nullptr, 0, 0, kWide, 1, 0, 0, kWide, 1, false, false, 255, rfNone);
  // 131072 x 16384 is exactly 2^31, one more than a signed 32-bit value can hold, so the list has
  // the columns on both sides of that limit.
  for (int32_t x : {0, 131071, 131072, 150001, kWide - 1}) EXPECT_EQ(dest.GetPixelRGB(x, 0).r, x % 251) << x;

  TIEBitmap rgb(kWide, 1, ie24RGB);
  for (int32_t x = 0; x < kWide; ++x) rgb.SetPixelRGB(x, 0, TRGB{uint8_t(x % 253), 0, 0});
  TIEBitmap copy(kWide, 1, ie24RGB);
  // StretchRectTo is checked on its own with a 24-bit source; the column number is now carried in
  // blue.
  rgb.StretchRectTo(copy, 0, 0, kWide, 1, 0, 0, kWide, 1, rfNone, 255);
  for (int32_t x : {131072, 180000, kWide - 1}) EXPECT_EQ(copy.GetPixelRGB(x, 0).b, x % 253) << x;
  // Halved: column x shows source 2x.
  TIEBitmap half(kWide / 2, 1, ie24RGB);
  rgb.StretchRectTo(half, 0, 0, kWide / 2, 1, 0, 0, kWide, 1, rfNone, 255);
  // The last column, 99999, shows source column 199998, which is kWide - 2.
  EXPECT_EQ(half.GetPixelRGB(kWide / 2 - 1, 0).b, (kWide - 2) % 253);
}

TEST(Render, CachedTablesFollowAChangedGeometry) {
  auto pic = Coordinates(8, 8);
  BackBuffer back(16, 16);
  // Kept across both calls, so the second one must notice that the geometry differs from the one
  // the tables were filled for.
  TIERenderTables tables;
  pic->StretchRender(back.view, &tables, nullptr, 0, 0, 16, 16, 0, 0, 8, 8, false, true, 255, rfNone);
  EXPECT_EQ(back.At(15, 15), (TRGB{7, 7, 200}));
  // The same tables with another zoom and scroll.
  pic->StretchRender(back.view, &tables, nullptr, -4, 0, 32, 16, 0, 0, 8, 4, false, true, 255, rfNone);
  // The zoom is now 4 and the picture starts at -4: column 0 shows (0 + 4) / 4 = 1, column 15
  // shows 19 / 4 = 4 and row 15 shows 3. Tables left from the first call would give 0 and 7
  // instead.
  EXPECT_EQ(back.At(0, 0), (TRGB{1, 0, 200}));
  EXPECT_EQ(back.At(15, 15), (TRGB{4, 3, 200}));
}

TEST(Render, StretchRectToWritesAlphaLimitedToMaxAlpha) {
  TIEBitmap pic(2, 1, ie24RGB);
  pic.SetPixelRGB(0, 0, TRGB{1, 2, 3});
  TIEBitmap* a = pic.GetAlphaChannel();
  a->SetPixel8(0, 0, 200);
  a->SetPixel8(1, 0, 50);
  a->SetFull(false);
  TIEBitmap dest(2, 1, ie24RGB);
  // The last argument is an upper limit, not a factor: 200 is lowered to 100, while 50 is already
  // below it and stays.
  pic.StretchRectTo(dest, 0, 0, 2, 1, 0, 0, 2, 1, rfNone, 100);
  EXPECT_EQ(dest.GetPixelRGB(0, 0), (TRGB{1, 2, 3}));
  EXPECT_EQ(dest.GetAlphaPixel(0, 0), 100);
  EXPECT_EQ(dest.GetAlphaPixel(1, 0), 50);
  // A CMYK source writes the alpha rectangle but no pixels.
  TIEBitmap cmyk(2, 1, ieCMYK);
  TIEBitmap d2(2, 1, ie24RGB);
  d2.SetPixelRGB(0, 0, TRGB{9, 9, 9});
  cmyk.StretchRectTo(d2, 0, 0, 2, 1, 0, 0, 2, 1, rfNone, 77);
  EXPECT_EQ(d2.GetPixelRGB(0, 0), (TRGB{9, 9, 9}));
  // The source has no alpha channel of its own, so it counts as opaque and the limit alone decides
  // the value.
  EXPECT_EQ(d2.GetAlphaPixel(1, 0), 77);
}

TEST(Render, FilteredZoomResamplesTheVisibleRectangle) {
  TIEBitmap pic(2, 1, ie24RGB);
  pic.SetPixelRGB(0, 0, TRGB{0, 0, 0});
  pic.SetPixelRGB(1, 0, TRGB{200, 200, 200});
  TIEBitmap dest(8, 1, ie24RGB);
  // Eight display pixels come from two source pixels, so most of them lie between the two. The
  // checks only ask for a rising order and loose bounds, which leaves the exact weights to the
  // filter.
  pic.StretchRender(dest, nullptr, nullptr, 0, 0, 8, 1, 0, 0, 2, 1, false, false, 255, rfFastLinear);
  // Interpolated: the values rise monotonically from the dark end.
  for (int x = 1; x < 8; ++x) EXPECT_GE(dest.GetPixelRGB(x, 0).r, dest.GetPixelRGB(x - 1, 0).r);
  EXPECT_GT(dest.GetPixelRGB(4, 0).r, 0);
  EXPECT_LT(dest.GetPixelRGB(3, 0).r, 200);
  // A kernel filter, with the alpha channel resampled alongside.
  TIEBitmap* alpha = pic.GetAlphaChannel();
  alpha->SetPixel8(0, 0, 0);
  alpha->SetFull(false);
  TIEBitmap over(8, 1, ie24RGB);
  over.Fill(0xFFFFFF);
  pic.StretchRender(over, nullptr, nullptr, 0, 0, 8, 1, 0, 0, 2, 1, true, false, 255, rfLanczos3);
  EXPECT_GE(over.GetPixelRGB(0, 0).r, 240);  // the transparent end shows what was under it
  // The opaque end should be near the source's 200. The band from 170 to 230 leaves room because a
  // Lanczos kernel has negative weights and can overshoot.
  EXPECT_LT(over.GetPixelRGB(7, 0).r, 230);
  EXPECT_GT(over.GetPixelRGB(7, 0).r, 170);
}

// The whole picture in view is resampled where it lies, a part of it from a
// copy: both give the same frame for the same pixels.
TEST(Render, FilteredZoomOfTheWholePictureMatchesThatOfTheSamePart) {
  TIEBitmap pic(37, 23, ie24RGB), big(45, 30, ie24RGB);
  // The border around the embedded part has a colour of its own, so a filter that reads past the
  // part's edge changes the result.
  big.Fill(0x102030);
  uint32_t seed = 7;
  for (int32_t y = 0; y < pic.Height; ++y)
    for (int32_t x = 0; x < pic.Width; ++x) {
      // A fixed start value gives the same noise on each run, and the unsigned product wraps by
      // definition. Noise makes a shift of even one pixel visible.
      seed = seed * 1664525u + 1013904223u;
      const TRGB c{uint8_t(seed >> 24), uint8_t(seed >> 16), uint8_t(seed >> 8)};
      pic.SetPixelRGB(x, y, c);
      big.SetPixelRGB(x + 3, y + 4, c);
    }
  for (TIEBitmap* b : {&pic, &big}) {
    b->GetAlphaChannel()->Fill(200);
    b->AlphaChannel->SetFull(false);
  }
  pic.AlphaChannel->SetPixel8(5, 6, 0);
  // The same picture pixel as (5, 6) in pic, moved by the offset of (3, 4) at which the part lies
  // in big.
  big.AlphaChannel->SetPixel8(8, 10, 0);
  for (TResampleFilter filter : {rfFastLinear, rfLanczos3, rfBilinear})
    for (bool alpha : {false, true}) {
      SCOPED_TRACE(testing::Message() << "filter " << int(filter) << " alpha " << alpha);
      TIEBitmap fromWhole(11, 7, ie24RGB), fromPart(11, 7, ie24RGB);
      fromWhole.Fill(0xFFFFFF);
      fromPart.Fill(0xFFFFFF);
      pic.StretchRender(fromWhole, nullptr, nullptr, 0, 0, 11, 7, 0, 0, 37, 23, alpha, false, 255, filter);
      big.StretchRender(fromPart, nullptr, nullptr, 0, 0, 11, 7, 3, 4, 37, 23, alpha, false, 255, filter);
      // 33 is 11 pixels of 3 bytes, so padding at the end of a row is not compared.
      for (int32_t y = 0; y < 7; ++y)
        ASSERT_EQ(std::memcmp(fromWhole.GetScanline(y), fromPart.GetScanline(y), 33), 0) << "row " << y;
    }
}

TEST(ViewGeometry, FitAndPlacement) {
  // The smaller ratio wins: 1920 / 6000 = 0.32 and 1080 / 4000 = 0.27. The fitted width is 6000 x
  // 0.27 = 1620, and half of the 300 columns left over gives X = 150.
  const double z = IEFitZoom(6000, 4000, 1920, 1080, true);
  EXPECT_DOUBLE_EQ(z, 0.27);
  const TIEViewPlacement fit = IEPlaceInView(6000, 4000, z, 1920, 1080, 0, 0);
  EXPECT_EQ(fit.Width, 1620);
  EXPECT_EQ(fit.Height, 1080);
  EXPECT_EQ(fit.X, 150);
  EXPECT_EQ(fit.Y, 0);
  // The picture is smaller than the view and is not enlarged to fit, though the ratios would allow
  // it.
  EXPECT_DOUBLE_EQ(IEFitZoom(100, 50, 1920, 1080, true), 1.0);
  const TIEViewPlacement zoomed = IEPlaceInView(6000, 4000, 4.0, 1920, 1080, 1000, 99999);
  EXPECT_EQ(zoomed.X, -1000);
  EXPECT_EQ(zoomed.Y, -(16000 - 1080));  // scrolling stops at the last row
}

TEST(ViewFrame, SelectionOutlineRunsAlongTheSelectedRectangle) {
  auto pic = Coordinates(8, 8);
  BackBuffer back(32, 32);
  const TIEViewPlacement place{0, 0, 32, 32};  // 400 %
  IERenderViewFrame(*pic, back.view, place, 0, true, rfNone, nullptr);
  TIEMask mask;
  ASSERT_TRUE(mask.AllocateBits(8, 8, 8));
  for (int y = 2; y <= 5; ++y)
    for (int x = 2; x <= 3; ++x) mask.SetPixel(x, y, 255);
  // Has to be read before the outline is drawn. Display (12, 12) is picture pixel (3, 3), inside
  // the selection.
  const TRGB before = back.At(12, 12);
  IEDrawSelectionOutline(mask, back.view, place, 0, 0x0000FF, 0xFFFFFF);
  // The outline lies on the selected pixels' outer display pixels: columns
  // 8 and 15, rows 8 and 23.
  const auto isAnt = [&](int x, int y) {
    // Either outline colour is accepted, since the dash pattern decides which one a pixel gets.
    // TColor 0x0000FF is red, so it reads back as {0, 0, 255}.
    const TRGB c = back.At(x, y);
    return c == TRGB{0, 0, 255} || c == TRGB{255, 255, 255};
  };
  EXPECT_TRUE(isAnt(8, 12));
  EXPECT_TRUE(isAnt(15, 12));
  EXPECT_TRUE(isAnt(10, 8));
  EXPECT_TRUE(isAnt(10, 23));
  EXPECT_FALSE(isAnt(7, 12));
  EXPECT_FALSE(isAnt(16, 12));
  EXPECT_EQ(back.At(12, 12), before);  // inside stays the picture
  EXPECT_EQ(back.Fourth(8, 12), 255);
}

TEST(ViewFrame, OutlineOfAScrolledViewStaysOnThePicturesPixels) {
  auto pic = Coordinates(100, 100);
  BackBuffer back(40, 40);
  const TIEViewPlacement place = IEPlaceInView(100, 100, 3.0, 40, 40, 62, 62);  // picture pixel 20.67 at the left
  IERenderViewFrame(*pic, back.view, place, 0, true, rfNone, nullptr);
  TIEMask mask;
  // The mask has the size of the picture and is set in picture pixels; the placement handed to the
  // outline call carries the zoom and the scroll.
  ASSERT_TRUE(mask.AllocateBits(100, 100, 8));
  for (int y = 22; y <= 30; ++y)
    for (int x = 22; x <= 30; ++x) mask.SetPixel(x, y, 255);
  IEDrawSelectionOutline(mask, back.view, place, 0, 0x0000FF, 0x00FF00);
  // Column 22 of the picture starts at display 22 x 3 - 62 = 4.
  const auto isAnt = [&](int x, int y) {
    const TRGB c = back.At(x, y);
    return c == TRGB{0, 0, 255} || c == TRGB{0, 255, 0};
  };
  EXPECT_TRUE(isAnt(4, 10));
  EXPECT_FALSE(isAnt(3, 10));
  // Column 5 still belongs to picture column 22, as (5 + 62) / 3 = 22, but the outline is one
  // display pixel wide at any zoom, so only column 4 is coloured.
  EXPECT_FALSE(isAnt(5, 10));
}

}  // namespace
