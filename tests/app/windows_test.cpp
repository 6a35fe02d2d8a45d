// Windows that stay on the screen: dialogs come back where they were left,
// inside the available area; document windows open, cascade and tile
// inside the work space; the main window fits the screen at start; a
// picture shrunk to its window fits in it.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <QDockWidget>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>

#include "app/adjustcommands.h"
#include "app/dialogs/adjustdialogs.h"
#include "app/dialogs/formatoptions.h"
#include "app/dialogs/geometrydialogs.h"
#include "app/inifile.h"
#include "app/windowplace.h"
#include "apptest.h"

namespace {

using WindowsTest = apptest::EditorTest;

QRect ScreenArea() { return QGuiApplication::primaryScreen()->availableGeometry(); }

TEST(WindowPlace, KeepInsideMovesAndShrinksIntoTheArea) {
  const QRect area(0, 0, 1920, 1040);
  struct Case {
    QRect in, out;
  } cases[] = {
      {{100, 100, 300, 200}, {100, 100, 300, 200}},     // inside: unchanged
      {{-40, -20, 300, 200}, {0, 0, 300, 200}},         // above and left of the area
      {{1800, 1000, 300, 200}, {1620, 840, 300, 200}},  // past the right and bottom
      {{10, -10, 800, 1085}, {10, 0, 800, 1040}},       // taller than the area
      {{-5000, 9000, 4000, 50}, {0, 990, 1920, 50}},    // wider than the area, far away
  };
  for (const Case& c : cases) EXPECT_EQ(KeepInside(area, c.in), c.out) << c.in.x() << "," << c.in.y();
  // With an offset area (a panel on the left and at the top).
  EXPECT_EQ(KeepInside(QRect(64, 30, 1000, 700), QRect(0, 0, 200, 100)), QRect(64, 30, 200, 100));
}

TEST(WindowPlace, CascadeStepsStayInsideAndStartAgain) {
  const QRect area(0, 0, 1500, 900);
  const int step = 26;
  for (int i = 0; i < 40; ++i) {
    const QRect r = CascadePlace(area, QSize(1320, 860), i, step);
    EXPECT_TRUE(area.contains(r)) << i;
    // Each keeps two thirds of the area at least.
    EXPECT_GE(r.height(), 600) << i;
    EXPECT_GE(r.width(), 1000) << i;
  }
  EXPECT_EQ(CascadePlace(area, QSize(1320, 860), 1, step).topLeft(), QPoint(step, step));
  // The steps start again at the top left.
  int index = 1;
  while (CascadePlace(area, area.size(), index, step).topLeft() != QPoint(0, 0)) ++index;
  EXPECT_GT(index, 5);
  EXPECT_EQ(CascadePlace(area, area.size(), index + 1, step).topLeft(), QPoint(step, step));
}

TEST_F(WindowsTest, ADialogComesBackWhereItWasLeftAndOnTheScreen) {
  apptest::WritePicture(dir / "p.png");
  Open(dir / "p.png");
  TEditorSettings& settings = Form().Settings;
  settings.Dialogs[dkBrightContrast] = TDialogPos{140, 230, false};
  QPoint first;
  for (int i = 0; i < 10; ++i) {
    Form().Adjust().BrightContrast1Click();
    QPointer<TAdjustDialog> d = Form().ActiveChild()->PreviewDialog();
    ASSERT_TRUE(d);
    apptest::Settle();
    if (i == 0) first = d->geometry().topLeft();
    EXPECT_EQ(d->geometry().topLeft(), first) << "opening " << i + 1;
    d->Cancel();
    apptest::Settle();
  }
  EXPECT_EQ(first, QPoint(230, 140));
  EXPECT_EQ(settings.Dialogs[dkBrightContrast].Left, 230);
  EXPECT_EQ(settings.Dialogs[dkBrightContrast].Top, 140);

  // A place off the screen (another monitor, a smaller screen since) is
  // brought inside the available area.
  for (const TDialogPos pos : {TDialogPos{-300, -500, false}, TDialogPos{9000, 9000, false}}) {
    settings.Dialogs[dkResize] = pos;
    Form().Image().ResizeImageClick();
    apptest::Settle();
    auto* resize = Form().findChild<TResizeForm*>();
    ASSERT_NE(resize, nullptr);
    EXPECT_TRUE(ScreenArea().contains(resize->frameGeometry())) << pos.Left << "," << pos.Top;
    resize->close();
    apptest::Settle();
  }
}

TEST_F(WindowsTest, TheMainWindowFitsTheScreenAtStart) {
  const QRect area = ScreenArea();
  {
    TIniFile ini((dir / "program" / "lumaforge.INI").string());
    ini.WriteInteger("MainForm", "Top", -10);
    ini.WriteInteger("MainForm", "Left", 10);
    ini.WriteInteger("MainForm", "Height", area.height() + 5);
    ini.WriteInteger("MainForm", "Width", 700);
    ASSERT_TRUE(ini.UpdateFile());
  }
  TMainForm form(TProgramPlace{(dir / "program" / "lumaforge").string(), (dir / "config").string()});
  form.MessageHook = [](TMsgKind, const QString&, int) { return int(QMessageBox::Ok); };
  EXPECT_TRUE(area.contains(form.frameGeometry())) << form.frameGeometry().y() << " " << form.frameGeometry().height();
  EXPECT_EQ(form.geometry().width(), 700);
  EXPECT_LT(form.geometry().top() - area.top(), 40);  // a title bar above it, no more
}

// A picture shrunk to the window lies wholly in it and brings no scroll
// bars, whatever the window's size: a fitted size a hair above the
// window's once made them appear, and the picture then no longer fitted.
TEST(ImageView, APictureShrunkToTheWindowFitsItWithoutScrollBars) {
  apptest::App();
  TIEQtView v;
  v.GetIEBitmap()->Allocate(3000, 2000, ie24RGB);
  v.show();
  for (int w = 300; w < 700; w += 3) {
    v.resize(w, w * 2 / 3 + 17);
    v.ShrinkOnce();
    apptest::Settle();
    const QSize vp = v.viewport()->size();
    EXPECT_EQ(vp, v.size()) << w;
    EXPECT_EQ(v.horizontalScrollBar()->maximum(), 0) << w;
    EXPECT_EQ(v.verticalScrollBar()->maximum(), 0) << w;
    EXPECT_LE(std::ceil(3000 * v.Zoom() / 100.0), vp.width()) << w;
  }
}

TEST_F(WindowsTest, DocumentsOpenCascadeAndTileInsideTheWorkSpace) {
  TMainForm& form = Form();
  // The main window is put inside the screen once more shortly after it
  // shows: the documents open after that.
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 400) apptest::Settle();
  for (int i = 0; i < 5; ++i) apptest::WritePicture(dir / ("p" + std::to_string(i) + ".png"), 640, 480);
  auto insideAll = [&](const char* when) {
    const QRect area(QPoint(0, 0), form.WorkSpace()->viewport()->size());
    for (QMdiSubWindow* w : form.WorkSpace()->subWindowList())
      EXPECT_TRUE(area.contains(w->geometry())) << when << ": " << w->windowTitle().toStdString();
  };
  std::vector<QPoint> places;
  for (int i = 0; i < 5; ++i) {
    Open(dir / ("p" + std::to_string(i) + ".png"));
    places.push_back(form.ActiveChild()->SubWindow()->pos());
  }
  insideAll("opened");
  // Each title bar shows: no window opens exactly over the one before.
  for (size_t i = 1; i < places.size(); ++i) EXPECT_NE(places[i], places[i - 1]) << i;

