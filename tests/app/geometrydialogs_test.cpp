// The resize and rotate dialogs against a real document: the proportions
// kept while typing, sizes refused before anything is saved, Cancel leaving
// everything as it was, OK changing the picture once under its undo entry.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QKeyEvent>
#include <QSpinBox>

#include "app/dialogs/geometrydialogs.h"
#include "apptest.h"

namespace {

TEST(ResizeForm, ProportionalSideRoundsHalfToEven) {
  struct Case {
    int64_t typed, typedAtOpen, otherAtOpen, expected;
  };
  // A side that was 0 at opening gives 0 instead of a division by zero. In the last case a million
  // times a million needs 64 bits, in the product as well as in the result.
  const Case cases[] = {
      {200, 400, 300, 150}, {301, 400, 300, 226},  // 225.75
      {1, 2, 1, 0},         {3, 2, 1, 2},          // 0.5 and 1.5
      {5, 2, 1, 2},         {150, 300, 400, 200},  // 2.5
      {100, 0, 300, 0},     {1000000, 1, 1000000, 1000000000000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TResizeForm::ProportionalSide(c.typed, c.typedAtOpen, c.otherAtOpen), c.expected)
        << c.typed << " of " << c.typedAtOpen << " x " << c.otherAtOpen;
}

// SizeRefusal answers with the reason as text, so an empty text means the size is accepted.
TEST(ResizeForm, SizesRefused) {
  struct Case {
    int64_t width, height;
    // Bytes the pixels may take; 0 means the amount is unknown, and then the sides alone decide.
    int64_t memory;
    bool refused;
  };
  // At three bytes a pixel 1000 x 1000 needs 3,000,000 bytes: one byte less is refused, exactly
  // that many is enough. A side of kMaxImageSide is still allowed, one more is not.
  const Case cases[] = {
      {0, 10, 0, true},
      {10, -1, 0, true},
      {kMaxImageSide + 1, 1, 0, true},
      {kMaxImageSide, 1, 0, false},
      {100000, 100000, int64_t(1) << 30, true},  // 30 GB of pixels
      {1000, 1000, int64_t(1) << 30, false},
      {1000, 1000, 2999999, true},
      {1000, 1000, 3000000, false},
      {kMaxImageSide, kMaxImageSide, 0, false},  // no memory figure: sides only
  };
  for (const Case& c : cases)
    EXPECT_EQ(!TResizeForm::SizeRefusal(c.width, c.height, ie24RGB, c.memory).isEmpty(), c.refused)
        << c.width << " x " << c.height;
}

// Gives each test an open 400 x 300 picture and the steps the tests share. OpenFrom reaches a
// dialog through its menu item, Applied works out the picture an operation should give, and the
// two Expect helpers compare the document with that picture or with the state before the dialog.
class GeometryDialogTest : public apptest::EditorTest {
 protected:
  void SetUp() override {
    apptest::WritePicture(dir / "pic.bmp", 400, 300);
    Open(dir / "pic.bmp");
  }
  template <typename Dialog>
  Dialog* OpenFrom(const char* item) {
    Form().Action(QString::fromLatin1(item))->trigger();
    // A dialog cancelled just before may still be a child of the form until the pending events
    // have run, so the last in the list, the newest, is taken. An empty list gives null for the
    // caller to assert on.
    auto list = Form().findChildren<Dialog*>();
    return list.isEmpty() ? nullptr : list.last();
  }
  // Cancel, Escape and the title bar's close box: the picture, its undo
  // list and the modified mark stay; the dialog goes.
  template <typename Dialog>
  void ExpectCancelsLeaveAll(const char* item, const std::function<void(Dialog*)>& change) {
    const auto original = Snapshot();
    const auto captions = UndoCaptions();
    for (int way = 0; way < 3; ++way) {
      // The QPointer turns null when the dialog is destroyed, which tells a deleted dialog from
      // one that is merely hidden.
      QPointer<Dialog> d = OpenFrom<Dialog>(item);
      ASSERT_TRUE(d);
      // The change comes before the cancel, so that there is something that could wrongly reach
      // the document.
      change(d);
      if (way == 0) d->Cancel();
      if (way == 1) d->reject();
      if (way == 2) d->close();
      apptest::Settle();
      EXPECT_FALSE(d) << way;
      EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
      EXPECT_EQ(UndoCaptions(), captions);
      EXPECT_FALSE(Form().ActiveChild()->Modified);
    }
  }
  // After OK: the picture is `expected`, the newest undo entry and the Undo
  // item carry `caption`, the document is modified, and Undo brings back
  // `original`.
  void ExpectCommitted(TIEBitmap& original, TIEBitmap& expected, const std::string& caption) {
    EXPECT_TRUE(apptest::SamePixels(expected, Picture()));
    ASSERT_FALSE(UndoCaptions().empty());
    // The caption, the menu text and the modified mark are read before Undo runs, because Undo
    // takes this entry off the list. Afterwards the document holds the original again, so a caller
    // checks the new size before calling this.
    EXPECT_EQ(UndoCaptions().front(), caption);
    EXPECT_EQ(Form().Action("Undo1")->text(), QStringLiteral("&Undo ") + QString::fromStdString(caption));
    EXPECT_TRUE(Form().ActiveChild()->Modified);
    EXPECT_EQ(Form().StatusModified()->text(), QStringLiteral("Modified"));
    Form().Edit().Undo1Click();
    EXPECT_TRUE(apptest::SamePixels(original, Picture()));
  }
  // Runs the operation on a copy of the current picture, outside the editor, and hands the copy to
  // the caller. AutoUndo is off since the copy needs no undo entry, and the background is taken
  // from the active view so that newly uncovered areas get the same colour as in the document.
  std::unique_ptr<TIEBitmap> Applied(const std::function<void(TViruzIvProc&)>& op) {
    auto out = Snapshot();
    TViruzIvProc proc;
    proc.AutoUndo = false;
    proc.SetBackground(Form().ActiveView()->Proc().GetBackground());
    proc.SetAttachedIEBitmap(out.get());
    op(proc);
    return out;
  }
};

// Each geometry dialog opens with the keyboard: Escape, pressed at once,
// reaches it and closes it.
TEST_F(GeometryDialogTest, OpenWithTheKeyboardSoThatEscapeCloses) {
  // The form has to be visible, or no window would become active and no widget would have the
  // focus.
  Form().show();
  apptest::Settle();
  for (const char* item : {"ResizeImage1", "ResizeCanvas1", "RotateAmount1"}) {
    SCOPED_TRACE(item);
    QPointer<QDialog> d = OpenFrom<TDocumentDialog>(item);
    ASSERT_TRUE(d);
    apptest::Settle();
    EXPECT_EQ(QApplication::activeWindow(), d.data());
    // The key goes to the widget that has the focus, as a real key press would, so the test also
    // covers its way from that widget up to the dialog.
    QWidget* keys = QApplication::focusWidget();
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(keys->window(), d.data());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(keys, &escape);
    apptest::Settle();
    EXPECT_FALSE(d);
  }
}

TEST_F(GeometryDialogTest, ResizeMenuItemsSetTheMode) {
  TResizeForm* image = OpenFrom<TResizeForm>("ResizeImage1");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->windowTitle(), QStringLiteral("Resize Image"));
  EXPECT_EQ(image->Mode(), 1);
  EXPECT_FALSE(image->FilterBox()->isHidden());
  EXPECT_EQ(image->FilterBox()->count(), 7);
  EXPECT_EQ(image->WidthEdit()->value(), 400);
  EXPECT_EQ(image->HeightEdit()->value(), 300);
  EXPECT_TRUE(image->AspectRatioBox()->isChecked());
  // No Settle follows, so the next dialog is opened while this one may still await deletion; the
  // check at the end shows that both are gone.
  image->Cancel();
  TResizeForm* canvas = OpenFrom<TResizeForm>("ResizeCanvas1");
  ASSERT_NE(canvas, nullptr);
  EXPECT_EQ(canvas->windowTitle(), QStringLiteral("Resize Canvas"));
  EXPECT_TRUE(canvas->FilterBox()->isHidden());
  EXPECT_TRUE(canvas->FilterLabel()->isHidden());
  canvas->Cancel();
  apptest::Settle();
  EXPECT_TRUE(Form().findChildren<TResizeForm*>().isEmpty());
}

TEST_F(GeometryDialogTest, AspectRatioFollowsTyping) {
  TResizeForm* d = OpenFrom<TResizeForm>("ResizeImage1");
  ASSERT_NE(d, nullptr);
  d->WidthEdit()->setValue(200);
  EXPECT_EQ(d->HeightEdit()->value(), 150);
  d->WidthEdit()->setValue(301);
  EXPECT_EQ(d->HeightEdit()->value(), 226);
  // The ratio works in the other direction too: 30 * 400 / 300 is 40.
  d->HeightEdit()->setValue(30);
  EXPECT_EQ(d->WidthEdit()->value(), 40);
  d->AspectRatioBox()->setChecked(false);
  // With the box off the sides are independent, so the height keeps the 30 typed before.
  d->WidthEdit()->setValue(77);
  EXPECT_EQ(d->HeightEdit()->value(), 30);
  d->Cancel();
}

TEST_F(GeometryDialogTest, ResizeImageCancelsAndCommits) {
  ExpectCancelsLeaveAll<TResizeForm>("ResizeImage1", [](TResizeForm* d) { d->WidthEdit()->setValue(200); });
  const auto original = Snapshot();
  // Worked out before the dialog opens, since Applied copies the picture as it is now. The height
  // 150 is what the ratio makes of the typed width 200.
  const auto expected = Applied([](TViruzIvProc& p) { p.Resample(200, 150, rfBicubic); });
  QPointer<TResizeForm> d = OpenFrom<TResizeForm>("ResizeImage1");
  d->WidthEdit()->setValue(200);
  d->FilterBox()->setCurrentText(QStringLiteral("Bicubic"));
  d->Commit();
  apptest::Settle();
  EXPECT_FALSE(d);
  EXPECT_EQ(Picture().Width, 200);
  EXPECT_EQ(Picture().Height, 150);
  EXPECT_EQ(Form().StatusSize()->text(), QStringLiteral(" Width: 200  Height: 150"));
  ExpectCommitted(*original, *expected, "Resize/Resample");
}

TEST_F(GeometryDialogTest, ResizeCanvasKeepsThePixelsAtTopLeft) {
  const auto original = Snapshot();
  TResizeForm* d = OpenFrom<TResizeForm>("ResizeCanvas1");
  // With the ratio kept, typing the height 400 would turn the width into 533 (400 * 400 / 300),
  // and 500 x 400 could not be entered.
  d->AspectRatioBox()->setChecked(false);
  d->WidthEdit()->setValue(500);
  d->HeightEdit()->setValue(400);
  d->Commit();
  apptest::Settle();
  ASSERT_EQ(Picture().Width, 500);
  ASSERT_EQ(Picture().Height, 400);
  // The first, a middle and the last row and column of the old 400 x 300 area; any shift of the
  // picture would show at one of them.
  for (int y : {0, 150, 299})
    for (int x : {0, 200, 399}) EXPECT_EQ(Picture().GetPixelAsRGB(x, y), original->GetPixelAsRGB(x, y));
  const auto expected = Applied([](TViruzIvProc& p) { p.ImageResize(500, 400, 0, 0); });
  ExpectCommitted(*original, *expected, "Resize/Resample");
}

TEST_F(GeometryDialogTest, TooLargeASizeIsRefusedBeforeAnythingIsSaved) {
  const auto original = Snapshot();
  const auto captions = UndoCaptions();
  QPointer<TResizeForm> d = OpenFrom<TResizeForm>("ResizeImage1");
  d->AspectRatioBox()->setChecked(false);
  // The spin box itself admits this value, so the refusal has to come from Commit, which weighs
  // the memory for both sides together.
  d->WidthEdit()->setValue(kMaxImageSide);
  d->HeightEdit()->setValue(kMaxImageSide);
  EXPECT_EQ(d->WidthEdit()->maximum(), kMaxImageSide);
  d->Commit();
  apptest::Settle();
  ASSERT_TRUE(d);  // the dialog stays for another size
  // Asserted before messages[0] is read, which would be out of range if nothing had been reported.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("does not fit in the memory"), std::string::npos);
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  EXPECT_EQ(UndoCaptions(), captions);
  EXPECT_FALSE(Form().ActiveChild()->Modified);
  d->Cancel();
}

// Two dialogs are open at once on one document, and both have to go when it goes; a dialog left
// behind would refer to a document that is no longer there.
TEST_F(GeometryDialogTest, DialogsCloseWithTheirDocument) {
  QPointer<TResizeForm> resize = OpenFrom<TResizeForm>("ResizeImage1");
  QPointer<TRotateForm> rotate = OpenFrom<TRotateForm>("RotateAmount1");
  ASSERT_TRUE(resize);
  ASSERT_TRUE(rotate);
  Form().ActiveChild()->Discard();
  apptest::Settle();
  EXPECT_FALSE(resize);
  EXPECT_FALSE(rotate);
}

TEST_F(GeometryDialogTest, RotateAngleAddsTenths) {
  TRotateForm* d = OpenFrom<TRotateForm>("RotateAmount1");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->windowTitle(), QStringLiteral("Rotate by Amount"));
  EXPECT_FALSE(d->AntialiasBox()->isChecked());
  d->AngleEdit()->setValue(10);
  d->FineEdit()->setValue(5);
  // The fine value counts tenths and keeps its own sign: 10 + 5 / 10 is 10.5, and -359 - 10 / 10
  // is -360, a full turn.
  EXPECT_DOUBLE_EQ(d->Angle(), 10.5);
  d->AngleEdit()->setValue(-359);
  d->FineEdit()->setValue(-10);
  EXPECT_DOUBLE_EQ(d->Angle(), -360.0);
  d->Cancel();
}

