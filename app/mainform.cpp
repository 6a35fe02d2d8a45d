/*
 * Builds the editor's main window and keeps its menus, bars and status panels in step with the
 * active document. The commands themselves live in six command sets made first in the constructor;
 * menus and buttons then find their actions by object name, so a name is the link between a
 * command and its controls. Activating a document or changing the clipboard leads to
 * UpdateMenuItems, which hands one TDocumentState to each set. Settings are read once the bars
 * exist and written when closing succeeds. While the window is destroyed, closing_ and a null
 * workSpace_ stop late calls from documents.
 */
#include "app/mainform.h"

#include <filesystem>

#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QScreen>
#include <QSpinBox>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QTimer>
#include <QToolButton>

#include "app/adjustcommands.h"
#include "app/childform.h"
#include "app/dialogs/formatoptions.h"
#include "app/documenthold.h"
#include "app/editcommands.h"
#include "app/filecommands.h"
#include "app/filtercommands.h"
#include "app/icons.h"
#include "app/imagecommands.h"
#include "app/imageview.h"
#include "app/inifile.h"
#include "app/pixelformattext.h"
#include "app/printscancommands.h"
#include "app/skins.h"
#include "app/windowplace.h"
#include "imageio/viruzivio.h"
#include "processing/ieproc.h"

// Needs the QApplication to exist with its name already set: the program path comes from the
// application object, and AppConfigLocation ends in the application name, as in
// ~/.config/Lumaforge on Linux.
TProgramPlace TProgramPlace::OfApplication() {
  TProgramPlace place;
  place.ProgramPath = QCoreApplication::applicationFilePath().toStdString();
  place.ConfigFolder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation).toStdString();
  return place;
}

// The order of these steps matters. CreateActions makes just the frame's own actions, while the
// menus also look up names such as Browse1, so the command sets must come before them.
// CreateToolBars wraps the power bar and connects the Toolbars menu items, so it follows both, and
// ReadSettings comes after it because it drives those items and the background picture.
TMainForm::TMainForm(const TProgramPlace& place, QWidget* parent) : QMainWindow(parent), place_(place) {
  setWindowTitle(QStringLiteral("Lumaforge"));
  setObjectName(QStringLiteral("MainForm"));
  QApplication::setWindowIcon(QIcon(ProgramMark(64)));
  // Set only while empty, so a hook installed before the window was made stays in force.
  if (!PreviewsDialogHook) PreviewsDialogHook = &TFormatOptionsDialog::Show;
  printScan_ = std::make_unique<TPrintScanCommands>(*this);
  filters_ = std::make_unique<TFilterCommands>(*this);
  file_ = std::make_unique<TFileCommands>(*this);
  edit_ = std::make_unique<TEditCommands>(*this);
  image_ = std::make_unique<TImageCommands>(*this);
  adjust_ = std::make_unique<TAdjustCommands>(*this);
  workSpace_ = new QMdiArea(this);
  workSpace_->setViewMode(QMdiArea::SubWindowView);
  // A document that closes hands the focus to the one used before it, as
  // the user expects, not to the oldest (which would jump to the front).
  workSpace_->setActivationOrder(QMdiArea::ActivationHistoryOrder);
  workSpace_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  workSpace_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setCentralWidget(workSpace_);
  CreateActions();
  CreateMenus();
  CreatePowerBar();
  CreateToolBars();
  CreateStatusBar();
  CreateEffectsStrip();
  ReadSettings();

  filters_->LoadPlugins(ProgramFolder() + "/Plug-Ins/");
  // Connected after everything is built, so neither signal can reach a slot that uses a menu or
  // panel not made yet. The call below then sets the first state, as no signal has fired for it.
  connect(workSpace_, &QMdiArea::subWindowActivated, this, &TMainForm::DocumentActivated);
  connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &TMainForm::UpdateMenuItems);
  UpdateMenuItems();
}

// The work space is deleted here rather than left to the base class, because the base class
// deletes its child widgets after the command sets held by this class are gone. With the pointer
// null, ActiveChild, Children and DocumentState answer that there is no document.
TMainForm::~TMainForm() {
  // Document windows call back into the main window while they go.
  closing_ = true;
  // Children returns its own list, so a document that leaves the work space in Discard does not
  // disturb the loop.
  for (TChildForm* c : Children()) c->Discard();
  delete workSpace_;
  workSpace_ = nullptr;
}

// Has no slash at its end: /opt/lumaforge/lumaforge gives /opt/lumaforge, so callers add one
// before a subfolder.
std::string TMainForm::ProgramFolder() const {
  return std::filesystem::path(place_.ProgramPath).parent_path().string();
}

// Searches the whole tree of children, so it also finds actions owned by menus, such as the skins.
// Names must therefore be unique in the window. An unknown name gives null, which most callers
// here use without a test, so renaming an action means changing its lookups too.
QAction* TMainForm::Action(const QString& objectName) const { return findChild<QAction*>(objectName); }

// --- construction ---

