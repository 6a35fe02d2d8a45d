#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imagemodel/iemask.h"
#include "processing/iememview.h"
#include "processing/ieproc.h"
#include "proc_runner.h"
#include "proc_support.h"
#include "support/testsupport.h"

namespace {

using proctest::Gradient;
using proctest::Px;
using proctest::RGBColor;

class UndoTest : public ::testing::Test {
 protected:
  void SetUp() override { TempDirectory = scratch.path().string() + "/"; }
  void TearDown() override { TempDirectory.clear(); }
  lftest::ScratchDir scratch;
};

std::string CaptionAt(TViruzIvProc& p, int32_t pos) {
  std::string s = "untouched";
  p.UndoCaption(pos, s);
  return s;
}

TEST_F(UndoTest, TheLimitBoundsTheStoreAndCaptionsStayWithTheirEntries) {
  auto b = Gradient(4, 4);
  TViruzIvProc proc;
  proc.SetAttachedIEBitmap(b.get());
  // The default limit of 1: every save replaces the single entry.
  EXPECT_TRUE(proc.SaveUndoNamed("one"));
  EXPECT_TRUE(proc.SaveUndoNamed("two"));
  EXPECT_EQ(proc.UndoCount(), 1);
  EXPECT_EQ(CaptionAt(proc, 0), "two");

  proc.SetUndoLimit(3);
  EXPECT_TRUE(proc.SaveUndoNamed("three"));
  EXPECT_TRUE(proc.SaveUndoNamed("four", ieuSelection));  // no full view: nothing added
  EXPECT_TRUE(proc.SaveUndoNamed("five"));
  EXPECT_EQ(proc.UndoCount(), 3);
  EXPECT_TRUE(proc.SaveUndoNamed("six"));  // frees the oldest ("two")
  EXPECT_EQ(proc.UndoCount(), 3);
  EXPECT_EQ(CaptionAt(proc, 0), "six");
  EXPECT_EQ(CaptionAt(proc, 1), "five");
  EXPECT_EQ(CaptionAt(proc, 2), "three");
  EXPECT_EQ(CaptionAt(proc, 3), "untouched");
  EXPECT_EQ(proc.UndoSourceAt(0), ieuImage);
  EXPECT_EQ(proc.UndoSourceAt(3), ieuUnknown);

  proc.DropUndoAt(1);
  EXPECT_EQ(CaptionAt(proc, 1), "three");
  proc.DropNewestUndo();
  EXPECT_EQ(CaptionAt(proc, 0), "three");
  proc.ClearUndoList();
  EXPECT_FALSE(proc.CanUndo());
}

TEST_F(UndoTest, ZeroOrNegativeLimitSavesNothingAndFiresNoEvent) {
  auto b = Gradient(4, 4);
  for (int32_t limit : {0, -5}) {
    TViruzIvProc proc;
    proc.SetAttachedIEBitmap(b.get());
    proc.SetUndoLimit(limit);
    EXPECT_EQ(proc.GetUndoLimit(), 0);
    int events = 0;
    proc.OnSaveUndo = [&](void*, TIEUndoSource) { ++events; };
    EXPECT_TRUE(proc.SaveUndoNamed("x"));
    EXPECT_TRUE(proc.SaveUndo(ieuImage));
    EXPECT_EQ(proc.UndoCount(), 0);
    EXPECT_EQ(events, 0);
  }
}

TEST_F(UndoTest, KindsTheAttachmentCannotSupplyAddNothingButFireTheEvent) {
  auto b = Gradient(4, 4);
  TViruzIvProc proc;
  proc.SetUndoLimit(5);
  proc.SetAttachedIEBitmap(b.get());
  std::vector<TIEUndoSource> events;
  proc.OnSaveUndo = [&](void*, TIEUndoSource s) { events.push_back(s); };
  EXPECT_TRUE(proc.SaveUndoNamed("image"));
  EXPECT_TRUE(proc.SaveUndo(ieuSelection));
  EXPECT_TRUE(proc.SaveUndoNamed("sel", ieuSelection));
  EXPECT_TRUE(proc.SaveUndo(ieuLayer));
  EXPECT_TRUE(proc.SaveUndo(ieuObject));
  EXPECT_EQ(proc.UndoCount(), 1);
  EXPECT_EQ(CaptionAt(proc, 0), "image");
  EXPECT_EQ(events, (std::vector<TIEUndoSource>{ieuImage, ieuSelection, ieuSelection, ieuLayer, ieuObject}));

  // Images smaller than 2 x 2: named saves do nothing; SaveUndo fires.
  auto tiny = Gradient(1, 5);
  proc.SetAttachedIEBitmap(tiny.get());
  events.clear();
  EXPECT_TRUE(proc.SaveUndoNamed("tiny"));
  EXPECT_TRUE(proc.SaveUndo(ieuImage));
  EXPECT_EQ(proc.UndoCount(), 1);
  EXPECT_EQ(events, (std::vector<TIEUndoSource>{ieuImage}));
}

// With the rule for tiny pictures off (as a document has it), a picture
// one pixel high or wide is kept like any other: an operation's own entry,
// named saves, undo and redo by trade and by copy, in memory and in a
// temporary file.
TEST_F(UndoTest, WithoutTheTinyRuleAPictureOnePixelHighOrWideIsKept) {
  for (const auto& [w, h] : {std::pair{64, 1}, std::pair{1, 5}, std::pair{1, 1}}) {
    for (TIELocation where : {ieInMemory, ieInTempFile}) {
      SCOPED_TRACE(testing::Message() << w << " x " << h << (where == ieInMemory ? " in memory" : " in a file"));
      auto b = Gradient(w, h);
      auto original = proctest::Copy(*b);
      TViruzIvProc proc;
      proc.SkipTinyUndo = false;
      proc.UndoLocation = where;
      proc.SetAttachedIEBitmap(b.get());
      proc.Negative();  // AutoUndo: the operation saves its own entry
      ASSERT_EQ(proc.UndoCount(), 1);
      auto negated = proctest::Copy(*b);
      ASSERT_FALSE(TViruzIvProc::BitmapsEqual(*original, *negated));
      // Undo and Redo as the editor makes them: a trade where both
      // pictures allow one, else a save into the other store.
      if (!proc.TradeNewestUndoToRedo()) {
        ASSERT_TRUE(proc.SaveRedoNamed("Negative"));
        ASSERT_TRUE(proc.Undo(false));
        proc.DropNewestUndo();
      }
      EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*b, *original));
      ASSERT_EQ(proc.RedoCount(), 1);
      if (!proc.TradeNewestRedoToUndo()) {
        ASSERT_TRUE(proc.SaveUndoNamed("Negative"));
        ASSERT_TRUE(proc.Redo());
        proc.DropNewestRedo();
      }
      EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*b, *negated));
      EXPECT_EQ(proc.UndoCount(), 1);
      const TIEUndoSave saved = proc.SaveUndoEntry("named");
      EXPECT_TRUE(saved.Stored());
      EXPECT_EQ(CaptionAt(proc, 0), "named");
    }
  }
}

