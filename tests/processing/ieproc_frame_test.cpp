/*
 * Exercises the frame that BeginOperation and EndOperation put around an image operation: the
 * choice of a working format, the copy of the selection's box, the write-back through the mask,
 * the progress values and the refusals. Negative serves as the sample operation because its result
 * is easy to predict, 255 minus each channel; some tests open and close the frame by hand to look
 * inside it. Further tests follow what the component works on as views, bitmaps and system image
 * controls are attached, changed and released.
 */
#include <gtest/gtest.h>

#include <vector>

#include "imagemodel/iemask.h"
#include "processing/iememview.h"
#include "processing/ieproc.h"
#include "proc_support.h"

namespace {

using proctest::Gradient;
using proctest::Px;
using proctest::Solid;

TEST(OperationFrameTest, FormatFallbackFollowsTheTableThenTheDescendingWalk) {
  // The expected format in after holds for refused operations as well: a refusal must not leave a
  // half-made conversion behind.
  struct Case {
    TIEPixelFormat from;
    TIEFormatSet allowed;
    bool autoConvert;
    bool runs;
    TIEPixelFormat after;
  };
  const Case cases[] = {
      {ie8p, Allow24RGB, true, true, ie24RGB},  // first entry of its row
      {ie8p, Allow1g, true, true, ie1g},        // no entry of the row: 10, 9 ... 0
      {ie24RGB, Allow1g, true, true, ie1g},
      {ie1g, Allow24RGB, true, true, ie24RGB},
      {ieGray16, Allow8gOr24RGB, true, true, ie8g},  // 32f is not in the set, 8g is
      {ieRGBA32, Allow24RGBOrRGB48, true, true, ie24RGB},
      {ie24RGB, Allow8gOr24RGB, true, true, ie24RGB},           // already allowed
      {ieCMYK, AllowAnyFormat, true, true, ieCMYK},             // no check
      {ie8g, Allow24RGB, false, false, ie8g},                   // conversion off: skipped
      {ie24RGB, TIEFormatSet(1u << 12), true, false, ie24RGB},  // no format of that value
  };
  for (const Case& c : cases) {
    auto b = Solid(4, 3, c.from, 0);
    TViruzIvProc proc;
    proc.AutoUndo = false;
    proc.AutoConvertFormat = c.autoConvert;
    proc.SetAttachedIEBitmap(b.get());
    int finished = 0;
    proc.OnFinishWork = [&](void*) { ++finished; };
    TIEOperationFrame f;
    const bool runs = proc.BeginOperation(c.allowed, "t", f);
    EXPECT_EQ(runs, c.runs) << int(c.from) << " " << c.allowed;
    EXPECT_EQ(b->PixelFormat, c.after) << int(c.from) << " " << c.allowed;
    if (runs) {
      // With no selection the frame works on the attached bitmap itself, not on a copy. X2 and Y2
      // are exclusive ends, so a 4 x 3 picture gives 4 and 3.
      EXPECT_EQ(f.ProcBitmap, b.get());
      EXPECT_EQ(f.X2, 4);
      EXPECT_EQ(f.Y2, 3);
      proc.EndOperation(f);
    }
    // Closing the frame does not send the finish notification; that comes with a complete
    // operation such as Negative.
    EXPECT_EQ(finished, 0);
  }
  TViruzIvProc none;
  // With no bitmap attached there is nothing to work on, and even AllowAnyFormat must be refused.
  none.SetAttachedIEBitmap(nullptr);
  TIEOperationFrame f;
  EXPECT_FALSE(none.BeginOperation(AllowAnyFormat, "t", f));
}

TEST(OperationFrameTest, SelectionConfinesTheOperationAndIsWrittenBackThroughTheMask) {
  TIEMemView view(Gradient(8, 8));
  TViruzIvProc proc;
  proc.AutoUndo = false;
  proc.SetAttachedViruzIv(&view);
  // Both corners are inclusive, so this selects 3 x 3 pixels: columns 2 to 4 and rows 3 to 5.
  view.SelectRect(2, 3, 4, 5);
  std::vector<int32_t> progress;
  proc.OnProgress = [&](void*, int32_t p) { progress.push_back(p); };
  proc.Negative();
  TIEBitmap& b = *view.GetIEBitmap();
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x) {
      const bool in = x >= 2 && x <= 4 && y >= 3 && y <= 5;
      // Gradient's formula in the order blue, green, red. Pixel (3, 4) is 3, 4, 7 and must become
      // 252, 251, 248.
      const TRGB g{uint8_t(x), uint8_t(y), uint8_t(x + y)};
      const TRGB want = in ? TRGB{uint8_t(255 - g.b), uint8_t(255 - g.g), uint8_t(255 - g.r)} : g;
      ASSERT_EQ(Px(b, x, y), want) << x << "," << y;
    }
  // Three rows of the box copy, then the finish.
  EXPECT_EQ(progress, (std::vector<int32_t>{40, 80, 100, 100}));
  // Only a lower bound: how often the view is told of a change is left open.
  EXPECT_GE(view.UpdateCount, 1);
  EXPECT_GE(view.ImageChangeCount, 1);