void TMainForm::CreateActions() {
  struct Item {
    const char* name;
    const char* caption;
    void (TMainForm::*slot)();
  };
  const Item items[] = {
      {"Help1", "Help...", &TMainForm::Help1Click},
      {"About1", "About...", &TMainForm::About1Click},
      {"ZoomFull", "View 100%", &TMainForm::ZoomFullClick},
      {"FitWindow", "Fit Window", &TMainForm::FitClick},
      {"ZoomIn", "Zoom In", &TMainForm::ZoomInClick},
      {"ZoomOut", "Zoom Out", &TMainForm::ZoomOutClick},
      {"DragImage", "Drag Image", &TMainForm::DragImageClick},
  };
  // The method pointer is copied into the handler because the table is gone once this function
  // returns.
  for (const Item& it : items)
    AddGuardedAction(*this, this, it.name, it.caption, {}, [this, slot = it.slot] { (this->*slot)(); });
  // Window arrangement works on the work space directly.
  auto arrange = [this](const char* name, const char* caption, std::function<void()> fn) {
    auto* a = new QAction(QString::fromUtf8(caption), this);
    a->setObjectName(QString::fromLatin1(name));
    // Stays disabled until UpdateMenuItems finds a document; the names given to arrange are
    // repeated in its list.
    a->setEnabled(false);
    connect(a, &QAction::triggered, this, fn);
  };
  arrange("CascadeWindows1", "Cascade", [this] { CascadeWindows(); });
  arrange("TileWindows1", "Tile", [this] { TileWindows(); });
  arrange("ArrangeIcons1", "Arrange Icons", [this] {
    // Minimized windows line up along the bottom of the work space.
    int x = 0;
    // Each minimized window starts where the one before ended: with widths of 160 and 200 they
    // stand at 0 and 160, and a third would stand at 360. Windows that are not minimized take no
    // room in the row.
    for (QMdiSubWindow* w : workSpace_->subWindowList())
      if (w->isMinimized()) {
        w->move(x, workSpace_->viewport()->height() - w->height());
        x += w->width();
      }
  });
  arrange("MinimizeAll1", "Minimize All", [this] {
    const auto list = workSpace_->subWindowList();
    for (auto it = list.rbegin(); it != list.rend(); ++it) (*it)->showMinimized();
  });
}