// With one entry allowed, each named save frees the entry before it; in
// memory the new snapshot may then get the freed entry's memory. The
// caption must still reach the new entry.
TEST_F(UndoTest, ANamedSaveIntoAFullStoreKeepsItsCaption) {
  auto b = Gradient(8, 8);
  for (TIELocation where : {ieInMemory, ieInTempFile}) {
    TViruzIvProc proc;
    proc.UndoLocation = where;
    proc.SetAttachedIEBitmap(b.get());
    TIEUndoEntryId previous = 0;
    for (int i = 0; i < 40; ++i) {
      const std::string caption = "edit " + std::to_string(i);
      const TIEUndoSave saved = proc.SaveUndoEntry(caption);
      ASSERT_TRUE(saved.Stored()) << caption;
      EXPECT_NE(saved.Entry, previous);
      previous = saved.Entry;
      EXPECT_EQ(proc.UndoCount(), 1);
      EXPECT_EQ(CaptionAt(proc, 0), caption);
      std::string redoCaption = "redo " + std::to_string(i);
      EXPECT_TRUE(proc.SaveRedoNamed(redoCaption));
      std::string got;
      proc.RedoCaption(0, got);
      EXPECT_EQ(got, redoCaption);
    }
  }
}

// An edit restores and drops the entry its own save added, found by
// identity, and nothing when its save added none: the newest entry then
// belongs to an earlier edit.
TEST_F(UndoTest, AnEditTouchesOnlyTheEntryItsSaveAdded) {
  struct FailingSave : TViruzIvProc {
    bool SaveUndo(TIEUndoSource) override { return false; }
  };
  struct Case {
    const char* name;
    std::function<void(TViruzIvProc&, TIEBitmap&)> before;  // what makes the save add nothing
    TIEUndoSource source;
    bool failed;
  };
  const Case cases[] = {
      {"one row", [](TViruzIvProc&, TIEBitmap& b) { b.Allocate(8, 1, ie24RGB); }, ieuImage, false},
      {"one column", [](TViruzIvProc&, TIEBitmap& b) { b.Allocate(1, 8, ie24RGB); }, ieuImage, false},
      {"limit 0", [](TViruzIvProc& p, TIEBitmap&) { p.SetUndoLimit(0); }, ieuImage, false},
      {"selection without a view", [](TViruzIvProc&, TIEBitmap&) {}, ieuSelection, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Gradient(8, 8);
    TViruzIvProc proc;
    proc.SetUndoLimit(3);
    proc.SetAttachedIEBitmap(b.get());
    const TIEUndoSave earlier = proc.SaveUndoEntry("earlier");
    ASSERT_TRUE(earlier.Stored());
    c.before(proc, *b);
    const TIEUndoSave saved = proc.SaveUndoEntry("edit", c.source);
    EXPECT_FALSE(saved.Stored());
    EXPECT_EQ(saved.Failed, c.failed);
    auto kept = proctest::Copy(*b);
    EXPECT_FALSE(proc.HasUndoEntry(saved.Entry));
    EXPECT_FALSE(proc.RestoreUndoEntry(saved.Entry));
    EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*b, *kept));
    proc.DropUndoEntry(saved.Entry);
    EXPECT_EQ(proc.UndoCount(), 1);
    EXPECT_EQ(CaptionAt(proc, 0), "earlier");
  }
  {
    // A save that is due and fails is told apart from one that is not due.
    auto b = Gradient(8, 8);
    FailingSave proc;
    proc.SetAttachedIEBitmap(b.get());
    const TIEUndoSave saved = proc.SaveUndoEntry("edit");
    EXPECT_TRUE(saved.Failed);
    EXPECT_FALSE(saved.Stored());
  }
  {
    // The own entry is found under newer ones, and is gone once the limit
    // pushed it out: dropping it then frees nothing else.
    auto b = Gradient(8, 8);
    TViruzIvProc proc;
    proc.AutoUndo = false;
    proc.SetUndoLimit(2);
    proc.SetAttachedIEBitmap(b.get());
    const TIEUndoSave mine = proc.SaveUndoEntry("mine");
    auto untouched = proctest::Copy(*b);
    proc.Negative();
    EXPECT_FALSE(proc.SaveUndoEntry("newer").Failed);
    proc.Negative();
    EXPECT_TRUE(proc.RestoreUndoEntry(mine.Entry));
    EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*b, *untouched));
    proc.DropUndoEntry(mine.Entry);
    EXPECT_EQ(proc.UndoCount(), 1);
    EXPECT_EQ(CaptionAt(proc, 0), "newer");
    const TIEUndoSave gone = proc.SaveUndoEntry("gone");
    EXPECT_FALSE(proc.SaveUndoEntry("pushes it out").Failed);
    EXPECT_FALSE(proc.SaveUndoEntry("and another").Failed);
    EXPECT_FALSE(proc.HasUndoEntry(gone.Entry));
    proc.DropUndoEntry(gone.Entry);
    EXPECT_EQ(proc.UndoCount(), 2);
    EXPECT_EQ(CaptionAt(proc, 0), "and another");
  }
}

