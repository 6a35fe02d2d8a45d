/*
 * Exercises a view's layer list through adding, removing, clearing, selecting, hit testing, size
 * synchronisation and saved records, then its change listeners. The tests build their own
 * TIEMemView, in most cases over a small Gradient picture whose pixel values follow from their
 * coordinates, so a pixel shows which bitmap it came from. Adding a layer also makes it current,
 * and GetIEBitmap follows the current layer, so the order of calls decides which bitmap a later
 * line reads. Layer indexes shift down on removal, which is why some tests hold pointers across
 * the calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "imagemodel/iemask.h"
#include "processing/iememview.h"
#include "proc_support.h"

namespace {

using proctest::Gradient;
using proctest::Px;
using proctest::RGBColor;

TEST(LayerListTest, AddMakesABlankCurrentLayerOfTheSameGeometry) {
  TIEMemView view(Gradient(640, 480));
  view.Background = RGBColor(10, 20, 30);
  // Asking for the alpha channel creates it, so layer 0 has one and the check below proves that
  // the new layer copies the geometry but not the alpha.
  view.GetIEBitmap()->GetAlphaChannel();
  int events = 0;
  view.RegisterBitmapChangeEvent([&](TIEView*, bool) { ++events; });
  EXPECT_EQ(view.LayersAdd(), 1);
  EXPECT_EQ(view.GetLayersCount(), 2);
  EXPECT_EQ(view.GetLayersCurrent(), 1);
  TIEBitmap* b = view.GetIEBitmap();
  EXPECT_EQ(b, view.GetLayer(1).Bitmap);
  EXPECT_EQ(b->Width, 640);
  EXPECT_EQ(b->Height, 480);
  EXPECT_EQ(b->PixelFormat, ie24RGB);
  EXPECT_FALSE(b->HasAlphaChannel());
  // RGBColor packs red in the lowest byte while TRGB lists blue first, so the background (10, 20,
  // 30) reads back as {30, 20, 10}. The last pixel shows that the fill reaches the far corner.
  EXPECT_EQ(Px(*b, 639, 479), (TRGB{30, 20, 10}));
  EXPECT_EQ(events, 1);
  // Layer 0 keeps its pixels.
  EXPECT_EQ(Px(*view.GetLayer(0).Bitmap, 5, 7), (TRGB{5, 7, 12}));
  EXPECT_FALSE(view.GetLayer(0).ShowBox);
  EXPECT_TRUE(view.GetLayer(0).ResizeLocked);
}

TEST(LayerListTest, AddTakingMovesOwnedPixelsAndCopiesBorrowedOnes) {
  TIEMemView view(Gradient(64, 48));
  TIELayer owned(nullptr, nullptr, false);
  owned.Bitmap->Assign(*Gradient(20, 10));
  owned.Bitmap->GetAlphaChannel()->Fill(77);
  owned.PosX = 3;
  owned.Opacity = 100;
  owned.Name = "top";
  // Keeps the address from before the call: finding the same pointer in the view afterwards proves
  // a move, where equal pixels would also fit a copy.
  TIEBitmap* pixels = owned.Bitmap;
  EXPECT_EQ(view.LayersAddTaking(owned), 1);
  TIELayer& moved = view.GetLayer(1);
  EXPECT_EQ(view.GetLayersCurrent(), 1);
  EXPECT_EQ(view.GetIEBitmap(), pixels);
  EXPECT_EQ(moved.Bitmap, pixels);
  EXPECT_EQ(moved.Owner, &view);
  EXPECT_EQ(moved.PosX, 3);
  EXPECT_EQ(moved.Opacity, 100);
  EXPECT_EQ(moved.Name, "top");
  EXPECT_NE(moved.GUID, owned.GUID);
  EXPECT_EQ(Px(*pixels, 19, 9), Px(*Gradient(20, 10), 19, 9));
  EXPECT_EQ(pixels->GetAlphaChannel()->GetPixel8(4, 4), 77);
  // The donor is left with an empty bitmap object rather than a null pointer. The assertion must
  // stop the test here, because the next line dereferences it.
  ASSERT_NE(owned.Bitmap, nullptr);
  EXPECT_TRUE(owned.Bitmap->IsEmpty());

  // A layer over a buffer it does not own gives a copy and keeps its own.
  auto outside = Gradient(16, 16);
  TIELayer borrowed(nullptr, nullptr, true);
  borrowed.BorrowBitmap(outside.get());
  EXPECT_EQ(view.LayersAddTaking(borrowed), 2);
  TIEBitmap* copy = view.GetLayer(2).Bitmap;
  EXPECT_NE(copy, outside.get());
  EXPECT_EQ(borrowed.Bitmap, outside.get());
  EXPECT_EQ(copy->Width, 16);
  EXPECT_EQ(Px(*copy, 15, 15), Px(*outside, 15, 15));
  // Layer 0 keeps its pixels.
  EXPECT_EQ(Px(*view.GetLayer(0).Bitmap, 5, 7), (TRGB{5, 7, 12}));
}

TEST(LayerListTest, RemoveKeepsTheCurrentLayerWhereItCan) {
  TIEMemView view(Gradient(8, 8));
  view.LayersRemove(0);  // the only layer stays
  EXPECT_EQ(view.GetLayersCount(), 1);

  view.LayersAdd();
  TIEBitmap* top = view.GetLayer(1).Bitmap;
  view.LayersRemove(0);  // the background goes; the former layer 1 is layer 0 and current
  EXPECT_EQ(view.GetLayersCount(), 1);
  EXPECT_EQ(view.GetLayersCurrent(), 0);
  EXPECT_EQ(view.GetIEBitmap(), top);

  view.LayersAdd();
  view.LayersAdd();
  view.LayersAdd();  // layers 0..3, 3 current
  TIELayer* current = &view.GetLayer(3);
  view.GetLayer(2).ActsAsMask = true;  // the mask of layer 1 goes with it
  // Layers 1 and 2 both go, so 4 - 2 = 2 remain and the former layer 3 is now at index 1. Its
  // address is unchanged, so references to surviving layers hold across a removal.
  view.LayersRemove(1);
  EXPECT_EQ(view.GetLayersCount(), 2);
  EXPECT_EQ(view.GetLayersCurrent(), 1);
  EXPECT_EQ(&view.GetCurrentLayer(), current);

  view.LayersRemove(7);  // out of range: ignored
  EXPECT_EQ(view.GetLayersCount(), 2);
  // Unlike LayersRemove, which ignores a bad index, GetLayer throws; with two layers, 2 is the
  // first invalid index.
  EXPECT_THROW(view.GetLayer(2), std::out_of_range);
}

TEST(LayerListTest, ClearLeavesOneBlankLayerOfThePreviousSize) {
  TIEMemView view(Gradient(6, 4));
  view.GetLayer(0).Opacity = 100;
  view.LayersClear();  // one layer: settings stay
  EXPECT_EQ(view.GetLayer(0).Opacity, 100);
  // The gradient held (5, 3, 8) here, so zeros show that the pixels were cleared although the
  // opacity was kept.
  EXPECT_EQ(Px(*view.GetIEBitmap(), 5, 3), (TRGB{0, 0, 0}));
  view.LayersAdd();
  view.LayersClear();  // more than one: layer 0 gets its defaults
  EXPECT_EQ(view.GetLayersCount(), 1);
  EXPECT_EQ(view.GetLayer(0).Opacity, 255);
  EXPECT_EQ(view.GetIEBitmap()->Width, 6);
}

TEST(LayerListTest, CurrentLayerSkipsUnselectableLayersAndCarriesTheSelection) {
  TIEMemView view(Gradient(8, 8));
  view.LayersAdd();
  view.LayersAdd();
  view.GetLayer(2).Selectable = false;
  view.SetLayersCurrent(0);
  view.SelectRect(1, 1, 2, 2);
  // Layer 2 cannot be selected, so the request ends at layer 1, and the selection made on layer 0
  // is still there.
  view.SetLayersCurrent(2);
  EXPECT_EQ(view.GetLayersCurrent(), 1);
  EXPECT_TRUE(view.Selected());
  EXPECT_EQ(view.GetSelectionMask()->X1, 1);
  EXPECT_EQ(view.GetSelectionMask()->Y2, 2);
}

TEST(LayerListTest, HitTestsSeeThroughTransparentPixels) {
  TIEMemView view(Gradient(10, 10));
  // The screen rectangles are set by hand and include their right and bottom edges: 0 to 9 covers
  // the ten pixels.
  view.GetLayer(0).ScreenRect = TRect{0, 0, 9, 9};
  view.LayersAdd();
  TIELayer& top = view.GetLayer(1);
  top.ScreenRect = TRect{0, 0, 9, 9};
  // Only this pixel becomes transparent; the rest of the new channel is opaque, as the hit at (4,
  // 4) shows.
  top.Bitmap->GetAlphaChannel()->SetPixel8(3, 4, 0);
  EXPECT_EQ(view.FindLayerAt(3, 4, false), 0);
  EXPECT_EQ(view.FindLayerAt(4, 4, false), 1);
  view.SelectionOptions = iesoSelectTranspLayers;
  EXPECT_EQ(view.FindLayerAt(3, 4, false), 1);
  EXPECT_EQ(view.FindLayerAt(10, 4, false), -1);  // right edge is 9
  top.Selectable = false;
  // With true as the last argument unselectable layers are passed over, so the hit falls through
  // to layer 0.
  EXPECT_EQ(view.FindLayerAt(4, 4, true), 0);

  EXPECT_TRUE(view.IsPointInLayer(9, 9, 1));  // edges included
  EXPECT_FALSE(view.IsPointInLayer(10, 9, 1));
  EXPECT_FALSE(view.IsPointInLayer(0, 0, -1));
  top.Rotate = 45;
  // A rotated layer is tested against its corners, not its ScreenRect. This diamond holds the
  // points with |x - 5| + |y - 5| up to 5: (5, 5) gives 0, while (1, 1) gives 8 and is outside
  // although the ScreenRect contains it.
  top.Corners = {TPoint{5, 0}, TPoint{10, 5}, TPoint{5, 10}, TPoint{0, 5}};
  EXPECT_TRUE(view.IsPointInLayer(5, 5, 1));
  EXPECT_FALSE(view.IsPointInLayer(1, 1, 1));
  top.Visible = false;
  EXPECT_FALSE(view.IsPointInLayer(5, 5, 1));
  // Index -1 means no layer and gives false, but an index past the end throws.
  EXPECT_THROW(view.IsPointInLayer(0, 0, 2), std::out_of_range);
}

TEST(LayerListTest, SyncEnlargesLayersToTheCommonSizeWithTransparentFill) {
  TIEMemView view(Gradient(4, 6));
  view.LayersAdd();
  view.GetLayer(1).Bitmap->Allocate(7, 3, ie24RGB);
  view.GetLayer(1).Bitmap->Fill(RGBColor(1, 2, 3));
  view.SyncLayers();  // synchronisation off: only the common size is noted
  EXPECT_EQ(view.LayersSyncWidth, 4);
  EXPECT_EQ(view.GetLayer(0).Bitmap->Width, 4);
  view.LayersSync = true;
  view.SyncLayers();
  // The common size takes the larger of each dimension separately: 4 x 6 and 7 x 3 give 7 x 6,
  // which neither layer had.
  EXPECT_EQ(view.LayersSyncWidth, 7);
  EXPECT_EQ(view.LayersSyncHeight, 6);
  for (int i = 0; i < 2; ++i) {
    TIEBitmap& b = *view.GetLayer(i).Bitmap;
    EXPECT_EQ(b.Width, 7);
    EXPECT_EQ(b.Height, 6);
    ASSERT_TRUE(b.HasAlphaChannel());
  }
  // Layer 0 was 4 wide, so column 3 is its last old one and column 4 the first added. Layer 1 was
  // 3 high, so the same border lies between rows 2 and 3.
  EXPECT_EQ(view.GetLayer(0).Bitmap->GetAlphaPixel(3, 5), 255);
  EXPECT_EQ(view.GetLayer(0).Bitmap->GetAlphaPixel(4, 5), 0);
  EXPECT_EQ(view.GetLayer(1).Bitmap->GetAlphaPixel(6, 2), 255);
  EXPECT_EQ(view.GetLayer(1).Bitmap->GetAlphaPixel(6, 3), 0);
}

TEST(LayerListTest, LayerRecordRestoreStopsAtADamagedRecordAndKeepsWhatItRestored) {
  // Records of three layers; the second one's length is then damaged in
  // each way a hostile or corrupted entry could be.
  const int32_t badLengths[] = {0, 19, 121, 1 << 30, -200};
  for (int32_t bad : badLengths) {
    TIEMemView view(Gradient(4, 4));
    view.LayersAdd();
    view.LayersAdd();
    for (int i = 0; i < 3; ++i) view.GetLayer(i).Name = "L" + std::to_string(i);
    TMemoryStream s;
    view.SaveLayerRecords(s);
    // Each record takes 122 bytes plus its two-letter name, 124 in all. The patch below relies on
    // this to hit the start of the second record.
    ASSERT_EQ(s.Size(), 3 * (122 + 2));
    std::memcpy(s.Memory() + 124, &bad, 4);
    // Overwrites the names so that a restored layer can be told from one the load never reached.
    for (int i = 0; i < 3; ++i) view.GetLayer(i).Name = "changed";
    s.SetPosition(0);
    EXPECT_FALSE(view.LoadLayerRecords(s)) << bad;
    EXPECT_EQ(view.GetLayer(0).Name, "L0") << bad;
    EXPECT_EQ(view.GetLayer(1).Name, "changed") << bad;
    EXPECT_EQ(view.GetLayer(2).Name, "changed") << bad;
  }
  // A record of a layer that is gone is skipped by its length.
  TIEMemView view(Gradient(4, 4));
  view.LayersAdd();
  TMemoryStream s;
  TIELayer stranger(nullptr, nullptr, false);
  // The 24-letter name makes this record longer than those of two-letter names, so a reader
  // stepping by a fixed size would miss the next record.
  stranger.Name = "a longer name than usual";
  stranger.SaveToStream(s);
  view.GetLayer(1).Opacity = 3;
  view.SaveLayerRecords(s);
  view.GetLayer(1).Opacity = 200;
  s.SetPosition(0);
  EXPECT_TRUE(view.LoadLayerRecords(s));
  EXPECT_EQ(view.GetLayer(1).Opacity, 3);
}

TEST(ViewListenerTest, HandlesRemoveOnlyTheirOwnListenerAndDestructionIsAnnounced) {
  // Declared outside the view's scope because the listeners capture them by reference and one is
  // still called while the view is destroyed.
  bool destroyed = false;
  int calls = 0;
  {
    TIEMemView view;
    const int32_t a = view.RegisterBitmapChangeEvent([&](TIEView*, bool d) { destroyed = destroyed || d; });
    const int32_t b = view.RegisterBitmapChangeEvent([&](TIEView*, bool) { ++calls; });
    // A handle that was never given out removes nothing: the next call still reaches the counter,
    // and only the call after its real removal does not, hence one.
    view.RemoveBitmapChangeEvent(b + 100);
    view.CallBitmapChangeEvents();
    view.RemoveBitmapChangeEvent(b);
    view.CallBitmapChangeEvents();
    EXPECT_EQ(calls, 1);
    EXPECT_NE(a, b);
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
}

}  // namespace
