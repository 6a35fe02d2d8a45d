// The decoration dialogs against a real document. Picture shadow: Apply
// previews on the picture, OK keeps the last Apply, Cancel brings the
// untouched picture back. Picture frame: the matte and the frame are built
// in the dialog's own view and reach the document only on OK.
#include <fstream>

#include <gtest/gtest.h>

#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsTextItem>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>

#include "app/imageview.h"

#include "app/dialogs/decorationdialogs.h"
#include "apptest.h"
#include "imagemodel/iehelpers.h"

namespace {

class DecorationDialogTest : public apptest::EditorTest {
 protected:
  void SetUp() override {
    apptest::WritePicture(dir / "pic.png", 80, 60);
    Open(dir / "pic.png");
  }
  TShadowForm* OpenShadow() {
    Form().Action(QStringLiteral("Pictureshadow1"))->trigger();
    return qobject_cast<TShadowForm*>(Form().ActiveChild()->PreviewDialog());
  }
  // The folder "Frames" beside the program with one picture in it.
  std::filesystem::path MakeFrames() {
    // The tests read the strip's count as soon as the dialog is up, so this folder has to be
    // filled before the action is triggered.
    const auto frames = dir / "program" / "Frames";
    std::filesystem::create_directories(frames);
    apptest::WritePicture(frames / "a.png", 40, 30);
    return frames;
  }
  // The document as it was before the dialog: picture, undo list and
  // modified mark.
  void ExpectUntouched(TIEBitmap& original, const std::vector<std::string>& captions) {
    EXPECT_TRUE(apptest::SamePixels(original, Picture()));
    EXPECT_EQ(UndoCaptions(), captions);
    EXPECT_FALSE(Form().ActiveChild()->Modified);
  }
  // Opens a 600 x 400 picture and makes it the active document.
  void OpenLarge() {
    apptest::WritePicture(dir / "big.png", 600, 400);
    Open(dir / "big.png");
  }
  // Builds the reference picture by running the shadow routine itself on a copy of the current
  // picture. The tests therefore check what the dialog passes on and keeps, not how a shadow
  // looks. Call it before the dialog's first Apply, or the shadow would be added to a picture that
  // already has one.
  std::unique_ptr<TIEBitmap> Shadowed(double radius, int x, int y, TColor colour) {
    auto out = Snapshot();
    TViruzIvProc proc;
    proc.AutoUndo = false;
    proc.SetAttachedIEBitmap(out.get());
    proc.AddSoftShadow(radius, x, y, true, colour, 100);
    return out;
  }
};

TEST_F(DecorationDialogTest, ShadowDefaultsFollowTheProtocol) {
  // Radius 4, offset 4 by 4 and black (colour 0) are the values the dialog must start with, as the
  // protocol's edit step below only presses Apply and sets nothing.
  const auto expected = Shadowed(4, 4, 4, 0);
  ExpectDialogProtocol(
      [this]() -> TAdjustDialog* {
        TShadowForm* d = OpenShadow();
        EXPECT_TRUE(d && d->isModal());
        return d;
      },
      [](TAdjustDialog* d) { d->ApplyButton()->click(); }, *expected, "Picture Shadow");
  // The canvas grew to hold the shadow.
  EXPECT_GT(expected->Width, 80);
}

TEST_F(DecorationDialogTest, ShadowUsesTheValuesOfTheLastApply) {
  const auto original = Snapshot();
  // TRGB lists blue first, so {0, 0, 200} is the same dark red as QColor(200, 0, 0) set in the
  // dialog below.
  const auto expected = Shadowed(7, -3, 5, TRGB2TColor(TRGB{0, 0, 200}));
  TShadowForm* d = OpenShadow();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->WidthEdit()->value(), 4);
  EXPECT_EQ(d->HorzEdit()->value(), 4);
  EXPECT_EQ(d->VertEdit()->value(), 4);
  EXPECT_EQ(d->ShadowColor(), QColor(Qt::black));
  // This first Apply uses the defaults 4, 4, 4. The expected picture holds only the second shadow
  // (7, -3, 5), so the second Apply must start again from the untouched picture; adding to the
  // first preview would fail the comparison.
  d->ApplyButton()->click();
  d->WidthEdit()->setValue(7);
  d->HorzEdit()->setValue(-3);
  d->VertEdit()->setValue(5);
  d->SetShadowColor(QColor(200, 0, 0));
  d->ApplyButton()->click();
  d->Commit();
  apptest::Settle();
  EXPECT_TRUE(apptest::SamePixels(*expected, Picture()));
  EXPECT_EQ(UndoCaptions().front(), "Picture Shadow");
  Form().Edit().Undo1Click();
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
}