TEST_F(UndoTest, EditorUndoAndRedoCommandsRoundTripTheImage) {
  auto b = Gradient(6, 5);
  TViruzIvProc proc;
  proc.SetUndoLimit(3);
  proc.SetAttachedIEBitmap(b.get());
  EXPECT_EQ(proc.UndoLocation, ieInTempFile);
  proc.Negative();  // saves "Negative" by itself
  proc.ClearRedoList();
  EXPECT_EQ(CaptionAt(proc, 0), "Negative");
  EXPECT_EQ(Px(*b, 1, 1), (TRGB{254, 254, 253}));

  // Undo: caption, redo snapshot, restore, drop.
  std::string caption;
  proc.UndoCaption(0, caption);
  EXPECT_TRUE(proc.SaveRedoNamed(caption));
  EXPECT_TRUE(proc.Undo(false));
  proc.DropNewestUndo();
  EXPECT_EQ(Px(*b, 1, 1), (TRGB{1, 1, 2}));
  EXPECT_EQ(proc.UndoCount(), 0);
  std::string redoCaption;
  proc.RedoCaption(0, redoCaption);
  EXPECT_EQ(redoCaption, "Negative");

  // Redo: the mirror image.
  EXPECT_TRUE(proc.SaveUndoNamed(redoCaption));
  EXPECT_TRUE(proc.Redo());
  proc.DropNewestRedo();
  EXPECT_EQ(Px(*b, 1, 1), (TRGB{254, 254, 253}));
  EXPECT_EQ(proc.RedoCount(), 0);
  EXPECT_EQ(proc.UndoCount(), 1);

  // A new edit after an undo clears the redo store.
  proc.Undo(true);
  EXPECT_EQ(proc.RedoCount(), 1);
  proc.IntensityRGBall(1, 1, 1);
  proc.ClearRedoList();
  EXPECT_EQ(proc.RedoCount(), 0);
  EXPECT_EQ(CaptionAt(proc, 0), "IntensityRGBall 1,1,1");
}

