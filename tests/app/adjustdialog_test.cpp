// The adjustment dialogs' protocol against a real document.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>

#include "app/dialogs/adjustdialogs.h"
#include "app/dialogs/detaildialogs.h"
#include "app/dialogs/tonedialogs.h"
#include "app/dialogs/tonewidgets.h"
#include "apptest.h"
#include "processing/ietonecurves.h"
#include "processing/ietoneops.h"

namespace {

using AdjustDialogTest = apptest::EditorTest;

// Imitates a finished drag. Setting the slider down and up again makes Qt emit its pressed and
// released signals around the value change, while a bare setValue gives the value change alone.
// The tests rely on that difference to tell a release from a mere change.
void Release(QSlider* s, int value) {
  s->setSliderDown(true);
  s->setValue(value);
  s->setSliderDown(false);
}

// Each test gets its own editor with one open document, a 64 x 48 pattern picture with an empty
// undo list and no modified mark.
class DialogProtocol : public AdjustDialogTest {
 protected:
  // The file has to be on disk before Open, which also creates the editor on its first use.
  void SetUp() override {
    apptest::WritePicture(dir / "pic.png");
    Open(dir / "pic.png");
  }
  // The picture as the operation makes it from `source`.
  std::unique_ptr<TIEBitmap> Expected(TIEBitmap& source, int brightness, int contrast) {
    // Works on a copy with a processor of its own, so neither `source` nor the document's undo
    // list is touched. The dialog's result is then compared with the plain operation pixel by
    // pixel.
    auto out = std::make_unique<TIEBitmap>();
    out->Assign(source);
    TViruzIvProc proc;
    proc.AutoUndo = false;
    proc.SetAttachedIEBitmap(out.get());
    proc.AdjustBrightnessContrastSaturation(brightness, contrast, 0);
    return out;
  }
  // The dialog destroys itself after Cancel or Commit once Settle has run the deferred deletes, so
  // the returned pointer must not be used after that.
  TAdjustDialog* OpenBrightContrast() {
    Form().Adjust().BrightContrast1Click();
    return Form().ActiveChild()->PreviewDialog();
  }
};

TEST_F(DialogProtocol, CancelLeavesPictureAndUndoListAsTheyWere) {
  TViruzIvProc& proc = Form().ActiveView()->Proc();
  // With the list full, a preview that took an undo slot for good would push out the oldest
  // caption, and the comparison of captions after Cancel would show it.
  for (const char* c : {"One", "Two", "Three"}) {  // a full list
    EXPECT_TRUE(proc.SaveUndoNamed(c, ieuImage));
    proc.Negative();
  }
  const auto before = Snapshot();
  const auto captions = UndoCaptions();
  TAdjustDialog* d = OpenBrightContrast();
  ASSERT_NE(d, nullptr);
  // The preview has to be on from the start, or the release below would leave the picture alone.
  EXPECT_TRUE(d->PreviewBox()->isChecked());
  Release(d->Slider(0), 40);
  // Proves that the preview did change the picture; without this the comparison after Cancel would
  // pass even if nothing had ever been previewed.
  EXPECT_FALSE(apptest::SamePixels(*before, Picture()));
  d->Cancel();
  apptest::Settle();
  EXPECT_TRUE(apptest::SamePixels(*before, Picture()));
  EXPECT_EQ(UndoCaptions(), captions);
  // The Negative calls above went straight to the processor and set no modified mark, so a mark
  // found here could only come from the dialog.
  EXPECT_FALSE(Form().ActiveChild()->Modified);
  EXPECT_EQ(Form().ActiveChild()->PreviewDialog(), nullptr);
}

TEST_F(DialogProtocol, PreviewFollowsTheReleaseAndOkAppliesOnce) {
  const auto original = Snapshot();
  TAdjustDialog* d = OpenBrightContrast();
  // A change without a release only moves the label.
  d->Slider(0)->setValue(30);
  EXPECT_EQ(d->ValueLabel(0)->text(), QStringLiteral("30"));
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  // Releasing the contrast slider previews with the values of both sliders, so the brightness of
  // 30 that was set without a release counts now: the result is 30 and -20.
  Release(d->Slider(1), -20);
  EXPECT_TRUE(apptest::SamePixels(*Expected(*original, 30, -20), Picture()));
  // Preview off shows the untouched picture; OK then applies once.
  d->PreviewBox()->click();
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  // The picture is the untouched one at this point, so OK has to run the operation itself instead
  // of just keeping what is shown.
  d->Commit();
  apptest::Settle();
  EXPECT_TRUE(apptest::SamePixels(*Expected(*original, 30, -20), Picture()));
  EXPECT_TRUE(Form().ActiveChild()->Modified);
  // The first ampersand marks the menu's shortcut letter; the doubled one is how Qt shows a
  // literal "&".
  EXPECT_EQ(Form().Action("Undo1")->text(), QStringLiteral("&Undo Brightness && Contrast"));
  EXPECT_EQ(UndoCaptions().size(), 1u);
  // One undo has to reach the original, which it would not do if OK had applied the operation on
  // top of a preview.
  Form().Edit().Undo1Click();
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
}

TEST_F(DialogProtocol, OkKeepsTheLastPreviewNotTheValueShown) {
  const auto original = Snapshot();
  TAdjustDialog* d = OpenBrightContrast();
  Release(d->Slider(0), 50);
  // The slider now shows -50, but no release follows on either slider, so the last preview, made
  // with 50, is what OK keeps.
  d->Slider(0)->setValue(-50);  // no release
  d->Commit();
  EXPECT_TRUE(apptest::SamePixels(*Expected(*original, 50, 0), Picture()));
}

// A click on a slider's track steps the value without grabbing the
// handle: its button release previews as a drag's does, and OK keeps it.
TEST_F(DialogProtocol, AClickOnTheTrackPreviewsOnItsRelease) {
  const auto original = Snapshot();
  TAdjustDialog* d = OpenBrightContrast();
  QSlider* s = d->Slider(0);
  // A fixed size puts the click at x = 217 of 220, close to the right end of the track and away
  // from the handle.
  s->resize(220, 24);
  const QPointF farRight(s->width() - 3, s->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, farRight, s->mapToGlobal(farRight), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  // In a release event the button that went up is named as the cause but is no longer among the
  // buttons held, hence NoButton.
  QMouseEvent release(QEvent::MouseButtonRelease, farRight, s->mapToGlobal(farRight), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(s, &press);
  QApplication::sendEvent(s, &release);
  apptest::Settle();
  // How far a click on the track moves the value depends on the slider's settings and the style,
  // so the test reads the value back. It has to be above 0, or a missing preview could pass
  // unnoticed.
  const int stepped = s->value();
  ASSERT_GT(stepped, 0);
  EXPECT_TRUE(apptest::SamePixels(*Expected(*original, stepped, 0), Picture()));
  d->Commit();
  apptest::Settle();
  EXPECT_TRUE(apptest::SamePixels(*Expected(*original, stepped, 0), Picture()));
  EXPECT_EQ(UndoCaptions().size(), 1u);
}

TEST_F(DialogProtocol, ASecondDialogCommitsTheFirstPreview) {
  const auto original = Snapshot();
  // A QPointer turns null when its object is destroyed, which lets the test see that the dialog is
  // gone; a raw pointer would just dangle.
  QPointer<TAdjustDialog> first = OpenBrightContrast();
  Release(first->Slider(0), 25);
  Form().Adjust().Gamma1Click();
  apptest::Settle();
  EXPECT_TRUE(first.isNull());  // closed as by OK
  // Newest first: "Gamma" is listed although its dialog is only open, so an open dialog already
  // holds an entry. Cancel has to take that entry back.
  EXPECT_EQ(UndoCaptions(), (std::vector<std::string>{"Gamma", "Brightness && Contrast"}));
  TAdjustDialog* gamma = Form().ActiveChild()->PreviewDialog();
  ASSERT_NE(gamma, nullptr);
  // Cancelling the second dialog must return to the first one's committed result, brightness 25,
  // and not to the picture as it was opened.
  gamma->Cancel();
  EXPECT_TRUE(apptest::SamePixels(*Expected(*original, 25, 0), Picture()));
  EXPECT_TRUE(Form().ActiveChild()->Modified);
}

TEST_F(DialogProtocol, AnEditCommitsAnOpenPreviewFirst) {
  TAdjustDialog* d = OpenBrightContrast();
  Release(d->Slider(0), 25);
  const auto previewed = Snapshot();
  Form().Edit().Undo1Click();  // undoes the committed dialog, not the preview
  apptest::Settle();
  EXPECT_EQ(Form().ActiveChild()->PreviewDialog(), nullptr);
  // A redo entry under the dialog's name exists only if the preview was committed first and then
  // undone as an ordinary edit.
  EXPECT_EQ(Form().Action("Redo1")->text(), QStringLiteral("&Redo Brightness && Contrast"));
  Form().Edit().Redo1Click();
  EXPECT_TRUE(apptest::SamePixels(*previewed, Picture()));
}

TEST_F(DialogProtocol, TheTitleBarCloseIsCancel) {
  const auto original = Snapshot();
  TAdjustDialog* d = OpenBrightContrast();
  Release(d->Slider(0), 60);
  d->move(123, 77);
  // geometry() leaves out the window frame, while pos() would include it. It is read before
  // close(), after which the dialog may be gone.
  const QPoint client = d->geometry().topLeft();
  d->close();
  apptest::Settle();
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  EXPECT_TRUE(UndoCaptions().empty());
  // The dialog's place (its client area's, as it is put back) is
  // remembered for the next time.
  EXPECT_EQ(Form().Settings.Dialogs[dkBrightContrast].Left, client.x());
  EXPECT_EQ(Form().Settings.Dialogs[dkBrightContrast].Top, client.y());
}

TEST_F(DialogProtocol, ADialogClosesWithItsDocument) {
  QPointer<TAdjustDialog> d = OpenBrightContrast();
  Release(d->Slider(0), 60);
  // Queued for the editor's message hook: the first question asked gets No. Once the queue is
  // empty the hook answers Ok if the box offers it, otherwise No.
  answers = {QMessageBox::No};
  Form().ActiveChild()->Discard();
  apptest::Settle();
  EXPECT_TRUE(d.isNull());
}

TEST_F(DialogProtocol, EachDialogAppliesItsOperation) {
  const auto original = Snapshot();
  // `values` go to the sliders by index; `operation` is the direct call that has to give the same
  // pixels.
  struct Case {
    std::function<void()> open;
    std::vector<int> values;
    std::string undoCaption;
    std::function<void(TViruzIvProc&)> operation;
  };
  // The gamma slider counts in hundredths, so 150 stands for 1.5; the sliders of the other two
  // dialogs pass their values on unchanged.
  const Case cases[] = {
      {[&] { Form().Adjust().Gamma1Click(); }, {150}, "Gamma", [](TViruzIvProc& p) { p.GammaCorrect(1.5, iecAll); }},
      {[&] { Form().Adjust().ColorBalance1Click(); },
       {40, -10, 200},
       "Color Adjust",
       [](TViruzIvProc& p) { p.IntensityRGBall(40, -10, 200); }},
      {[&] { Form().Adjust().HueSaturation1Click(); },
       {90, -30, 10},
       "Hue && Saturation",
       [](TViruzIvProc& p) { p.HSLvar(90, -30, 10); }},
  };
  for (const Case& c : cases) {
    c.open();
    TAdjustDialog* d = Form().ActiveChild()->PreviewDialog();
    ASSERT_NE(d, nullptr);
    // Every release previews anew from the untouched picture, so only the last one, with all
    // values set, decides what Commit keeps.
    for (size_t i = 0; i < c.values.size(); ++i) Release(d->Slider(int(i)), c.values[i]);
    d->Commit();
    TIEBitmap expected;
    expected.Assign(*original);
    TViruzIvProc proc;
    proc.AutoUndo = false;
    proc.SetAttachedIEBitmap(&expected);
    c.operation(proc);
    EXPECT_TRUE(apptest::SamePixels(expected, Picture())) << c.undoCaption;
    EXPECT_EQ(UndoCaptions().front(), c.undoCaption);
    // Also brings the original back for the next case, whose expected picture is computed from it.
    Form().Edit().Undo1Click();
    EXPECT_TRUE(apptest::SamePixels(*original, Picture())) << c.undoCaption;
  }
}

// Sharpen, Blur and Noise Reduction from their menu items: Cancel leaves
// the picture and a full undo list as they were; the picture follows
// slider releases (Noise Reduction: the Apply button only); OK keeps the
// result once under the dialog's undo caption.
TEST_F(DialogProtocol, TheDetailDialogsFollowTheProtocol) {
  TViruzIvProc& proc = Form().ActiveView()->Proc();
  for (const char* c : {"One", "Two", "Three"}) EXPECT_TRUE(proc.SaveUndoNamed(c, ieuImage));
  // `applyButton` tells the two kinds of dialog apart: those with a visible preview box that
  // follow the releases, and the one that waits for its Apply button.
  struct Case {
    const char* item;
    QString caption;
    std::string undoCaption;
    std::vector<int> values;
    bool applyButton;
    std::function<void(TViruzIvProc&)> operation;
  };
  // The blur slider maps to a radius of (value / 10) squared, so 15 gives 1.5 * 1.5 = 2.25. The
  // first noise slider fills both leading arguments of the median filter, the second its sixth.
  const Case cases[] = {
      {"Sharpen1", QStringLiteral("Sharpen"), "Sharpen", {9, 5}, false, [](TViruzIvProc& p) { p.Sharpen(9, 5); }},
      {"Blur1", QStringLiteral("Blur"), "Blur", {15}, false, [](TViruzIvProc& p) { p.Blur(2.25); }},
      {"NoiseReduction1",
       QStringLiteral("Noise Reduction"),
       "Remove Noise",
       {3, 20},
       true,
       [](TViruzIvProc& p) { p.MedianFilter(3, 3, 50, 50, 1, 20, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    QAction* item = Form().Action(QString::fromLatin1(c.item));
    ASSERT_TRUE(item->isEnabled());
    const auto original = Snapshot();
    auto expected = std::make_unique<TIEBitmap>();
    expected->Assign(*original);
    {
      TViruzIvProc op;
      op.AutoUndo = false;
      op.SetAttachedIEBitmap(expected.get());
      c.operation(op);
    }
    // If the operation changed nothing, the checks that follow could not tell a preview from an
    // untouched picture.
    ASSERT_FALSE(apptest::SamePixels(*original, *expected));
    // Called twice by ExpectDialogProtocol, once for Cancel and once for OK. It returns a value,
    // so GoogleTest's ASSERT macros cannot be used in it; a null dialog is passed on and stops the
    // helper instead.
    auto open = [&] {
      item->trigger();
      TAdjustDialog* d = Form().ActiveChild()->PreviewDialog();
      EXPECT_NE(d, nullptr);
      if (d) {
        EXPECT_EQ(d->windowTitle(), c.caption);
        EXPECT_EQ(d->ApplyButton() != nullptr, c.applyButton);
        EXPECT_EQ(d->PreviewBox()->isVisible(), !c.applyButton);
        // A change without a release touches nothing.
        d->Slider(0)->setValue(c.values[0]);
        EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
      }
      return d;
    };
    auto preview = [&](TAdjustDialog* d) {
      // The order matters for Sharpen: setting slider 0 to 9 pulls slider 1 to 9 as well, and only
      // then is slider 1 set to 5. Slider 0 already stands at its value from `open`, so there the
      // release alone has to trigger the preview.
      for (size_t i = 0; i < c.values.size(); ++i) Release(d->Slider(int(i)), c.values[i]);
      if (c.applyButton) {
        EXPECT_TRUE(apptest::SamePixels(*original, Picture()));  // releases apply nothing
        d->ApplyButton()->click();
      }
    };
    // The helper undoes its commit and clears the modified mark, so the next case starts from the
    // same picture.
    ExpectDialogProtocol(open, preview, *expected, c.undoCaption);
  }
}

TEST_F(DialogProtocol, SharpenIntensityCarriesTheNeighbourhood) {
  Form().Adjust().Sharpen1Click();
  TAdjustDialog* d = Form().ActiveChild()->PreviewDialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ValueLabel(0)->text(), QStringLiteral("4"));
  EXPECT_EQ(d->ValueLabel(1)->text(), QStringLiteral("4"));
  // The link runs one way: moving intensity to 7 takes the neighbourhood along to 7, while moving
  // the neighbourhood to 12 below leaves intensity at 7.
  d->Slider(0)->setValue(7);
  EXPECT_EQ(d->SliderValue(1), 7);
  EXPECT_EQ(d->ValueLabel(1)->text(), QStringLiteral("7"));
  d->Slider(1)->setValue(12);
  EXPECT_EQ(d->SliderValue(0), 7);
  d->Cancel();
}

TEST_F(DialogProtocol, NoiseOkWithoutApplyKeepsThePictureAndTheEntry) {
  const auto original = Snapshot();
  Form().Adjust().NoiseReduction1Click();
  TAdjustDialog* d = Form().ActiveChild()->PreviewDialog();
  ASSERT_NE(d, nullptr);
  Release(d->Slider(0), 5);
  // OK counts as an edit even though no preview was applied: the pixels stay the same, yet the
  // entry and the modified mark are kept.
  d->Commit();
  apptest::Settle();
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  EXPECT_TRUE(Form().ActiveChild()->Modified);
  EXPECT_EQ(UndoCaptions(), (std::vector<std::string>{"Remove Noise"}));
}

// A picture cropped to one row keeps its entries like any other: each
// dialog previews from the picture it found (a second preview does not
// pile on the first, the picture from before the crop does not come back),
// Cancel leaves the cropped picture and the "Crop" entry, and OK adds an
// entry of its own.
TEST_F(DialogProtocol, OnAPictureOneRowHighPreviewsCancelAndOkKeepTheEarlierEdit) {
  // Both corners belong to the selection: columns 0 to 63 and row 10 alone give 64 x 1.
  Form().ActiveView()->SelectBox(0, 10, 63, 10);
  Form().Image().CropToSelectionClick();
  ASSERT_EQ(Picture().Width, 64);
  ASSERT_EQ(Picture().Height, 1);
  ASSERT_EQ(UndoCaptions(), (std::vector<std::string>{"Crop"}));
  const auto cropped = Snapshot();
  // The levels are centred on 128, so the operation below takes their distance from it; a level of
  // 128 leaves its channel as it is.
  const TColorTempLevels warm = ColorTemperatureLevels(3200, true);
  // The diagonal maps each value to itself; `bend` lifts 128 to 200 and keeps both ends.
  const TCurveDoublePointsarray diagonal = {{0, 0}, {255, 255}};
  const TCurveDoublePointsarray bend = {{0, 0}, {128, 200}, {255, 255}};
  struct Case {
    const char* item;
    std::function<void(TAdjustDialog*)> preview;
    std::function<void(TViruzIvProc&)> operation;
  };
  // The noise and shadow cases press Apply without moving a slider, so their operations spell out
  // the values those dialogs open with.
  const Case cases[] = {
      {"BrightContrast1", [](TAdjustDialog* d) { Release(d->Slider(0), 60); },
       [](TViruzIvProc& p) { p.AdjustBrightnessContrastSaturation(60, 0, 0); }},
      {"NoiseReduction1", [](TAdjustDialog* d) { d->ApplyButton()->click(); },
       [](TViruzIvProc& p) { p.MedianFilter(2, 2, 50, 50, 1, 1, 0); }},
      {"ColorTemperature1", [](TAdjustDialog* d) { Release(d->Slider(0), 3200); },
       [warm](TViruzIvProc& p) { p.IntensityRGBall(warm.R - 128, warm.G - 128, warm.B - 128); }},
      {"Curves1",
       [bend](TAdjustDialog* d) {
         // click() toggles the box, and this preview runs twice per dialog, so it may click only
         // while the box is off.
         if (!d->PreviewBox()->isChecked()) d->PreviewBox()->click();
         // The cast is valid only because this case's menu item opens the curves dialog.
         static_cast<TCurvesForm*>(d)->CurveEditor()->SetCurve(ccMaster, bend);
       },
       [&](TViruzIvProc& p) {
         ApplyCurvesToIEBitmap(TToneTables::FromCurves({bend, diagonal, diagonal, diagonal}), *p.GetWorkBitmap());
       }},
      {"Pictureshadow1", [](TAdjustDialog* d) { d->ApplyButton()->click(); },
       [](TViruzIvProc& p) { p.AddSoftShadow(4, 4, 4, true, 0, 100); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const auto expected = apptest::Processed(*cropped, c.operation);
    Form().Action(QString::fromLatin1(c.item))->trigger();
    TAdjustDialog* d = Form().ActiveChild()->PreviewDialog();
    ASSERT_NE(d, nullptr);
    c.preview(d);
    EXPECT_TRUE(apptest::SamePixels(*expected, Picture()));
    c.preview(d);  // from the untouched picture again
    EXPECT_TRUE(apptest::SamePixels(*expected, Picture()));
    d->Cancel();
    apptest::Settle();
    EXPECT_TRUE(apptest::SamePixels(*cropped, Picture()));
    EXPECT_EQ(UndoCaptions(), (std::vector<std::string>{"Crop"}));
  }
  // None of the dialogs may have raised a message on so small a picture.
  EXPECT_TRUE(messages.empty());

  // OK keeps the result; the crop can still be taken back.
  const auto brighter = apptest::Processed(*cropped, cases[0].operation);
  TAdjustDialog* d = OpenBrightContrast();
  ASSERT_NE(d, nullptr);
  cases[0].preview(d);
  d->Commit();
  apptest::Settle();
  EXPECT_TRUE(apptest::SamePixels(*brighter, Picture()));
  EXPECT_EQ(UndoCaptions(), (std::vector<std::string>{"Brightness && Contrast", "Crop"}));
  // The first undo takes back the brightness, the second the crop, which restores the full height
  // of 48.
  Form().Edit().Undo1Click();
  EXPECT_TRUE(apptest::SamePixels(*cropped, Picture()));
  Form().Edit().Undo1Click();
  EXPECT_EQ(Picture().Height, 48);
}

// These are static functions, so the test needs neither the fixture nor an open editor.
TEST(AdjustDialogTexts, GammaAndBlurLabelsAndHueThumbnails) {
  EXPECT_EQ(TGammaForm::GammaText(150), QStringLiteral("1.5"));
  EXPECT_EQ(TGammaForm::GammaText(225), QStringLiteral("2.25"));
  EXPECT_EQ(TGammaForm::GammaText(300), QStringLiteral("3"));
  EXPECT_EQ(TGammaForm::GammaText(20), QStringLiteral("0.2"));
  // The longer side becomes 153 and the other follows in proportion: 153 * 200 / 300 = 102. For
  // 3000 x 10 that would be 0.51, and the side still gets one pixel.
  EXPECT_EQ(THueSatForm::ThumbnailSize(300, 200), QSize(153, 102));
  EXPECT_EQ(THueSatForm::ThumbnailSize(200, 300), QSize(102, 153));
  EXPECT_EQ(THueSatForm::ThumbnailSize(3000, 10), QSize(153, 1));
  EXPECT_EQ(TBlurForm::RadiusText(0), QStringLiteral("0"));
  // The text shows the squared radius: 15 gives 2.25, 3 gives 0.09 and 100 gives 100.
  EXPECT_EQ(TBlurForm::RadiusText(15), QStringLiteral("2.25"));
  EXPECT_EQ(TBlurForm::RadiusText(3), QStringLiteral("0.09"));
  EXPECT_EQ(TBlurForm::RadiusText(100), QStringLiteral("100"));
  EXPECT_EQ(TBlurForm::Radius(0), 0.0);
}

}  // namespace