  // An 8-bit mask blends by its value.
  view.SelectRect(0, 0, 0, 0, 8, 128);
  proc.Negative();
  // The blend gives 255 * 128 >> 8 = 127, so a mask value of 128 goes about half of the way to the
  // inverted value.
  EXPECT_EQ(Px(b, 0, 0).r, 0 + ((255 - 0) * 128 >> 8));
  // The neighbour lies outside the new selection and outside the earlier one, so it still has its
  // gradient value.
  EXPECT_EQ(Px(b, 1, 0), (TRGB{1, 0, 1}));
}

TEST(OperationFrameTest, EmptyOrMissingSelectionWorksOnTheWholeImage) {
  TIEMemView view(Gradient(4, 4));
  TViruzIvProc proc;
  proc.AutoUndo = false;
  proc.SetAttachedViruzIv(&view);
  view.SelectRect(1, 1, 2, 2);
  view.GetSelectionMask()->Empty();  // selected, but nothing in the mask
  TIEOperationFrame f;
  ASSERT_TRUE(proc.BeginOperation(AllowAnyFormat, "t", f));
  // An empty mask counts as no selection, so the frame must hand out the image itself.
  EXPECT_EQ(f.ProcBitmap, view.GetIEBitmap());
  EXPECT_EQ(f.X2, 4);
  proc.EndOperation(f);
  view.Deselect();
  proc.Negative();
  // Pixel (3, 3) was 3, 3, 6. The frame closed above had no operation inside it, so this is the
  // result of a single inversion.
  EXPECT_EQ(Px(*view.GetIEBitmap(), 3, 3), (TRGB{252, 252, 249}));
}

TEST(OperationFrameTest, OnePixelSelectionGivesAOnePixelCopyAndFullProgress) {
  TIEMemView view(Gradient(5, 5));
  TViruzIvProc proc;
  proc.AutoUndo = false;
  proc.SetAttachedViruzIv(&view);
  view.SelectRect(3, 2, 3, 2);
  TIEOperationFrame f;
  ASSERT_TRUE(proc.BeginOperation(AllowAnyFormat, "t", f));
  // A selection makes the frame work on a copy, which reaches the image only through EndOperation.
  ASSERT_NE(f.ProcBitmap, view.GetIEBitmap());
  EXPECT_EQ(f.ProcBitmap->Width, 1);
  EXPECT_EQ(f.ProcBitmap->Height, 1);
  // Coordinates count from the corner of the copy, not of the image: pixel (3, 2) of the view is
  // (0, 0) here.
  EXPECT_EQ((std::vector<int32_t>{f.X1, f.Y1, f.X2, f.Y2}), (std::vector<int32_t>{0, 0, 1, 1}));
  EXPECT_EQ(Px(*f.ProcBitmap, 0, 0), (TRGB{3, 2, 5}));
  // A core that makes the copy transparent: the alpha goes back through
  // the mask into the image's alpha channel.
  f.ProcBitmap->GetAlphaChannel()->SetPixel8(0, 0, 0);
  f.ProcBitmap->AlphaChannel->SetFull(false);
  proc.EndOperation(f);
  TIEBitmap& b = *view.GetIEBitmap();
  // The image started without an alpha channel, so the write-back has to create one. Pixels
  // outside the mask must come out opaque, as (2, 2) shows.
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.GetAlphaPixel(3, 2), 0);
  EXPECT_EQ(b.GetAlphaPixel(2, 2), 255);
  EXPECT_FALSE(b.AlphaChannel->Full);
}