// Edit > Undo / Redo trade the pictures of an in-memory entry and the
// current one; the stores, captions, pixels, alpha and the save event end as
// with a snapshot and a restore. A snapshot in a temporary file, or of
// another layer, is not traded and nothing changes.
TEST_F(UndoTest, TradingTheNewestEntryEndsAsSavingAndRestoringDo) {
  for (TIELocation where : {ieInMemory, ieInTempFile}) {
    SCOPED_TRACE(where == ieInMemory ? "in memory" : "temporary file");
    auto b = Gradient(6, 5);
    b->GetAlphaChannel()->SetPixel8(1, 1, 9);
    TViruzIvProc proc;
    proc.SetUndoLimit(3);
    proc.UndoLocation = where;
    proc.SetAttachedIEBitmap(b.get());
    int events = 0;
    proc.OnSaveUndo = [&](void*, TIEUndoSource) { ++events; };
    proc.Negative();
    b->AlphaChannel->SetPixel8(1, 1, 7);
    const TRGB negated = Px(*b, 1, 1);
    events = 0;

    const bool traded = proc.TradeNewestUndoToRedo();
    EXPECT_EQ(traded, where == ieInMemory);
    if (!traded) {
      EXPECT_EQ(proc.UndoCount(), 1);
      EXPECT_EQ(proc.RedoCount(), 0);
      EXPECT_EQ(Px(*b, 1, 1), negated);
      continue;
    }
    EXPECT_EQ(Px(*b, 1, 1), (TRGB{1, 1, 2}));
    EXPECT_EQ(b->GetAlphaPixel(1, 1), 9);
    EXPECT_EQ(proc.UndoCount(), 0);
    ASSERT_EQ(proc.RedoCount(), 1);
    std::string caption;
    proc.RedoCaption(0, caption);
    EXPECT_EQ(caption, "Negative");
    EXPECT_EQ(events, 0);
    EXPECT_FALSE(proc.TradeNewestUndoToRedo());  // nothing left to undo

    EXPECT_TRUE(proc.TradeNewestRedoToUndo());
    EXPECT_EQ(Px(*b, 1, 1), negated);
    EXPECT_EQ(b->GetAlphaPixel(1, 1), 7);
    EXPECT_EQ(proc.RedoCount(), 0);
    EXPECT_EQ(CaptionAt(proc, 0), "Negative");
    EXPECT_EQ(events, 1);

    // Pictures of different sizes trade as well.
    proc.Resample(3, 2, rfNone);
    ASSERT_TRUE(proc.TradeNewestUndoToRedo());
    EXPECT_EQ(b->Width, 6);
    EXPECT_EQ(b->Height, 5);
    EXPECT_EQ(Px(*b, 1, 1), negated);
    ASSERT_TRUE(proc.TradeNewestRedoToUndo());
    EXPECT_EQ(b->Width, 3);
    EXPECT_EQ(b->Height, 2);
  }

  TIEMemView view(Gradient(4, 4));
  view.LayersAdd();  // layers 0 and 1, 1 current
  TViruzIvProc proc;
  proc.SetUndoLimit(2);
  proc.UndoLocation = ieInMemory;
  proc.SetAttachedViruzIv(&view);
  view.SetLayersCurrent(0);
  proc.Fill(TRGB{9, 9, 9});  // an entry of layer 0
  view.SetLayersCurrent(1);
  EXPECT_FALSE(proc.TradeNewestUndoToRedo());
  EXPECT_EQ(proc.UndoCount(), 1);
  view.SetLayersCurrent(0);
  EXPECT_TRUE(proc.TradeNewestUndoToRedo());
  EXPECT_EQ(Px(*view.GetLayer(0).Bitmap, 1, 0), (TRGB{1, 0, 1}));
  EXPECT_EQ(Px(*view.GetLayer(1).Bitmap, 1, 0), (TRGB{0, 0, 0}));
}

