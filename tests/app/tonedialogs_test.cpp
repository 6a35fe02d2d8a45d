// The tone dialogs (colour temperature, histogram, shadows/highlights,
// curves) against a real document, and the curve editor's mouse.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>

#include "app/dialogs/tonedialogs.h"
#include "app/dialogs/tonewidgets.h"
#include "apptest.h"
#include "processing/ietonecurves.h"
#include "processing/ietoneops.h"

namespace {

// The slider must be down first: Qt sends sliderReleased only when the state changes from down to
// up. A bare setValue sends valueChanged alone, which some tests below use to move a slider
// without a release.
void Release(QSlider* s, int value) {
  s->setSliderDown(true);
  s->setValue(value);
  s->setSliderDown(false);
}

// As in Qt's own events, a release no longer lists its button among those held, while a press or
// move does. sendEvent returns after the widget has handled the event, so the event can live on
// the stack and the caller can check the result at once.
void Mouse(QWidget* w, QEvent::Type type, QPointF at, Qt::MouseButton button) {
  const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
  QMouseEvent e(type, at, w->mapToGlobal(at), button, held, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// The identity curve: each level maps to itself, so a channel with it stays unchanged.
const TCurveDoublePointsarray kDiagonal = {{0, 0}, {255, 255}};
const TCurveDoublePointsarray kBend = {{0, 0}, {128, 200}, {255, 255}};

class ToneDialogTest : public apptest::EditorTest {
 protected:
  void SetUp() override {
    apptest::WritePicture(dir / "pic.png", 90, 60);
    Open(dir / "pic.png");
  }
  // The result can be null when no dialog came up, so callers check it before use.
  TAdjustDialog* OpenFrom(const char* item) {
    Form().Action(QString::fromLatin1(item))->trigger();
    return Form().ActiveChild()->PreviewDialog();
  }
  // The result is a separate bitmap and the source keeps its pixels, so the document itself can be
  // passed in.
  static std::unique_ptr<TIEBitmap> Applied(TIEBitmap& source, const std::function<void(TViruzIvProc&)>& op) {
    return apptest::Processed(source, op);
  }
};

// Every tone dialog from its menu item: Cancel after a preview leaves the
// picture and a full undo list as they were; OK keeps the previewed result
// once under the dialog's undo caption and marks the document modified.
TEST_F(ToneDialogTest, EachDialogFollowsTheProtocol) {
  // Each case reaches the same result twice: preview works the dialog's controls, and operation
  // calls the processing code directly to give the expected pixels.
  struct Case {
    const char* item;
    QString caption;
    std::string undoCaption;
    std::function<void(TAdjustDialog*)> preview;
    std::function<void(TViruzIvProc&)> operation;
  };
  // The levels are centred on 128, so the operation takes 128 off each: a level of 140 would be
  // passed as 12, and 128 as 0.
  const TColorTempLevels warm = ColorTemperatureLevels(3200, true);
  const Case cases[] = {
      {"ColorTemperature1", QStringLiteral("Color Temperature"), "Color Temperature",
       [](TAdjustDialog* d) { Release(d->Slider(0), 3200); },
       [warm](TViruzIvProc& p) { p.IntensityRGBall(warm.R - 128, warm.G - 128, warm.B - 128); }},
      {"Histogram1", QStringLiteral("Histogram"), "Histogram",
       [](TAdjustDialog* d) {
         auto* h = static_cast<THistogramForm*>(d);
         // With this one channel chosen, the grips limit only the third component in the operation
         // below; the others keep the full 0 to 255. The grip at 20.5 counts as level 20.
         h->ChannelBox()->setCurrentIndex(1);
         h->Ruler()->SetGripPosition(0, 20.5);
         h->Ruler()->SetGripPosition(1, 230);
         // Moving the grips in code changes only the thumbnail; the document is previewed when the
         // ruler reports the release.
         emit h->Ruler()->MouseRelease();
       },
       [](TViruzIvProc& p) {
         p.HistEqualize(TRGB{0, 0, 20}, TRGB{255, 255, 230});
       }},
      {"ShadowsHighlights1", QStringLiteral("Shadows and Highlights"), "Shadows && Highlights",
       [](TAdjustDialog* d) {
         Release(d->Slider(0), -30);
         Release(d->Slider(1), 180);
       },
       [](TViruzIvProc& p) {
         // The slider holds the gamma in hundredths, so 180 means 1.8. Gamma comes before the
         // highlight reduction, and the expected picture has to keep that order.
         p.GammaCorrect(1.8, iecAll);
         ReduceHighlights(p, -30);
       }},
      {"Curves1", QStringLiteral("Curves"), "Curves",
       [](TAdjustDialog* d) {
         // This dialog opens with Preview clear, so the click turns it on; without it the curve
         // would not reach the document.
         d->PreviewBox()->click();
         static_cast<TCurvesForm*>(d)->CurveEditor()->SetCurve(ccMaster, kBend);
       },
       [](TViruzIvProc& p) {
         // The curves go in channel order with the master first, so only the master bends here.
         TToneTables t = TToneTables::FromCurves({kBend, kDiagonal, kDiagonal, kDiagonal});
         ApplyCurvesToIEBitmap(t, *p.GetWorkBitmap());
       }},
  };
  TViruzIvProc& proc = Form().ActiveView()->Proc();
  // These entries are there before the first dialog opens, so a preview or Cancel that disturbed
  // the undo list would show.
  for (const char* c : {"One", "Two", "Three"}) EXPECT_TRUE(proc.SaveUndoNamed(c, ieuImage));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    ASSERT_TRUE(Form().Action(QString::fromLatin1(c.item))->isEnabled());
    // Worked out anew for each case, because OK in the case before has kept its result: each
    // operation starts from the picture the last one left.
    const auto expected = Applied(Picture(), c.operation);
    // An operation that changed nothing would let a dialog that does nothing pass.
    ASSERT_FALSE(apptest::SamePixels(Picture(), *expected));
    // Null is handed on, not checked here, so that the title check does not go through a null
    // pointer.
    auto open = [&] {
      TAdjustDialog* d = OpenFrom(c.item);
      if (d) {
        EXPECT_EQ(d->windowTitle(), c.caption);
      }
      return d;
    };
    ExpectDialogProtocol(open, c.preview, *expected, c.undoCaption);
  }
}

TEST_F(ToneDialogTest, ColorTemperaturePresetsAndOkWithoutPreview) {
  const auto original = Snapshot();
  auto* d = static_cast<TColorTempForm*>(OpenFrom("ColorTemperature1"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->PresetBox()->currentText(), QStringLiteral("5500"));
  EXPECT_EQ(d->ValueLabel(0)->text(), QStringLiteral("5500"));
  EXPECT_TRUE(d->CorrectButton()->isChecked());
  // Picking "3200" moves the slider there and previews it.
  d->PresetBox()->setCurrentIndex(3);
  EXPECT_EQ(d->SliderValue(0), 3200);
  EXPECT_EQ(d->ValueLabel(0)->text(), QStringLiteral("3200"));
  const TColorTempLevels correct = ColorTemperatureLevels(3200, true);
  EXPECT_TRUE(apptest::SamePixels(
      *Applied(*original,
               [&](TViruzIvProc& p) { p.IntensityRGBall(correct.R - 128, correct.G - 128, correct.B - 128); }),
      Picture()));
  // Releasing the slider names no preset any more.
  Release(d->Slider(0), 4000);
  EXPECT_EQ(d->PresetBox()->currentIndex(), 0);
  // Preview off, the slider moved without a release, Enhance: OK applies
  // what the dialog shows, once.
  d->PreviewBox()->click();
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  // Enhance asks for the levels with false as the second argument, where the checked Correct
  // button stood for true.
  d->EnhanceButton()->click();
  // No release is sent here, so only Commit can bring this value into the document.
  d->Slider(0)->setValue(3200);
  d->Commit();
  const TColorTempLevels enhance = ColorTemperatureLevels(3200, false);
  // The expected picture starts from the snapshot, so a result laid over the earlier 3200 or 4000
  // preview would fail.
  EXPECT_TRUE(apptest::SamePixels(
      *Applied(*original,
               [&](TViruzIvProc& p) { p.IntensityRGBall(enhance.R - 128, enhance.G - 128, enhance.B - 128); }),
      Picture()));
}

TEST_F(ToneDialogTest, HistogramGripsThumbnailAndEscape) {
  const auto original = Snapshot();
  auto* d = static_cast<THistogramForm*>(OpenFrom("Histogram1"));
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->windowFlags() & Qt::WindowCloseButtonHint);
  ASSERT_NE(d->BeforePicture(), nullptr);
  EXPECT_EQ(QSize(d->BeforePicture()->Width, d->BeforePicture()->Height), THistogramForm::ThumbnailSize(90, 60));
  // A wide picture gets the full width of 435 and a tall one the full height of 411; the other
  // side follows the ratio to within a pixel: 435 / 1.5 is 290, against 291.
  EXPECT_EQ(THistogramForm::ThumbnailSize(300, 200), QSize(435, 291));
  EXPECT_EQ(THistogramForm::ThumbnailSize(200, 300), QSize(273, 411));

  // A grip dragged past the other pushes it along.
  d->Ruler()->SetGripPosition(1, 150);
  d->Ruler()->SetGripPosition(0, 200);
  EXPECT_EQ(d->Ruler()->GripPosition(0), 200);
  EXPECT_EQ(d->Ruler()->GripPosition(1), 200);
  // The thumbnail and its histogram follow the grips; the document waits
  // for the release.
  d->Ruler()->SetGripPosition(0, 40);
  d->Ruler()->SetGripPosition(1, 127.9);
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  // Built from the before picture with the final grips only, so the earlier positions 150 and 200
  // must leave no trace in the after picture. The upper grip at 127.9 counts as 127: the fraction
  // is cut off, not rounded.
  const auto thumb = Applied(*d->BeforePicture(), [](TViruzIvProc& p) {
    p.HistEqualize(TRGB{40, 40, 40}, TRGB{127, 127, 127});
  });
  EXPECT_TRUE(apptest::SamePixels(*thumb, *d->AfterPicture()));
  TIEHistogram h{};
  {
    // The processor works on the bitmap that thumb still owns, so the block ends it before thumb
    // goes away.
    TViruzIvProc p;
    p.SetAttachedIEBitmap(thumb.get());
    p.ComputeHistogram(h);
  }
  EXPECT_TRUE(h == d->HistogramBox()->Histogram());
  emit d->Ruler()->MouseRelease();
  EXPECT_FALSE(apptest::SamePixels(*original, Picture()));

  // Another display resets the grips and shows the untouched document.
  d->DisplayBox()->setCurrentIndex(1);
  EXPECT_EQ(d->HistogramBox()->Style(), hsLines);
  EXPECT_EQ(d->Ruler()->GripPosition(0), 0);
  EXPECT_EQ(d->Ruler()->GripPosition(1), 255);
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  d->ChannelBox()->setCurrentIndex(4);
  EXPECT_EQ(d->HistogramBox()->Kinds(), hkGray);

  // Escape is Cancel.
  d->Ruler()->SetGripPosition(0, 60);
  emit d->Ruler()->MouseRelease();
  // Becomes null when the dialog is deleted; d itself must not be used after the Escape.
  QPointer<TAdjustDialog> alive = d;
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(d, &escape);
  // Lets pending events run, so that the closed dialog is really gone before the check.
  apptest::Settle();
  EXPECT_TRUE(alive.isNull());
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  EXPECT_TRUE(UndoCaptions().empty());
}

TEST_F(ToneDialogTest, ShadowHighlightLabelsAndMarkersOnThePreviewOnly) {
  // A blocked shadow and a clipped highlight in the document.
  TIEBitmap& pic = Picture();
  // The picture is 90 wide, so the left half is dark and the right half bright.
  for (int y = 0; y < pic.Height; ++y)
    for (int x = 0; x < pic.Width; ++x) pic.SetPixelRGB(x, y, x < 45 ? TRGB{10, 10, 10} : TRGB{255, 253, 252});
  const auto original = Snapshot();
  auto* d = static_cast<TShadowHighlightForm*>(OpenFrom("ShadowsHighlights1"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ValueLabel(1)->text(), QStringLiteral("0"));
  // The slider stops at its maximum, so 300 becomes 200.
  d->Slider(1)->setValue(300);
  EXPECT_EQ(d->ValueLabel(1)->text(), QStringLiteral("200"));
  // Stands for a gamma of 1.00, which changes nothing, so later only the highlight slider affects
  // the pixels.
  d->Slider(1)->setValue(100);
  // Reduce Highlights reads as the amount it takes off: 0 at the left
  // end, growing to the right.
  EXPECT_EQ(d->ValueLabel(0)->text(), QStringLiteral("0"));
  EXPECT_TRUE(d->Slider(0)->invertedAppearance());
  d->Slider(0)->setValue(-7);
  EXPECT_EQ(d->ValueLabel(0)->text(), QStringLiteral("7"));
  d->Slider(0)->setValue(0);
  ASSERT_NE(d->PreviewPicture(), nullptr);
  EXPECT_EQ(QSize(d->PreviewPicture()->Width, d->PreviewPicture()->Height), QSize(401, 267));
  d->ShadowsBox()->click();
  d->HighlightsBox()->click();
  TIEBitmap& preview = *d->PreviewPicture();
  // The preview shows 90 columns over 401, so x = 10 lies near document column 2, in the dark
  // half, and x = 390 near column 87, in the bright half.
  EXPECT_EQ(preview.GetPixelRGB(10, 10), (TRGB{255, 0, 0}));
  EXPECT_EQ(preview.GetPixelRGB(390, 10), (TRGB{0, 0, 255}));
  // A slider move keeps the markers that are ticked; 252 x 254 / 255
  // falls below the highlight mark.
  Release(d->Slider(0), -1);
  // The picture is asked for again after the slider move, so the check does not rely on the dialog
  // keeping the bitmap that the reference above names.
  EXPECT_EQ(d->PreviewPicture()->GetPixelRGB(10, 10), (TRGB{255, 0, 0}));
  // One step takes off 1 / 255 of each value: 255 becomes 254, 253 becomes 252.01 and so 252, and
  // 252 becomes 251.
  EXPECT_EQ(d->PreviewPicture()->GetPixelRGB(390, 10), (TRGB{254, 252, 251}));
  d->HighlightsBox()->click();
  EXPECT_EQ(d->PreviewPicture()->GetPixelRGB(10, 10), (TRGB{255, 0, 0}));
  d->Commit();
  apptest::Settle();
  // The document has the gain, never the markers.
  EXPECT_EQ(Picture().GetPixelRGB(60, 5), (TRGB{254, 252, 251}));
  // 10 x 254 / 255 is 9.96, which rounds back to 10, so the shadow half looks untouched.
  EXPECT_EQ(Picture().GetPixelRGB(5, 5), (TRGB{10, 10, 10}));
}

TEST_F(ToneDialogTest, ThePopupOpensShadowsAndCurvesAndTheTitleBarCloseCancels) {
  const auto original = Snapshot();
  auto* popup = Form().findChild<QMenu*>(QStringLiteral("ImagePopupMenu"));
  ASSERT_NE(popup, nullptr);
  for (const QString& text : {QStringLiteral("Shadows/Highlights..."), QStringLiteral("Curves...")}) {
    SCOPED_TRACE(text.toStdString());
    QAction* item = nullptr;
    for (QAction* a : popup->actions())
      if (a->text() == text) item = a;
    ASSERT_NE(item, nullptr);
    item->trigger();
    TAdjustDialog* d = Form().ActiveChild()->PreviewDialog();
    ASSERT_NE(d, nullptr);
    // Curves opens with Preview clear and needs the click; a box already ticked must not be
    // clicked off.
    if (!d->PreviewBox()->isChecked()) d->PreviewBox()->click();
    // The dialog's type picks a change that surely shows: an inverted blue curve, or the gamma
    // slider asked for 250, which stops at 200.
    if (auto* curves = dynamic_cast<TCurvesForm*>(d))
      curves->CurveEditor()->SetCurve(ccBlue, {{0, 255}, {255, 0}});
    else
      Release(d->Slider(1), 250);
    EXPECT_FALSE(apptest::SamePixels(*original, Picture()));
    // Goes through the close event like the title bar button, not through Cancel directly.
    d->close();
    apptest::Settle();
    EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
    EXPECT_TRUE(UndoCaptions().empty());
  }
}

TEST_F(ToneDialogTest, ShadowHighlightOkWithoutADocumentCloses) {
  // Opened with no document behind it, so Commit must cope with having nothing to apply and still
  // close and delete the dialog.
  QPointer<TAdjustDialog> d = new TShadowHighlightForm(&Form(), nullptr);
  d->show();
  d->Commit();
  apptest::Settle();
  EXPECT_TRUE(d.isNull());
}

TEST_F(ToneDialogTest, CurvesIsModalStartsWithoutPreviewAndBendsTheThumbnail) {
  const auto original = Snapshot();
  auto* d = static_cast<TCurvesForm*>(OpenFrom("Curves1"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->windowModality(), Qt::ApplicationModal);
  EXPECT_FALSE(d->PreviewBox()->isChecked());
  EXPECT_EQ(TCurvesForm::ThumbnailSize(300, 200), QSize(305, 203));
  EXPECT_EQ(TCurvesForm::ThumbnailSize(200, 300), QSize(203, 305));
  ASSERT_NE(d->ThumbnailPicture(), nullptr);
  // The picture behind the thumbnail has twice its size on each side: 2 x 305 and 2 x 203. The 90
  // x 60 document has the same 3 : 2 ratio as the 300 x 200 above.
  EXPECT_EQ(QSize(d->ThumbnailPicture()->Width, d->ThumbnailPicture()->Height), QSize(610, 406));
  // A QImage held by value keeps its pixels when the widget gets a new picture, so it can serve
  // again after Reset.
  const QImage before = d->Thumbnail()->Picture();
  // A flat curve at 0 takes all red out, a change the thumbnail cannot miss.
  d->CurveEditor()->SetCurve(ccRed, {{0, 0}, {255, 0}});
  EXPECT_NE(d->Thumbnail()->Picture(), before);
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));  // Preview is clear
  // The channel and display boxes set the editor.
  d->ChannelBox()->setCurrentIndex(2);
  EXPECT_EQ(d->CurveEditor()->Channel(), ccGreen);
  EXPECT_EQ(d->CurveEditor()->HistogramRGBMode, HmGreen);
  d->DisplayBox()->setCurrentIndex(2);
  EXPECT_EQ(d->CurveEditor()->HistogramDisplayMode, HDmLines);
  // Reset brings every diagonal back.
  d->ResetButton()->click();
  EXPECT_EQ(d->CurveEditor()->Curves()[ccRed], kDiagonal);
  EXPECT_EQ(d->Thumbnail()->Picture(), before);
  d->Cancel();
  apptest::Settle();
  EXPECT_TRUE(UndoCaptions().empty());
}

TEST_F(ToneDialogTest, TheCurveEditorKeepsXStrictlyIncreasing) {
  TRGBCurves editor;
  editor.show();
  int changes = 0;
  QObject::connect(&editor, &TRGBCurves::ChangeCurve, [&] { ++changes; });
  // A reference into the editor's own points, so each check below sees the list as it is then; a
  // copy would stay at its two ends.
  const auto& master = editor.Curves()[ccMaster];
  // A press beside the curve adds a point; the release tells the change.
  Mouse(&editor, QEvent::MouseButtonPress, editor.ToWidget(100, 180), Qt::LeftButton);
  Mouse(&editor, QEvent::MouseButtonRelease, editor.ToWidget(100, 180), Qt::LeftButton);
  ASSERT_EQ(master.size(), 3u);
  EXPECT_EQ(master[1], (TCurveDoublePoint{100, 180}));
  EXPECT_EQ(changes, 1);
  Mouse(&editor, QEvent::MouseButtonPress, editor.ToWidget(200, 60), Qt::LeftButton);
  Mouse(&editor, QEvent::MouseButtonRelease, editor.ToWidget(200, 60), Qt::LeftButton);
  ASSERT_EQ(master.size(), 4u);
  // Dragging the first inner point past its right neighbour stops one
  // level short of it.
  Mouse(&editor, QEvent::MouseButtonPress, editor.ToWidget(100, 180), Qt::LeftButton);
  Mouse(&editor, QEvent::MouseMove, editor.ToWidget(240, 255), Qt::LeftButton);
  Mouse(&editor, QEvent::MouseButtonRelease, editor.ToWidget(240, 255), Qt::LeftButton);
  // Only x is held back, at 200 - 1; y follows the mouse all the way to 255.
  EXPECT_EQ(master[1], (TCurveDoublePoint{199, 255}));
  EXPECT_EQ(master[2].x, 200);
  // The end point cannot pass the inner one either.
  Mouse(&editor, QEvent::MouseButtonPress, editor.ToWidget(0, 0), Qt::LeftButton);
  Mouse(&editor, QEvent::MouseMove, editor.ToWidget(230, 10), Qt::LeftButton);
  Mouse(&editor, QEvent::MouseButtonRelease, editor.ToWidget(230, 10), Qt::LeftButton);
  // The limit is now the point just moved to 199, so the end stops at 198 and three points lie on
  // neighbouring levels.
  EXPECT_EQ(master[0], (TCurveDoublePoint{198, 10}));
  // Two points with the same x would give one input level two outputs.
  for (size_t i = 1; i < master.size(); ++i) EXPECT_LT(master[i - 1].x, master[i].x);
  // A right click removes an inner point, never an end.
  Mouse(&editor, QEvent::MouseButtonPress, editor.ToWidget(200, 60), Qt::RightButton);
  // The point at 200 is gone, which leaves 198, 199 and the end at 255.
  EXPECT_EQ(master.size(), 3u);
  Mouse(&editor, QEvent::MouseButtonPress, editor.ToWidget(255, 255), Qt::RightButton);
  EXPECT_EQ(master.size(), 3u);
  // Other channels are untouched.
  EXPECT_EQ(editor.Curves()[ccBlue], kDiagonal);
}

}  // namespace