// The expected values fit row * 100 / (rows - 0.5), rows counted from 1, cut to an integer and
// capped at 100. With 10 rows that is 10.5, 21.05, 31.6 and so on, and the tenth, 105, becomes
// 100.
TEST(OperationFrameTest, RowProgressRule) {
  struct Case {
    int32_t rows;
    std::vector<int32_t> first;
  };
  for (const Case& c : {Case{100, {1, 2, 3}}, Case{10, {10, 21, 31, 42, 52, 63, 73, 84, 94, 100}}}) {
    auto b = Gradient(3, c.rows);
    TViruzIvProc proc;
    proc.AutoUndo = false;
    proc.SetAttachedIEBitmap(b.get());
    std::vector<int32_t> progress;
    int finished = 0;
    proc.OnProgress = [&](void*, int32_t p) { progress.push_back(p); };
    proc.OnFinishWork = [&](void*) { ++finished; };
    proc.Negative();
    // One call for each row and one more at the finish.
    ASSERT_EQ(progress.size(), size_t(c.rows) + 1);
    EXPECT_EQ(std::vector<int32_t>(progress.begin(), progress.begin() + int64_t(c.first.size())), c.first);
    EXPECT_EQ(progress[size_t(c.rows) - 1], 100);  // after the last row
    EXPECT_EQ(progress.back(), 100);               // NotifyFinished
    EXPECT_EQ(finished, 1);
  }
}

// A selection whose bounding box no buffer can hold.
class HugeSelectionProc : public TViruzIvProc {
 public:
  // Swaps in the oversized mask after the base class has filled in the rest, and reports a
  // selection whatever the base class answered.
  bool QuerySelection(int32_t& x1, int32_t& y1, int32_t& x2, int32_t& y2, std::vector<TPoint>& polygon,
                      TIEMask*& mask) override {
    TViruzIvProc::QuerySelection(x1, y1, x2, y2, polygon, mask);
    mask = &huge;
    return true;
  }
  // Only 2 x 2 mask pixels are allocated. The corners are moved apart afterwards, so the box
  // exceeds the largest image side without the mask needing that much memory.
  HugeSelectionProc() {
    huge.AllocateBits(2, 2, 1);
    huge.Fill(255);
    huge.X1 = 0;
    huge.Y1 = 0;
    huge.X2 = kMaxImageSide + 10;
    huge.Y2 = 1;
  }
  // Lives as long as the component, because QuerySelection hands out a pointer to it.
  TIEMask huge;
};

// An undo store that cannot take snapshots.
class FailingUndoProc : public TViruzIvProc {
 public:
  // Fails without recording anything, so an operation that wants a snapshot has to stop before it
  // touches the pixels.
  bool SaveUndo(TIEUndoSource) override { return false; }
};

TEST(OperationFrameTest, RefusesWithoutChangeWhenTheBoxCopyOrTheUndoSnapshotCannotBeHad) {
  auto b = Gradient(4, 4);
  {
    HugeSelectionProc proc;
    proc.AutoUndo = false;
    proc.SetAttachedIEBitmap(b.get());
    int finished = 0;
    proc.OnFinishWork = [&](void*) { ++finished; };
    proc.Negative();
    EXPECT_EQ(finished, 0);
  }
  {
    FailingUndoProc proc;
    // AutoUndo is not switched off here, unlike in the block above: the refusal has to come from
    // the failed snapshot.
    proc.SetAttachedIEBitmap(b.get());
    int finished = 0;
    proc.OnFinishWork = [&](void*) { ++finished; };
    proc.Negative();
    EXPECT_EQ(finished, 0);
  }
  // Both blocks share this picture, and two inversions would cancel out; the finish counts above
  // are what show that neither of them ran.
  EXPECT_EQ(Px(*b, 3, 2), (TRGB{3, 2, 5}));
}

TEST(ProcAttachmentTest, FollowsTheViewAndForgetsItWhenItGoes) {
  // Held by pointer so that the view can be destroyed while the component lives on.
  auto view = std::make_unique<TIEMemView>(Gradient(4, 4));
  TViruzIvProc proc;
  proc.SetAttachedViruzIv(view.get());
  EXPECT_EQ(proc.GetWorkBitmap(), view->GetIEBitmap());
  EXPECT_FALSE(proc.OwnsWorkBitmap());
  view->LayersAdd();
  // The added layer becomes the current one, and the work bitmap moves with it without a new
  // attachment.
  EXPECT_EQ(proc.GetWorkBitmap(), view->GetLayer(1).Bitmap);
  proc.SetBackground(proctest::RGBColor(1, 2, 3));
  EXPECT_EQ(view->Background, proctest::RGBColor(1, 2, 3));

  proc.SetAttachedViruzIv(nullptr);  // a fresh empty bitmap of its own
  EXPECT_TRUE(proc.OwnsWorkBitmap());
  EXPECT_TRUE(proc.GetWorkBitmap()->IsEmpty());
  // Detaching must also remove the component from the view's listeners, or the view would go on
  // notifying an object that no longer follows it.
  EXPECT_EQ(view->BitmapChangeListenerCount(), 0u);
  EXPECT_EQ(Px(*view->GetLayer(0).Bitmap, 3, 3), (TRGB{3, 3, 6}));

  proc.SetAttachedViruzIv(view.get());
  view.reset();
  // The component drops its pointer when the view is destroyed, so it is not left pointing at
  // freed memory.
  EXPECT_EQ(proc.GetAttachedViruzIv(), nullptr);
}

