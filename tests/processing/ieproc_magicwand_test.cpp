/*
 * Tests the magic wand, which selects pixels whose colour is close to that of a seed pixel. Three
 * entry points are run on small painted pictures: one fills a mask with the connected region, one
 * marks matching pixels anywhere, and one returns the region's outline as points. Masks are
 * compared as lists of pixels and outlines as lists of grid corners, so an outline ends one past
 * the last selected pixel.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "imagemodel/iemask.h"
#include "processing/iemagicwand.h"
#include "proc_support.h"

namespace {

using proctest::SetPx;
using proctest::Solid;

std::unique_ptr<TIEBitmap> Picture(int32_t w, int32_t h, TRGB background) {
  auto b = Solid(w, h, ie24RGB, 0);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) SetPx(*b, x, y, background);
  return b;
}

// A mask of the picture's size.
struct Mask : TIEMask {
  // One bit per pixel is enough for a selection of 0 and 1; a test that stores a larger value such
  // as 200 has to ask for 8 bits.
  explicit Mask(const TIEBitmap& b, int bits = 1) { AllocateBits(b.Width, b.Height, bits); }
};

// Pixels are listed row by row, so expected lists must be written in that order.
std::vector<std::pair<int32_t, int32_t>> Selected(const TIEMask& m) {
  std::vector<std::pair<int32_t, int32_t>> v;
  for (int32_t y = 0; y < m.Height; ++y)
    for (int32_t x = 0; x < m.Width; ++x)
      if (m.GetPixel(x, y)) v.push_back({x, y});
  return v;
}

// The points with repeated neighbours folded.
std::vector<TPoint> Corners(std::vector<TPoint> p) {
  // Only adjacent repeats are dropped, so the closing point, equal to the first one, stays in the
  // list.
  p.erase(std::unique(p.begin(), p.end()), p.end());
  return p;
}

const TRGB kGray{100, 100, 100};
const TRGB kRed{0, 0, 255};

TEST(MagicWandTest, UniformPictureIsSelectedWholeAndOutlinedAlongItsBorder) {
  auto b = Picture(100, 100, kGray);
  Mask m(*b);
  MagicWandFillMask(*b, 40, 60, false, 0, m, 1);
  EXPECT_EQ(Selected(m).size(), 100u * 100u);
  EXPECT_EQ(m.X1, 0);
  EXPECT_EQ(m.Y2, 99);
  const std::vector<TPoint> outline = MagicWandFill(*b, 40, 60, false, 0);
  EXPECT_EQ(Corners(outline), (std::vector<TPoint>{{0, 0}, {100, 0}, {100, 100}, {0, 100}, {0, 0}}));
}

// With tolerance 10, pixel 1 is off by 5, 10 and 10 and still matches. Pixels 2 and 3 are each off
// by 11 in a single channel, which is enough to exclude them.
TEST(MagicWandTest, ToleranceIsPerChannelAndInclusive) {
  auto b = Picture(4, 1, kGray);
  SetPx(*b, 1, 0, TRGB{105, 90, 110});  // blue, green, red
  SetPx(*b, 2, 0, TRGB{100, 100, 111});
  SetPx(*b, 3, 0, TRGB{100, 89, 100});
  Mask m(*b, 8);
  MagicWandGlobal(*b, 0, 0, 10, m, 200);
  EXPECT_EQ(Selected(m), (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {1, 0}}));
  EXPECT_EQ(m.GetPixel(1, 0), 200);
}

// The squares cover 1 to 3 and 4 to 6 on both axes and share only the grid corner (4, 4). The fill
// does not cross it and finds 9 pixels; the global search finds all 18.
TEST(MagicWandTest, RegionsTouchingAtACornerAreSeparateExceptGlobally) {
  // Two red squares meeting at one corner on gray.
  auto b = Picture(10, 10, kGray);
  for (int32_t y = 1; y <= 3; ++y)
    for (int32_t x = 1; x <= 3; ++x) SetPx(*b, x, y, kRed), SetPx(*b, x + 3, y + 3, kRed);
  Mask fill(*b), global(*b);
  MagicWandFillMask(*b, 2, 2, false, 0, fill, 1);
  MagicWandGlobal(*b, 2, 2, 0, global, 1);
  EXPECT_EQ(Selected(fill).size(), 9u);
  EXPECT_EQ(Selected(global).size(), 18u);
  EXPECT_EQ(Corners(MagicWandFill(*b, 2, 2, false, 0)), (std::vector<TPoint>{{1, 1}, {4, 1}, {4, 4}, {1, 4}, {1, 1}}));
}

TEST(MagicWandTest, MaxFilterGrowsTheMaskByAPixelWithinThePicture) {
  auto b = Picture(6, 5, kGray);
  SetPx(*b, 0, 0, kRed);
  SetPx(*b, 3, 2, kRed);
  SetPx(*b, 3, 3, kRed);
  Mask m(*b);
  MagicWandFillMask(*b, 3, 2, true, 0, m, 1);
  std::vector<std::pair<int32_t, int32_t>> want;
  // The region is (3, 2) and (3, 3), so one pixel of growth on every side, diagonals included,
  // gives columns 2 to 4 and rows 1 to 4.
  for (int32_t y = 1; y <= 4; ++y)
    for (int32_t x = 2; x <= 4; ++x) want.push_back({x, y});
  EXPECT_EQ(Selected(m), want);
  Mask corner(*b);
  MagicWandFillMask(*b, 0, 0, true, 0, corner, 1);
  EXPECT_EQ(Selected(corner), (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}}));
  // In the outline the growth stays inside the region's box: an L-shape
  // becomes its box.
  auto l = Picture(8, 8, kGray);
  SetPx(*l, 2, 2, kRed);
  SetPx(*l, 3, 2, kRed);
  SetPx(*l, 2, 3, kRed);
  EXPECT_EQ(Corners(MagicWandFill(*l, 2, 2, true, 0)), (std::vector<TPoint>{{2, 2}, {4, 2}, {4, 4}, {2, 4}, {2, 2}}));
}

TEST(MagicWandTest, SinglePixelIsOutlinedByItsSquare) {
  auto b = Picture(5, 5, kGray);
  SetPx(*b, 2, 3, kRed);
  // Each side contributes both of its end points, so corners appear twice here; the other tests
  // fold them with Corners.
  EXPECT_EQ(MagicWandFill(*b, 2, 3, false, 0),
            (std::vector<TPoint>{{2, 3}, {3, 3}, {3, 3}, {3, 4}, {3, 4}, {2, 4}, {2, 4}, {2, 3}}));
}

TEST(MagicWandTest, SeedsOutsideAndNegativeTolerancesDoNothing) {
  auto b = Picture(7, 5, kGray);
  // Column 7 and row 5 are the first ones outside the picture. INT32_MIN has no positive
  // counterpart in 32 bits, which catches code that negates the tolerance.
  for (auto [x, y, tol] : {std::tuple{7, 0, 10}, std::tuple{0, 5, 10}, std::tuple{-1, 0, 10}, std::tuple{0, -1, 10},
                           std::tuple{3, 3, -1}, std::tuple{3, 3, INT32_MIN}}) {
    Mask m(*b);
    MagicWandFillMask(*b, x, y, true, tol, m, 1);
    MagicWandGlobal(*b, x, y, tol, m, 1);
    EXPECT_TRUE(Selected(m).empty()) << x << "," << y << " " << tol;
    EXPECT_TRUE(m.IsEmpty());
    EXPECT_TRUE(MagicWandFill(*b, x, y, false, tol).empty());
  }
}

TEST(MagicWandTest, PalettePicturesMatchThroughTheirPalette) {
  auto b = Solid(6, 4, ie8p, 0);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 6; ++x) b->SetPixel8(x, y, x < 3 ? 1 : 2);
  b->Palette[1] = kRed;
  b->Palette[2] = kRed;  // another index, the same colour
  b->SetPixel8(5, 3, 3);
  b->Palette[3] = kGray;
  Mask m(*b);
  MagicWandFillMask(*b, 0, 0, false, 0, m, 1);
  // All 24 pixels but (5, 3) show red, through index 1 or 2.
  EXPECT_EQ(Selected(m).size(), 23u);
}

TEST(MagicWandTest, SparseTracedCellsGiveTheSameOutline) {
  // Ragged blobs: the outline traced with a bit per grid cell and with the
  // set of traced cells only must agree point for point.
  uint32_t seed = 12345;
  for (int round = 0; round < 20; ++round) {
    auto b = Picture(40, 30, kGray);
    for (int32_t y = 0; y < 30; ++y)
      for (int32_t x = 0; x < 40; ++x) {
        // Unsigned arithmetic wraps by definition, so every run draws the same blobs. The seed
        // carries over from round to round, which makes the blobs differ. The top three bits are
        // non-zero in about 7 of 8 cases and leave holes in the disc.
        seed = seed * 1664525u + 1013904223u;
        const int32_t dx = x - 20, dy = y - 15;
        if (dx * dx + dy * dy < 150 && (seed >> 29) != 0) SetPx(*b, x, y, kRed);
      }
    // The start pixel may have been one of the holes, so it is painted last.
    SetPx(*b, 20, 15, kRed);
    for (bool grow : {false, true}) {
      const auto dense = MagicWandFill(*b, 20, 15, grow, 0);
      const auto sparse = MagicWandFill(*b, 20, 15, grow, 0, 0);
      // Two empty outlines would also be equal.
      ASSERT_FALSE(dense.empty());
      EXPECT_EQ(dense, sparse) << round;
    }
  }
}

}  // namespace