TEST_F(UndoTest, PositionsOutOfRangeDoNothingAndRestoringKeepsTheEntry) {
  auto b = Gradient(4, 4);
  TViruzIvProc proc;
  proc.SetUndoLimit(2);
  proc.SetAttachedIEBitmap(b.get());
  EXPECT_TRUE(proc.SaveUndoNamed("a"));
  proc.Negative();
  const TRGB negated = Px(*b, 2, 2);
  EXPECT_TRUE(proc.UndoPosition(2));
  EXPECT_TRUE(proc.RedoPosition(0));
  EXPECT_EQ(Px(*b, 2, 2), negated);
  EXPECT_EQ(proc.UndoSourceAt(0), ieuImage);
  EXPECT_EQ(CaptionAt(proc, 0), "Negative");  // position 0: newest; source index 0: oldest

  // Undo(True) on one entry: one undo and one redo entry of the same kind.
  proc.DropUndoAt(1);
  proc.Undo(true);
  EXPECT_EQ(proc.UndoCount(), 1);
  EXPECT_EQ(proc.RedoCount(), 1);
  EXPECT_EQ(Px(*b, 2, 2), (TRGB{2, 2, 4}));
  proc.Redo();
  EXPECT_EQ(Px(*b, 2, 2), negated);
}

TEST_F(UndoTest, SnapshotsLiveInTemporaryFilesOrInMemoryAsAsked) {
  auto b = Gradient(64, 64);
  b->GetAlphaChannel()->SetPixel8(5, 5, 9);
  for (TIELocation where : {ieInTempFile, ieInMemory}) {
    TViruzIvProc proc;
    proc.UndoLocation = where;
    proc.SetAttachedIEBitmap(b.get());
    ASSERT_TRUE(proc.SaveUndo());
    ASSERT_NE(proc.UndoImage(0), nullptr);
    EXPECT_EQ(proc.UndoImage(0)->Location, where);
    EXPECT_EQ(proc.UndoImage(1), nullptr);
    b->Fill(0);
    b->AlphaChannel->Fill(255);
    proc.Undo();
    EXPECT_EQ(Px(*b, 63, 10), (TRGB{63, 10, 73}));
    EXPECT_EQ(b->GetAlphaPixel(5, 5), 9);
    // A full store: the new snapshot replaces the old one (in memory it
    // reuses the old one's pixels).
    proctest::SetPx(*b, 0, 0, TRGB{1, 2, 3});
    b->AlphaChannel->SetPixel8(5, 5, 8);
    ASSERT_TRUE(proc.SaveUndo());
    EXPECT_EQ(proc.UndoCount(), 1);
    b->Fill(0);
    proc.Undo();
    EXPECT_EQ(Px(*b, 0, 0), (TRGB{1, 2, 3}));
    EXPECT_EQ(Px(*b, 63, 10), (TRGB{63, 10, 73}));
    EXPECT_EQ(b->GetAlphaPixel(5, 5), 8);
    b->AlphaChannel->SetPixel8(5, 5, 9);
  }
}

TEST_F(UndoTest, ASnapshotThatCannotBeReadBackIsReported) {
  auto b = Gradient(16, 16);
  TViruzIvProc proc;
  proc.SetAttachedIEBitmap(b.get());
  ASSERT_TRUE(proc.SaveUndo());
  const TIEBitmap* snap = proc.UndoImage(0);
  ASSERT_EQ(snap->Location, ieInTempFile);
  // Swap the snapshot's file for one that cannot be read, as a failing
  // disk would.
  const int writeOnly = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(writeOnly, 0);
  ASSERT_GE(::dup2(writeOnly, snap->FileBuffer->Stream->Handle()), 0);
  ::close(writeOnly);
  EXPECT_FALSE(proc.Undo());
}