// OK counts as an edit even when Apply was never pressed: the pixels stay equal, yet an undo entry
// is listed and the document is marked modified.
TEST_F(DecorationDialogTest, ShadowOkWithoutApplyKeepsThePicture) {
  const auto original = Snapshot();
  TShadowForm* d = OpenShadow();
  ASSERT_NE(d, nullptr);
  d->Commit();
  apptest::Settle();
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  EXPECT_EQ(UndoCaptions().front(), "Picture Shadow");
  EXPECT_TRUE(Form().ActiveChild()->Modified);
}

TEST_F(DecorationDialogTest, FrameStripSkipsWhatIsNoPicture) {
  const auto frames = MakeFrames();
  apptest::WritePicture(frames / "b.bmp", 30, 40);
  // Carries a valid PNG signature followed by text, so neither its extension nor its first bytes
  // give it away; only trying to read it does. With notes.txt also left out, a.png and b.bmp make
  // the count of 2.
  std::ofstream(frames / "broken.png") << "\x89PNG\r\n\x1a\n not really";
  std::ofstream(frames / "notes.txt") << "frames";
  Form().Action(QStringLiteral("Pictureframe1"))->trigger();
  auto* d = Form().findChild<TFrameForm*>();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->isModal());
  EXPECT_EQ(d->windowTitle(), QStringLiteral("Adding Frames"));
  EXPECT_EQ(d->Strip()->count(), 2);
  EXPECT_EQ(d->Memo()->toPlainText(),
            QStringLiteral("1.  Select a Matte Color\n2.  Apply the Matte\n3.  Select a Frame"));
  d->Cancel();
}

TEST_F(DecorationDialogTest, ShadowShowsTheNewSizeInTheStatusBar) {
  TShadowForm* d = OpenShadow();
  ASSERT_NE(d, nullptr);
  d->WidthEdit()->setValue(10);
  d->HorzEdit()->setValue(6);
  d->VertEdit()->setValue(6);
  d->ApplyButton()->click();
  d->Commit();
  apptest::Settle();
  // Guards the check below: if the canvas had stayed 80 wide, a status bar that was never
  // refreshed would pass as well.
  ASSERT_GT(Picture().Width, 80);
  EXPECT_EQ(Form().StatusSize()->text(),
            QStringLiteral(" Width: %1  Height: %2").arg(Picture().Width).arg(Picture().Height));
}