void TMainForm::CreateMenus() {
  // An empty name stands for a separator. Any other name must belong to an action that exists by
  // now.
  auto add = [this](QMenu* menu, std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (!*n)
        menu->addSeparator();
      else
        menu->addAction(Action(QString::fromLatin1(n)));
    }
  };
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  file->setObjectName(QStringLiteral("FileMenu"));
  add(file, {"Browse1", "", "New1", "OpenImageFile1", "Close1", "CloseAll1", "", "SaveImageFile1", "Saveas1", "",
             "Selectscanner1", "Acquire1", "", "PrintSetup", "PrintPreview1", "Print", "", "Exit1"});
  QMenu* edit = menuBar()->addMenu(QStringLiteral("&Edit"));
  edit->setObjectName(QStringLiteral("EditMenu"));
  add(edit, {"Undo1", "Redo1", "RevertImageMenu", "", "Cut1", "Copy1", "Paste1", "PastetoRectangle1"});

  filterMenu_ = menuBar()->addMenu(QStringLiteral("Fil&ters"));
  filterMenu_->setObjectName(QStringLiteral("FilterMenu"));
  filterMenu_->addAction(filters_->LastFilterAction());
  filterMenu_->addSeparator();

  QMenu* image = menuBar()->addMenu(QStringLiteral("&Image"));
  image->setObjectName(QStringLiteral("OptionsMenu"));
  QMenu* rotate = image->addMenu(QStringLiteral("Rotate"));
  // Naming the submenu's own action lets Action find it, so the whole submenu can be switched like
  // a single command.
  rotate->menuAction()->setObjectName(QStringLiteral("Rotate1"));
  add(rotate, {"N270degrees1", "N90degrees1"});
  rotate->addAction(Action("RotateAmount1"));
  QMenu* flip = image->addMenu(QStringLiteral("Flip"));
  flip->menuAction()->setObjectName(QStringLiteral("Flip1"));
  add(flip, {"Vertical1", "Horizontal1"});
  add(image,
      {"CropToSelection", "ResizeImage1", "ResizeCanvas1", "InfoMenu", "Backgroundcolor1", "ConverttoGreyscale1",
       "Convertto256colors1", "ConverttoTrueColor1", "Negative1", "NumberofColors1", "IPTCInformation1", "EXIFData1"});
  QMenu* adjust = menuBar()->addMenu(QStringLiteral("&Adjust"));
  adjust->setObjectName(QStringLiteral("Ajust1"));
  QMenu* autoMenu = adjust->addMenu(QStringLiteral("Auto"));
  autoMenu->menuAction()->setObjectName(QStringLiteral("Auto1"));
  add(autoMenu, {"AutoExpose1", "AutoEnhance1", "AutoSharpen1", "AutoEqualize1", "AutoWhiteBalance1"});
  add(adjust,
      {"BrightContrast1", "Gamma1", "ColorBalance1", "ColorTemperature1", "HueSaturation1", "ShadowsHighlights1",
       "Curves1", "Histogram1", "", "Sharpen1", "Blur1", "NoiseReduction1", "", "RedEyeremove"});
  QMenu* selection = menuBar()->addMenu(QStringLiteral("&Selection"));
  selection->setObjectName(QStringLiteral("Selection1"));
  add(selection, {"SelectAll1", "SelectNone1", "", "SelectRectangle1", "SelectOval1", "SelectPolygon1",
                  "SelectMagicWand1", "", "MagicWandTolerence1", "InvertSelection1"});
  QMenu* toolsMenu = menuBar()->addMenu(QStringLiteral("T&ools"));
  toolsMenu->setObjectName(QStringLiteral("ools1"));
  add(toolsMenu, {"Pictureshadow1", "Pictureframe1", "Copyright1"});

  QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
  view->setObjectName(QStringLiteral("View1"));
  QMenu* bars = view->addMenu(QStringLiteral("Toolbars"));
  // These items only hold a check mark here. CreateToolBars connects them to the bars, and
  // ReadSettings gives them their first state.
  for (auto [name, caption] :
       {std::pair{"Powertoolbar1", "Power toolbar"}, std::pair{"Filetoolbar1", "File toolbar"},
        std::pair{"Edittoolbar1", "Edit toolbar"}, std::pair{"SelectToolbar1", "Select Toolbar"}}) {
    QAction* a = bars->addAction(QString::fromLatin1(caption));
    a->setObjectName(QString::fromLatin1(name));
    a->setCheckable(true);
  }
  skinsMenu_ = view->addMenu(QStringLiteral("Skins"));
  skinsMenu_->setObjectName(QStringLiteral("Skins1"));
  // The group is exclusive by default, so checking one skin unchecks the one before.
  skinGroup_ = new QActionGroup(this);
  bool first = true;
  for (const TSkinItem& s : SkinTable()) {
    QAction* a = skinsMenu_->addAction(QString::fromLatin1(s.Caption));
    a->setObjectName(QString::fromLatin1(s.Name));
    a->setCheckable(true);
    skinGroup_->addAction(a);
    const std::string path = s.Path;
    const bool background = s.ShowsBackground;
    // Uses triggered, which a click sends but setChecked does not, so marking the current skin
    // from ReadSettings does not load it a second time. Path and background are captured as
    // copies.
    connect(a, &QAction::triggered, this, [this, path, background] { SelectSkin(path, background); });
    // The first skin of the table is shown in bold with a separator below it, so the order of the
    // table matters.
    if (first) {
      QFont f = a->font();
      f.setBold(true);  // the menu's default item
      a->setFont(f);
      skinsMenu_->addSeparator();
      first = false;
    }
  }

  QMenu* window = menuBar()->addMenu(QStringLiteral("&Window"));
  window->setObjectName(QStringLiteral("Window1"));
  add(window, {"CascadeWindows1", "TileWindows1", "ArrangeIcons1", "MinimizeAll1"});
  // The window list follows the arrangement items.
  connect(window, &QMenu::aboutToShow, this, [this, window] {
    // The list is built anew each time the menu opens. Entries of the last opening carry the
    // windowList property, and deleting an action also takes it out of the menu. The loop runs
    // over a copy of the action list, so deleting inside it is fine.
    for (QAction* a : window->actions())
      if (a->property("windowList").toBool()) delete a;
    const auto list = workSpace_->subWindowList();
    // The separator is marked as well; otherwise one more would stay behind at each opening.
    if (!list.isEmpty()) window->addSeparator()->setProperty("windowList", true);
    int n = 1;
    for (QMdiSubWindow* w : list) {
      // The number becomes the access key, and an ampersand in the title is doubled so that it
      // shows as itself: the second window, titled R&D.png, gives "&2 R&&D.png". The title is
      // filled in last, so a %1 inside it is not taken for a place marker.
      QAction* a = window->addAction(QStringLiteral("&%1 %2").arg(n++).arg(w->windowTitle().replace('&', "&&")));
      a->setProperty("windowList", true);
      a->setCheckable(true);
      a->setChecked(w == workSpace_->activeSubWindow());
      connect(a, &QAction::triggered, this, [this, w] { workSpace_->setActiveSubWindow(w); });
    }
  });
  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  help->setObjectName(QStringLiteral("HelpMenu"));
  add(help, {"Help1", "About1"});

  // Fit Window, 100% and Close are the same action objects as elsewhere, so their state follows by
  // itself. Undo and Redo are separate actions because their texts here carry the name of the
  // step.
  popupMenu_ = new QMenu(this);
  popupMenu_->setObjectName(QStringLiteral("ImagePopupMenu"));
  auto* popUndo = popupMenu_->addAction(QStringLiteral("Undo"));
  popUndo->setObjectName(QStringLiteral("PopupUndo"));
  connect(popUndo, &QAction::triggered, edit_.get(), &TEditCommands::Undo1Click);
  auto* popRedo = popupMenu_->addAction(QStringLiteral("Redo"));
  popRedo->setObjectName(QStringLiteral("PopupRedo"));
  connect(popRedo, &QAction::triggered, edit_.get(), &TEditCommands::Redo1Click);
  popupMenu_->addSeparator();
  popupMenu_->addAction(Action("FitWindow"));
  popupMenu_->addAction(Action("ZoomFull"));
  popupMenu_->addSeparator();
  QAction* info = popupMenu_->addAction(QStringLiteral("Info"));
  connect(info, &QAction::triggered, image_.get(), &TImageCommands::InfoMenuClick);
  popupMenu_->addAction(Action("Close1"));
  popupMenu_->addSeparator();
  auto* popBc = popupMenu_->addAction(QStringLiteral("Brightness/Contrast..."));
  connect(popBc, &QAction::triggered, adjust_.get(), &TAdjustCommands::BrightContrast1Click);
  auto* popGamma = popupMenu_->addAction(QStringLiteral("Gamma..."));
  connect(popGamma, &QAction::triggered, adjust_.get(), &TAdjustCommands::Gamma1Click);
  auto* popShadows = popupMenu_->addAction(QStringLiteral("Shadows/Highlights..."));
  connect(popShadows, &QAction::triggered, adjust_.get(), &TAdjustCommands::ShadowsHighlights1Click);
  auto* popCurves = popupMenu_->addAction(QStringLiteral("Curves..."));
  connect(popCurves, &QAction::triggered, adjust_.get(), &TAdjustCommands::Curves1Click);
  // The popup's Undo and Redo read the newest captions when it opens.
  connect(popupMenu_, &QMenu::aboutToShow, this, [this, popUndo, popRedo] {
    TIEQtView* v = ActiveView();
    // Without a view the two items keep the text and state of the last opening.
    if (!v) return;
    std::string u, r;
    v->Proc().UndoCaption(0, u);
    v->Proc().RedoCaption(0, r);
    popUndo->setEnabled(!u.empty());
    // An empty caption means there is nothing to undo: the item is then grey and reads plain Undo.
    // A caption of Crop gives "&Undo Crop". Redo works the same way.
    popUndo->setText(u.empty() ? QStringLiteral("Undo") : QStringLiteral("&Undo ") + QString::fromStdString(u));
    popRedo->setEnabled(!r.empty());
    popRedo->setText(r.empty() ? QStringLiteral("Redo") : QStringLiteral("&Redo ") + QString::fromStdString(r));
  });
}