  form.Action("CascadeWindows1")->trigger();
  insideAll("cascaded");
  const QSize area = form.WorkSpace()->viewport()->size();
  for (QMdiSubWindow* w : form.WorkSpace()->subWindowList()) {
    EXPECT_GE(w->width(), area.width() * 2 / 3);
    EXPECT_GE(w->height(), area.height() * 2 / 3);
  }

  form.Action("TileWindows1")->trigger();
  apptest::Settle();
  insideAll("tiled");
  // Every view shows its whole picture.
  for (TChildForm* c : form.Children()) {
    TIEQtView* v = c->View();
    const QSize vp = v->viewport()->size();
    EXPECT_LE(std::ceil(640 * v->Zoom() / 100.0), vp.width()) << c->Caption().toStdString();
    EXPECT_LE(std::ceil(480 * v->Zoom() / 100.0), vp.height()) << c->Caption().toStdString();
  }
}

// A file that cannot be opened leaves the windows as they were: the
// document active before is active again, and no older one is raised above
// the newer ones.
TEST_F(WindowsTest, AFailedOpenLeavesTheNewestDocumentActiveAndOnTop) {
  TMainForm& form = Form();
  for (const char* name : {"a.png", "b.png", "c.png"}) apptest::WritePicture(dir / name, 64, 48);
  std::ofstream(dir / "damaged.png", std::ios::binary) << "\x89PNG\r\n\x1a\n not a picture";
  Open(dir / "a.png");
  Open(dir / "b.png");
  Open(dir / "c.png");
  EXPECT_FALSE(form.File().OpenImageFile(QString::fromStdString((dir / "damaged.png").string())));
  apptest::Settle();
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_NE(form.ActiveChild(), nullptr);
  EXPECT_EQ(form.ActiveChild()->Caption(), QStringLiteral("c.png"));
  std::vector<QString> stacking;  // bottom first
  for (QMdiSubWindow* w : form.WorkSpace()->subWindowList(QMdiArea::StackingOrder))
    stacking.push_back(w->windowTitle());
  EXPECT_EQ(stacking, (std::vector<QString>{"a.png", "b.png", "c.png"}));
}