TEST_F(DecorationDialogTest, TheShippedFramesHaveAnOpenMiddle) {
  // The frames beside the program as the build puts them there.
  const auto frames = dir / "program" / "Frames";
  std::filesystem::create_directories(frames);
  // Uses the real frame files instead of a generated one, because the generated picture is opaque
  // and could not show whether the middle is open.
  for (const auto& entry : std::filesystem::directory_iterator(LF_APP_SKINS_DIR "/../Frames"))
    std::filesystem::copy_file(entry.path(), frames / entry.path().filename());
  OpenLarge();
  const auto original = Snapshot();
  Form().Action(QStringLiteral("Pictureframe1"))->trigger();
  QPointer<TFrameForm> d = Form().findChild<TFrameForm*>();
  ASSERT_TRUE(d);
  ASSERT_GE(d->Strip()->count(), 3);
  EXPECT_TRUE(d->Memo()->toPlainText().endsWith(QStringLiteral("3.  Select a Frame")));
  for (int i = 0; i < d->Strip()->count(); ++i) {
    d->ChooseFrame(i);
    // The count stays at 2 on every pass: the picture plus one frame. Each choice thus replaces
    // the frame before it, and the one kept by Commit is the last in the strip.
    ASSERT_EQ(d->WorkingView()->GetLayersCount(), 2) << i;
    TIEBitmap* frame = d->WorkingView()->GetLayer(1).Bitmap;
    ASSERT_TRUE(frame->HasAlphaChannel()) << i;
    // No matte is applied, so the frame is stretched to the picture's 600 x 400: (300, 200) is the
    // exact centre and (8, 200) lies 8 pixels in from the left edge.
    EXPECT_EQ(frame->GetAlphaChannel()->GetPixel8(300, 200), 0) << i;  // the picture shows through
    EXPECT_EQ(frame->GetAlphaChannel()->GetPixel8(8, 200), 255) << i;  // the border covers it
  }
  d->Commit();
  apptest::Settle();
  // Alpha 0 must leave the picture's pixel exactly as it was after merging, while the opaque
  // border at x = 8 must replace it.
  EXPECT_EQ(Picture().GetPixelAsRGB(300, 200), original->GetPixelAsRGB(300, 200));
  EXPECT_NE(Picture().GetPixelAsRGB(8, 200), original->GetPixelAsRGB(8, 200));
}

TEST_F(DecorationDialogTest, FrameWithoutFramesFolderStillMattes) {
  OpenLarge();
  const auto original = Snapshot();
  const auto captions = UndoCaptions();
  Form().Action(QStringLiteral("Pictureframe1"))->trigger();
  // A QPointer turns null when its dialog is destroyed, which lets the test check after Settle
  // that the dialog is really gone.
  QPointer<TFrameForm> d = Form().findChild<TFrameForm*>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Strip()->count(), 0);
  EXPECT_EQ(d->Memo()->toPlainText(),
            QStringLiteral("1.  Select a Matte Color\n2.  Apply the Matte\n3.  No frames: the Frames folder is empty"));
  d->SetMatteColor(QColor(0, 0, 255));
  d->ApplyMatte();
  TIEBitmap& work = *d->WorkingView()->GetIEBitmap();
  // The matte adds 100 pixels on each side: 600 + 2 * 100 = 800 and 400 + 2 * 100 = 600.
  ASSERT_EQ(work.Width, 800);
  ASSERT_EQ(work.Height, 600);
  EXPECT_TRUE(d->MatteApplied());
  // Blue comes first in TRGB, so {255, 0, 0} is the matte's QColor(0, 0, 255). Opposite corners
  // are checked to show that the matte reaches right round.
  EXPECT_EQ(work.GetPixelAsRGB(0, 0), (TRGB{255, 0, 0}));
  EXPECT_EQ(work.GetPixelAsRGB(799, 599), (TRGB{255, 0, 0}));
  // The picture sits at (100, 100) inside the matte, unscaled: its last pixel (599, 399) is found
  // at (699, 499).
  for (auto [x, y] : {std::pair{0, 0}, std::pair{599, 399}, std::pair{300, 200}})
    EXPECT_EQ(work.GetPixelAsRGB(100 + x, 100 + y), original->GetPixelAsRGB(x, y));
  // Nothing reaches the document before OK.
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
  d->RestoreOriginal();
  EXPECT_FALSE(d->MatteApplied());
  EXPECT_EQ(d->FrameWidth(), 600);
  d->Cancel();
  apptest::Settle();
  EXPECT_FALSE(d);
  ExpectUntouched(*original, captions);
}

