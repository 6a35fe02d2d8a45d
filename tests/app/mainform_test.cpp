/*
 * Drives the editor's main window by calling its menu handlers and reads the outcome from the
 * actions, the power bar, the status panels, the gauge and the selection mask. The tests share one
 * fixture, whose Form() gives the window and Picture() the picture being edited; most start by
 * making a blank document with New1Click. Because handlers are called directly, a command runs
 * even while its menu item is disabled, so enabling and behaviour are tested apart. Where the
 * window may catch up only in the event loop, apptest::Settle comes before the readings.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <vector>

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QThread>

#include <QLabel>
#include <QMdiArea>
#include <QMenu>
#include <QProcess>
#include <QProgressBar>
#include <QSpinBox>
#include <QToolButton>

#include "app/pixelformattext.h"
#include "app/skins.h"
#include "apptest.h"
#include "imagemodel/iemask.h"

namespace {

using MainFormTest = apptest::EditorTest;

// Disabled items are checked first, then the four that must work without a document, and finally a
// new document shows that the same items come alive while Undo1 still waits for an edit.
TEST_F(MainFormTest, WithoutDocumentsOnlyTheFrameCommandsAreEnabled) {
  TMainForm& form = Form();
  EXPECT_EQ(form.windowTitle(), QStringLiteral("Lumaforge"));
  EXPECT_TRUE(form.WorkSpace()->subWindowList().isEmpty());
  for (const char* name : {"Close1",
                           "CloseAll1",
                           "SaveImageFile1",
                           "Saveas1",
                           "BrightContrast1",
                           "Gamma1",
                           "ColorBalance1",
                           "HueSaturation1",
                           "SelectAll1",
                           "SelectNone1",
                           "SelectRectangle1",
                           "SelectOval1",
                           "SelectPolygon1",
                           "InvertSelection1",
                           "CascadeWindows1",
                           "TileWindows1",
                           "ArrangeIcons1",
                           "MinimizeAll1",
                           "Undo1",
                           "Redo1",
                           "RevertImageMenu",
                           "Cut1",
                           "Copy1",
                           "Paste1"})
    EXPECT_FALSE(form.Action(name)->isEnabled()) << name;
  // Tool buttons are not actions of the form, so they are looked up by object name; findChild
  // returns null for a name that no button carries.
  for (const char* name : {"CutSpeedButton", "CopySpeedButton", "PasteSpeedButton", "bsSkinSaveButton",
                           "bsSkinZoomInButton", "bsSkinSelectRectangle", "undoSpeedButton"})
    EXPECT_FALSE(form.findChild<QToolButton*>(name)->isEnabled()) << name;
  for (const char* name : {"New1", "OpenImageFile1", "Exit1", "About1"})
    EXPECT_TRUE(form.Action(name)->isEnabled()) << name;
  EXPECT_EQ(form.Action("SaveImageFile1")->shortcut(), QKeySequence(QStringLiteral("Ctrl+S")));
  EXPECT_EQ(form.Action("Redo1")->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+Z")));
  EXPECT_EQ(form.Filters().LastFilterAction()->shortcut(), QKeySequence(QStringLiteral("Ctrl+F")));
  EXPECT_FALSE(form.Filters().LastFilterAction()->isEnabled());
  // The states below are read with no settling in between, so New1Click must have refreshed the
  // actions by the time it returns.
  form.File().New1Click();
  EXPECT_TRUE(form.Action("SaveImageFile1")->isEnabled());
  EXPECT_TRUE(form.findChild<QToolButton*>("bsSkinZoomInButton")->isEnabled());
  EXPECT_FALSE(form.Action("Undo1")->isEnabled());
}

// Every enabling rule of the menus and the power bar, read through the
// actions in a sequence of document states: a row names the state an item
// needs (a document, a selection, a picture on the clipboard, an undo or
// redo entry, a modified document with a file).
TEST_F(MainFormTest, CommandsFollowTheDocumentState) {
  // One bit for each condition, so that a state is an OR of them. kNever is in no state passed to
  // check, which makes its row expected disabled at every step.
  enum : unsigned { kDoc = 1, kSel = 2, kClip = 4, kUndo = 8, kRedo = 16, kRevert = 32, kNever = 64 };
  // needs holds all the bits an item requires; 0 means enabled in every state.
  struct Row {
    std::vector<const char*> names;
    unsigned needs;
  };
  const Row rows[] = {
      {{"New1", "OpenImageFile1", "Browse1", "Exit1", "Help1", "About1", "GetImageSB", "SlideshowSB"}, 0},
      {{"Close1", "CloseAll1", "SaveImageFile1", "Saveas1", "Selectscanner1", "Acquire1", "PrintSetup", "PrintPreview1",
        "Print",
        // Edit and Selection
        "SelectAll1", "SelectNone1", "SelectRectangle1", "SelectOval1", "SelectPolygon1", "SelectMagicWand1",
        "MagicWandTolerence1", "InvertSelection1",
        // Image and Tools
        "Rotate1", "N270degrees1", "N90degrees1", "RotateAmount1", "Flip1", "Vertical1", "Horizontal1",
        "CropToSelection", "ResizeImage1", "ResizeCanvas1", "InfoMenu", "Backgroundcolor1", "ConverttoGreyscale1",
        "Convertto256colors1", "ConverttoTrueColor1", "Negative1", "NumberofColors1", "IPTCInformation1", "EXIFData1",
        "Pictureshadow1", "Pictureframe1", "Copyright1",
        // Adjust
        "Auto1", "AutoExpose1", "AutoEnhance1", "AutoSharpen1", "AutoEqualize1", "AutoWhiteBalance1", "BrightContrast1",
        "Gamma1", "ColorBalance1", "ColorTemperature1", "HueSaturation1", "ShadowsHighlights1", "Curves1", "Histogram1",
        "Sharpen1", "Blur1", "NoiseReduction1", "RedEyeremove",
        // the frame: window arrangement, the view, the power bar
        "CascadeWindows1", "TileWindows1", "ArrangeIcons1", "MinimizeAll1", "ZoomFull", "FitWindow", "ZoomIn",
        "ZoomOut", "DragImage", "SaveSB", "ExposeSB", "EnhanceSB", "ColorSB", "PrintSB", "FrameSB", "CopyrightSB"},
       kDoc},
      {{"Cut1", "Copy1"}, kDoc | kSel},
      {{"Paste1", "PastetoRectangle1"}, kDoc | kClip},
      {{"Undo1"}, kDoc | kUndo},
      {{"Redo1"}, kDoc | kRedo},
      {{"RevertImageMenu"}, kDoc | kRevert},
      // No plug-in is called "Hazelgrain...".
      {{"LaunchhGSB", "miLastFilter"}, kNever},
  };
  // The clipboard outlives a single test, so a picture left there would enable Paste1 before the
  // step that expects it.
  QGuiApplication::clipboard()->clear();
  TMainForm& form = Form();
  // Rows mix menu actions and power-bar buttons: the name is tried as an action first, then as a
  // button. A name that is neither fails the test and counts as disabled.
  auto enabled = [&form](const char* name) {
    if (QAction* a = form.Action(QString::fromLatin1(name))) return a->isEnabled();
    auto* button = form.PowerBar()->findChild<QToolButton*>(QString::fromLatin1(name));
    EXPECT_NE(button, nullptr) << name;
    return button && button->isEnabled();
  };
  // An item is expected enabled when all its needed bits are in the state; further bits do not
  // matter. Cut1 needs 1 + 2 = 3: in state 1, 3 & 1 gives 1 and it must be disabled, in state 3 it
  // must be enabled. Undo1 needs 9 and stays enabled in state 45, as 9 & 45 is 9.
  auto check = [&](unsigned state, const char* step) {
    apptest::Settle();
    for (const Row& row : rows)
      for (const char* name : row.names)
        EXPECT_EQ(enabled(name), (row.needs & state) == row.needs) << step << ": " << name;
  };
  // The steps build on each other: each one starts from what the previous one left, so moving one
  // changes the states expected after it.
  check(0, "no document");
  form.File().New1Click();
  check(kDoc, "a new document");
  form.Edit().SelectAll1Click();
  check(kDoc | kSel, "a selection");
  // The selection goes first, so that the edit is checked without kSel.
  form.Edit().SelectNoneClick();
  form.Image().Negative1Click();
  check(kDoc | kUndo, "an edit");
  // Undoing the only edit moves it to the redo list, hence kRedo without kUndo.
  form.Edit().Undo1Click();
  check(kDoc | kRedo, "the edit undone");
  QImage picture(4, 3, QImage::Format_RGB32);
  picture.fill(Qt::red);
  QGuiApplication::clipboard()->setImage(picture);
  check(kDoc | kRedo | kClip, "a picture on the clipboard");
  form.File().CloseAll1Click();  // the save question is answered No
  // The clipboard picture alone enables nothing: Paste1 needs 1 + 4 = 5, and 5 & 4 is only 4.
  check(kClip, "the documents closed");
  // The document edited so far had no file, so kRevert could not be expected; an opened picture
  // supplies one.
  apptest::WritePicture(dir / "pic.png");
  Open(dir / "pic.png");
  form.Image().Negative1Click();
  check(kDoc | kClip | kUndo | kRevert, "an edit of an opened file");
  QGuiApplication::clipboard()->clear();
  check(kDoc | kUndo | kRevert, "the clipboard emptied");
}

// The caption shows a name with an extension although nothing is on disk; the empty FileName is
// what tells that the document has no file.
TEST_F(MainFormTest, NewDocumentsAreNumberedAndBlank) {
  TMainForm& form = Form();
  form.File().New1Click();
  form.File().New1Click();
  TChildForm* third = form.File().New1Click();
  EXPECT_EQ(third->Caption(), QStringLiteral("Untitled3.jpg"));
  EXPECT_TRUE(third->FileName.empty());
  EXPECT_FALSE(third->Modified);
  EXPECT_EQ(Picture().Width, 800);
  EXPECT_EQ(Picture().Height, 600);
  EXPECT_EQ(form.StatusSize()->text(), QStringLiteral(" Width: 800  Height: 600"));
  EXPECT_EQ(form.StatusModified()->text(), QStringLiteral("Un-modified"));
  // Revert has no file to go back to.
  form.MarkModified();
  EXPECT_FALSE(form.Action("RevertImageMenu")->isEnabled());
}

TEST_F(MainFormTest, StatusBarNamesEveryPixelFormat) {
  TMainForm& form = Form();
  form.File().New1Click();
  // Expected panel texts, compared literally, so a change of wording in the window has to be made
  // here too.
  const std::pair<TIEPixelFormat, const char*> cases[] = {
      {ie1g, "Black and white (1 bit)"},   {ie8p, "Color (palette)"},
      {ie8g, "Gray scale (256)"},          {ieGray16, "Gray scale (65536)"},
      {ie24RGB, "RGB 24 bit (8 bits/Ch)"}, {ie32f, "Float point (32 bit Gray Scale)"},
      {ieCMYK, "CMYK (reverse 8 bit)"},    {ieRGB48, "RGB 48 bit (16 bit/Ch)"},
      {ieCIELab, "CIELab (8 bit/Ch)"},     {ieRGBA32, "RGB 32 bit (8 bit/Ch)"},
  };
  for (auto [format, text] : cases) {
    // Allocate changes the picture behind the window's back, hence the explicit UpdateStatusBar.
    // The odd size of 31 x 17 cannot be mistaken for the 800 x 600 of a new document.
    ASSERT_TRUE(Picture().Allocate(31, 17, format));
    form.UpdateStatusBar();
    EXPECT_EQ(form.StatusFormat()->text().toStdString(), text);
    EXPECT_EQ(form.StatusSize()->text(), QStringLiteral(" Width: 31  Height: 17"));
  }
  EXPECT_STREQ(PixelFormatText(ieNoFormat), "Unknown format");
  // The value 128 combined with the format must not change the text.
  EXPECT_STREQ(PixelFormatText(ie24RGB | 128), "RGB 24 bit (8 bits/Ch)");
  // Positions left of or above the picture are shown as they are, not clamped to 0.
  form.ShowCursorPosition(12, -3);
  EXPECT_EQ(form.StatusCursor()->text(), QStringLiteral("Current: (12, -3)"));
  form.File().CloseAll1Click();
  apptest::Settle();
  EXPECT_TRUE(form.StatusSize()->text().isEmpty());
  EXPECT_TRUE(form.StatusCursor()->text().isEmpty());
}

// Both menu items are disabled here, so the direct calls reach the handlers' own handling of empty
// lists. The pixels, the two counts and the Modified flag must all stay as they were.
TEST_F(MainFormTest, UndoAndRedoWithEmptyListsDoNothing) {
  TMainForm& form = Form();
  form.File().New1Click();
  const auto before = Snapshot();
  form.Edit().Undo1Click();
  form.Edit().Redo1Click();
  EXPECT_TRUE(apptest::SamePixels(*before, Picture()));
  EXPECT_EQ(form.ActiveView()->Proc().UndoCount(), 0);
  EXPECT_EQ(form.ActiveView()->Proc().RedoCount(), 0);
  EXPECT_FALSE(form.ActiveChild()->Modified);
  // With no entry to name, the menu text ends at the space.
  EXPECT_EQ(form.Action("Undo1")->text(), QStringLiteral("&Undo "));
}

TEST_F(MainFormTest, SelectAllTakesTheWholePictureAtAnyZoom) {
  TMainForm& form = Form();
  form.File().New1Click();
  form.ZoomFullClick();
  form.ZoomInClick();
  EXPECT_DOUBLE_EQ(form.ActiveView()->Zoom(), 110.0);
  // At 400 the picture is 3200 x 2400 screen pixels, so a selection measured from the visible part
  // or in screen pixels would give other corners.
  form.ActiveView()->SetZoom(400);
  form.Edit().SelectAll1Click();
  TIEMask* mask = form.ActiveView()->GetSelectionMask();
  ASSERT_TRUE(form.ActiveView()->Selected());
  // The mask's corners are inclusive: 800 x 600 pixels run from 0, 0 to 799, 599.
  EXPECT_EQ(std::tuple(mask->X1, mask->Y1, mask->X2, mask->Y2), std::tuple(0, 0, 799, 599));
  EXPECT_EQ(mask->GetPixel(799, 599), 255);
  EXPECT_TRUE(form.Action("Cut1")->isEnabled());
  form.Edit().SelectNoneClick();
  EXPECT_FALSE(form.ActiveView()->Selected());
  EXPECT_FALSE(form.Action("Copy1")->isEnabled());
}

TEST_F(MainFormTest, ZoomStepsAndFit) {
  TMainForm& form = Form();
  form.File().New1Click();
  TIEQtView* v = form.ActiveView();
  v->SetAutoShrink(false);
  v->SetZoom(10);
  // 10 is the lowest step: zooming out from there changes nothing.
  form.ZoomOutClick();
  EXPECT_DOUBLE_EQ(v->Zoom(), 10.0);
  form.FitClick();
  // Fitting never enlarges beyond 100, and it must not switch automatic shrinking back on.
  EXPECT_LE(v->Zoom(), 100.0);
  EXPECT_FALSE(v->AutoShrink());
  // A fitted picture lies inside the window.
  EXPECT_LE(v->XBmp2Scr(800), v->viewport()->width());
  // 800 and 600 lie one past the last column and row, so these are the screen positions of the
  // picture's right and bottom edges.
  EXPECT_LE(v->YBmp2Scr(600), v->viewport()->height());
  // Going to the screen and back at the fitted zoom must return the same column, or mouse
  // positions would drift from the pixels under them.
  EXPECT_EQ(v->XScr2Bmp(v->XBmp2Scr(400)), 400);
}

TEST_F(MainFormTest, FeatherSoftensTheSelectionEdge) {
  TMainForm& form = Form();
  form.File().New1Click();
  TIEQtView* v = form.ActiveView();
  v->SelectBox(100, 100, 299, 299);
  // Changing the box acts on the selection already made, with no further command.
  form.FeatherBox()->setValue(10);
  // The pointer is reused after the later feather and invert steps, so these must change the mask
  // in place.
  TIEMask* m = v->GetSelectionMask();
  EXPECT_EQ(m->GetPixel(200, 200), 255);
  const int edge = m->GetPixel(100, 200);
  EXPECT_GT(edge, 0);
  EXPECT_LT(edge, 255);
  EXPECT_GT(m->GetPixel(97, 200), 0);  // feathered outward too
  // Back at 0 the hard edge returns exactly: column 97 is outside again and column 100 fully
  // selected. Feathering therefore cannot build on an already softened mask.
  form.FeatherBox()->setValue(0);
  EXPECT_EQ(m->GetPixel(97, 200), 0);
  EXPECT_EQ(m->GetPixel(100, 200), 255);
  form.Edit().InvertSelection1Click();
  EXPECT_EQ(m->GetPixel(200, 200), 0);
  EXPECT_EQ(m->GetPixel(10, 10), 255);
}

// How far the brightest or darkest pixel of a widget stands from its most
// common colour (its background): 0 for a widget that shows nothing.
int Contrast(QWidget* w) {
  const QImage image = w->grab().toImage();
  std::map<QRgb, int> count;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) ++count[image.pixel(x, y)];
  QRgb background = 0;
  int most = 0;
  // The map is ordered by colour value and the comparison is strict, so on a tie the lowest value
  // becomes the background.
  for (auto [colour, n] : count)
    if (n > most) background = colour, most = n;
  int best = 0;
  // Only grey levels count, so two different colours of equal grey have no contrast. Black text on
  // a background of grey 200 gives 200; one such pixel is enough.
  for (auto [colour, n] : count) best = std::max(best, std::abs(qGray(colour) - qGray(background)));
  return best;
}

TEST_F(MainFormTest, EverySkinShowsTheStatusPanelsAndTheSelectionButtons) {
  TMainForm& form = Form();
  form.File().New1Click();
  // The cursor panel needs a position to show, or the check for empty text below would stop the
  // test.
  form.ShowCursorPosition(12, 34);
  apptest::Settle();
  for (const TSkinItem& skin : SkinTable()) {
    // The skin paths are relative to the folder above the skins folder. A skin that fails to load
    // ends the test, as the window would still be showing the one before.
    ASSERT_TRUE(LoadSkinFile(form, LF_APP_SKINS_DIR "/..", skin.Path)) << skin.Path;
    apptest::Settle();
    for (QLabel* panel : {form.StatusSize(), form.StatusFormat(), form.StatusModified(), form.StatusCursor()}) {
      ASSERT_FALSE(panel->text().isEmpty());
      // At least 100 of the 255 grey levels must separate the text from its panel.
      EXPECT_GE(Contrast(panel), 100) << skin.Caption << ": " << panel->objectName().toStdString();
    }
    for (const char* name : {"bsSkinSelectNone", "bsSkinSelectRectangle", "bsSkinSelectOval", "bsSkinSelectPoly"})
      EXPECT_GE(Contrast(form.findChild<QToolButton*>(name)), 100) << skin.Caption << ": " << name;
  }
}

TEST_F(MainFormTest, HelpSaysSoWhenNoBrowserCanBeStarted) {
  TMainForm& form = Form();
  const QByteArray path = qgetenv("PATH");
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  // With only the scratch folder on PATH, the machine's own xdg-open is out of reach. The script
  // written below still runs, since its shell is named by full path and exit is built into the
  // shell.
  qputenv("PATH", QByteArray::fromStdString(bin.string()));
  auto help = [&](const char* opener) {
    if (opener) {
      // The temporary stream closes at the end of the statement, so the script is complete before
      // anything starts it; the execute permission follows on the next line.
      std::ofstream(bin / "xdg-open") << "#!/bin/sh\n" << opener << "\n";
      std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    } else {
      std::filesystem::remove(bin / "xdg-open");
    }
    messages.clear();
    form.Help1Click();
    // The opener runs on its own: wait until it has gone.
    QElapsedTimer clock;
    clock.start();
    // The wait ends on the first message or when the form has no process left among its children,
    // and after a minute at the latest. Settling inside the loop lets the process's signals
    // arrive.
    while (clock.elapsed() < 60000 && messages.empty() && form.findChildren<QProcess*>().size() > 0) {
      apptest::Settle();
      QThread::msleep(10);
    }
    apptest::Settle();
    return messages;
  };
  // No opener at all, and an opener that finds no browser (its code 3).
  for (const char* opener : {static_cast<const char*>(nullptr), "exit 3"}) {
    const auto said = help(opener);
    // Exactly one message is wanted, and the entry must exist before it is read below.
    ASSERT_EQ(said.size(), 1u) << (opener ? opener : "no opener");
    EXPECT_EQ(said[0], "No web browser could be started to show the help at https://lumaforge.org/help/.");
  }
  EXPECT_TRUE(help("exit 0").empty());
  qputenv("PATH", path);
}

// The arguments are the work done and the total. A total of zero or less must leave the gauge in
// its resting range of 100 at value 0.
TEST_F(MainFormTest, GaugeIgnoresAMissingTotal) {
  TMainForm& form = Form();
  form.Filters().FilterHostProgress(5, 0);
  EXPECT_EQ(form.Gauge()->maximum(), 100);
  EXPECT_EQ(form.Gauge()->value(), 0);
  form.Filters().FilterHostProgress(3, -7);
  EXPECT_EQ(form.Gauge()->maximum(), 100);
  // The total becomes the gauge's maximum and the work done its value as it stands: 30 of 120
  // shows 30, not 25 percent.
  form.Filters().FilterHostProgress(30, 120);
  EXPECT_EQ(form.Gauge()->maximum(), 120);
  EXPECT_EQ(form.Gauge()->value(), 30);
  // Work equal to the total ends the run and puts the gauge back to rest.
  form.Filters().FilterHostProgress(120, 120);
  EXPECT_EQ(form.Gauge()->maximum(), 100);
  EXPECT_EQ(form.Gauge()->value(), 0);
}

TEST_F(MainFormTest, GaugeFollowsADocumentsWorkAndRestsAtZero) {
  TMainForm& form = Form();
  TChildForm* child = form.File().New1Click();
  const auto progress = child->View()->IO().OnProgress;
  ASSERT_TRUE(progress);
  // The pauses keep the ordinary reports apart in time, so that each is shown; the closing reports
  // come without one.
  QThread::msleep(50);
  progress(nullptr, 10);
  EXPECT_EQ(form.Gauge()->value(), 10);
  QThread::msleep(50);
  progress(nullptr, 40);
  EXPECT_EQ(form.Gauge()->value(), 40);
  // The end shows at once, however soon it comes.
  progress(nullptr, 99);
  // 99 already counts as the end, so the gauge returns to 0 rather than staying just short of
  // full.
  EXPECT_EQ(form.Gauge()->value(), 0);
  QThread::msleep(50);
  // The view's Proc() reports through a callback of its own to the same gauge, and must follow the
  // same rules.
  child->View()->Proc().OnProgress(nullptr, 60);
  EXPECT_EQ(form.Gauge()->value(), 60);
  child->View()->Proc().OnProgress(nullptr, 100);
  EXPECT_EQ(form.Gauge()->value(), 0);
}

}  // namespace
