#pragma once
// The frame window of the editor: a multiple-document frame that holds the
// document windows, the menus, the tool bars, the power bar and the status
// bar; it reads and writes the settings file and loads skins. The commands
// of the menus live in the command sets it holds (app/*commands.h).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>

#include "app/adjustcommands.h"
#include "app/documenthost.h"
#include "app/editcommands.h"
#include "app/filecommands.h"
#include "app/filtercommands.h"
#include "app/imagecommands.h"
#include "app/printscancommands.h"
#include "app/settings.h"

class QAction;
class QActionGroup;
class QCheckBox;
class QColor;
class QDockWidget;
class QLabel;
class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QProgressBar;
class QSpinBox;
class QToolBar;
class QToolButton;
class QWidget;
class TChildForm;
class TEffectsStrip;
class TIEQtView;

// Where the program lives and where its settings go; tests point both at
// scratch folders.
struct TProgramPlace {
  std::string ProgramPath;   // the program file (its folder holds Skins/ and Plug-Ins/)
  std::string ConfigFolder;  // used when the program's folder cannot be written
  static TProgramPlace OfApplication();
};

// Where document window `index` of a cascade stands in `area`: `step`
// pixels further down and right than the one before, as large as `size`
// while it fits, and starting again at the top left before a window would
// keep less than two thirds of the area.
QRect CascadePlace(const QRect& area, QSize size, int index, int step);
// The cascade's step: a document window's title bar and a little more.
int CascadeStep(const QWidget* window);

class TMainForm : public QMainWindow, public TDocumentFrame {
  Q_OBJECT
 public:
  explicit TMainForm(const TProgramPlace& place = TProgramPlace::OfApplication(), QWidget* parent = nullptr);
  ~TMainForm() override;

  QMdiArea* WorkSpace() const { return workSpace_; }
  TEditorSettings Settings;
  const std::string& SettingsFileName() const { return iniPath_; }
  std::string ProgramFolder() const override;
  QWidget* HostWindow() override { return this; }
  TEditorSettings& EditorSettings() override { return Settings; }

  // --- services of the document windows and dialogs ---
  TIEQtView* ActiveView() const;
  TChildForm* ActiveChild() const;
  std::vector<TChildForm*> Children() const;
  void MarkModified(TChildForm* child = nullptr) override;
  void MarkUnmodified(TChildForm* child = nullptr);
  void UpdateMenu() override;
  // Enables the commands for the state of the documents and the clipboard:
  // each command set its own actions, the frame its window, view and power
  // bar items.
  void UpdateMenuItems();
  void UpdateStatusBar() override;
  void ClearStatusBar();
  void ShowCursorPosition(int32_t x, int32_t y);
  std::string GetActiveFileName() const;
  // The save question of a closing document: true lets it close.
  bool QueryCloseChild(TChildForm* child) override;
  void ChildDestroyed(TChildForm* child) override;
  TChildForm* OpenImageWindow(TIEBitmap& picture, const TIOParamsVals& params, const std::string& fileName,
                              const TIEAbortReason& read) override;
  // Commits an open preview of the document before an edit of it.
  void BeginEdit(TChildForm* child) override;
  // A new document window with that caption, not yet shown.
  TChildForm* CreateMDIChild(const QString& caption);
  // "Untitled" and the number of the new document.
  QString NewDocumentCaption() const;
  // The strip follows the active document (its picture as entry 0); with
  // no document it is emptied, and hidden too when `hide` is set.
  void EffectsStripFollow(TChildForm* child, bool hide);
  // Shows the strip of colour variants, narrowing the document windows
  // that would reach under it.
  void ShowEffectsStrip();

  // --- messages: the default shows a message box; tests answer here ---
  // buttons: QMessageBox::StandardButtons; the answer one of them.
  std::function<int(TMsgKind kind, const QString& text, int buttons)> MessageHook;
  int Message(TMsgKind kind, const QString& text, int buttons) override;
  // The file name the open or save dialog returns ("" cancels); unset,
  // the picture dialogs ask the user.
  std::function<QString(bool save)> FileNameHook;
  // The colour dialog: true when a colour was chosen into `color`.
  std::function<bool(QColor& color)> ColorDialogHook;
  // The input box: true when OK returned `text`.
  std::function<bool(const QString& caption, const QString& prompt, QString& text)> InputHook;