void TMainForm::CreatePowerBar() {
  powerBar_ = new QWidget(this);
  powerBar_->setObjectName(QStringLiteral("SBPanel"));
  // The same height as the background picture drawn below, so the picture is stretched in width
  // only.
  powerBar_->setFixedHeight(83);
  // The stretched background picture behind the buttons.
  toolBarImage_ = new QLabel(powerBar_);
  toolBarImage_->setObjectName(QStringLiteral("ToolBarImage"));
  toolBarImage_->setScaledContents(true);
  {
    QPixmap bg(512, 83);
    QPainter p(&bg);
    QLinearGradient g(0, 0, 512, 83);
    g.setColorAt(0, QColor(70, 74, 82));
    g.setColorAt(0.5, QColor(110, 116, 126));
    g.setColorAt(1, QColor(58, 60, 66));
    p.fillRect(bg.rect(), g);
    p.setPen(QColor(255, 255, 255, 28));
    // Faint diagonals, each rising 83 pixels over 83 columns. Starting at -83 covers the left
    // corner: that first line ends at (0, 0), and the eighth, at x = 1, runs from the bottom edge
    // to (84, 0).
    for (int x = -83; x < 512; x += 12) p.drawLine(x, 83, x + 83, 0);
    toolBarImage_->setPixmap(bg);
  }
  auto* row = new QHBoxLayout(powerBar_);
  row->setContentsMargins(6, 6, 6, 6);
  row->setSpacing(4);
  struct PowerButton {
    const char* name;
    const char* caption;
    const char* symbol;
    QColor tint;
  };
  // A null symbol selects the drawn printer instead of a character glyph. The names are looked up
  // again below and in UpdateMenuItems, so a rename has to be made in those places too.
  const PowerButton buttons[] = {
      {"GetImageSB", "Get Image", "\u25A3", QColor(60, 120, 200)},
      {"ExposeSB", "Expose", "\u2600", QColor(220, 150, 40)},
      {"EnhanceSB", "Enhance", "\u2605", QColor(200, 90, 60)},
      {"ColorSB", "Color", "\u25D1", QColor(150, 70, 170)},
      {"LaunchhGSB", "hG", "hG", QColor(60, 150, 110)},
      {"FrameSB", "Frame", "\u25A2", QColor(130, 100, 70)},
      {"CopyrightSB", "Copyright", "\u00A9", QColor(90, 90, 150)},
      {"SlideshowSB", "Slideshow", "\u25B6", QColor(40, 140, 170)},
      {"SaveSB", "Save", "\u2B07", QColor(70, 130, 70)},
      {"PrintSB", "Print", nullptr, QColor(110, 110, 110)},  // a drawn printer
  };
  for (const PowerButton& b : buttons) {
    auto* t = new QToolButton(powerBar_);
    t->setObjectName(QString::fromLatin1(b.name));
    t->setText(QString::fromLatin1(b.caption));
    t->setIcon(b.symbol ? PowerGlyph(QString::fromUtf8(b.symbol), b.tint) : PrinterGlyph(b.tint));
    t->setIconSize(QSize(40, 40));
    t->setFixedSize(64, 64);
    t->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    t->setAutoRaise(true);
    // Buttons start disabled, and UpdateMenuItems enables those that need a document.
    t->setEnabled(false);
    row->addWidget(t);
  }
  row->addStretch(1);
  thumbnailShow_ = new QCheckBox(QStringLiteral("Thumbnails"), powerBar_);
  thumbnailShow_->setObjectName(QStringLiteral("ThumbnailShow"));
  thumbnailShow_->setChecked(true);
  thumbnailShow_->hide();
  row->addWidget(thumbnailShow_);
  connect(powerBar_->findChild<QToolButton*>(QStringLiteral("SaveSB")), &QToolButton::clicked, file_.get(),
          &TFileCommands::SaveImageFile1Click);
  connect(powerBar_->findChild<QToolButton*>(QStringLiteral("ExposeSB")), &QToolButton::clicked, adjust_.get(),
          &TAdjustCommands::ExposeSBClick);
  connect(powerBar_->findChild<QToolButton*>(QStringLiteral("EnhanceSB")), &QToolButton::clicked, adjust_.get(),
          &TAdjustCommands::EnhanceSBClick);
  connect(powerBar_->findChild<QToolButton*>(QStringLiteral("ColorSB")), &QToolButton::clicked, adjust_.get(),
          &TAdjustCommands::ColorSBClick);
  // These two open the browser, which needs no document, so they are enabled for good and left out
  // of the list in UpdateMenuItems.
  for (const char* name : {"GetImageSB", "SlideshowSB"}) {
    auto* b = powerBar_->findChild<QToolButton*>(QString::fromLatin1(name));
    b->setEnabled(true);
    connect(b, &QToolButton::clicked, file_.get(), &TFileCommands::Browse1Click);
  }
  connect(powerBar_->findChild<QToolButton*>(QStringLiteral("FrameSB")), &QToolButton::clicked, image_.get(),
          &TImageCommands::Pictureframe1Click);
  connect(powerBar_->findChild<QToolButton*>(QStringLiteral("CopyrightSB")), &QToolButton::clicked, image_.get(),
          &TImageCommands::Copyright1Click);
  connect(powerBar_->findChild<QToolButton*>(QStringLiteral("LaunchhGSB")), &QToolButton::clicked, filters_.get(),
          &TFilterCommands::LaunchhGSBClick);
  connect(powerBar_->findChild<QToolButton*>(QStringLiteral("PrintSB")), &QToolButton::clicked, printScan_.get(),
          &TPrintScanCommands::PowerPrintClick);
  // The background label is in no layout. This filter resizes it with the bar, and lowering it
  // keeps it behind the buttons.
  powerBar_->installEventFilter(this);
  toolBarImage_->lower();
}