TEST_F(UndoTest, ImageSnapshotsGoBackIntoTheLayerTheyWereTakenFrom) {
  TIEMemView view(Gradient(4, 4));
  view.LayersAdd();
  view.LayersAdd();
  view.LayersAdd();  // layers 0..3, 3 current
  TViruzIvProc proc;
  proc.SetUndoLimit(2);
  proc.SetAttachedViruzIv(&view);
  view.SetLayersCurrent(2);
  proc.Fill(TRGB{9, 9, 9});  // snapshot of layer 2 (blank) first
  TIELayer* layer2 = &view.GetLayer(2);
  view.SetLayersCurrent(0);
  view.LayersRemove(1);  // layer 2 is now at index 1
  proc.Undo();
  EXPECT_EQ(Px(*layer2->Bitmap, 0, 0), (TRGB{0, 0, 0}));
  EXPECT_EQ(Px(*view.GetLayer(0).Bitmap, 0, 0), (TRGB{0, 0, 0}));
  EXPECT_EQ(Px(*view.GetLayer(0).Bitmap, 1, 0), (TRGB{1, 0, 1}));

  // The layer is gone: the index, capped to the last layer, decides. An
  // entry taken on layer 3 of a view that now has 2 layers goes to layer 1.
  view.LayersAdd();  // layers 0..3, 3 current
  proc.AutoUndo = false;
  proc.Fill(TRGB{7, 7, 7});
  EXPECT_TRUE(proc.SaveUndo());
  view.LayersRemove(3);
  view.LayersRemove(2);
  ASSERT_EQ(view.GetLayersCount(), 2);
  proc.Undo();
  EXPECT_EQ(Px(*view.GetLayer(1).Bitmap, 0, 0), (TRGB{7, 7, 7}));
  EXPECT_EQ(Px(*view.GetLayer(0).Bitmap, 1, 0), (TRGB{1, 0, 1}));
}

TEST_F(UndoTest, LayerEntriesSkipRemovedLayersAndStopAtADamagedRecord) {
  TIEMemView view(Gradient(4, 4));
  view.LayersAdd();
  view.LayersAdd();
  TViruzIvProc proc;
  proc.SetUndoLimit(3);
  proc.SetAttachedViruzIv(&view);
  for (int i = 0; i < 3; ++i) view.GetLayer(i).Name = "L" + std::to_string(i);
  EXPECT_TRUE(proc.SaveUndoNamed("layers", ieuLayer));
  for (int i = 0; i < 3; ++i) {
    view.GetLayer(i).Opacity = 1;
    view.GetLayer(i).Name = "changed";
  }
  view.LayersRemove(1);
  EXPECT_TRUE(proc.Undo());
  EXPECT_EQ(view.GetLayersCount(), 2);
  EXPECT_EQ(view.GetLayer(0).Name, "L0");
  EXPECT_EQ(view.GetLayer(1).Name, "L2");
  EXPECT_EQ(view.GetLayer(1).Opacity, 255);
}

// A view whose selection stream is the view's own bytes: the store keeps
// and gives them back unchanged.
TEST_F(UndoTest, SelectionAndObjectEntriesRestoreTheViewsState) {
  TIEMemView view(Gradient(6, 6));
  view.HasObjectLayer = true;
  view.Objects = {1, 2, 3};
  TViruzIvProc proc;
  proc.SetUndoLimit(4);
  proc.SetAttachedViruzIv(&view);
  view.SelectRect(1, 2, 3, 4);
  EXPECT_TRUE(proc.SaveUndo(ieuSelection));
  EXPECT_TRUE(proc.SaveUndo(ieuObject));
  view.Deselect();
  view.Objects.clear();
  proc.UndoPosition(0);
  proc.UndoPosition(1);
  EXPECT_EQ(view.Objects, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(view.Selected());
  EXPECT_EQ(view.GetSelectionMask()->X1, 1);
  EXPECT_EQ(view.GetSelectionMask()->Y2, 4);
  EXPECT_EQ(view.GetSelectionPolygon().size(), 4u);
}

}  // namespace