  // --- the command sets of the menus ---
  TFileCommands& File() const { return *file_; }
  TEditCommands& Edit() const { return *edit_; }
  TImageCommands& Image() const { return *image_; }
  TAdjustCommands& Adjust() const { return *adjust_; }
  TFilterCommands& Filters() const { return *filters_; }
  TPrintScanCommands& PrintScan() const { return *printScan_; }

  // --- commands ---
  void ZoomFullClick();
  void ZoomInClick();
  void ZoomOutClick();
  void FitClick();
  void DragImageClick();
  void About1Click();
  void Help1Click();
  TEffectsStrip* EffectsStrip() const { return effectsStrip_; }
  QDockWidget* EffectsDock() const { return effectsDock_; }
  QCheckBox* ThumbnailShow() const { return thumbnailShow_; }
  // Window > Cascade and Tile.
  void CascadeWindows();
  void TileWindows();

  // Merges a filter result waiting in the active document's blend panel.
  // False, after telling the user why, when it could not be merged: the
  // command that asked must then leave the picture alone.
  [[nodiscard]] bool FlattenLayers();
  QMenu* FilterMenu() const { return filterMenu_; }

  // --- parts the tests look at ---
  QAction* Action(const QString& objectName) const;
  QLabel* StatusSize() const { return statusSize_; }
  QLabel* StatusFormat() const { return statusFormat_; }
  QLabel* StatusModified() const { return statusModified_; }
  QLabel* StatusCursor() const { return statusCursor_; }
  QProgressBar* Gauge() const { return gauge_; }
  QSpinBox* FeatherBox() const { return featherBox_; }
  QWidget* PowerBar() const { return powerBar_; }
  // The message shown when the settings file could not be written ("" none).
  QString SettingsWriteError;

  // Skins.
  void SelectSkin(const std::string& skinPath, bool showBackground);
  bool SkinsMenuEnabled() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateActions();
  // The gauge in the status bar at `percent` (0 from 99 on).
  void ShowProgress(int32_t percent);
  void CreateMenus();
  void CreateToolBars();
  void CreatePowerBar();
  void CreateStatusBar();
  void ReadSettings();
  void WriteSettings();
  void SelectSkinMenuItem(const std::string& path);
  void DocumentActivated(QMdiSubWindow* window);
  TDocumentState DocumentState() const;
  void CreateEffectsStrip();

  TProgramPlace place_;
  std::unique_ptr<TFileCommands> file_;
  std::unique_ptr<TEditCommands> edit_;
  std::unique_ptr<TImageCommands> image_;
  std::unique_ptr<TAdjustCommands> adjust_;
  std::unique_ptr<TFilterCommands> filters_;
  std::unique_ptr<TPrintScanCommands> printScan_;
  std::string iniPath_;
  QMdiArea* workSpace_ = nullptr;
  QMenu* filterMenu_ = nullptr;
  QMenu* skinsMenu_ = nullptr;
  QMenu* popupMenu_ = nullptr;
  QActionGroup* skinGroup_ = nullptr;
  QWidget* powerBar_ = nullptr;
  QLabel* toolBarImage_ = nullptr;
  QCheckBox* thumbnailShow_ = nullptr;
  TEffectsStrip* effectsStrip_ = nullptr;
  QDockWidget* effectsDock_ = nullptr;
  QToolBar* fileToolBar_ = nullptr;
  QToolBar* cutPasteToolBar_ = nullptr;
  QToolBar* selectToolBar_ = nullptr;
  QSpinBox* featherBox_ = nullptr;
  QProgressBar* gauge_ = nullptr;
  QElapsedTimer gaugeShown_;  // since the gauge last moved
  QLabel* statusSize_ = nullptr;
  QLabel* statusFormat_ = nullptr;
  QLabel* statusModified_ = nullptr;
  QLabel* statusCursor_ = nullptr;
  bool closing_ = false;
  bool placedOnScreen_ = false;
};