void TMainForm::CreateToolBars() {
  // The power bar sits on its own row above the three small bars.
  auto* powerHolder = new QToolBar(QStringLiteral("Power toolbar"), this);
  powerHolder->setObjectName(QStringLiteral("PowerToolBarHolder"));
  powerHolder->setMovable(false);
  powerHolder->setFloatable(false);
  // The bar becomes the content of a real tool bar, so the main window's layout can give it a row
  // of its own. The menu toggle hides this holder, not the bar inside it.
  powerHolder->addWidget(powerBar_);
  powerHolder->setContentsMargins(0, 0, 0, 0);
  addToolBar(Qt::TopToolBarArea, powerHolder);
  addToolBarBreak(Qt::TopToolBarArea);
  // Visibility follows the power bar itself.
  powerBar_->setProperty("holder", QVariant::fromValue<QObject*>(powerHolder));

  auto bar = [this](const char* name, const char* title) {
    auto* t = new QToolBar(QString::fromLatin1(title), this);
    t->setObjectName(QString::fromLatin1(name));
    t->setIconSize(QSize(20, 20));
    addToolBar(Qt::TopToolBarArea, t);
    return t;
  };
  // Joins a button to an action without making it the default action, so the button keeps its own
  // icon and hint. A null action gives a button that stays disabled.
  auto button = [this](QToolBar* t, const char* name, const char* hint, const char* icon, QAction* action) {
    QToolButton* b = new QToolButton(t);
    b->setObjectName(QString::fromLatin1(name));
    b->setToolTip(QString::fromLatin1(hint));
    b->setIcon(ToolGlyph(QString::fromLatin1(icon)));
    b->setAutoRaise(true);
    if (action) {
      // The button follows its command's state; its hint stays its own.
      connect(b, &QToolButton::clicked, action, &QAction::trigger);
      connect(action, &QAction::changed, b, [action, b] { b->setEnabled(action->isEnabled()); });
      // The changed signal tells only of later changes, so the present state is copied once here.
      b->setEnabled(action->isEnabled());
    } else {
      b->setEnabled(false);
    }
    t->addWidget(b);
    return b;
  };
  fileToolBar_ = bar("bsSkinFileToolBar", "File toolbar");
  button(fileToolBar_, "bsSkinBrowseButton", "Browse Images", "browse", Action("Browse1"));
  button(fileToolBar_, "bsSkinOpenButton", "Open image", "open", Action("OpenImageFile1"));
  button(fileToolBar_, "bsSkinSaveButton", "Save image", "save", Action("SaveImageFile1"));
  fileToolBar_->addSeparator();
  button(fileToolBar_, "BrowseScreenButton", "Drag Image", "hand", Action("DragImage"));
  button(fileToolBar_, "bsSkinFullButton", "Zoom 100%", "zoom100", Action("ZoomFull"));
  button(fileToolBar_, "bsSkinFitButton", "Fit Screen", "fit", Action("FitWindow"));
  button(fileToolBar_, "bsSkinZoomOutButton", "Zoom Out", "zoomout", Action("ZoomOut"));
  button(fileToolBar_, "bsSkinZoomInButton", "Zoom In", "zoomin", Action("ZoomIn"));

  cutPasteToolBar_ = bar("bsSkinCutPasteToolBar1", "Edit toolbar");
  button(cutPasteToolBar_, "undoSpeedButton", "Undo", "undo", Action("Undo1"));
  button(cutPasteToolBar_, "RedoSpeedButton", "Redo", "redo", Action("Redo1"));
  button(cutPasteToolBar_, "CutSpeedButton", "Cut", "cut", Action("Cut1"));
  button(cutPasteToolBar_, "CopySpeedButton", "Copy", "copy", Action("Copy1"));
  button(cutPasteToolBar_, "PasteSpeedButton", "Paste", "paste", Action("Paste1"));

  selectToolBar_ = bar("bsSkinSelectToolBar", "Select Toolbar");
  // Here the action is the button's default action, so the button takes over its checked and
  // enabled state as well as its click. That suits the selection tools, whose buttons show which
  // one is on.
  auto checkButton = [&](const char* name, const char* hint, const char* glyph, const char* actionName) {
    QToolButton* b = new QToolButton(selectToolBar_);
    b->setObjectName(QString::fromLatin1(name));
    b->setDefaultAction(Action(QString::fromLatin1(actionName)));
    b->setToolTip(QString::fromLatin1(hint));
    // The icon is put on the action, so the menu item of the same command shows it as well.
    b->defaultAction()->setIcon(ToolGlyph(QString::fromLatin1(glyph)));
    b->setToolButtonStyle(Qt::ToolButtonIconOnly);
    b->setAutoRaise(true);
    selectToolBar_->addWidget(b);
  };
  checkButton("bsSkinSelectNone", "Select None", "selnone", "SelectNone1");
  checkButton("bsSkinSelectRectangle", "Select Rectangle", "selrect", "SelectRectangle1");
  checkButton("bsSkinSelectOval", "Select Oval", "seloval", "SelectOval1");
  checkButton("bsSkinSelectPoly", "Select Freehand/Polygon", "selpoly", "SelectPolygon1");
  selectToolBar_->addWidget(new QLabel(QStringLiteral(" Feather: "), selectToolBar_));
  featherBox_ = new QSpinBox(selectToolBar_);
  featherBox_->setObjectName(QStringLiteral("bsSkinSpinEdit1"));
  featherBox_->setToolTip(QStringLiteral("Feather"));
  featherBox_->setRange(0, 20);
  featherBox_->setSingleStep(1);
  selectToolBar_->addWidget(featherBox_);
  connect(featherBox_, &QSpinBox::valueChanged, edit_.get(), &TEditCommands::FeatherChange);

  auto toggle = [this](const char* actionName, QWidget* bar) {
    QAction* a = Action(QString::fromLatin1(actionName));
    // Uses toggled rather than triggered, so a setChecked from ReadSettings shows or hides the bar
    // just as a click does.
    connect(a, &QAction::toggled, this, [bar](bool on) { bar->setVisible(on); });
  };
  toggle("Powertoolbar1", powerHolder);
  toggle("Filetoolbar1", fileToolBar_);
  toggle("Edittoolbar1", cutPasteToolBar_);
  toggle("SelectToolbar1", selectToolBar_);
}

