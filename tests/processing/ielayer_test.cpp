/*
 * Checks a layer's saved record, its rotation, its screen mapping, what Assign carries over and
 * which layer frees a bitmap. The record tests write a layer to a memory stream and load it back,
 * first intact and then with one thing damaged at a time, where a refused load has to leave the
 * target's identity and name alone. Most layers here are built without a view; the coordinate
 * conversions need one for its zoom and throw std::logic_error when there is none.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "imagemodel/iestreams.h"
#include "processing/ielayer.h"
#include "processing/iememview.h"
#include "proc_support.h"

namespace {

// Copied with memcpy because a field may sit at an unaligned offset; the value is read in host
// byte order, and the caller makes sure that four bytes exist at that offset.
int32_t LengthAt(const TMemoryStream& s, size_t at) {
  int32_t v;
  std::memcpy(&v, s.Memory() + at, 4);
  return v;
}

TEST(LayerTest, RecordHoldsItsOwnLengthAndRoundTrips) {
  TIELayer a(nullptr, nullptr, false);
  a.Name = "abc";
  a.Width = 200;
  a.Height = -3;
  a.Visible = false;
  a.Opacity = 77;
  a.PosX = -5;
  a.PosY = 9;
  a.ScreenRect = TRect{1, 2, 3, 4};
  a.Magnifier = TIEMagnifier{true, 3.5, 1, 0};
  a.BlendOperation = ieboScreen;
  a.ResampleFilter = rfBicubic;
  a.UseResampleFilter = true;
  a.ActsAsMask = true;
  a.DimOutside = true;
  a.Rotate = 12.5;
  a.RotateCenterX = 0.25;
  a.RotateCenterY = 0.75;
  TMemoryStream s;
  a.SaveToStream(s);
  // Stops here if the size is wrong, since the checks below read the raw bytes. The length field
  // counts itself and the three bytes of the name, so it equals the whole stream size.
  ASSERT_EQ(s.Size(), 125);
  EXPECT_EQ(LengthAt(s, 0), 125);
  EXPECT_EQ(std::memcmp(s.Memory() + 4, a.GUID.data(), 16), 0);

  TIELayer b(nullptr, nullptr, false);
  s.SetPosition(0);
  ASSERT_TRUE(b.LoadFromStream(s));
  EXPECT_EQ(s.Position(), 125);
  EXPECT_EQ(b.GUID, a.GUID);
  EXPECT_EQ(b.Name, "abc");
  EXPECT_EQ(b.Width, 200);
  EXPECT_EQ(b.Height, -3);
  EXPECT_FALSE(b.Visible);
  EXPECT_EQ(b.Opacity, 77);
  EXPECT_EQ(b.PosX, -5);
  EXPECT_EQ(b.ScreenRect, (TRect{1, 2, 3, 4}));
  EXPECT_TRUE(b.Magnifier.Enabled);
  EXPECT_EQ(b.Magnifier.Factor, 3.5);
  EXPECT_EQ(b.Magnifier.Shape, 1);
  EXPECT_EQ(b.Magnifier.Source, 0);
  EXPECT_EQ(b.BlendOperation, ieboScreen);
  EXPECT_EQ(b.ResampleFilter, rfBicubic);
  EXPECT_TRUE(b.UseResampleFilter);
  EXPECT_TRUE(b.ActsAsMask);
  EXPECT_TRUE(b.DimOutside);
  EXPECT_EQ(b.Rotate, 12.5);
  EXPECT_EQ(b.RotateCenterY, 0.75);
}

TEST(LayerTest, BadRecordsLeaveTheLayerUntouched) {
  TIELayer src(nullptr, nullptr, false);
  src.Name = "abc";
  TMemoryStream good;
  src.SaveToStream(good);
  struct Case {
    const char* what;
    int32_t length;      // written into the length field
    int64_t truncateTo;  // stream size afterwards (-1: as written)
    int32_t nameLength;  // written into the name length field (-2: as written)
  };
  // An intact record is 125 bytes, so 126 reaches one byte past the stream. The name must also
  // fill its record exactly: a name length of 2 where three bytes were written is refused, just
  // like one that runs too far.
  const Case cases[] = {
      {"length below the header", 4, -1, -2}, {"length below the fixed part", 100, -1, -2},
      {"length past the end", 126, -1, -2},   {"negative length", -1, -1, -2},
      {"truncated record", 125, 60, -2},      {"name longer than the record", 125, -1, 1000},
      {"negative name length", 125, -1, -7},  {"name shorter than the record", 125, -1, 2},
  };
  for (const Case& c : cases) {
    TMemoryStream s;
    s.WriteBuffer(good.Memory(), good.Size());
    std::memcpy(s.Memory(), &c.length, 4);
    // The name length sits at byte 92 of the record, so a change to the layout before the name has
    // to be followed here.
    if (c.nameLength != -2) std::memcpy(s.Memory() + 92, &c.nameLength, 4);
    if (c.truncateTo >= 0) s.SetSize(c.truncateTo);
    s.SetPosition(0);
    TIELayer dst(nullptr, nullptr, false);
    // The good record carries another GUID, so a loader that stored fields before it had checked
    // the whole record would be caught by the comparison below.
    const TIEGUID before = dst.GUID;
    EXPECT_FALSE(dst.LoadFromStream(s)) << c.what;
    EXPECT_EQ(dst.GUID, before) << c.what;
    EXPECT_EQ(dst.Name, "") << c.what;
  }
}

TEST(LayerTest, RotationStoresWholeTurnsAsZero) {
  TIELayer l(nullptr, nullptr, false);
  // Only exact multiples of 360 become 0. Other angles are not reduced: 450 stays 450 rather than
  // turning into 90.
  const std::pair<double, double> cases[] = {
      {720.0, 0.0}, {-360.0, 0.0}, {360.5, 360.5}, {450.0, 450.0}, {-90.0, -90.0}};
  for (auto [in, out] : cases) {
    l.SetRotate(in);
    EXPECT_EQ(l.Rotate, out) << in;
  }
}

TEST(LayerTest, DisplaySizeAndScreenConversions) {
  TIEMemView view(proctest::Gradient(100, 50));
  TIELayer& l = view.GetLayer(0);
  EXPECT_EQ(l.GetWidth(), 100);
  EXPECT_EQ(l.GetHeight(), 50);
  l.Width = 200;
  EXPECT_EQ(l.GetWidth(), 200);
  // Two screen pixels per bitmap pixel at zoom 1.
  EXPECT_EQ(l.ScreenToBitmapX(0), 0);
  EXPECT_EQ(l.ScreenToBitmapX(1), 0);
  EXPECT_EQ(l.ScreenToBitmapX(2), 1);
  // 199 * 100 / 200 is 99.5, which is cut down to 99, the last column of the bitmap.
  EXPECT_EQ(l.ScreenToBitmapX(199), 99);
  EXPECT_EQ(l.BitmapToScreenX(10), 20);
  l.PosY = 5;
  view.ZoomY = 2.0;
  // The position is added before the zoom: bitmap row 1 shows at (1 + 5) * 2 = 12, and going back,
  // 12 / 2 - 5 = 1.
  EXPECT_EQ(l.ScreenToBitmapY(10), 0);
  EXPECT_EQ(l.ScreenToBitmapY(12), 1);
  EXPECT_EQ(l.BitmapToScreenY(1), 12);
  TIELayer orphan(nullptr, nullptr, false);
  EXPECT_THROW(orphan.ScreenToBitmapX(0), std::logic_error);
}

TEST(LayerTest, AssignCopiesSettingsAndPixelsButNotIdentity) {
  TIELayer a(nullptr, proctest::Gradient(4, 3).release(), true);
  a.Opacity = 10;
  a.Name = "n";
  a.Rotate = 30;
  a.DataBlock = std::make_shared<std::vector<uint8_t>>(3, 7);
  TIELayer b(nullptr, nullptr, false);
  b.Assign(a);
  EXPECT_EQ(b.Opacity, 10);
  EXPECT_EQ(b.Name, "n");
  // Rotation stays behind along with the GUID, although the other settings checked here are
  // copied.
  EXPECT_EQ(b.Rotate, 0.0);
  EXPECT_NE(b.GUID, a.GUID);
  // This compares shared pointers, so both layers must hold the very same block and not two equal
  // copies.
  EXPECT_EQ(b.DataBlock, a.DataBlock);
  ASSERT_EQ(b.Bitmap->Width, 4);
  EXPECT_EQ(proctest::Px(*b.Bitmap, 2, 1), proctest::Px(*a.Bitmap, 2, 1));
}

// A layer frees only the bitmap it owns: a borrowed one outlives it (the
// sanitizer sees a wrong free), also when the layer was first given it
// whole; bitmaps trade hands only between two owners.
TEST(LayerTest, FreesOnlyTheBitmapItOwns) {
  TIEBitmap outside;
  ASSERT_TRUE(outside.Allocate(3, 2, ie24RGB));
  {
    TIELayer given(nullptr, &outside, true);
    EXPECT_TRUE(given.OwnsBitmap());
    // Borrowing the bitmap the layer already holds must only give up ownership. Freeing the old
    // pointer first would destroy a stack object that is still in use.
    given.BorrowBitmap(&outside);
    EXPECT_FALSE(given.OwnsBitmap());
    EXPECT_EQ(given.Bitmap, &outside);
  }
  TIELayer owner(nullptr, nullptr, false);
  TIELayer borrower(nullptr, nullptr, false);
  borrower.BorrowBitmap(&outside);  // its own empty buffer is freed
  TIEBitmap* before = owner.Bitmap;
  // One side only borrows, so the swap must do nothing; otherwise the owner would end up freeing a
  // bitmap that belongs to this function.
  owner.SwapBitmap(borrower);
  EXPECT_EQ(owner.Bitmap, before);
  EXPECT_EQ(borrower.Bitmap, &outside);
  TIELayer other(nullptr, nullptr, false);
  TIEBitmap* theirs = other.Bitmap;
  owner.SwapBitmap(other);
  EXPECT_EQ(owner.Bitmap, theirs);
  EXPECT_EQ(other.Bitmap, before);
  EXPECT_TRUE(owner.OwnsBitmap());
  EXPECT_TRUE(other.OwnsBitmap());
  EXPECT_EQ(outside.Width, 3);
}

}  // namespace