// The strip of colour variants takes the right edge of the work space: the
// document windows that reached under it are narrowed, so that no title
// bar loses its buttons, and no scroll bar appears.
TEST_F(WindowsTest, TheColourStripLeavesEveryDocumentWholeInTheWorkSpace) {
  TMainForm& form = Form();
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 400) apptest::Settle();
  for (int i = 0; i < 5; ++i) {
    apptest::WritePicture(dir / ("p" + std::to_string(i) + ".png"), 640, 480);
    Open(dir / ("p" + std::to_string(i) + ".png"));
  }
  const QSize before = form.WorkSpace()->viewport()->size();
  form.Adjust().ColorSBClick();
  apptest::Settle();
  ASSERT_FALSE(form.EffectsDock()->isHidden());
  const QRect area(QPoint(0, 0), form.WorkSpace()->viewport()->size());
  ASSERT_LT(area.width(), before.width());
  for (QMdiSubWindow* w : form.WorkSpace()->subWindowList()) {
    EXPECT_TRUE(area.contains(w->geometry())) << w->windowTitle().toStdString();
    // Narrowed, not pushed onto the windows before it.
    EXPECT_GE(w->width(), area.width() / 2) << w->windowTitle().toStdString();
  }
  EXPECT_FALSE(form.WorkSpace()->horizontalScrollBar()->isVisible());
}

// The format options come up when the save dialog has just gone, while no
// window is active yet: they belong to the editor's window all the same
// (its look, its place, kept above it), never a window of their own.
TEST_F(WindowsTest, TheFormatOptionsBelongToTheEditorWindow) {
  TMainForm& form = Form();
  apptest::WritePicture(dir / "a.png", 64, 48);
  Open(dir / "a.png");
  QDialog gone;  // the save dialog, just closed
  gone.show();
  gone.activateWindow();
  apptest::Settle();
  gone.hide();
  QWidget* owner = reinterpret_cast<QWidget*>(1);
  QTimer::singleShot(0, [&] {
    QWidget* d = QApplication::activeModalWidget();
    owner = d ? d->parentWidget() : nullptr;
    if (auto* dialog = qobject_cast<QDialog*>(d)) dialog->reject();
  });
  TViruzIvIO& io = form.ActiveView()->IO();
  EXPECT_FALSE(TFormatOptionsDialog::Show(io, iepJPEG));
  EXPECT_EQ(owner, &form);
}