void TMainForm::CreateStatusBar() {
  QStatusBar* bar = statusBar();
  bar->setObjectName(QStringLiteral("StatusBar"));
  gauge_ = new QProgressBar(bar);
  gauge_->setObjectName(QStringLiteral("bsSkinGauge1"));
  gauge_->setFixedWidth(345);
  // The gauge counts in percent, so progress given to it must be scaled to 0 to 100.
  gauge_->setRange(0, 100);
  gauge_->setValue(0);
  gauge_->setTextVisible(true);
  bar->addWidget(gauge_);
  auto panel = [bar](const char* name, int width) {
    auto* l = new QLabel(bar);
    l->setObjectName(QString::fromLatin1(name));
    // The widths are the narrowest a panel gets; longer texts widen it.
    l->setMinimumWidth(width);
    l->setFrameShape(QFrame::StyledPanel);
    l->setFrameShadow(QFrame::Sunken);
    bar->addWidget(l);
    return l;
  };
  statusSize_ = panel("StatusSize", 145);
  statusFormat_ = panel("StatusFormat", 120);
  statusModified_ = panel("StatusModified", 90);
  statusCursor_ = panel("StatusCursor", 133);
}

// --- settings and skins ---

void TMainForm::ReadSettings() {
  // The path is settled once and kept, so WriteSettings writes to the file that was read here.
  iniPath_ = SettingsFilePath(place_.ProgramPath, place_.ConfigFolder);
  TIniFile ini(iniPath_);
  ini.Load();
  // The skin is read ahead of the other settings because Settings.Read has to be told whether its
  // file was found.
  Settings.SkinPath = TEditorSettings::ReadSkin(ini);
  const bool skinFound = LoadSkinFile(*this, ProgramFolder(), Settings.SkinPath);
  if (skinFound) {
    SelectSkinMenuItem(Settings.SkinPath);
  } else {
    // Without a skin file there is nothing to choose from: the menu is greyed, with one item still
    // checked. SkinsMenuEnabled reports this state.
    toolBarImage_->hide();
    Action("Silver1")->setChecked(true);
    skinsMenu_->setEnabled(false);
  }
  TWorkArea area;
  const QRect available = AvailableScreenArea(QPoint(Settings.Left, Settings.Top));
  // When no screen area is known, the area keeps the default size of TWorkArea.
  if (!available.isEmpty()) {
    area.Width = available.width();
    area.Height = available.height();
  }
  Settings.Read(ini, area, skinFound);
  DefaultResourceLimits = Settings.Limits;
  // The frame stays on the screen, whatever the file says.
  PlaceWindow(this, QRect(Settings.Left, Settings.Top, Settings.Width, Settings.Height));
  // Maximizing comes after placing, so the window has its saved normal size to go back to when the
  // user restores it.
  if (Settings.InitMax) setWindowState(Qt::WindowMaximized);
  const std::pair<const char*, bool> bars[] = {{"Powertoolbar1", Settings.SpeedToolbar},
                                               {"Filetoolbar1", Settings.FileToolbar},
                                               {"Edittoolbar1", Settings.CutPasteToolbar},
                                               {"SelectToolbar1", Settings.SelectToolbar}};
  // The toggled signal is sent only when the state changes. A bar saved as hidden has an item that
  // is already unchecked, so setChecked(false) alone would do nothing and the bar would stay in
  // view. Going through true first makes the second call send toggled(false), which hides it.
  for (auto [name, visible] : bars) {
    QAction* a = Action(QString::fromLatin1(name));
    a->setChecked(!visible);  // make sure the toggle fires
    a->setChecked(visible);
  }
  toolBarImage_->setVisible(Settings.BackgroundImage);
}