TEST_F(DecorationDialogTest, FrameIsStretchedOverTheMatteAndKeptOnOk) {
  const auto frames = MakeFrames();
  OpenLarge();
  const auto original = Snapshot();
  Form().Action(QStringLiteral("Pictureframe1"))->trigger();
  QPointer<TFrameForm> d = Form().findChild<TFrameForm*>();
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Strip()->count(), 1);
  d->ChooseFrame(0);  // over the picture alone
  ASSERT_EQ(d->WorkingView()->GetLayersCount(), 2);
  EXPECT_EQ(d->WorkingView()->GetLayer(1).Bitmap->Width, 600);
  d->ApplyMatte();
  // Applying the matte drops the frame chosen before it, which was sized for 600 x 400. It has to
  // be chosen again to fit the larger canvas.
  EXPECT_EQ(d->WorkingView()->GetLayersCount(), 1);
  d->ChooseFrame(0);
  d->ChooseFrame(0);  // a second choice replaces the first frame
  TIEQtView* work = d->WorkingView();
  ASSERT_EQ(work->GetLayersCount(), 2);
  EXPECT_EQ(work->GetLayer(1).Bitmap->Width, 800);
  EXPECT_EQ(work->GetLayer(1).Bitmap->Height, 600);
  d->Commit();
  apptest::Settle();
  EXPECT_FALSE(d);
  ASSERT_EQ(Picture().Width, 800);
  ASSERT_EQ(Picture().Height, 600);
  // The opaque frame covers everything: its first pixel sits at the corner.
  TIEBitmap frame;
  {
    TViruzIvIO io;
    io.SetAttachedIEBitmap(&frame);
    io.LoadFromFile((frames / "a.png").string());
  }
  // The 40 x 30 frame is enlarged 20 times in both directions, and the corner pixel must still
  // have the colour of the frame file's own first pixel.
  EXPECT_EQ(Picture().GetPixelAsRGB(0, 0), frame.GetPixelAsRGB(0, 0));
  EXPECT_EQ(UndoCaptions().front(), "Picture Frame");
  EXPECT_TRUE(Form().ActiveChild()->Modified);
  Form().Edit().Undo1Click();
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
}

// The expected sizes are a twentieth of the shorter side, rounded, and at least 8. For 2000 x 1333
// that is 1333 / 20 = 66.65, giving 67; for 100 x 40 it would be 2, so 8 is used. The 400 x 600
// case shows that orientation makes no difference.
TEST(CopyrightForm, CanvasFontSizeFollowsThePicture) {
  struct Case {
    QSize picture;
    int size;
  } cases[] = {{{600, 400}, 20},    {{400, 600}, 20}, {{2000, 1333}, 67},
               {{6000, 4000}, 200}, {{100, 40}, 8},   {{1, 1}, 8}};
  for (const Case& c : cases) EXPECT_EQ(TCopyrightForm::CanvasFontSize(c.picture), c.size) << c.picture.width();
}

