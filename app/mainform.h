#pragma once
// The frame window of the editor: a multiple-document frame that holds the
// document windows, the menus, the tool bars, the power bar and the status
// bar; it reads and writes the settings file, loads skins, builds the
// Filters menu and runs every command.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>

#include "app/documenthost.h"
#include "app/printscancommands.h"
#include "app/settings.h"

class QAction;
class QActionGroup;
class QCheckBox;
class QColor;
class QDockWidget;
class QDialog;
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
class TIEBitmap;
class TIEQtView;
class TViruzIvIO;
class TViruzIvProc;

namespace lf {
class TPSPluginList;
class TPSFilterHost;
}  // namespace lf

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

// "The picture <path> could not be opened: <the reason the IO component
// gives>."
QString OpenFailureText(const TViruzIvIO& io, const std::string& path);

class TMainForm : public QMainWindow, public TDocumentHost {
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
  void UpdateMenuItems();
  void UpdateStatusBar() override;
  void ClearStatusBar();
  void ShowCursorPosition(int32_t x, int32_t y);
  std::string GetActiveFileName() const;
  // The save question of a closing document: true lets it close.
  bool QueryCloseChild(TChildForm* child);
  void ChildDestroyed(TChildForm* child);
  // Commits an open preview of the document before an edit of it.
  void BeginEdit(TChildForm* child) override;
  // A new document window with that caption, not yet shown.
  TChildForm* CreateMDIChild(const QString& caption);
  // "Untitled" and the number of the new document.
  QString NewDocumentCaption() const;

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
  TPrintScanCommands& PrintScan() const { return *printScan_; }

  // --- commands ---
  TChildForm* New1Click();
  void OpenImageFile1Click();
  // The thumbnail browser, shown modally.
  void Browse1Click();
  // Opens a picture chosen in the browser as a new document: a copy of
  // `picture` (as the browser shows it) named `fileName`.
  TChildForm* OpenImageWindow(TIEBitmap& picture, const std::string& fileName);
  // Opens one file: false (and a message) when it cannot be read.
  bool OpenImageFile(const QString& name);
  void SaveImageFile1Click();
  void Saveas1Click();
  void RevertImageMenuClick();
  void Close1Click();
  void CloseAll1Click();
  void Exit1Click();
  void Undo1Click();
  void Redo1Click();
  void Cut1Click();
  void Copy1Click();
  void Paste1Click();
  void PastetoRectangle1Click();
  void SelectAll1Click();
  void SelectNoneClick();
  void SelectRectangleClick();
  void SelectOvalClick();
  void SelectPolygonClick();
  void InvertSelection1Click();
  void FeatherChange(int value);
  void ZoomFullClick();
  void ZoomInClick();
  void ZoomOutClick();
  void FitClick();
  void DragImageClick();
  void About1Click();
  void Help1Click();
  void BrightContrast1Click();
  void Gamma1Click();
  void ColorBalance1Click();
  void HueSaturation1Click();
  void Sharpen1Click();
  void Blur1Click();
  void NoiseReduction1Click();
  void ColorTemperature1Click();
  void Histogram1Click();
  void ShadowsHighlights1Click();
  void Curves1Click();
  void InfoMenuClick();
  void IPTCInformation1Click();
  void EXIFData1Click();
  // Image and Adjust commands that change the picture at once
  // (mainform_image.cpp).
  void N90degrees1Click();   // Rotate > Right
  void N270degrees1Click();  // Rotate > Left
  void Vertical1Click();
  void Horizontal1Click();
  void CropToSelectionClick();
  void ConverttoGreyscale1Click();
  void Convertto256colors1Click();
  void ConverttoTrueColor1Click();
  void Negative1Click();
  void Backgroundcolor1Click();
  void NumberofColors1Click();
  void RedEyeremoveClick();
  void AutoExpose();
  void AutoEnhance();
  void AutoSharpen();
  void AutoEqualize();
  void AutoWhiteBalance();
  void ExposeSBClick();
  void EnhanceSBClick();
  void SelectMagicWand1Click();
  void MagicWandTolerence1Click();
  // The power bar's Color: the strip shows the picture's colour variants.
  void ColorSBClick();
  // Choosing entry `entry` of the strip.
  void EffectsStripSelect(int entry);
  void ThumbnailShowClick();
  TEffectsStrip* EffectsStrip() const { return effectsStrip_; }
  QDockWidget* EffectsDock() const { return effectsDock_; }
  QCheckBox* ThumbnailShow() const { return thumbnailShow_; }
  void ResizeImageClick();
  void ResizeCanvasClick();
  void RotateAmount1Click();
  void Pictureshadow1Click();
  void Pictureframe1Click();
  void Copyright1Click();
  // Window > Cascade and Tile.
  void CascadeWindows();
  void TileWindows();