void TMainForm::WriteSettings() {
  // For a maximized window the normal geometry is stored, not the size of the full screen, so
  // restoring it in a later session gives a sensible window.
  const QRect g = isMaximized() ? normalGeometry() : geometry();
  Settings.Top = g.top();
  Settings.Left = g.left();
  Settings.Height = g.height();
  Settings.Width = g.width();
  Settings.InitMax = isMaximized();
  Settings.SpeedToolbar = Action("Powertoolbar1")->isChecked();
  Settings.FileToolbar = Action("Filetoolbar1")->isChecked();
  Settings.CutPasteToolbar = Action("Edittoolbar1")->isChecked();
  Settings.SelectToolbar = Action("SelectToolbar1")->isChecked();
  // Asks isHidden, not isVisible: a label whose power bar is switched off is not visible although
  // nobody hid the label itself, and the background would then be saved as off.
  Settings.BackgroundImage = !toolBarImage_->isHidden();
  TIniFile ini(iniPath_);
  // The file is read again before writing, so the settings are put over its present contents and
  // not over those seen at start-up.
  ini.Load();
  Settings.Write(ini);
  // A failed write is tried again at the next call, but with the error text already set no second
  // message appears.
  if (!ini.UpdateFile() && SettingsWriteError.isEmpty()) {
    // Said once: the settings of this session are lost, not silently.
    SettingsWriteError = QStringLiteral("The settings could not be saved to %1.").arg(QString::fromStdString(iniPath_));
    Message(mkError, SettingsWriteError, QMessageBox::Ok);
  }
}

void TMainForm::SelectSkinMenuItem(const std::string& path) {
  // Checks the item without sending triggered, so the skin is marked but not loaded.
  Action(QString::fromLatin1(SkinMenuItemFor(path)))->setChecked(true);
}

void TMainForm::SelectSkin(const std::string& skinPath, bool showBackground) {
  // The choice is kept in Settings at once, but reaches the file only when WriteSettings runs at
  // closing.
  Settings.SkinPath = skinPath;
  LoadSkinFile(*this, ProgramFolder(), skinPath);
  toolBarImage_->setVisible(showBackground);
}

bool TMainForm::SkinsMenuEnabled() const { return skinsMenu_->isEnabled(); }

// --- closing ---

void TMainForm::closeEvent(QCloseEvent* event) {
  // The close box asks like Exit; Cancel on any document keeps the program.
  const auto list = workSpace_->subWindowList();
  // Documents are closed one at a time, from the end of the list. With three open and Cancel on
  // the second, the third is already closed while the first two and the program stay. The settings
  // are written only after every document has agreed.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (!(*it)->close()) {
      event->ignore();
      return;
    }
  }
  WriteSettings();
  event->accept();
}

void TMainForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Done for the first show only, so a window hidden and shown again stays where the user put it.
  if (placedOnScreen_) return;
  placedOnScreen_ = true;
  // The frame's size is known once the window manager has framed the
  // window: then the window is put inside the screen once more.
  QTimer::singleShot(250, this, [this] {
    // A window maximized, minimized or full screen by then is left alone, since moving it would
    // disturb that state. The timer is bound to this window and lapses if the window goes first.
    if (windowState() == Qt::WindowNoState) PlaceWindow(this, geometry());
  });
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == powerBar_ && event->type() == QEvent::Resize) toolBarImage_->setGeometry(powerBar_->rect());
  return QMainWindow::eventFilter(watched, event);
}

// --- messages ---

int TMainForm::Message(TMsgKind kind, const QString& text, int buttons) {
  // With a hook set no box opens: its return value is taken as the button pressed, so it must be
  // one of QMessageBox's button values.
  if (MessageHook) return MessageHook(kind, text, buttons);
  // Over the modal window that asked (the browser's full-screen slide
  // show), which a window manager keeps above a box of the main window.
  // Held by a guard: a window that goes meanwhile takes its box along.
  QWidget* modal = QApplication::activeModalWidget();
  // Made on the heap because its parent may delete it while exec is running, which a box on the
  // stack would not survive. In that case the guard turns null and the delete below does nothing.
  QPointer<QMessageBox> box = new QMessageBox(modal && modal != this ? modal : this);
  box->setWindowTitle(QStringLiteral("Lumaforge"));
  box->setText(text);
  // Errors, like any kind not named here, get the warning sign.
  box->setIcon(kind == mkInformation    ? QMessageBox::Information
               : kind == mkConfirmation ? QMessageBox::Question
                                        : QMessageBox::Warning);
  box->setStandardButtons(QMessageBox::StandardButtons(buttons));
  const int answer = box->exec();
  delete box.data();
  return answer;
}

// --- state of the commands ---

TChildForm* TMainForm::ActiveChild() const {
  if (!workSpace_) return nullptr;
  QMdiSubWindow* w = workSpace_->activeSubWindow();
  // No subwindow counts as active while another window, such as a dialog, has the focus. The
  // current subwindow is then the document the user was working in, and commands must still find
  // it.
  if (!w) w = workSpace_->currentSubWindow();
  return w ? qobject_cast<TChildForm*>(w->widget()) : nullptr;
}

TIEQtView* TMainForm::ActiveView() const {
  TChildForm* c = ActiveChild();
  return c ? c->View() : nullptr;
}