TEST_F(GeometryDialogTest, RotatePreviewTurnsTheReducedCopy) {
  TRotateForm* d = OpenFrom<TRotateForm>("RotateAmount1");
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->ReducedPicture(), nullptr);
  // The copy is 217 wide, so its height is 300 * 217 / 400, rounded up from 162.75.
  EXPECT_EQ(d->ReducedPicture()->Width, 217);
  EXPECT_EQ(d->ReducedPicture()->Height, 163);  // 162.75
  d->AngleEdit()->setValue(90);
  // A quarter turn of the reduced copy, not of the 400 x 300 picture.
  EXPECT_EQ(d->PreviewPicture()->Width, 163);
  EXPECT_EQ(d->PreviewPicture()->Height, 217);
  EXPECT_EQ(Picture().Width, 400);  // the document waits for OK
  // Back at 0 the preview equals the reduced copy exactly, which holds because it is made anew
  // from that copy and not from the previous preview.
  d->AngleEdit()->setValue(0);
  EXPECT_TRUE(apptest::SamePixels(*d->PreviewPicture(), *d->ReducedPicture()));
  d->Cancel();
}

TEST_F(GeometryDialogTest, RotateCancelsAndCommits) {
  ExpectCancelsLeaveAll<TRotateForm>("RotateAmount1", [](TRotateForm* d) { d->AngleEdit()->setValue(30); });
  const auto original = Snapshot();
  // 12.5 is what 12 in the angle box and 5 in the fine box add up to below, with antialiasing on.
  const auto expected = Applied([](TViruzIvProc& p) { p.Rotate(12.5, true, 2, -1); });
  QPointer<TRotateForm> d = OpenFrom<TRotateForm>("RotateAmount1");
  d->AngleEdit()->setValue(12);
  d->FineEdit()->setValue(5);
  d->AntialiasBox()->setChecked(true);
  d->Commit();
  apptest::Settle();
  EXPECT_FALSE(d);
  ExpectCommitted(*original, *expected, "Rotate by Amount");
}

