/*
 * Checks how pixels travel between buffers and how they survive changes of size, row alignment,
 * storage location and format. Coords gives each pixel a value that tells its origin, so a test
 * can see where a copied pixel came from. Many tests run on memory, temporary-file and
 * system-bitmap storage, because a size change or an Assign must give the same pixels wherever the
 * buffer lives. The alpha channel and the Full flag have to follow each operation, and a refused
 * operation must leave the buffer as it was.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iedibbitmap.h"
#include "imagemodel/iemask.h"
#include "pixeltest_util.h"

using pixeltest::Make;
using pixeltest::Pattern;
using pixeltest::Row;

namespace {

// An ie8g buffer whose pixel (x, y) is x + 16 y.
std::unique_ptr<TIEBitmap> Coords(int32_t w, int32_t h, TIELocation loc = ieInMemory) {
  auto b = Make(w, h, ie8g, loc);
  // Values are unique while the width is at most 16 and the height at most 16; a wider row would
  // repeat values of the next one.
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) Row(*b, y)[x] = uint8_t(x + 16 * y);
  // Row may have mapped rows of a temporary file, so they are released before the buffer is handed
  // to a test.
  b->ReleaseMappedRows();
  return b;
}

// One copy in the argument order of CopyRegionTo: source corner, destination corner, then width
// and height.
struct RegionCase {
  const char* name;
  int32_t sx, sy, dx, dy, w, h;
  // Expected destination row 0 after copying into a zeroed 6 x 1 target.
  std::vector<uint8_t> row0;
};

TEST(CopyRegionTo, ClipsToBothBuffers) {
  // The two negative starts are treated differently. A destination of -3 with width 5 drops three
  // columns, so source pixels 3 and 4 land at 0 and 1. A source of -1 is moved to 0 and the width
  // stays 2, so pixels 0 and 1 are copied and the destination does not shift.
  const RegionCase cases[] = {
      {"plain", 1, 0, 2, 0, 3, 1, {0, 0, 1, 2, 3, 0}},
      {"negative destination shifts the source", 0, 0, -3, 0, 5, 1, {3, 4, 0, 0, 0, 0}},
      {"negative source starts at 0 full width", -1, 0, 0, 0, 2, 1, {0, 1, 0, 0, 0, 0}},
      {"clipped at the right of the target", 0, 0, 4, 0, 6, 1, {0, 0, 0, 0, 0, 1}},
      // Regions that lie wholly outside copy nothing (no edge column).
      {"source start beyond the right edge", 9, 0, 0, 0, 3, 1, {0, 0, 0, 0, 0, 0}},
      {"destination start beyond the right edge", 0, 0, 6, 0, 3, 1, {0, 0, 0, 0, 0, 0}},
      {"destination below the target", 0, 0, 0, 5, 3, 1, {0, 0, 0, 0, 0, 0}},
      {"region wholly left of the source", -10, 0, 0, 0, 4, 1, {0, 0, 0, 0, 0, 0}},
      {"zero width", 0, 0, 0, 0, 0, 1, {0, 0, 0, 0, 0, 0}},
  };
  auto src = Coords(6, 2);
  for (const RegionCase& c : cases) {
    auto dst = Make(6, 1, ie8g);
    dst->Fill(0);
    src->CopyRegionTo(*dst, c.sx, c.sy, c.dx, c.dy, c.w, c.h);
    EXPECT_EQ(std::vector<uint8_t>(Row(*dst, 0), Row(*dst, 0) + 6), c.row0) << c.name;
  }
}

TEST(CopyRegionTo, FormatPairs) {
  auto bw = Make(10, 1, ie1g);
  Row(*bw, 0)[0] = 0xA0;  // pixels 0 and 2 white
  auto rgb = Make(4, 1, ie24RGB);
  // A TColor holds blue in its highest byte and red in its lowest, so 0x123456 reads back as the
  // TRGB triple 0x12, 0x34, 0x56. Pixel 3 lies outside the three copied columns and must keep it.
  rgb->Fill(0x123456);
  bw->CopyRegionTo(*rgb, 0, 0, 0, 0, 3, 1);
  EXPECT_EQ(rgb->GetPixelRGB(0, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(rgb->GetPixelRGB(1, 0), (TRGB{0, 0, 0}));
  EXPECT_EQ(rgb->GetPixelRGB(3, 0), (TRGB{0x12, 0x34, 0x56}));

  auto gray = Coords(4, 1);
  gray->CopyRegionTo(*rgb, 0, 0, 0, 0, 4, 1);  // 8g -> 24RGB copies nothing
  EXPECT_EQ(rgb->GetPixelRGB(3, 0), (TRGB{0x12, 0x34, 0x56}));

  auto bw2 = Make(16, 1, ie1g);
  bw2->Fill(0);
  bw->CopyRegionTo(*bw2, 0, 0, 5, 0, 3, 1);  // bits 101 at bit 5
  EXPECT_EQ(Row(*bw2, 0)[0], 0x05);

  auto a = Make(3, 1, ieRGBA32);
  auto b = Make(3, 1, ieRGBA32);
  std::memcpy(Row(*a, 0), "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12);
  std::memset(Row(*b, 0), 0, 12);
  // Starting at pixel 1 skips four bytes, and the two pixels are copied as eight bytes with the
  // fourth byte of each included.
  a->CopyRegionTo(*b, 1, 0, 0, 0, 2, 1);
  EXPECT_EQ(std::memcmp(Row(*b, 0), "\x05\x06\x07\x08\x09\x0a\x0b\x0c", 8), 0);
}

TEST(CopyRegionTo, WithinOneTemporaryFileBuffer) {
  auto b = Coords(4, 4, ieInTempFile);
  ASSERT_EQ(b->Location, ieInTempFile);
  // Source and target overlap. Copied from the top down without a buffer, row 0 would be read
  // again from row 1 and end up in every row, so (1, 3) would be 1 instead of 33, the old value of
  // (1, 2).
  b->CopyRegionTo(*b, 0, 0, 0, 1, 4, 3);  // downwards: rows must not smear
  EXPECT_EQ(b->GetPixel8(1, 1), 1);
  EXPECT_EQ(b->GetPixel8(1, 2), 17);
  EXPECT_EQ(b->GetPixel8(1, 3), 33);
}

TEST(CanvasSize, CentreAndBottomAnchors) {
  auto b = Make(100, 100, ie8g);
  // The largest value is 99 + 99 = 198, so the border value 250 cannot be mistaken for an old
  // pixel.
  for (int32_t y = 0; y < 100; ++y)
    for (int32_t x = 0; x < 100; ++x) Row(*b, y)[x] = uint8_t((x + y) % 200);
  b->GetAlphaChannel()->Fill(77);
  // Horizontal anchor 1 centres: the 20 new columns are split, 10 on each side. Vertical anchor 2
  // keeps the bottom: the 20 surplus rows go from the top, so new row 0 is old row 20. The border
  // gets 250 in the image and 9 in the alpha channel.
  ASSERT_TRUE(b->SetCanvasSize(120, 80, 250, 9, 1, 2));
  ASSERT_EQ(b->Width, 120);
  ASSERT_EQ(b->Height, 80);
  for (int32_t y = 0; y < 80; ++y) {
    for (int32_t x = 0; x < 120; ++x) {
      const bool old = x >= 10 && x < 110;
      const int expected = old ? (x - 10 + y + 20) % 200 : 250;
      ASSERT_EQ(b->GetPixel8(x, y), expected) << x << "," << y;
      ASSERT_EQ(b->GetAlphaPixel(x, y), old ? 77 : 9) << x << "," << y;
    }
  }
}

TEST(SizeChanges, SetWidthKeepsColumnsAtEveryLocation) {
  for (TIELocation loc : {ieInMemory, ieInTempFile}) {
    auto b = Coords(10, 3, loc);
    // Full is forced on so that its loss is visible: the added columns were never filled, so the
    // flag may not survive the widening.
    b->SetFull(true);
    // The marker sits in the last old column and row, the place that a wrong row length would
    // misplace first.
    b->GetAlphaChannel()->SetPixel8(9, 2, 5);
    ASSERT_TRUE(b->SetWidth(12));
    EXPECT_EQ(b->Width, 12);
    EXPECT_FALSE(b->Full);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 10; ++x) ASSERT_EQ(b->GetPixel8(x, y), x + 16 * y);
    ASSERT_TRUE(b->HasAlphaChannel());
    EXPECT_EQ(b->AlphaChannel->Width, 12);
    EXPECT_EQ(b->GetAlphaPixel(9, 2), 5);

    ASSERT_TRUE(b->SetHeight(2));
    EXPECT_EQ(b->Height, 2);
    EXPECT_EQ(b->GetPixel8(3, 1), 19);
    EXPECT_EQ(b->AlphaChannel->Height, 2);
  }
}

// A failed allocation leaves the pixels where they were and says so.
TEST(SizeChanges, FailedAllocationKeepsThePixels) {
  auto b = Coords(6, 4);
  b->AllocationKind = TIEAllocationKind(9);  // no allocator: every new block fails
  EXPECT_FALSE(b->SetWidth(8));
  EXPECT_FALSE(b->SetHeight(8));
  EXPECT_FALSE(b->SetRowAlign(8));
  EXPECT_EQ(b->Width, 6);
  EXPECT_EQ(b->Height, 4);
  EXPECT_EQ(b->GetPixel8(5, 3), 5 + 48);
  b->AllocationKind = iakLargeAlloc;  // the block was allocated that way

  auto f = Make(4, 4, ie32f);
  // 0.25 has an exact binary form, so the comparison after the refused move can be exact.
  f->SetPixelFloat(3, 3, 0.25f);
  EXPECT_FALSE(f->SetLocation(ieTBitmap));  // a system bitmap holds no floats
  EXPECT_EQ(f->Location, ieInMemory);
  EXPECT_EQ(f->GetPixelFloat(3, 3), 0.25f);
}

TEST(SizeChanges, SetRowAlignOnlyInMemory) {
  auto b = Make(3, 2, ie24RGB);
  Pattern(*b);
  std::vector<uint8_t> before(Row(*b, 1), Row(*b, 1) + 9);
  // Three pixels take 9 bytes, rounded up to 12 by 32-bit alignment. With 8-bit alignment rows are
  // 9 bytes long, so row 1 starts at byte 9 instead of 12 and its bytes have to move.
  EXPECT_EQ(b->RowLen, 12);
  ASSERT_TRUE(b->SetRowAlign(8));
  EXPECT_EQ(b->RowLen, 9);
  EXPECT_EQ(std::vector<uint8_t>(Row(*b, 1), Row(*b, 1) + 9), before);
  EXPECT_TRUE(b->Reallocate);

  auto t = Make(3, 2, ie24RGB, ieInTempFile);
  // A temporary-file buffer accepts the call and sets Reallocate but keeps its 32-bit alignment,
  // so a true result does not mean that RowLen changed.
  ASSERT_TRUE(t->SetRowAlign(8));
  EXPECT_EQ(t->RowLen, 12);
  EXPECT_EQ(t->RowAlign, 32);
  EXPECT_TRUE(t->Reallocate);
  EXPECT_FALSE(b->SetRowAlign(3));
}

TEST(SizeChanges, SetLocationMovesPixelsAndAlpha) {
  auto b = Coords(5, 5);
  b->SetAlphaPixel(4, 4, 3);
  TIEBitmap* alpha = b->AlphaChannel.get();
  b->MemoryThreshold = 0;  // larger than the threshold: the move sticks
  ASSERT_TRUE(b->SetLocation(ieInTempFile));
  EXPECT_EQ(b->Location, ieInTempFile);
  EXPECT_EQ(b->GetPixel8(4, 4), 68);
  EXPECT_EQ(b->AlphaChannel.get(), alpha);  // taken over, not copied
  // The threshold keeps a large buffer in its file.
  ASSERT_TRUE(b->SetLocation(ieInMemory));
  // The call returned true although the buffer stayed in its file. Callers must read Location to
  // learn where the pixels are.
  EXPECT_EQ(b->Location, ieInTempFile);
  b->MemoryThreshold = int64_t(1) << 40;
  ASSERT_TRUE(b->SetLocation(ieInMemory));
  EXPECT_EQ(b->Location, ieInMemory);
  EXPECT_EQ(b->GetPixel8(3, 2), 35);
}

TEST(Fills, FullFlagAndValuesPerFormat) {
  auto g = Make(3, 3, ie8g);
  g->Fill(255);
  EXPECT_TRUE(g->Full);
  g->Fill(254);
  EXPECT_FALSE(g->Full);
  // The last two coordinates are a corner, not a size, and are clipped: -5 to 10 becomes 0 to 2,
  // which covers the whole picture.
  g->FillRect(-5, -5, 10, 10, 255);
  EXPECT_FALSE(g->Full);  // FillRect leaves Full alone
  EXPECT_EQ(g->GetPixel8(2, 2), 255);

  auto f = Make(2, 2, ie32f);
  f->Fill(0.5);
  EXPECT_FALSE(f->Full);
  EXPECT_EQ(f->GetPixelFloat(1, 1), 0.5f);
  // Both corners are inclusive, so equal corners fill exactly one pixel rather than none.
  f->FillRect(0, 0, 0, 0, 0.25);
  EXPECT_EQ(f->GetPixelFloat(0, 0), 0.25f);
  f->Fill(1.0);
  EXPECT_TRUE(f->Full);

  for (TIELocation loc : {ieInMemory, ieInTempFile}) {
    auto rgb = Make(5, 3, ie24RGB, loc);
    rgb->Fill(0x0000FF);  // red as a window colour
    EXPECT_EQ(rgb->GetPixelRGB(4, 2), (TRGB{0, 0, 255}));
    rgb->FillRect(1, 1, 2, 1, 0x00FF00);
    EXPECT_EQ(rgb->GetPixelRGB(2, 1), (TRGB{0, 255, 0}));
    EXPECT_EQ(rgb->GetPixelRGB(3, 1), (TRGB{0, 0, 255}));
  }

  auto rgba = Make(2, 2, ieRGBA32);
  std::memset(Row(*rgba, 0), 0, 8);
  Row(*rgba, 0)[3] = 40;
  Row(*rgba, 0)[7] = 50;
  rgba->Fill(0xFFFFFF);
  EXPECT_EQ(Row(*rgba, 1)[3], 40);  // row 0's alpha repeated in every row
  EXPECT_EQ(Row(*rgba, 1)[7], 50);
  EXPECT_EQ(Row(*rgba, 1)[4], 255);

  auto bw = Make(9, 2, ie1g);
  bw->Fill(1);
  EXPECT_TRUE(bw->Full);
  // The right edge 20 is clipped to column 8, whose bit is the top one of byte 1; byte 0 must keep
  // all its pixels.
  bw->FillRect(8, 1, 20, 1, 0);
  EXPECT_EQ(Row(*bw, 1)[1] & 0x80, 0);
  EXPECT_EQ(Row(*bw, 1)[0], 0xFF);

  // The colour formats take the colour through their own encodings.
  auto cmyk = Make(2, 1, ieCMYK);
  cmyk->Fill(0xFFFFFF);
  EXPECT_TRUE(cmyk->Full);
  EXPECT_EQ(cmyk->GetPixelCMYK(1, 0), (TCMYK{255, 255, 255, 255}));
  cmyk->FillRect(0, 0, 0, 0, 0x0000FF);
  EXPECT_EQ(cmyk->GetPixelAsRGB(0, 0), (TRGB{0, 0, 255}));
  auto lab = Make(2, 1, ieCIELab);
  lab->Fill(0xFFFFFF);
  EXPECT_EQ(lab->GetPixelAsRGB(1, 0), (TRGB{255, 255, 255}));
  auto rgb48 = Make(1, 1, ieRGB48);
  // An 8-bit component is repeated in both bytes of the word, 0xAB becoming 0xABAB, so that 0xFF
  // reaches the full 0xFFFF.
  rgb48->Fill(0x0000AB);
  EXPECT_EQ(rgb48->GetPixelRGB48(0, 0), (TIERGB48Words{0xABAB, 0, 0}));

  auto g16 = Make(2, 1, ieGray16);
  g16->Fill(65535);
  EXPECT_TRUE(g16->Full);
  g16->Fill(1e30);  // far beyond the range: clamped, not undefined
  EXPECT_EQ(g16->GetPixelGray16(0, 0), 0xFFFF);
}

TEST(MoveRegion, FillsTheLeftAreaFirst) {
  auto b = Coords(4, 1);
  // Columns 0 to 1 move to start at column 1. The source area is filled with 200 before the saved
  // pixels are put down; filling last would overwrite the 0 that has just arrived in column 1.
  // Column 3 is not involved.
  b->MoveRegion(0, 0, 1, 0, 1, 0, 200);
  EXPECT_EQ(std::vector<uint8_t>(Row(*b, 0), Row(*b, 0) + 4), (std::vector<uint8_t>{200, 0, 1, 3}));
}

TEST(Assign, CopiesAlphaOrItsAbsence) {
  auto src = Coords(4, 3);
  src->SetFull(true);
  auto dst = Make(2, 2, ie24RGB);
  // The target gets a channel beforehand, so Assign has to remove it: a source without alpha
  // leaves a target without alpha.
  dst->GetAlphaChannel();
  ASSERT_TRUE(dst->Assign(*src));
  EXPECT_FALSE(dst->HasAlphaChannel());
  EXPECT_EQ(dst->PixelFormat, ie8g);
  EXPECT_TRUE(dst->Full);
  EXPECT_EQ(dst->GetPixel8(3, 2), 35);

  src->SetAlphaPixel(1, 1, 12);
  ASSERT_TRUE(dst->Assign(*src));
  ASSERT_TRUE(dst->HasAlphaChannel());
  EXPECT_EQ(dst->GetAlphaPixel(1, 1), 12);
  // The channel is duplicated. A shared one would let later alpha writes to one image show in the
  // other.
  EXPECT_NE(dst->AlphaChannel.get(), src->AlphaChannel.get());

  auto keep = Make(4, 3, ie24RGB);
  keep->SetAlphaPixel(0, 0, 1);
  auto plain = Coords(4, 3);
  // Unlike Assign, AssignImage replaces pixels and format but leaves the target's own alpha in
  // place.
  ASSERT_TRUE(keep->AssignImage(*plain));
  ASSERT_TRUE(keep->HasAlphaChannel());
  EXPECT_EQ(keep->GetAlphaPixel(0, 0), 1);
  EXPECT_EQ(keep->GetPixel8(2, 1), 18);
}

TEST(Assign, PaletteAndTemporaryFiles) {
  auto src = Make(3, 2, ie8p, ieInTempFile);
  ASSERT_EQ(src->Location, ieInTempFile);
  Pattern(*src);
  src->Palette[5] = TRGB{9, 8, 7};
  auto dst = Make(1, 1, ie8g, ieInTempFile);
  ASSERT_TRUE(dst->Assign(*src));
  EXPECT_EQ(dst->Location, ieInTempFile);
  EXPECT_EQ(dst->Palette[5], (TRGB{9, 8, 7}));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(dst->GetPixel8(x, y), src->GetPixel8(x, y));
  // Both buffers must be back in read and write access, or a later pixel write to either could
  // fail.
  EXPECT_EQ(src->Access, ieaRead | ieaWrite);
  EXPECT_EQ(dst->Access, ieaRead | ieaWrite);
}

TEST(MaskExchange, CopyToMaskAndBack) {
  auto rgb = Make(3, 1, ie24RGB);
  rgb->Fill(0xFFFFFF);
  rgb->SetPixelRGB(1, 0, TRGB{0, 0, 255});
  TIEMask m;
  rgb->CopyToMask(m);
  EXPECT_EQ(m.BitsPerPixel, 8);
  EXPECT_EQ(m.GetPixel(0, 0), 255);
  EXPECT_EQ(m.GetPixel(1, 0), GrayLevel(TRGB{0, 0, 255}));

  auto g = Coords(5, 2);
  // The mask still holds the 3 x 1 picture from before, so this copy must also change its size to
  // 5 x 2. Pixel (4, 1) is 4 + 16 = 20.
  g->CopyToMask(m);
  EXPECT_EQ(m.GetPixel(4, 1), 20);
  auto back = Make(1, 1, ie24RGB);
  back->CopyFromMask(&m);
  EXPECT_EQ(back->PixelFormat, ie8g);
  EXPECT_EQ(back->GetPixel8(4, 1), 20);

  // A null mask counts as everything selected: the buffer becomes 255 throughout and Full is set.
  back->CopyFromMask(nullptr);
  EXPECT_EQ(back->GetPixel8(0, 0), 255);
  EXPECT_TRUE(back->Full);
}

}  // namespace

namespace {

// The system-bitmap location: moves there and back, size changes and
// copies keep the pixels and the palette.
TEST(SystemBitmapLocation, MovesResizesAndCopies) {
  auto b = Make(5, 3, ie24RGB);
  b->Fill(0x102030);
  b->SetPixelRGB(4, 2, TRGB{1, 2, 3});
  ASSERT_TRUE(b->SetLocation(ieTBitmap));
  ASSERT_EQ(b->Location, ieTBitmap);
  ASSERT_NE(b->VclBitmap, nullptr);
  EXPECT_EQ(b->GetPixelRGB(4, 2), (TRGB{1, 2, 3}));
  EXPECT_EQ(b->GetPixelRGB(0, 0), (TRGB{0x10, 0x20, 0x30}));

  ASSERT_TRUE(b->SetWidth(7));
  EXPECT_EQ(b->GetWidth(), 7);
  EXPECT_EQ(b->VclBitmap->Width(), 7);
  EXPECT_EQ(b->GetPixelRGB(4, 2), (TRGB{1, 2, 3}));
  ASSERT_TRUE(b->SetHeight(2));
  EXPECT_EQ(b->GetHeight(), 2);
  EXPECT_EQ(b->GetPixelRGB(3, 1), (TRGB{0x10, 0x20, 0x30}));

  auto pal = Make(2, 2, ie8p);
  pal->Palette[3] = TRGB{7, 8, 9};
  pal->SetPixel8(1, 1, 3);
  // The target stays a system bitmap while its format changes from ie24RGB to ie8p, so the palette
  // has to arrive with the pixels. Moving back to memory afterwards must carry it along again.
  ASSERT_TRUE(b->Assign(*pal));
  EXPECT_EQ(b->GetPixelFormat(), ie8p);
  EXPECT_EQ(b->GetPixelAsRGB(1, 1), (TRGB{7, 8, 9}));

  ASSERT_TRUE(b->SetLocation(ieInMemory));
  EXPECT_EQ(b->Location, ieInMemory);
  EXPECT_EQ(b->GetPixelAsRGB(1, 1), (TRGB{7, 8, 9}));

  auto g = Make(3, 3, ie8g);
  ASSERT_TRUE(g->SetLocation(ieTBitmap));
  g->Fill(77);
  EXPECT_EQ(g->GetPixel8(2, 2), 77);
  // The move must not turn a gray picture into a palette one, which also has 8 bits per pixel.
  EXPECT_EQ(g->GetPixelFormat(), ie8g);
}

}  // namespace

namespace {

TEST(DibExchange, CopyFromDibTakesSizeFormatAndRows) {
  TIEDibbitmap dib;
  ASSERT_TRUE(dib.Allocate(5, 3, ie24RGB));
  // Each row has its own value, 10, 20 and 30, so rows taken in reverse order would be noticed.
  for (int32_t y = 0; y < 3; ++y) std::memset(dib.GetScanline(y), 10 * (y + 1), size_t(dib.RowLen));
  auto b = Make(1, 1, ie8g);
  ASSERT_TRUE(b->CopyFromDib(&dib));
  EXPECT_EQ(b->PixelFormat, ie24RGB);
  EXPECT_EQ(b->Width, 5);
  EXPECT_EQ(b->GetPixelRGB(4, 2), (TRGB{30, 30, 30}));
  EXPECT_EQ(b->GetPixelRGB(0, 0), (TRGB{10, 10, 10}));
  EXPECT_FALSE(b->CopyFromDib(nullptr));
}

}  // namespace