std::vector<TChildForm*> TMainForm::Children() const {
  std::vector<TChildForm*> out;
  // The destructor sets the work space to null, and calls that arrive after that get an empty
  // list.
  if (!workSpace_) return out;
  for (QMdiSubWindow* w : workSpace_->subWindowList())
    if (auto* c = qobject_cast<TChildForm*>(w->widget())) out.push_back(c);
  return out;
}

std::string TMainForm::GetActiveFileName() const {
  TChildForm* c = ActiveChild();
  return c ? c->FileName : std::string();
}

// A null child means the active document. The panel shows the active document only, so a change to
// one in the background sets its flag but leaves the panel's text alone.
void TMainForm::MarkModified(TChildForm* child) {
  if (!child) child = ActiveChild();
  if (!child) return;
  child->Modified = true;
  if (child == ActiveChild()) statusModified_->setText(QStringLiteral("Modified"));
  UpdateMenu();
}

void TMainForm::MarkUnmodified(TChildForm* child) {
  if (!child) child = ActiveChild();
  if (!child) return;
  child->Modified = false;
  if (child == ActiveChild()) statusModified_->setText(QStringLiteral("Un-modified"));
  UpdateMenu();
}

// The light refresh after an edit: only Undo, Redo and Revert are brought up to date.
// UpdateMenuItems covers the state of the other commands.
void TMainForm::UpdateMenu() {
  TChildForm* c = ActiveChild();
  if (!c) return;
  edit_->UpdateUndoRedo(c->View()->Proc());
  file_->UpdateRevert(c);
}

TDocumentState TMainForm::DocumentState() const {
  TDocumentState state;
  state.HasDocument = workSpace_ && !workSpace_->subWindowList().isEmpty();
  // With no document the clipboard is not asked at all, and the remaining fields keep their
  // defaults.
  if (!state.HasDocument) return state;
  state.Active = ActiveChild();
  state.ClipboardHasPicture = IEClipboardHasPicture();
  return state;
}

// Takes the state once and gives the same one to each command set, so they cannot disagree about
// the document or the clipboard. It runs at start-up, at each activation and at each clipboard
// change, so it should stay quick.
void TMainForm::UpdateMenuItems() {
  const TDocumentState state = DocumentState();
  for (TCommands* set : std::initializer_list<TCommands*>{file_.get(), edit_.get(), image_.get(), adjust_.get(),
                                                          filters_.get(), printScan_.get()})
    set->UpdateEnabled(state);
  // The frame's own: the window arrangement, the view and the power bar.
  const bool has = state.HasDocument;
  for (const char* name : {"CascadeWindows1", "TileWindows1", "ArrangeIcons1", "MinimizeAll1", "ZoomFull", "FitWindow",
                           "ZoomIn", "ZoomOut", "DragImage"})
    Action(QString::fromLatin1(name))->setEnabled(has);
  for (const char* name : {"SaveSB", "ExposeSB", "EnhanceSB", "ColorSB", "PrintSB", "FrameSB", "CopyrightSB"})
    if (auto* b = powerBar_->findChild<QToolButton*>(QString::fromLatin1(name))) b->setEnabled(has);
  // Without the filter of that name the button has nothing to run.
  if (auto* b = powerBar_->findChild<QToolButton*>(QStringLiteral("LaunchhGSB")))
    b->setEnabled(has && filters_->HazelgrainIndex >= 0);
}

void TMainForm::UpdateStatusBar() {
  TIEQtView* v = ActiveView();
  TChildForm* c = ActiveChild();
  if (!v || !c) return;
  TIEBitmap* b = v->GetIEBitmap();
  // A view without a bitmap is shown as 0 by 0 with the text for ieNoFormat.
  const int w = b ? b->Width : 0, h = b ? b->Height : 0;
  statusSize_->setText(QStringLiteral(" Width: %1  Height: %2").arg(w).arg(h));
  statusModified_->setText(c->Modified ? QStringLiteral("Modified") : QStringLiteral("Un-modified"));
  statusFormat_->setText(QString::fromLatin1(PixelFormatText(b ? b->GetPixelFormat() : ieNoFormat)));
}

void TMainForm::ClearStatusBar() {
  statusSize_->clear();
  statusModified_->clear();
  statusFormat_->clear();
  statusCursor_->clear();
}

void TMainForm::ShowCursorPosition(int32_t x, int32_t y) {
  // Without a view nothing is written, so a late mouse report does not fill a panel that
  // ClearStatusBar has emptied.
  if (ActiveView()) statusCursor_->setText(QStringLiteral("Current: (%1, %2)").arg(x).arg(y));
}

bool TMainForm::FlattenLayers() {
  TChildForm* c = ActiveChild();
  // No document counts as success, so false can come only from the document's own FlattenLayers.
  return !c || c->FlattenLayers();
}

void TMainForm::DocumentActivated(QMdiSubWindow* window) {
  // While the destructor discards documents, the activations this causes are ignored, as there is
  // no use in refreshing a window that is going.
  if (closing_) return;
  UpdateMenuItems();
  // Qt also sends this signal with null when no subwindow is active any more. The commands are
  // refreshed even then, but the strip and the status panels keep what they show.
  if (window) {
    EffectsStripFollow(ActiveChild(), false);
    UpdateStatusBar();
    UpdateMenu();
    TIEQtView* v = ActiveView();
    // Runs after UpdateMenuItems so that the selection of this document decides Cut and Copy last.
    // Without a view both are switched off.
    edit_->SetCutCopyEnabled(v && v->Selected());
  }
}