TEST_F(DecorationDialogTest, CopyrightObjectsAreDrawnOnOk) {
  OpenLarge();
  const auto original = Snapshot();
  const auto captions = UndoCaptions();
  // Both texts are emptied so that adding the objects has to fill in the default wording, which is
  // checked below.
  Form().Settings.CopyrightTitle = "";
  Form().Settings.CopyrightText = "";
  // Cancel: objects added, nothing reaches the document.
  Form().Action(QStringLiteral("Copyright1"))->trigger();
  QPointer<TCopyrightForm> d = Form().findChild<TCopyrightForm*>();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->isModal());
  EXPECT_EQ(d->windowTitle(), QStringLiteral("Title & Copyright"));
  d->AddTitle();
  d->AddCopyright();
  EXPECT_EQ(d->TitleEdit()->text(), QStringLiteral("Title"));
  EXPECT_EQ(d->CopyrightEdit()->text(), QString::fromUtf8("Copyright \u00A9 2009, Arlo Penwick"));
  const auto objects = d->Objects();
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]->pos(), QPointF(110, 110));
  EXPECT_EQ(objects[1]->pos(), QPointF(110, 290));
  EXPECT_TRUE(objects[0]->font().italic());
  EXPECT_EQ(objects[0]->font().pixelSize(), 20);
  QFont courier(QStringLiteral("Courier"));
  d->SetCopyrightFont(courier);
  EXPECT_EQ(objects[1]->font().family(), courier.family());
  EXPECT_NE(objects[0]->font().family(), courier.family());
  d->Cancel();
  apptest::Settle();
  EXPECT_FALSE(d);
  ExpectUntouched(*original, captions);
  // The texts stay for the next use.
  EXPECT_EQ(Form().Settings.CopyrightTitle, "Title");

  Form().Action(QStringLiteral("Copyright1"))->trigger();
  // The pointer went null with the first dialog, so the lookup can only find the newly opened one,
  // which takes its title from the settings.
  d = Form().findChild<TCopyrightForm*>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->TitleEdit()->text(), QStringLiteral("Title"));
  d->AddTitle();
  QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
  // Delete is sent right after AddTitle with no click in between, and must still remove the title
  // just added. sendEvent returns only once the event is handled, so the list can be checked at
  // once and the same event object sent again.
  QApplication::sendEvent(d, &del);
  EXPECT_TRUE(d->Objects().empty());
  QApplication::sendEvent(d, &del);  // nothing left: nothing happens
  d->TitleEdit()->setText(QStringLiteral("HELLO"));
  d->AddTitle();
  d->Commit();
  apptest::Settle();
  EXPECT_FALSE(d);
  EXPECT_FALSE(apptest::SamePixels(*original, Picture()));
  EXPECT_EQ(Picture().Width, 600);
  // Only the text's area changed.
  EXPECT_EQ(Picture().GetPixelAsRGB(5, 5), original->GetPixelAsRGB(5, 5));
  EXPECT_EQ(Picture().GetPixelAsRGB(590, 390), original->GetPixelAsRGB(590, 390));
  EXPECT_EQ(UndoCaptions().front(), "Copyright");
  EXPECT_TRUE(Form().ActiveChild()->Modified);
  Form().Edit().Undo1Click();
  EXPECT_TRUE(apptest::SamePixels(*original, Picture()));
}

// One mouse event on the scene, as the view would deliver it.
void SceneMouse(QGraphicsScene* scene, QEvent::Type type, QPointF at, QPointF downAt) {
  QGraphicsSceneMouseEvent e(type);
  e.setScenePos(at);
  e.setScreenPos(at.toPoint());
  e.setLastScenePos(at);
  // The press position goes with every event, so a handler can measure a move from where the drag
  // began.
  e.setButtonDownScenePos(Qt::LeftButton, downAt);
  e.setButtonDownScreenPos(Qt::LeftButton, downAt.toPoint());
  // Follows Qt's convention: a move names no button that caused it but still reports the left one
  // as held, while a release names the left button and reports none held.
  e.setButton(type == QEvent::GraphicsSceneMouseMove ? Qt::NoButton : Qt::LeftButton);
  e.setButtons(type == QEvent::GraphicsSceneMouseRelease ? Qt::NoButton : Qt::LeftButton);
  QApplication::sendEvent(scene, &e);
}

void Drag(QGraphicsScene* scene, QPointF from, QPointF to) {
  SceneMouse(scene, QEvent::GraphicsSceneMousePress, from, from);
  // A stop halfway gives the drag two moves, so a handler that wrongly added up whole distances
  // from the press would overshoot the end point.
  SceneMouse(scene, QEvent::GraphicsSceneMouseMove, (from + to) / 2, from);
  SceneMouse(scene, QEvent::GraphicsSceneMouseMove, to, from);
  SceneMouse(scene, QEvent::GraphicsSceneMouseRelease, to, from);
}

