#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iemask.h"
#include "imagemodel/iemaskcanvas.h"
#include "pixeltest_util.h"

using pixeltest::Make;
using pixeltest::Row;

namespace {

void ExpectBox(const TIEMask& m, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  EXPECT_EQ(m.X1, x1);
  EXPECT_EQ(m.Y1, y1);
  EXPECT_EQ(m.X2, x2);
  EXPECT_EQ(m.Y2, y2);
}

TEST(Mask, FullFlagAfterFills) {
  TIEMask m;
  EXPECT_TRUE(m.IsEmpty());
  ASSERT_TRUE(m.AllocateBits(10, 4, 8));
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_FALSE(m.Full);
  m.Fill(255);
  EXPECT_TRUE(m.Full);
  m.Fill(254);
  EXPECT_FALSE(m.Full);

  ASSERT_TRUE(m.AllocateBits(10, 4, 1));
  m.Fill(255);
  EXPECT_TRUE(m.Full);
  m.Fill(0);  // a 1-bit mask filled with 0 selects nothing
  EXPECT_FALSE(m.Full);
  m.Fill(255);
  m.Empty();
  EXPECT_FALSE(m.Full);
  m.Fill(255);
  m.SetPixel(3, 3, 0);
  EXPECT_FALSE(m.Full);
  m.SyncFull();
  EXPECT_FALSE(m.Full);

  EXPECT_FALSE(m.AllocateBits(0, 4, 8));
  EXPECT_FALSE(m.AllocateBits(4, 4, 4));
  EXPECT_EQ(m.Bits, nullptr);
}

TEST(Mask, PixelsAndBox) {
  TIEMask m;
  ASSERT_TRUE(m.AllocateBits(20, 20, 8));
  m.SetPixel(5, 5, 0);
  EXPECT_TRUE(m.IsEmpty());
  m.SetPixel(5, 5, 200);
  ExpectBox(m, 5, 5, 5, 5);
  m.SetPixel(-1, 3, 9);  // outside: ignored
  m.SetPixel(7, 2, 1);
  ExpectBox(m, 5, 2, 7, 5);
  m.SetPixel(7, 2, 0);  // clearing never shrinks the box
  ExpectBox(m, 5, 2, 7, 5);
  m.SyncRect();
  ExpectBox(m, 5, 5, 5, 5);
  EXPECT_EQ(m.GetPixel(100, 5), 0);

  TIEMask b;
  ASSERT_TRUE(b.AllocateBits(16, 2, 1));
  b.SetPixel(9, 1, 1);
  EXPECT_EQ(b.GetPixel(9, 1), 64);
  EXPECT_TRUE(b.IsPointInside(9, 1));
  EXPECT_FALSE(b.IsPointInside(8, 1));
}

TEST(Mask, ResizeKeepsTheTopLeft) {
  TIEMask m;
  ASSERT_TRUE(m.AllocateBits(40, 6, 1));
  m.SetPixel(33, 1, 1);
  m.SetPixel(2, 5, 1);
  ASSERT_TRUE(m.Resize(36, 3));
  EXPECT_EQ(m.Width, 36);
  EXPECT_NE(m.GetPixel(33, 1), 0);
  EXPECT_EQ(m.GetPixel(2, 2), 0);
  ExpectBox(m, 2, 1, 33, 2);  // clipped to the new size
  EXPECT_FALSE(m.Resize(0, 3));
  EXPECT_EQ(m.Width, 36);  // a refused size keeps the mask
  EXPECT_NE(m.GetPixel(33, 1), 0);
}

TEST(Mask, PolygonsFillByScanLines) {
  TIEMask m;
  ASSERT_TRUE(m.AllocateBits(10, 10, 8));
  const TPoint square[] = {{2, 2}, {6, 2}, {6, 6}, {2, 6}};
  m.FillPolygons(255, square, 4);
  ExpectBox(m, 2, 2, 5, 5);
  for (int32_t y = 0; y < 10; ++y)
    for (int32_t x = 0; x < 10; ++x)
      ASSERT_EQ(m.GetPixel(x, y), (x >= 2 && x <= 5 && y >= 2 && y <= 5) ? 255 : 0) << x << "," << y;

  TIEMask two;
  ASSERT_TRUE(two.AllocateBits(10, 10, 8));
  const TPoint pair[] = {{0, 0}, {2, 0}, {2, 2}, {0, 2}, {TIEMask::kPolygonSeparator, 0},
                         {5, 5}, {7, 5}, {7, 7}, {5, 7}, {TIEMask::kPolygonSeparator, 0}};
  two.FillPolygons(7, pair, 10);
  EXPECT_EQ(two.GetPixel(1, 1), 7);
  EXPECT_EQ(two.GetPixel(6, 6), 7);
  EXPECT_EQ(two.GetPixel(3, 3), 0);
  EXPECT_EQ(two.GetPixel(2, 2), 0);
}

// Rows of a polygon above or below the mask are skipped, not piled onto
// its first or last row; huge coordinates do not make the fill walk them.
TEST(Mask, PolygonRowsOutsideTheMaskAreSkipped) {
  TIEMask m;
  ASSERT_TRUE(m.AllocateBits(10, 4, 8));
  const TPoint tall[] = {{1, -5}, {3, -5}, {3, 2}, {1, 2}};
  m.FillPolygons(255, tall, 4);
  EXPECT_EQ(m.GetPixel(1, 0), 255);
  EXPECT_EQ(m.GetPixel(2, 1), 255);
  EXPECT_EQ(m.GetPixel(2, 2), 0);

  TIEMask above;
  ASSERT_TRUE(above.AllocateBits(10, 4, 8));
  const TPoint outside[] = {{0, -9}, {9, -9}, {9, -2}, {0, -2}};
  above.FillPolygons(255, outside, 4);
  EXPECT_EQ(above.GetPixel(0, 0), 0);
  EXPECT_TRUE(above.IsEmpty());

  TIEMask huge;
  ASSERT_TRUE(huge.AllocateBits(8, 8, 1));
  const TPoint wide[] = {
      {-2000000000, -2000000000}, {2000000000, -2000000000}, {2000000000, 2000000000}, {-2000000000, 2000000000}};
  huge.FillPolygons(1, wide, 4);
  huge.SyncFull();
  EXPECT_TRUE(huge.Full);

  // Two edges from one corner across the whole coordinate range: ordering
  // them by slope multiplies differences of 32 bits each (a fuzz finding).
  TIEMask corner;
  ASSERT_TRUE(corner.AllocateBits(8, 8, 8));
  const TPoint triangle[] = {{INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX}, {INT32_MIN + 1, INT32_MAX}};
  corner.FillPolygons(255, triangle, 3);
  EXPECT_EQ(corner.GetPixel(0, 7), 255);
  EXPECT_EQ(corner.GetPixel(7, 0), 0);
}

TEST(Mask, TranslateReducesTheMoveWithoutCrop) {
  TIEMask m;
  ASSERT_TRUE(m.AllocateBits(20, 10, 8));
  m.SetPixel(3, 4, 200);
  m.SetPixel(5, 4, 100);
  int32_t dx = -10, dy = 0;
  m.Translate(dx, dy, false);
  EXPECT_EQ(dx, -3);
  EXPECT_EQ(m.GetPixel(0, 4), 200);
  EXPECT_EQ(m.GetPixel(2, 4), 100);
  EXPECT_EQ(m.GetPixel(3, 4), 0);
  ExpectBox(m, 0, 4, 2, 4);

  dx = INT32_MIN, dy = INT32_MAX;  // extreme moves are reduced, not wrapped
  m.Translate(dx, dy, false);
  EXPECT_EQ(dx, 0);
  EXPECT_EQ(dy, 5);
  EXPECT_EQ(m.GetPixel(0, 9), 200);

  TIEMask b;
  ASSERT_TRUE(b.AllocateBits(20, 10, 1));
  b.SetPixel(3, 4, 1);
  b.SetPixel(12, 6, 1);
  dx = 4, dy = 2;
  b.Translate(dx, dy, true);
  EXPECT_EQ(b.GetPixel(7, 6), 1);
  EXPECT_EQ(b.GetPixel(16, 8) != 0, true);
  EXPECT_EQ(b.GetPixel(3, 4), 0);
}

TEST(Mask, InvertSelectsTheRest) {
  TIEMask m;
  ASSERT_TRUE(m.AllocateBits(4, 4, 8));
  m.Invert(255);  // empty: nothing
  EXPECT_EQ(m.GetPixel(0, 0), 0);
  m.SetPixel(1, 1, 100);
  m.Invert(255);
  EXPECT_EQ(m.GetPixel(1, 1), 0);
  EXPECT_EQ(m.GetPixel(0, 0), 255);
  ExpectBox(m, 0, 0, 3, 3);
}

TEST(Mask, CopyFromBitmapIntersects) {
  TIEMask m;
  ASSERT_TRUE(m.AllocateBits(4, 4, 8));
  m.Fill(200);
  auto g = Make(3, 3, ie8g);
  g->Fill(255);
  g->SetPixel8(0, 0, 50);
  g->SetPixel8(1, 1, 0);
  m.CopyFromBitmap(*g, 2, 2, true);  // only the top-left 2 x 2 of g lands
  EXPECT_EQ(m.GetPixel(2, 2), 50);
  EXPECT_EQ(m.GetPixel(3, 3), 0);
  EXPECT_EQ(m.GetPixel(3, 2), 200);
  m.CopyFromBitmap(*g, -2, -2, true);  // negative placement stays inside
  EXPECT_EQ(m.GetPixel(0, 0), 200);
}

// Blending through an 8-bit mask: halfway at 128 (rounding down), the
// destination at 0 and the source exactly at 255.
TEST(Mask, CopyBitmapBlendsByTheMaskValue) {
  for (TIELocation loc : {ieInMemory, ieInTempFile}) {
    auto src = Make(4, 1, ie24RGB, loc);
    auto dst = Make(4, 1, ie24RGB, loc);
    src->Fill(0xC8C8C8);  // 200
    dst->Fill(0x0A0A0A);  // 10
    TIEMask m;
    ASSERT_TRUE(m.AllocateBits(4, 1, 8));
    m.SetPixel(0, 0, 128);
    m.SetPixel(1, 0, 255);
    m.SetPixel(3, 0, 1);
    m.SetPixel(2, 0, 0);
    m.CopyBitmap(*dst, *src, false, false, false);
    EXPECT_EQ(dst->GetPixelRGB(0, 0).r, 10 + 95);
    EXPECT_EQ(dst->GetPixelRGB(1, 0).g, 200);
    EXPECT_EQ(dst->GetPixelRGB(2, 0).b, 10);
    EXPECT_EQ(dst->GetPixelRGB(3, 0).b, 10);
  }
  auto src = Make(2, 1, ie8g);
  auto dst = Make(2, 1, ie8g);
  src->Fill(0);
  dst->Fill(255);
  TIEMask m;
  ASSERT_TRUE(m.AllocateBits(2, 1, 8));
  m.Fill(255);
  m.SyncRect();
  m.CopyBitmap(*dst, *src, false, false, false);
  EXPECT_EQ(dst->GetPixel8(0, 0), 0);
}

TEST(Mask, OneBitMaskCopiesSelectedPixels) {
  TIEMask m;
  ASSERT_TRUE(m.AllocateBits(3, 1, 1));
  m.SetPixel(1, 0, 1);
  for (TIEPixelFormat pf : {ie8g, ie24RGB, ieGray16, ie32f, ieCMYK, ieRGB48, ieCIELab}) {
    auto src = Make(3, 1, pf);
    auto dst = Make(3, 1, pf);
    const int32_t bytes = src->BitCount / 8 * 3;
    std::memset(Row(*src, 0), 0x11, size_t(bytes));
    std::memset(Row(*dst, 0), 0x22, size_t(bytes));
    m.CopyBitmap(*dst, *src, false, false, false);
    const int32_t px = src->BitCount / 8;
    EXPECT_EQ(Row(*dst, 0)[0], 0x22) << int(pf);
    EXPECT_EQ(Row(*dst, 0)[px], 0x11) << int(pf);
    EXPECT_EQ(Row(*dst, 0)[2 * px], 0x22) << int(pf);
  }
}

TEST(Mask, SelectionCutAndPaste) {
  auto image = Make(6, 6, ie24RGB);
  image->Fill(0x000000);
  image->SetPixelRGB(2, 2, TRGB{1, 2, 3});
  image->SetPixelRGB(3, 3, TRGB{4, 5, 6});
  TIEMask m;
  ASSERT_TRUE(m.AllocateBits(6, 6, 8));
  m.SetPixel(2, 2, 255);
  m.SetPixel(3, 3, 100);
  auto cut = Make(1, 1, ie24RGB);
  image->CopySelectionTo(*cut, m);
  ASSERT_EQ(cut->Width, 2);
  ASSERT_EQ(cut->Height, 2);
  EXPECT_EQ(cut->GetPixelRGB(0, 0), (TRGB{1, 2, 3}));
  EXPECT_EQ(cut->GetAlphaPixel(0, 0), 255);
  EXPECT_EQ(cut->GetAlphaPixel(1, 1), 100);
  EXPECT_EQ(cut->GetAlphaPixel(1, 0), 0);  // outside the selection
  EXPECT_FALSE(cut->AlphaChannel->Full);

  auto target = Make(6, 6, ie24RGB);
  target->Fill(0xFFFFFF);
  cut->CopyThroughMask(*target, m);
  EXPECT_EQ(target->GetPixelRGB(2, 2), (TRGB{1, 2, 3}));
  EXPECT_EQ(target->GetPixelRGB(3, 2), (TRGB{255, 255, 255}));
  // The alpha is pasted through the mask too: 255 where fully selected,
  // blended where partly, untouched outside.
  EXPECT_EQ(target->GetAlphaPixel(2, 2), 255);
  EXPECT_EQ(target->GetAlphaPixel(3, 3), 255 - 61);
  EXPECT_EQ(target->GetAlphaPixel(2, 3), 255);
}

// A raster that records what the mask draws.
class TRecordingCanvas : public TIEMaskCanvas {
 public:
  void PlotPixel(int32_t x, int32_t y, TRGB color) override { plotted.insert({{x, y}, color.r}); }
  void XorStretchBits(int32_t dstX, int32_t dstY, int32_t dstWidth, int32_t dstHeight, const uint8_t*, int32_t, int32_t,
                      int32_t, int32_t srcX, int32_t srcYBottomUp, int32_t srcWidth, int32_t srcHeight) override {
    xorCall = {dstX, dstY, dstWidth, dstHeight, srcX, srcYBottomUp, srcWidth, srcHeight};
  }
  std::set<std::pair<std::pair<int32_t, int32_t>, uint8_t>> plotted;
  std::vector<int32_t> xorCall;
};

TEST(MaskDisplay, OutlinePlotsOnlyTheBorder) {
  TIEMask m;
  ASSERT_TRUE(m.AllocateBits(10, 10, 8));
  const TPoint square[] = {{2, 2}, {7, 2}, {7, 7}, {2, 7}};
  m.FillPolygons(255, square, 4);  // pixels 2..6
  TRecordingCanvas canvas;
  m.DrawOutline(canvas, 0, 0, 10, 10, 0, 0, 10, 10, 0, 0x0000FF, 0x000000);
  std::set<std::pair<int32_t, int32_t>> points;
  for (const auto& p : canvas.plotted) points.insert(p.first);
  for (int32_t y = 2; y <= 6; ++y)
    for (int32_t x = 2; x <= 6; ++x) {
      const bool border = x == 2 || x == 6 || y == 2 || y == 6;
      EXPECT_EQ(points.count({x, y}) == 1, border) << x << "," << y;
    }
  EXPECT_EQ(points.size(), 16u);
  // The dash pattern: four pixels of the second colour, four of the first.
  // (x + y + phase) mod 8 below 4 takes the second colour (black here).
  EXPECT_EQ(canvas.plotted.count({{2, 2}, 255}), 1u);
  EXPECT_EQ(canvas.plotted.count({{2, 6}, 0}), 1u);

  TIEMask bits;
  ASSERT_TRUE(bits.AllocateBits(8, 8, 1));
  bits.SetPixel(1, 1, 1);
  bits.DrawInverting(canvas, 5, 6, 16, 16, 0, 2, 8, 4);
  EXPECT_EQ(canvas.xorCall, (std::vector<int32_t>{5, 6, 16, 16, 0, 2, 8, 4}));
}

// An outline placed at the ends of the device's coordinates: the parts
// beyond them are not drawn, and no position overflows (the sanitizer of
// the test build stops at a signed overflow).
TEST(MaskDisplay, OutlineAtTheEndsOfTheCoordinatesStopsThere) {
  TIEMask m;
  ASSERT_TRUE(m.AllocateBits(10, 10, 8));
  const TPoint square[] = {{2, 2}, {7, 2}, {7, 7}, {2, 7}};
  m.FillPolygons(255, square, 4);
  struct Case {
    int32_t xOff, yOff;
    size_t drawn;
  };
  // The border is the square's 16 pixels, columns and rows 2..6.
  for (const Case c : {Case{INT32_MAX - 4, 0, 3 + 3 + 3}, Case{INT32_MAX, 0, 0}, Case{0, INT32_MAX - 3, 5 + 2},
                       Case{INT32_MIN, 0, 16}, Case{INT32_MAX - 2, INT32_MIN, 5}}) {
    TRecordingCanvas canvas;
    m.DrawOutline(canvas, c.xOff, c.yOff, 10, 10, 0, 0, 10, 10, 0, 0x0000FF, 0x000000);
    EXPECT_EQ(canvas.plotted.size(), c.drawn) << c.xOff << "," << c.yOff;
    for (const auto& p : canvas.plotted) {
      EXPECT_GE(int64_t(p.first.first) - c.xOff, 2);
      EXPECT_LE(int64_t(p.first.first) - c.xOff, 6);
    }
  }
}

TEST(MaskDisplay, OverlayDarkensUnselectedInACheckerboard) {
  TIEMask m;
  ASSERT_TRUE(m.AllocateBits(4, 4, 8));
  m.SetPixel(0, 0, 255);
  TBitmap bmp;
  ASSERT_TRUE(bmp.SetPixelFormat(pf24bit));
  ASSERT_TRUE(bmp.SetSize(4, 4));
  for (int32_t y = 0; y < 4; ++y) std::memset(bmp.ScanLine(y), 200, 12);
  m.DrawOverlay(bmp, 0, 0, 4, 4, 0, 0, 4, 4);
  EXPECT_EQ(bmp.ScanLine(0)[0], 200);     // selected
  EXPECT_EQ(bmp.ScanLine(0)[3], 200);     // (1, 0): odd
  EXPECT_EQ(bmp.ScanLine(0)[6], 97);      // (2, 0): even, unselected
  EXPECT_EQ(bmp.ScanLine(1)[3], 97);      // (1, 1)
  EXPECT_EQ(bmp.ScanLine(3)[9 + 2], 97);  // (3, 3)

  // A display origin two pixels left of the bitmap: display column c shows
  // mask column c + 2, so the selected pixel is hidden and (0, 0) darkens.
  for (int32_t y = 0; y < 4; ++y) std::memset(bmp.ScanLine(y), 200, 12);
  m.SetPixel(2, 1, 255);
  m.DrawOverlay(bmp, -2, 0, 4, 4, 0, 0, 4, 4);
  EXPECT_EQ(bmp.ScanLine(0)[0], 97);
  EXPECT_EQ(bmp.ScanLine(1)[0], 200);  // (2, 1) of the mask: selected
  EXPECT_EQ(bmp.ScanLine(1)[3], 97);
  EXPECT_EQ(bmp.ScanLine(0)[6], 200);  // beyond the visible width
}

}  // namespace