// The titles of the document windows, bottom of the stack first.
std::vector<std::string> Stacking(TMainForm& form) {
  std::vector<std::string> out;
  for (QMdiSubWindow* w : form.WorkSpace()->subWindowList(QMdiArea::StackingOrder))
    out.push_back(w->windowTitle().toStdString());
  return out;
}

// Closing a document gives the focus back to the one used before it; the
// oldest document does not jump above the others.
TEST_F(WindowsTest, ClosingADocumentActivatesTheOneUsedBefore) {
  TMainForm& form = Form();
  for (const char* name : {"a.png", "b.png", "c.png", "d.png"}) {
    apptest::WritePicture(dir / name, 64, 48);
    Open(dir / name);
  }
  auto activate = [&](const char* caption) {
    for (QMdiSubWindow* w : form.WorkSpace()->subWindowList())
      if (w->windowTitle() == QString::fromLatin1(caption)) form.WorkSpace()->setActiveSubWindow(w);
    apptest::Settle();
  };
  activate("b.png");
  activate("d.png");
  form.File().Close1Click();
  apptest::Settle();
  ASSERT_NE(form.ActiveChild(), nullptr);
  EXPECT_EQ(form.ActiveChild()->Caption().toStdString(), "b.png");
  EXPECT_EQ(Stacking(form), (std::vector<std::string>{"a.png", "c.png", "b.png"}));
  // And once more: the one before b is c, opened after a.
  form.File().Close1Click();
  apptest::Settle();
  ASSERT_NE(form.ActiveChild(), nullptr);
  EXPECT_EQ(form.ActiveChild()->Caption().toStdString(), "c.png");
}

// Close All and Exit ask about every changed document in turn: each one
// asked about is the active window on top, also a minimized one, so the
// question never shows over another picture.
TEST_F(WindowsTest, TheSaveQuestionShowsTheDocumentItIsAbout) {
  TMainForm& form = Form();
  for (const char* name : {"a.png", "b.png", "c.png"}) {
    apptest::WritePicture(dir / name, 64, 48);
    Open(dir / name);
  }
  for (TChildForm* c : form.Children())
    if (c->Caption() != QStringLiteral("b.png")) form.MarkModified(c);
  for (QMdiSubWindow* w : form.WorkSpace()->subWindowList())
    if (w->windowTitle() == QStringLiteral("a.png")) w->showMinimized();
  apptest::Settle();
  std::vector<std::string> shown;  // "asked about / active / top of the stack / minimized"
  const auto answer = form.MessageHook;
  form.MessageHook = [&](TMsgKind kind, const QString& text, int buttons) {
    TChildForm* active = form.ActiveChild();
    const auto stack = form.WorkSpace()->subWindowList(QMdiArea::StackingOrder);
    shown.push_back(text.section(QStringLiteral(": "), 1).toStdString() + " / " +
                    (active ? active->Caption().toStdString() : "none") + " / " +
                    stack.back()->windowTitle().toStdString() + " / " +
                    (stack.back()->isMinimized() ? "minimized" : "shown"));
    return answer(kind, text, buttons);
  };
  answers = {QMessageBox::No, QMessageBox::No};
  form.File().CloseAll1Click();
  apptest::Settle();
  EXPECT_EQ(shown, (std::vector<std::string>{"c.png? / c.png / c.png / shown", "a.png? / a.png / a.png / shown"}));
  EXPECT_TRUE(form.WorkSpace()->subWindowList().isEmpty());
}

}  // namespace