  // --- filters ---
  void BuildFilterMenu(const std::string& folder, bool recurse);
  // Runs plug-in `index` on the active document; false when nothing changed.
  bool RunFilter(int index, bool repeat);
  void FlattenLayers();
  int LastFilter = -1;
  // -1 while no plug-in of that name was found.
  int HazelgrainIndex = -1;
  lf::TPSPluginList& PluginList() const { return *pluginList_; }
  lf::TPSFilterHost& FilterHost() const { return *filterHost_; }
  QMenu* FilterMenu() const { return filterMenu_; }
  QAction* LastFilterAction() const { return lastFilterAction_; }

  // --- parts the tests look at ---
  QAction* Action(const QString& objectName) const;
  QLabel* StatusSize() const { return statusSize_; }
  QLabel* StatusFormat() const { return statusFormat_; }
  QLabel* StatusModified() const { return statusModified_; }
  QLabel* StatusCursor() const { return statusCursor_; }
  QProgressBar* Gauge() const { return gauge_; }
  QSpinBox* FeatherBox() const { return featherBox_; }
  QWidget* PowerBar() const { return powerBar_; }
  // Set by the filter run's abort poll.
  bool FilterAbortRequested() const { return filterAbort_; }
  // The progress handler of filter runs (total ≤ 0 leaves the gauge idle).
  void FilterHostProgress(int done, int total);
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
  // Shows a document just filled from `path` with a clean undo list.
  void ShowOpenedDocument(TChildForm* child, const std::string& path);
  bool SaveDocument(TChildForm* child, const std::string& fileName);
  bool SaveDocumentAs(TChildForm* child);
  QString PictureFileName(bool save, TChildForm* child);
  void SetCutCopyEnabled(bool on);
  void DocumentActivated(QMdiSubWindow* window);
  // Paste and Paste to Rectangle: one undo entry when something came.
  void PasteEdit(const std::string& caption, bool toSelection);
  template <typename Dialog>
  void OpenAdjustDialog(TDialogKind kind);
  // Resize Image (mode 1) and Resize Canvas (mode 0).
  void OpenResizeDialog(int mode);
  // Shows a large dialog at its window record.
  void ShowAtWindowPos(QDialog* dialog, TWindowKind kind);
  void FilterItemClick(int index);
  // Saves the undo entry `caption`, runs the operation on the active
  // picture, and marks the document.
  void OneStepEdit(const std::string& caption, bool hourglass, const std::function<void(TViruzIvProc&)>& operation);
  void CreateEffectsStrip();
  // Removes the selection when the picture is no longer width x height.
  void DropSelectionIfResized(TIEQtView* view, int32_t width, int32_t height);
  // The strip follows the active document (its picture as entry 0); with
  // no document it is emptied, and hidden too when `hide` is set.
  void EffectsStripFollow(TChildForm* child, bool hide);

  TProgramPlace place_;
  std::unique_ptr<TPrintScanCommands> printScan_;
  std::string iniPath_;
  QMdiArea* workSpace_ = nullptr;
  QMenu* filterMenu_ = nullptr;
  QMenu* skinsMenu_ = nullptr;
  QMenu* popupMenu_ = nullptr;
  QAction* lastFilterAction_ = nullptr;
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
  std::unique_ptr<lf::TPSPluginList> pluginList_;
  std::unique_ptr<lf::TPSFilterHost> filterHost_;
  bool filterAbort_ = false;
  bool closing_ = false;
  bool placedOnScreen_ = false;
};