TEST_F(DecorationDialogTest, TextObjectsMoveByTheirTextAndScaleByTheirHandles) {
  OpenLarge();
  Form().Action(QStringLiteral("Copyright1"))->trigger();
  QPointer<TCopyrightForm> d = Form().findChild<TCopyrightForm*>();
  ASSERT_TRUE(d);
  d->AddTitle();
  auto* title = dynamic_cast<TTextObject*>(d->Objects().at(0));
  ASSERT_NE(title, nullptr);
  QGraphicsScene* scene = title->scene();
  const int size = title->font().pixelSize();
  ASSERT_EQ(size, 20);

  // Unselected, a corner is no handle: a press there selects and moves.
  const QPointF start = title->Corner(0);
  EXPECT_EQ(title->HandleAt(title->mapFromScene(title->Corner(2))), -1);
  // Starts one pixel inside the corner so that the press lands on the text. The distance from (-1,
  // -1) to (29, 9) is the (30, 10) expected of the top left corner.
  Drag(scene, title->Corner(2) - QPointF(1, 1), title->Corner(2) + QPointF(29, 9));
  EXPECT_TRUE(title->isSelected());
  EXPECT_EQ(title->Corner(0), start + QPointF(30, 10));
  EXPECT_EQ(title->font().pixelSize(), size);

  // The bottom right handle dragged out: the text grows to twice its size,
  // its top left corner staying put.
  const QPointF topLeft = title->Corner(0), bottomRight = title->Corner(2);
  // The drag above left the title selected, so the same corner that answered -1 now counts as
  // handle 2. Corner 0 is top left and corner 2 is bottom right.
  EXPECT_EQ(title->HandleAt(title->mapFromScene(bottomRight)), 2);
  Drag(scene, bottomRight, topLeft + (bottomRight - topLeft) * 2);
  // Doubling the diagonal takes the font from 20 to about 40 pixels. The tolerance of 1 is there
  // because a pixel size is a whole number.
  EXPECT_NEAR(title->font().pixelSize(), 2 * size, 1);
  EXPECT_EQ(title->Corner(0), topLeft);
  EXPECT_GT(title->Corner(2).x(), bottomRight.x());

  // The top left handle dragged in: smaller again, the bottom right corner
  // staying put.
  const QPointF anchor = title->Corner(2);
  // Moving the top left corner halfway to the anchor halves the diagonal, so the font returns from
  // about 40 to about 20. For the bottom right to stay put, the object has to shift as it shrinks.
  Drag(scene, title->Corner(0), title->Corner(0) + (anchor - title->Corner(0)) / 2);
  EXPECT_NEAR(title->font().pixelSize(), size, 1);
  EXPECT_NEAR(title->Corner(2).x(), anchor.x(), 0.01);
  EXPECT_NEAR(title->Corner(2).y(), anchor.y(), 0.01);

  // The size given is the size drawn: a larger text covers more of the picture.
  const auto original = Snapshot();
  title->DragCorner(2, title->Corner(0) + (title->Corner(2) - title->Corner(0)) * 3);
  // The box is read before Commit, because the title object goes away with its dialog.
  const QRectF box(title->Corner(0), title->Corner(2));
  d->Commit();
  apptest::Settle();
  int changedBelowTheFirstSize = 0;
  // Only the lower half of the box is counted. The diagonal was tripled, so text drawn at the
  // earlier size would fill roughly the top third and change nothing here. The bounds 600 and 400
  // keep the loop inside the picture if the enlarged box runs past its edge.
  for (int y = int(box.top() + box.height() * 0.5); y < int(box.bottom()) && y < 400; ++y)
    for (int x = int(box.left()); x < int(box.right()) && x < 600; ++x)
      changedBelowTheFirstSize += Picture().GetPixelAsRGB(x, y) != original->GetPixelAsRGB(x, y);
  EXPECT_GT(changedBelowTheFirstSize, 50);
}

}  // namespace