TEST_F(GeometryDialogTest, RotateWithoutDocumentOnlyCloses) {
  // A null document is allowed: there is no reduced picture, a changed angle is ignored, and OK
  // just closes the dialog.
  QPointer<TRotateForm> d = new TRotateForm(&Form(), nullptr);
  EXPECT_EQ(d->ReducedPicture(), nullptr);
  d->AngleEdit()->setValue(45);  // nothing to preview
  d->Commit();
  apptest::Settle();
  EXPECT_FALSE(d);
}

TEST_F(GeometryDialogTest, AWaitingFilterResultIsMergedBeforeADialogOpens) {
  // A filter result in the blend panel: the negative picture as a layer
  // over the untouched one.
  auto putResult = [this](TIEBitmap& result) {
    TChildForm* child = Form().ActiveChild();
    TIEQtView* v = child->View();
    v->GetLayer(v->LayersAdd()).Bitmap->Assign(result);
    // The untouched picture at the bottom is made current again, so a command that skipped the
    // merge would work on the wrong pixels and fail the checks.
    v->SetLayersCurrent(0);
    child->EnableBlendControls();
  };
  const auto original = Snapshot();
  const auto negative = apptest::Processed(*original, [](TViruzIvProc& p) { p.Negative(); });
  for (const char* item :
       {"BrightContrast1", "Curves1", "Pictureshadow1", "ResizeImage1", "ResizeCanvas1", "RotateAmount1"}) {
    putResult(*negative);
    Form().Action(QString::fromLatin1(item))->trigger();
    TChildForm* child = Form().ActiveChild();
    EXPECT_EQ(child->View()->GetLayersCount(), 1) << item;
    EXPECT_FALSE(child->BlendPanelVisible()) << item;
    // The dialog works on the merged picture (previews may show on it).
    for (QDialog* d : Form().findChildren<QDialog*>()) {
      if (auto* a = qobject_cast<TAdjustDialog*>(d))
        a->Cancel();
      else
        d->close();
    }
    apptest::Settle();
    EXPECT_TRUE(apptest::SameColours(*negative, Picture())) << item;
    // Without this the next round would lay the negative over a negative, and a merge that did
    // nothing would go unnoticed.
    Picture().Assign(*original);
  }
  // A result that came while Resize was open is merged before it resizes:
  // the whole picture changes, not one layer of it.
  auto* resize = OpenFrom<TResizeForm>("ResizeImage1");
  ASSERT_NE(resize, nullptr);
  // The dialog is already open here, so the merge done when a dialog opens cannot help; Commit has
  // to do it.
  putResult(*negative);
  resize->WidthEdit()->setValue(200);
  resize->Commit();
  apptest::Settle();
  EXPECT_EQ(Form().ActiveView()->GetLayersCount(), 1);
  EXPECT_EQ(Picture().Width, 200);
  EXPECT_EQ(Picture().Height, 150);
}

TEST_F(GeometryDialogTest, MenuItemsNeedADocument) {
  QAction* rotate = Form().Action(QStringLiteral("Rotate1"));
  ASSERT_NE(rotate, nullptr);
  EXPECT_TRUE(rotate->isEnabled());
  EXPECT_TRUE(Form().Action("ResizeImage1")->isEnabled());
  // The items are enabled while a document is open, so the checks below see them change when the
  // last one goes.
  Form().ActiveChild()->Discard();
  apptest::Settle();
  EXPECT_FALSE(rotate->isEnabled());
  EXPECT_FALSE(Form().Action("ResizeImage1")->isEnabled());
  EXPECT_FALSE(Form().Action("ResizeCanvas1")->isEnabled());
}

}  // namespace
