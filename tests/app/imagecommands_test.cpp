/*
 * Runs the one-step image commands, the selection tools and the colour variants against an open
 * document and compares pixels, undo entries, status texts and enabled commands. A test fills or
 * opens a picture, takes a Snapshot, runs a command through its menu action, button or handler,
 * and then checks the document's picture. What is expected comes from a rule for where pixels move
 * (MovedPixels), from the same operation run apart from the editor (Processed, SameAs), or from
 * numbers worked out by hand. The snapshot has to precede the command, and captions have to be
 * read before Undo, which takes the entry off the list.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <QCheckBox>
#include <QDockWidget>
#include <QLabel>
#include <QMouseEvent>
#include <QToolButton>

#include "app/effectsstrip.h"
#include "apptest.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/iemask.h"
#include "imagemodel/ierender.h"
#include "qtadapters/qtimage.h"

namespace {

// Adds the test picture to the editor fixture. A test calls WritePictureFile before it opens
// "low.png", since nothing else creates that file.
class ImageCommandsTest : public apptest::EditorTest {
 protected:
  // "low.png": a picture of middling, mixed colours with a red patch, on
  // which every correction has something to do.
  void WritePictureFile() {
    // TRGB lists blue first, so outside the patch blue runs from 80 to 167, green from 70 to 125
    // and red from 60 to 108. No channel comes near 0 or 255 there, which leaves the corrections
    // room in both directions.
    TIEBitmap b(64, 48, ie24RGB);
    for (int32_t y = 0; y < b.Height; ++y)
      for (int32_t x = 0; x < b.Width; ++x)
        b.SetPixelRGB(x, y,
                      TRGB{uint8_t(80 + (x * 3) % 90), uint8_t(70 + (y * 5) % 60), uint8_t(60 + ((x ^ y) * 2) % 50)});
    // A patch of 6 x 6 pixels in which red, at 210, is far above green and blue, so that the
    // red-eye command finds something to change.
    for (int32_t y = 20; y < 26; ++y)
      for (int32_t x = 30; x < 36; ++x) b.SetPixelRGB(x, y, TRGB{.b = 45, .g = 40, .r = 210});
    TViruzIvIO io;
    io.SetAttachedIEBitmap(&b);
    io.SaveToFile((dir / "low.png").string());
    // A failed save stops here rather than as a puzzling failure in Open. ASSERT returns from the
    // function, which is why this method has to return void.
    ASSERT_FALSE(io.Aborting);
  }
};

using apptest::Processed;

// Each pixel of `after` is the pixel of `before` that `from` names.
bool MovedPixels(TIEBitmap& before, TIEBitmap& after, int32_t width, int32_t height,
                 const std::function<std::pair<int32_t, int32_t>(int32_t, int32_t)>& from) {
  // The size comes first: with other dimensions the loop would read pixels that one of the
  // pictures does not have.
  if (after.Width != width || after.Height != height) return false;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      // The mapping runs backwards, from a place in the result to its source, so each pixel of the
      // result is checked exactly once and none can be left out.
      const auto [sx, sy] = from(x, y);
      if (!(after.GetPixelAsRGB(x, y) == before.GetPixelAsRGB(sx, sy))) return false;
    }
  return true;
}

// What a one-step edit must leave behind, checked against the picture
// before it.
using PictureCheck = std::function<bool(TIEBitmap& before, TIEBitmap& after)>;

// Makes a check that expects exactly what the operation gives when run on the earlier picture
// outside the editor. The operation is captured by value, because the check is called long after
// this function has returned.
PictureCheck SameAs(std::function<void(TViruzIvProc&)> operation) {
  return [operation](TIEBitmap& before, TIEBitmap& after) {
    auto expected = Processed(before, operation);
    return apptest::SamePixels(*expected, after);
  };
}

// One row of the table below. The test looks the name up among the form's actions first and takes
// it for a power-bar button if there is none; the caption is both the undo entry and the text
// after "Undo" in the menu.
struct OneStepCase {
  const char* action;  // menu item, or a power-bar button
  const char* caption;
  PictureCheck check;
};

TEST_F(ImageCommandsTest, EachOneStepEditKeepsOneNamedUndoEntry) {
  WritePictureFile();
  const OneStepCase cases[] = {
      {"N90degrees1", "Rotate 90",
       [](TIEBitmap& b, TIEBitmap& a) {
         // A quarter turn clockwise: the bottom-left corner comes to the top.
         return MovedPixels(b, a, b.Height, b.Width,
                            [&](int32_t x, int32_t y) { return std::pair(y, b.Height - 1 - x); });
       }},
      {"N270degrees1", "Rotate -90",
       [](TIEBitmap& b, TIEBitmap& a) {
         // A quarter turn the other way: the top-right corner comes to the top-left. From 64 x 48
         // the result is 48 x 64, and its pixel (0, 0) is the old (63, 0).
         return MovedPixels(b, a, b.Height, b.Width,
                            [&](int32_t x, int32_t y) { return std::pair(b.Width - 1 - y, x); });
       }},
      {"Vertical1", "Flip Vertical",
       [](TIEBitmap& b, TIEBitmap& a) {
         // Row 0 of the result is the old last row, 47 in a picture 48 high; columns stay.
         return MovedPixels(b, a, b.Width, b.Height,
                            [&](int32_t x, int32_t y) { return std::pair(x, b.Height - 1 - y); });
       }},
      {"Horizontal1", "Flip Horizontal",
       [](TIEBitmap& b, TIEBitmap& a) {
         return MovedPixels(b, a, b.Width, b.Height,
                            [&](int32_t x, int32_t y) { return std::pair(b.Width - 1 - x, y); });
       }},
      {"Negative1", "Negative",
       [](TIEBitmap& b, TIEBitmap& a) {
         // Worked out channel by channel instead of with Negative, so an error in that operation
         // itself would show: the patch's red of 210 must become 45.
         for (int32_t y = 0; y < b.Height; ++y)
           for (int32_t x = 0; x < b.Width; ++x) {
             const TRGB p = b.GetPixelAsRGB(x, y), q = a.GetPixelAsRGB(x, y);
             if (q.r != 255 - p.r || q.g != 255 - p.g || q.b != 255 - p.b) return false;
           }
         return true;
       }},
      {"ConverttoGreyscale1", "Convert to Grey",
       [](TIEBitmap& b, TIEBitmap& a) {
         // Equal channels prove the picture grey on their own; the comparison after that pins down
         // which grey.
         for (int32_t y = 0; y < a.Height; ++y)
           for (int32_t x = 0; x < a.Width; ++x) {
             const TRGB q = a.GetPixelAsRGB(x, y);
             if (q.r != q.g || q.g != q.b) return false;
           }
         return SameAs([](TViruzIvProc& p) { p.ConvertToGray(); })(b, a);
       }},
      {"Convertto256colors1", "Convert to 256 colors",
       [](TIEBitmap& b, TIEBitmap& a) {
         // The colours are counted in the result itself, since a comparison with ConvertTo alone
         // would not show that the limit of 256 is kept.
         TViruzIvProc counter;
         counter.SetAttachedIEBitmap(&a);
         return counter.CountColors() <= 256 && SameAs([](TViruzIvProc& p) { p.ConvertTo(256, false); })(b, a);
       }},
      {"RedEyeremove", "RedEye", SameAs([](TViruzIvProc& p) { p.RemoveRedEyes(); })},
      {"AutoExpose1", "Auto Expose", SameAs([](TViruzIvProc& p) { p.AdjustGainOffset(); })},
      {"AutoEnhance1", "Auto Enhance", SameAs([](TViruzIvProc& p) { p.AutoViruzIvhance3(80, 0.35); })},
      {"AutoSharpen1", "Auto Sharpen", SameAs([](TViruzIvProc& p) { p.AutoSharp(68, 0.035); })},
      {"AutoEqualize1", "Auto Equalize", SameAs([](TViruzIvProc& p) { p.HistAutoEqualize(); })},
      {"AutoWhiteBalance1", "Auto White Balance", SameAs([](TViruzIvProc& p) { p.WhiteBalance_GrayWorld(); })},
      {"ExposeSB", "Auto Expose", SameAs([](TViruzIvProc& p) { p.AdjustGainOffset(); })},
      {"EnhanceSB", "Auto Enhance", SameAs([](TViruzIvProc& p) { p.AutoViruzIvhance3(80, 0.35); })},
  };
  Open(dir / "low.png");
  TMainForm& form = Form();
  // Fetched once for all rows, as the whole table runs on one document and one view.
  TViruzIvProc& proc = form.ActiveView()->Proc();
  for (const OneStepCase& c : cases) {
    SCOPED_TRACE(c.action);
    // A redo entry waiting, which the edit must drop.
    form.Image().Negative1Click();
    form.Edit().Undo1Click();
    ASSERT_EQ(proc.RedoCount(), 1);
    // The Negative and its Undo may have touched the mark, so it is cleared for the check below to
    // show that this edit sets it.
    form.ActiveChild()->Modified = false;
    const auto before = Snapshot();
    const int entries = proc.UndoCount();
    if (QAction* a = form.Action(c.action)) {
      ASSERT_TRUE(a->isEnabled());
      a->trigger();
    } else {
      auto* button = form.PowerBar()->findChild<QToolButton*>(c.action);
      ASSERT_NE(button, nullptr);
      ASSERT_TRUE(button->isEnabled());
      button->click();
    }
    // Guards against a command that does nothing: if the operation left the picture alone, the
    // comparison in SameAs would pass for it as well.
    EXPECT_FALSE(apptest::SamePixels(*before, Picture()));
    EXPECT_TRUE(c.check(*before, Picture()));
    // A full undo list does not grow, so the expected count stops at the limit: one more entry
    // below it, the same number at it.
    EXPECT_EQ(proc.UndoCount(), std::min(entries + 1, proc.GetUndoLimit()));
    EXPECT_EQ(UndoCaptions().front(), c.caption);
    EXPECT_EQ(proc.RedoCount(), 0);
    EXPECT_EQ(form.Action("Undo1")->text(), QStringLiteral("&Undo ") + QString::fromLatin1(c.caption));
    EXPECT_TRUE(form.ActiveChild()->Modified);
    EXPECT_EQ(form.StatusModified()->text(), QStringLiteral("Modified"));
    // Besides checking Undo, this puts the picture back, so that the next row starts from the same
    // pixels.
    form.Edit().Undo1Click();
    EXPECT_TRUE(apptest::SamePixels(*before, Picture()));
  }
}

TEST_F(ImageCommandsTest, AFailingOperationIsReportedAndKeepsItsUndoEntry) {
  WritePictureFile();
  Open(dir / "low.png");
  TMainForm& form = Form();
  const auto before = Snapshot();
  // Throws once the operation reports half of its progress, so the failure comes in the middle of
  // the work and not before it starts.
  form.ActiveView()->Proc().OnProgress = [](void*, int32_t per) {
    if (per >= 50) throw std::runtime_error("The temporary folder is gone.");
  };
  form.Image().Negative1Click();
  EXPECT_EQ(messages, std::vector<std::string>{"The temporary folder is gone."});
  // The entry was saved before the operation began and is kept, because it is the way back from a
  // picture that may be half changed. The document does not count as modified.
  EXPECT_EQ(UndoCaptions(), std::vector<std::string>{"Negative"});
  EXPECT_FALSE(form.ActiveChild()->Modified);
  // Removed before Undo, so that the throwing hook cannot interfere with the step that restores
  // the picture.
  form.ActiveView()->Proc().OnProgress = nullptr;
  form.Edit().Undo1Click();
  EXPECT_TRUE(apptest::SamePixels(*before, Picture()));
}

TEST_F(ImageCommandsTest, RotateShowsTheNewSizeAndDropsTheOldSelection) {
  TMainForm& form = Form();
  form.File().New1Click();
  TIEQtView* v = form.ActiveView();
  // A selection made for 800 x 600 has no meaning after the turn to 600 x 800. It must go, and
  // Copy, which depends on it, must be disabled with it.
  v->SelectBox(10, 10, 99, 49);
  form.Image().N90degrees1Click();
  EXPECT_EQ(form.StatusSize()->text(), QStringLiteral(" Width: 600  Height: 800"));
  EXPECT_FALSE(v->Selected());
  EXPECT_FALSE(form.Action("Copy1")->isEnabled());
}

TEST_F(ImageCommandsTest, CropKeepsTheSelectedPart) {
  WritePictureFile();
  Open(dir / "low.png");
  TMainForm& form = Form();
  const auto before = Snapshot();
  // Both corners belong to the box, so it is 24 - 5 + 1 = 20 pixels wide and 16 - 7 + 1 = 10 high,
  // and pixel (0, 0) of the crop is the old (5, 7).
  form.ActiveView()->SelectBox(5, 7, 24, 16);
  form.Image().CropToSelectionClick();
  EXPECT_TRUE(MovedPixels(*before, Picture(), 20, 10, [](int32_t x, int32_t y) { return std::pair(x + 5, y + 7); }));
  EXPECT_EQ(UndoCaptions().front(), "Crop");
  EXPECT_FALSE(form.ActiveView()->Selected());
  form.Edit().Undo1Click();
  EXPECT_TRUE(apptest::SamePixels(*before, Picture()));
}

// A drag of the selection tools from one point of the view to another, in
// window coordinates of the viewport.
void DragInView(TIEQtView& v, QPointF from, QPointF to) {
  // The events go to the viewport, the widget in a scroll area that receives the mouse; mouse
  // positions are relative to it.
  QWidget* area = v.viewport();
  QMouseEvent press(QEvent::MouseButtonPress, from, area->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(area, &press);
  // As Qt has it for real moves, no button caused the event while the left one is listed as held;
  // the release names the button and lists none as held. sendEvent delivers at once, so the three
  // arrive in this order.
  QMouseEvent move(QEvent::MouseMove, to, area->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(area, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, to, area->mapToGlobal(to), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(area, &release);
}

// Counts the set pixels over the whole mask, so gaps inside the bounds and stray pixels outside
// them both change the number.
int64_t SelectedPixels(const TIEMask& m) {
  int64_t n = 0;
  for (int32_t y = 0; y < m.Height; ++y)
    for (int32_t x = 0; x < m.Width; ++x) n += m.GetPixel(x, y) != 0;
  return n;
}

// A rectangle drag selects the pixels between the two points, as many as
// the drag spans on screen (divided by the zoom), wherever it starts, and
// Crop keeps exactly those.
TEST_F(ImageCommandsTest, ARectangleDragSelectsAndCropsWhatWasDragged) {
  struct Case {
    const char* name;
    int zoom;
    QPoint from, to;  // picture coordinates of the drag's ends (pixel corners)
    // As the ends are corners between pixels, a drag from x 10 to x 74 covers the 64 columns 10 to
    // 73. Past the edge of the 800 x 600 picture the drag is cut off: from 790 to 830 leaves 10
    // columns.
    QRect pixels;     // the pixels selected; empty: none
  } const cases[] = {
      {"a line", 100, {10, 20}, {74, 21}, QRect(10, 20, 64, 1)},
      {"a large box", 100, {5, 7}, {355, 307}, QRect(5, 7, 350, 300)},
      {"upwards to the left", 100, {355, 307}, {5, 7}, QRect(5, 7, 350, 300)},
      {"at twice the size", 200, {10, 20}, {74, 21}, QRect(10, 20, 64, 1)},
      {"past the corner", 100, {790, 590}, {830, 640}, QRect(790, 590, 10, 10)},
      {"from the origin", 100, {0, 0}, {1, 1}, QRect(0, 0, 1, 1)},
      {"a click", 100, {40, 40}, {40, 40}, QRect()},
      {"no height", 100, {40, 40}, {90, 40}, QRect()},
  };
  TMainForm& form = Form();
  form.File().New1Click();
  apptest::FillPattern(Picture());
  const auto before = Snapshot();
  TIEQtView* v = form.ActiveView();
  // Left on, automatic shrinking could replace the zoom that a case sets.
  v->SetAutoShrink(false);
  form.Action("SelectRectangle1")->trigger();
  ASSERT_EQ(v->MouseInteract(), miSelect);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The zoom is set before the points are converted, because XBmp2Scr and YBmp2Scr depend on it.
    // The old selection goes first, so that a click that selects nothing is not mistaken for one
    // left over.
    v->SetZoom(c.zoom);
    v->Update();
    v->RemoveSelection();
    const auto at = [v](QPoint p) { return QPointF(v->XBmp2Scr(p.x()), v->YBmp2Scr(p.y())); };
    DragInView(*v, at(c.from), at(c.to));
    if (c.pixels.isEmpty()) {
      EXPECT_FALSE(v->Selected());
      continue;
    }
    ASSERT_TRUE(v->Selected());
    TIEMask& m = *v->GetSelectionMask();
    // The mask's bounds include the last pixel, as do right() and bottom() of a QRect: 64 columns
    // from 10 end at 73.
    EXPECT_EQ(std::tuple(m.X1, m.Y1, m.X2, m.Y2),
              std::tuple(c.pixels.left(), c.pixels.top(), c.pixels.right(), c.pixels.bottom()));
    // Bounds alone would also fit a selection with holes; the count must equal the area, 350 * 300
    // = 105,000 for the large box.
    EXPECT_EQ(SelectedPixels(m), int64_t(c.pixels.width()) * c.pixels.height());
    form.Image().CropToSelectionClick();
    EXPECT_TRUE(MovedPixels(*before, Picture(), c.pixels.width(), c.pixels.height(),
                            [&c](int32_t x, int32_t y) { return std::pair(x + c.pixels.x(), y + c.pixels.y()); }));
    form.Edit().Undo1Click();
    // An assertion, since the later cases compare with the same snapshot and would mean nothing on
    // a picture that was not restored.
    ASSERT_TRUE(apptest::SamePixels(*before, Picture()));
  }
  // The ellipse tool's shape lies within the pixels dragged over.
  form.Action("SelectOval1")->trigger();
  ASSERT_EQ(v->MouseInteract(), miSelectCircle);
  v->SetZoom(100);
  v->Update();
  DragInView(*v, QPointF(v->XBmp2Scr(100), v->YBmp2Scr(50)), QPointF(v->XBmp2Scr(140), v->YBmp2Scr(70)));
  ASSERT_TRUE(v->Selected());
  const TIEMask& m = *v->GetSelectionMask();
  // Containment is enough here, because the edge pixels of an ellipse depend on its rounding. The
  // drag spans columns 100 to 139 and rows 50 to 69.
  EXPECT_TRUE(QRect(100, 50, 40, 20).contains(QRect(QPoint(m.X1, m.Y1), QPoint(m.X2, m.Y2))))
      << m.X1 << "," << m.Y1 << " - " << m.X2 << "," << m.Y2;
}

// The frame a view shows once its picture rests: the whole picture at the
// view's zoom, drawn through its zoom filter.
QImage FilteredFrame(TIEQtView& v) {
  TIEBitmap& picture = *v.GetIEBitmap();
  const QSize vp = v.viewport()->size();
  TBitmap bitmap;
  bitmap.SetPixelFormat(pf32bit);
  bitmap.SetSize(vp.width(), vp.height());
  TIEBitmap frame;
  // The frame wraps the bitmap's pixels instead of having its own, so what is rendered into it
  // ends up in the bitmap that is returned below.
  frame.WrapBitmap(&bitmap, true);
  const TIEViewPlacement place =
      IEPlaceInView(picture.Width, picture.Height, v.Zoom() / 100.0, vp.width(), vp.height(), 0, 0);
  IERenderViewFrame(picture, frame, place, v.Background, picture.HasAlphaChannel(), v.ZoomFilter, nullptr);
  // The image refers to the pixels of the local bitmap, which is destroyed on return; copy() gives
  // the caller pixels of its own.
  return QImageOverTBitmap(bitmap).copy();
}

// A command that replaces the picture in one step leaves nothing to wait
// for: the zoom filter's frame follows the first frame as soon as the
// pending events ran, without the delay that lets a moving picture rest.
TEST_F(ImageCommandsTest, AOneStepChangeIsDrawnThroughTheZoomFilterAtOnce) {
  apptest::WritePicture(dir / "big.png", 1500, 1100);
  Open(dir / "big.png");
  TMainForm& form = Form();
  TIEQtView& v = *form.ActiveView();
  // The picture must be shown reduced and with a filter chosen, or the two frames compared below
  // could be the same.
  ASSERT_LT(v.Zoom(), 100.0);
  ASSERT_NE(v.ZoomFilter, rfNone);
  // The order matters: Undo needs the Negative before it, and Redo needs that Undo.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"Negative", [&] { form.Image().Negative1Click(); }},
      {"Undo", [&] { form.Edit().Undo1Click(); }},
      {"Redo", [&] { form.Edit().Redo1Click(); }},
  };
  for (const auto& [name, run] : steps) {
    SCOPED_TRACE(name);
    run();
    // Grabbed before any pending event has run, this is the quick first frame; Settle then lets
    // the filtered one replace it.
    const QImage first = v.Grab();
    apptest::Settle();
    const QImage filtered = FilteredFrame(v);
    EXPECT_FALSE(first == filtered) << "the pattern must tell nearest pixels from the filter";
    EXPECT_TRUE(v.Grab() == filtered) << "the zoom filter's frame waits";
  }
}

TEST_F(ImageCommandsTest, ConvertToTrueColorExpandsABlackAndWhitePicture) {
  TMainForm& form = Form();
  form.File().New1Click();
  TIEBitmap mono(16, 8, ie1g);
  mono.Fill(0);
  // Sets every third bit of row 2, at x 0, 3, 6 and so on up to 15, so that both colours occur and
  // a wrong bit order would show.
  for (int32_t x = 0; x < 16; x += 3) SetPixelBit(static_cast<uint8_t*>(mono.GetScanline(2)), x, 1);
  Picture().Assign(mono);
  form.ActiveView()->Update();
  form.Image().ConverttoTrueColor1Click();
  EXPECT_EQ(Picture().GetPixelFormat(), ie24RGB);
  EXPECT_TRUE(apptest::SameColours(mono, Picture()));
  EXPECT_EQ(UndoCaptions().front(), "Convert to TrueColor");
  EXPECT_EQ(form.StatusFormat()->text(), QStringLiteral("RGB 24 bit (8 bits/Ch)"));
  form.Edit().Undo1Click();
  // Undo has to restore the pixel format as well, not just the colours.
  EXPECT_EQ(Picture().GetPixelFormat(), ie1g);
}

TEST_F(ImageCommandsTest, CommandsFollowTheDocumentCount) {
  TMainForm& form = Form();
  const char* actions[] = {"Rotate1",
                           "N90degrees1",
                           "Flip1",
                           "CropToSelection",
                           "Backgroundcolor1",
                           "ConverttoGreyscale1",
                           "Convertto256colors1",
                           "ConverttoTrueColor1",
                           "Negative1",
                           "NumberofColors1",
                           "Auto1",
                           "AutoExpose1",
                           "RedEyeremove",
                           "SelectMagicWand1",
                           "MagicWandTolerence1"};
  // These sit on the power bar and are not looked up as actions, hence the separate list.
  const char* buttons[] = {"ExposeSB", "EnhanceSB", "ColorSB"};
  for (const char* name : actions) EXPECT_FALSE(form.Action(name)->isEnabled()) << name;
  for (const char* name : buttons) EXPECT_FALSE(form.PowerBar()->findChild<QToolButton*>(name)->isEnabled()) << name;
  form.File().New1Click();
  for (const char* name : actions) EXPECT_TRUE(form.Action(name)->isEnabled()) << name;
  for (const char* name : buttons) EXPECT_TRUE(form.PowerBar()->findChild<QToolButton*>(name)->isEnabled()) << name;
  // No plug-in is called "Hazelgrain...": the button has nothing to run.
  EXPECT_EQ(form.Filters().HazelgrainIndex, -1);
  EXPECT_FALSE(form.PowerBar()->findChild<QToolButton*>("LaunchhGSB")->isEnabled());
  // Commands without a document do nothing.
  form.ActiveChild()->Discard();
  apptest::Settle();
  // The handlers are called directly, because a disabled action would not trigger and their own
  // check for a document would go untested.
  form.Image().Negative1Click();
  form.Adjust().ColorSBClick();
  form.Image().NumberofColors1Click();
  EXPECT_TRUE(messages.empty());
}

TEST_F(ImageCommandsTest, BackgroundColourIsNoEdit) {
  TMainForm& form = Form();
  form.File().New1Click();
  QColor offered;
  // Stands in for the colour dialog: it receives the current colour, may change it, and returns
  // true for OK or false for Cancel.
  form.ColorDialogHook = [&](QColor& c) {
    offered = c;
    c = QColor(200, 30, 10);
    return true;
  };
  form.Image().Backgroundcolor1Click();
  EXPECT_EQ(offered, QColor(0x80, 0x80, 0x80));
  const TRGB bg = TColor2TRGB(form.ActiveView()->Background);
  EXPECT_EQ(std::tuple(bg.r, bg.g, bg.b), std::tuple(200, 30, 10));
  // The background belongs to the view and not to the picture, so there is nothing to undo and
  // nothing to save.
  EXPECT_EQ(form.ActiveView()->Proc().UndoCount(), 0);
  EXPECT_FALSE(form.ActiveChild()->Modified);
  // Cancel keeps the colour.
  form.ColorDialogHook = [](QColor& c) {
    c = QColor(1, 2, 3);
    return false;
  };
  form.Image().Backgroundcolor1Click();
  // The cancelled hook wrote 1 into its argument, so a red of 200 shows that the changed value was
  // dropped.
  EXPECT_EQ(TColor2TRGB(form.ActiveView()->Background).r, 200);
}

TEST_F(ImageCommandsTest, NumberOfColorsCountsThePicture) {
  TMainForm& form = Form();
  form.File().New1Click();
  TIEBitmap three(4, 2, ie24RGB);
  // Black fills the eight pixels, and two of them then get a colour of their own, which makes
  // three.
  three.Fill(0);
  three.SetPixelRGB(1, 0, TRGB{9, 8, 7});
  three.SetPixelRGB(2, 1, TRGB{.r = 255});
  Picture().Assign(three);
  form.Image().NumberofColors1Click();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "The current images has 3 colors.");
  EXPECT_EQ(form.ActiveView()->Proc().UndoCount(), 0);
  EXPECT_FALSE(form.ActiveChild()->Modified);
}

// --- magic wand ---

// Left half: red 100, 104, .. 116, 100, .. by column over green and blue
// 100; right half blue.
void FillWandPicture(TIEBitmap& b) {
  // The red steps by 4 from column to column and starts again at column 5, while the blue half is
  // 100 away in each channel. This makes the reach of a tolerance easy to work out.
  b.Allocate(20, 10, ie24RGB);
  for (int32_t y = 0; y < b.Height; ++y)
    for (int32_t x = 0; x < b.Width; ++x)
      b.SetPixelRGB(x, y, x < 10 ? TRGB{.b = 100, .g = 100, .r = uint8_t(100 + 4 * (x % 5))} : TRGB{.b = 200});
}

TEST_F(ImageCommandsTest, MagicWandSelectsTheRegionWithinTheTolerance) {
  TMainForm& form = Form();
  form.File().New1Click();
  TIEQtView* v = form.ActiveView();
  FillWandPicture(Picture());
  v->Update();
  // The input box offers the current tolerance and takes the new one.
  QString offered;
  form.InputHook = [&](const QString& caption, const QString& prompt, QString& text) {
    EXPECT_EQ(caption, QStringLiteral("Selection Tolerance"));
    EXPECT_EQ(prompt, QStringLiteral("Tolerance"));
    offered = text;
    text = QStringLiteral("16");
    return true;
  };
  form.Edit().MagicWandTolerence1Click();
  EXPECT_EQ(offered, QString::number(15));
  EXPECT_EQ(v->MagicWandTolerance, 16);

  struct Case {
    int32_t tolerance, seedX, seedY;
    int32_t x1, x2;  // the columns selected (all rows)
  };
  // A pixel is measured against the seed, not against its neighbour: with 7 from column 0 the
  // selection ends at 104, although 108 is just 4 further on. It must also be connected, so column
  // 5, which is 100 again, stays out.
  const Case cases[] = {
      {16, 0, 0, 0, 9},                      // every step of the left half lies within 16 of 100
      {16, 12, 5, 10, 19}, {7, 0, 3, 0, 1},  // 104 lies within 7 of 100, 108 does not (nor the 100 beyond it)
      {3, 0, 3, 0, 0},     {7, 1, 3, 0, 2},  // 104 takes in 100 and 108
      {0, 15, 9, 10, 19},
  };
  TIEMask* m = v->GetSelectionMask();
  for (const Case& c : cases) {
    // Packs tolerance and column into one number for the failure message: 1612 is tolerance 16
    // with the seed in column 12.
    SCOPED_TRACE(c.tolerance * 100 + c.seedX);
    v->MagicWandTolerance = c.tolerance;
    v->MagicWandSelect(c.seedX, c.seedY);
    ASSERT_TRUE(v->Selected());
    for (int32_t y = 0; y < 10; ++y)
      for (int32_t x = 0; x < 20; ++x) EXPECT_EQ(m->GetPixel(x, y), x >= c.x1 && x <= c.x2 ? 255 : 0) << x << "," << y;
  }
  // A point outside the picture keeps the selection.
  v->MagicWandSelect(20, 0);
  // Column 20 is just past the right edge. The selection of the last case, columns 10 to 19, is
  // still there.
  EXPECT_EQ(m->GetPixel(15, 0), 255);

  // A text that is no number is refused; the tolerance stays.
  form.InputHook = [](const QString&, const QString&, QString& text) {
    text = QStringLiteral("ten");
    return true;
  };
  form.Edit().MagicWandTolerence1Click();
  // The last case of the table left the tolerance at 0.
  EXPECT_EQ(v->MagicWandTolerance, 0);
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(ImageCommandsTest, MagicWandToolSelectsWhereTheMouseClicks) {
  TMainForm& form = Form();
  form.File().New1Click();
  TIEQtView* v = form.ActiveView();
  FillWandPicture(Picture());
  v->SetAutoShrink(false);
  v->SetZoom(400);
  v->Update();
  form.Action("SelectMagicWand1")->trigger();
  EXPECT_EQ(v->MouseInteract(), miSelectMagicWand);
  EXPECT_TRUE(form.Action("SelectMagicWand1")->isChecked());
  EXPECT_FALSE(form.Action("SelectRectangle1")->isChecked());
  // At 400 percent a picture pixel covers 4 x 4 screen pixels, so the offset of 2 aims at the
  // middle of pixel (14, 4), clear of rounding at its edges.
  const QPointF at(v->XBmp2Scr(14) + 2, v->YBmp2Scr(4) + 2);
  QMouseEvent press(QEvent::MouseButtonPress, at, v->viewport()->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(v->viewport(), &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, v->viewport()->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(v->viewport(), &release);
  ASSERT_TRUE(v->Selected());
  TIEMask* m = v->GetSelectionMask();
  // The click at column 14 lies in the blue half, which has a single colour, so the selection
  // covers that half in full: columns 10 to 19, rows 0 to 9.
  EXPECT_EQ(std::tuple(m->X1, m->Y1, m->X2, m->Y2), std::tuple(10, 0, 19, 9));
  EXPECT_TRUE(form.Action("Cut1")->isEnabled());
}

// --- colour variants ---

TEST_F(ImageCommandsTest, ColorShowsSevenVariantsAndAppliesTheChosenOne) {
  WritePictureFile();
  Open(dir / "low.png");
  TMainForm& form = Form();
  const auto original = Snapshot();
  form.PowerBar()->findChild<QToolButton*>("ColorSB")->click();
  // The original as entry 0 and the seven variants after it.
  EXPECT_EQ(form.EffectsStrip()->count(), 8);
  EXPECT_EQ(form.EffectsStrip()->currentRow(), 0);
  EXPECT_FALSE(form.EffectsDock()->isHidden());
  EXPECT_FALSE(form.ThumbnailShow()->isHidden());
  EXPECT_LE(form.EffectsStrip()->item(1)->icon().availableSizes().value(0).width(), TEffectsStrip::kThumbnailWidth);
  // Showing the variants is no edit: the picture is untouched and nothing has been saved for Undo.
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  EXPECT_EQ(form.ActiveView()->Proc().UndoCount(), 0);

  // Entry 3 twice: its offsets once, two entries.
  auto warmer = Processed(*original, [](TViruzIvProc& p) { p.IntensityRGBall(30, -9, -44); });
  // A choice starts from the original and not from the picture shown, so choosing the entry twice
  // does not add its offsets twice. Both choices still save an entry for Undo.
  form.Adjust().EffectsStripSelect(3);
  form.Adjust().EffectsStripSelect(3);
  EXPECT_TRUE(apptest::SamePixels(*warmer, Picture()));
  EXPECT_EQ(UndoCaptions(), (std::vector<std::string>{"Color Temperature", "Color Temperature"}));
  EXPECT_TRUE(form.ActiveChild()->Modified);
  EXPECT_EQ(form.Action("Undo1")->text(), QStringLiteral("&Undo Color Temperature"));

  // Entry 0 goes back to the original, keeping what it replaces.
  form.Adjust().EffectsStripSelect(0);
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  EXPECT_EQ(UndoCaptions().size(), 3u);
  form.Edit().Undo1Click();
  EXPECT_TRUE(apptest::SamePixels(*warmer, Picture()));

  // With nothing changed since, entry 0 is no edit.
  form.Adjust().EffectsStripSelect(0);
  // Counted after a choice of entry 0 that did bring the original back; the repeated choice then
  // finds nothing to change and must not add an entry.
  const int entries = form.ActiveView()->Proc().UndoCount();
  form.Adjust().EffectsStripSelect(0);
  EXPECT_EQ(form.ActiveView()->Proc().UndoCount(), entries);

  // A choice after a quarter turn brings back the shape the variants were
  // made from; a selection drawn since no longer fits and goes.
  form.Image().N90degrees1Click();
  form.ActiveView()->SelectBox(0, 0, 9, 9);
  form.Adjust().EffectsStripSelect(5);
  // Expected from the unturned original, in size as well as in colour; variants applied to the
  // turned picture would come out 48 x 64.
  EXPECT_TRUE(
      apptest::SamePixels(*Processed(*original, [](TViruzIvProc& p) { p.IntensityRGBall(-5, 1, 8); }), Picture()));
  EXPECT_FALSE(form.ActiveView()->Selected());

  // The box hides the strip and itself.
  form.ThumbnailShow()->click();
  EXPECT_EQ(form.EffectsStrip()->count(), 0);
  EXPECT_TRUE(form.EffectsDock()->isHidden());
  EXPECT_TRUE(form.ThumbnailShow()->isHidden());
}

TEST_F(ImageCommandsTest, StripFollowsTheActiveDocument) {
  WritePictureFile();
  TMainForm& form = Form();
  TChildForm* first = Open(dir / "low.png");
  // Hidden, the strip holds nothing; Color fills it.
  EXPECT_EQ(form.EffectsStrip()->count(), 0);
  form.Adjust().ColorSBClick();
  ASSERT_EQ(form.EffectsStrip()->count(), 8);
  // Another document: entry 0 is its picture, and its choices are none of
  // the first document's variants.
  TChildForm* second = form.File().New1Click();
  apptest::Settle();
  ASSERT_EQ(form.ActiveChild(), second);
  EXPECT_EQ(form.EffectsStrip()->count(), 1);
  // The strip has a single entry here, so index 2 names nothing and the choice must be ignored,
  // not served from the first document's variants.
  form.Adjust().EffectsStripSelect(2);
  EXPECT_EQ(form.ActiveView()->Proc().UndoCount(), 0);
  // Closing the last documents empties and hides it.
  form.Adjust().ColorSBClick();
  form.File().Close1Click();
  apptest::Settle();
  EXPECT_TRUE(form.EffectsDock()->isHidden());
  EXPECT_TRUE(form.ThumbnailShow()->isHidden());
  // The first document is still open after the second one closed, so it is closed too before the
  // strip is expected to be empty.
  first->Discard();
  apptest::Settle();
  EXPECT_EQ(form.EffectsStrip()->count(), 0);
}

}  // namespace