TEST(ProcAttachmentTest, BitmapsEqualComparesPixelsAndAlphaPresence) {
  auto a = Gradient(5, 3), b = Gradient(5, 3);
  EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*a, *b));
  b->GetAlphaChannel();
  // Equal colours are not enough: a picture with an alpha channel differs from one without.
  EXPECT_FALSE(TViruzIvProc::BitmapsEqual(*a, *b));
  a->GetAlphaChannel()->SetPixel8(1, 1, 3);
  EXPECT_FALSE(TViruzIvProc::BitmapsEqual(*a, *b));
  b->AlphaChannel->SetPixel8(1, 1, 3);
  EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*a, *b));
  // Alpha is equal again at this point, so only the changed colour of the last pixel can make the
  // pictures differ.
  proctest::SetPx(*b, 4, 2, TRGB{});
  EXPECT_FALSE(TViruzIvProc::BitmapsEqual(*a, *b));
}

}  // namespace

namespace {

TEST(OperationFrameTest, WorksOnThePictureOfASystemImageControl) {
  TImage image;
  ASSERT_TRUE(image.Picture.SetPixelFormat(pf24bit));
  ASSERT_TRUE(image.Picture.SetSize(4, 3));
  image.Picture.ScanLine(1)[3] = 10;  // pixel (1, 1), blue
  TViruzIvProc proc;
  proc.AutoUndo = false;
  proc.SetAttachedTImage(&image);
  EXPECT_EQ(proc.GetAttachedTImage(), &image);
  EXPECT_EQ(proc.AttachedSystemBitmap(), &image.Picture);
  ASSERT_EQ(proc.GetWorkBitmap()->GetWidth(), 4);
  EXPECT_EQ(proc.GetWorkBitmap()->GetPixelFormat(), ie24RGB);
  proc.Negative();
  // The control's own bitmap holds the result.
  EXPECT_EQ(image.Picture.ScanLine(1)[3], 245);
  EXPECT_EQ(image.Picture.ScanLine(0)[0], 255);
  // Attaching a bitmap of its own releases the control.
  TIEBitmap own(2, 2, ie8g);
  proc.SetAttachedIEBitmap(&own);
  EXPECT_EQ(proc.GetAttachedTImage(), nullptr);
  EXPECT_EQ(proc.AttachedSystemBitmap(), nullptr);
  proc.SetAttachedTImage(nullptr);
}

TEST(OperationFrameTest, FollowsAControlPictureReshapedBetweenOperations) {
  TImage image;
  ASSERT_TRUE(image.Picture.SetPixelFormat(pf24bit));
  ASSERT_TRUE(image.Picture.SetSize(4, 3));
  TViruzIvProc proc;
  proc.SetAttachedTImage(&image);
  proc.Negative();
  // The control's owner reshapes its picture (all zeros now): the next
  // operation, and its undo snapshot, take the new geometry.
  ASSERT_TRUE(image.Picture.SetSize(9, 6));
  // The first operation has already worked at 4 x 3, so a geometry remembered from then would show
  // here as a wrong size or as rows left partly at zero.
  proc.Negative();
  EXPECT_EQ(proc.GetWorkBitmap()->Width, 9);
  EXPECT_EQ(proc.GetWorkBitmap()->GetHeight(), 6);
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t i = 0; i < 27; ++i) ASSERT_EQ(image.Picture.ScanLine(y)[i], 255) << y << "," << i;
  // Takes back only the second inversion: the size stays 9 x 6 and the bytes return to zero,
  // checked at the very last one, byte 26 of row 5.
  ASSERT_TRUE(proc.Undo());
  EXPECT_EQ(image.Picture.Width(), 9);
  EXPECT_EQ(image.Picture.Height(), 6);
  EXPECT_EQ(image.Picture.ScanLine(5)[26], 0);
  proc.SetAttachedTImage(nullptr);
}

}  // namespace
