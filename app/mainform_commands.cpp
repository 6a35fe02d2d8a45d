// The commands of the File, Edit, Selection, View, Window and Help menus.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QStyle>
#include <QTimer>

#include "app/browseform.h"
#include "app/childform.h"
#include "app/dialogs/aboutform.h"
#include "app/dialogs/adjustdialog.h"
#include "app/dialogs/adjustdialogs.h"
#include "app/dialogs/decorationdialogs.h"
#include "app/dialogs/detaildialogs.h"
#include "app/dialogs/infodialogs.h"
#include "app/dialogs/geometrydialogs.h"
#include "app/dialogs/picturedialogs.h"
#include "app/dialogs/tonedialogs.h"
#include "app/imageview.h"
#include "app/mainform.h"
#include "app/windowplace.h"
#include "imageio/formatregistry.h"
#include "imageio/viruzivio.h"
#include "processing/ieproc.h"

namespace {

constexpr const char* kHelpAddress = "https://lumaforge.org/help/";

QString FileNameOnly(const std::string& path) {
  return QString::fromStdString(std::filesystem::path(path).filename().string());
}

// Runs a load or save of the IO component with the hourglass: false when
// it failed, whether through Aborting or by raising (a file that cannot be
// opened raises).
bool RunIO(TViruzIvIO& io, const std::function<void()>& work) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  bool ok = false;
  try {
    work();
    ok = !io.Aborting;
  } catch (const std::exception&) {
    ok = false;
  }
  QApplication::restoreOverrideCursor();
  return ok;
}

}  // namespace

// --- document windows ---

int CascadeStep(const QWidget* window) {
  return std::max(20, window->style()->pixelMetric(QStyle::PM_TitleBarHeight) + 4);
}

QRect CascadePlace(const QRect& area, QSize size, int index, int step) {
  if (area.isEmpty()) return QRect(area.topLeft(), size);
  step = std::max(1, step);
  // The steps go on while a window keeps two thirds of the area, then
  // start again at the top left.
  const int steps = std::min(area.width(), area.height()) / 3 / step + 1;
  const int offset = (std::max(0, index) % steps) * step;
  return QRect(area.topLeft() + QPoint(offset, offset), size.boundedTo(area.size() - QSize(offset, offset)));
}

void TMainForm::CascadeWindows() {
  QList<QMdiSubWindow*> list;
  for (QMdiSubWindow* w : workSpace_->subWindowList(QMdiArea::StackingOrder))
    if (!w->isMinimized()) list.push_back(w);
  if (list.isEmpty()) return;
  const QRect area(QPoint(0, 0), workSpace_->viewport()->size());
  const int step = CascadeStep(list.front());
  // The title bars step down and right, the active window at the front.
  for (int i = 0; i < int(list.size()); ++i) {
    QMdiSubWindow* w = list[i];
    if (w->isMaximized()) w->showNormal();
    w->setGeometry(CascadePlace(area, area.size(), i, step));
    w->raise();
  }
  workSpace_->setActiveSubWindow(list.back());
}

void TMainForm::TileWindows() {
  workSpace_->tileSubWindows();
  // Each view shows the whole picture in its new size.
  for (TChildForm* c : Children()) c->View()->ShrinkOnce();
}

TChildForm* TMainForm::CreateMDIChild(const QString& caption) {
  auto* child = new TChildForm(this);
  QMdiSubWindow* sub = workSpace_->addSubWindow(child);
  sub->setAttribute(Qt::WA_DeleteOnClose);
  child->SetSubWindow(sub);
  child->SetCaption(caption);
  // Room for the thumbnail strip (120 pixels, counted while hidden) and
  // for the bars above the work space.
  const QSize area = workSpace_->viewport()->size();
  sub->resize(std::max(320, area.width() - 120 - 60), std::max(240, area.height() - 40));
  // Each new window a title bar's height further down, and all of it in
  // the work space.
  const int documents = int(workSpace_->subWindowList().size()) - 1;
  sub->setGeometry(CascadePlace(QRect(QPoint(0, 0), area), sub->size(), documents, CascadeStep(sub)));
  TIEQtView* v = child->View();
  v->OnCursorMove = [this](int32_t x, int32_t y) { ShowCursorPosition(x, y); };
  v->OnSelectionChange = [this, v] {
    if (v == ActiveView()) SetCutCopyEnabled(v->Selected());
  };
  v->OnContextMenu = [this](const QPoint& pos) { popupMenu_->popup(pos); };
  v->Proc().OnProgress = [this](void*, int32_t per) { ShowProgress(per); };
  v->IO().OnProgress = [this](void*, int32_t per) { ShowProgress(per); };
  return child;
}

void TMainForm::ShowProgress(int32_t percent) {
  // The bar repaints on the spot (the work holds the event loop), which
  // costs about as much as a percent of a large picture's work: it moves
  // at most every 40 ms, and back to 0 at once.
  const int value = percent >= 99 ? 0 : percent;
  if (value == gauge_->value()) return;
  if (value != 0 && gaugeShown_.isValid() && gaugeShown_.elapsed() < 40) return;
  gaugeShown_.start();
  gauge_->setValue(value);
}

void TMainForm::ChildDestroyed(TChildForm* child) {
  if (closing_) return;
  // The frame drops the window from its list after this; look once it has.
  QTimer::singleShot(0, this, [this] {
    if (closing_ || !workSpace_) return;
    if (workSpace_->subWindowList().isEmpty()) {
      SetCutCopyEnabled(false);
      EffectsStripFollow(nullptr, true);
      ClearStatusBar();
    }
    UpdateMenuItems();
    UpdateMenu();
  });
}

void TMainForm::BeginEdit(TChildForm* child) {
  if (child) child->CommitPreview();
}

bool TMainForm::QueryCloseChild(TChildForm* child) {
  if (closing_ || !child->Modified) return true;
  const int answer = Message(mkConfirmation, QStringLiteral("Do you wish to save the file: %1?").arg(child->Caption()),
                             QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  if (answer == QMessageBox::Yes) {
    child->CommitPreview();
    child->FlattenLayers();
    const bool saved = child->FileName.empty() ? SaveDocumentAs(child) : SaveDocument(child, child->FileName);
    if (saved) return true;
    // The picture could not be written: it stays open and modified.
    UpdateStatusBar();
    return false;
  }
  if (answer == QMessageBox::No) return true;
  UpdateStatusBar();
  MarkModified(child);
  return false;
}

QString TMainForm::NewDocumentCaption() const {
  return QStringLiteral("Untitled%1.jpg").arg(workSpace_->subWindowList().size() + 1);
}

TChildForm* TMainForm::New1Click() {
  TChildForm* child = CreateMDIChild(NewDocumentCaption());
  TIEQtView* v = child->View();
  TIEBitmap* b = v->GetIEBitmap();
  b->Allocate(800, 600, ie24RGB);
  b->Fill(v->Background);
  v->Proc().ClearUndoList();
  v->Proc().ClearRedoList();
  child->SubWindow()->show();
  v->Update();
  UpdateMenuItems();
  UpdateMenu();
  UpdateStatusBar();
  return child;
}

void TMainForm::OpenImageFile1Click() {
  const QString name = PictureFileName(false, nullptr);
  if (!name.isEmpty()) OpenImageFile(name);
}

bool TMainForm::OpenImageFile(const QString& name) {
  const std::string path = std::filesystem::absolute(name.toStdString()).lexically_normal().string();
  if (!std::filesystem::is_regular_file(path)) return false;
  TChildForm* child = CreateMDIChild(FileNameOnly(path));
  TIEQtView* v = child->View();
  const auto loadStart = std::chrono::steady_clock::now();
  const bool loaded = RunIO(v->IO(), [&] { v->IO().LoadFromFile(path); });
  // With LF_TRACE_PAINT set (see TIEQtView::paintEvent), the load's time.
  if (std::getenv("LF_TRACE_PAINT"))
    std::fprintf(stderr, "load %.1f ms\n",
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - loadStart).count());
  gauge_->setValue(0);
  if (!loaded || !v->GetIEBitmap() || v->GetIEBitmap()->IsEmpty()) {
    const QString why = OpenFailureText(v->IO(), path);
    child->Discard();
    Message(mkError, why, QMessageBox::Ok);
    return false;
  }
  ShowOpenedDocument(child, path);
  // A picture read only in part (a cut file): saving it would replace the
  // whole file with the part shown.
  if (v->IO().AbortReason.Kind() != iearNone)
    Message(mkError,
            QStringLiteral("The picture %1 was opened only in part: %2. Saving it over the file would lose the rest.")
                .arg(QString::fromStdString(path), QString::fromStdString(DescribeAbortReason(v->IO(), false))),
            QMessageBox::Ok);
  return true;
}

QString OpenFailureText(const TViruzIvIO& io, const std::string& path) {
  return QStringLiteral("The picture %1 could not be opened: %2.")
      .arg(QString::fromStdString(path), QString::fromStdString(DescribeAbortReason(io, false)));
}

void TMainForm::ShowOpenedDocument(TChildForm* child, const std::string& path) {
  TIEQtView* v = child->View();
  child->FileName = path;
  v->Proc().ClearUndoList();
  v->Proc().ClearRedoList();
  child->SubWindow()->show();
  EffectsStripFollow(child, false);
  v->ShrinkOnce();
  v->Update();
  UpdateMenuItems();
  UpdateMenu();
  UpdateStatusBar();
  v->SetMouseInteract(miScroll);
}

void TMainForm::Browse1Click() {
  FlattenLayers();
  TBrowseForm browser(this);
  const TWindowPos& pos = Settings.Windows[wkBrowse];
  PlaceWindow(&browser, QRect(pos.Left, pos.Top, pos.Width, pos.Height));
  if (pos.Maximized) browser.setWindowState(Qt::WindowMaximized);
  const QString folder = browser.TreePath();
  if (!browser.FillFromFolder(folder)) {
    Message(mkError, QStringLiteral("Oops! Error reading directory") + folder, QMessageBox::Ok);
    return;
  }
  browser.exec();
}

TChildForm* TMainForm::OpenImageWindow(TIEBitmap& picture, const std::string& fileName) {
  if (picture.IsEmpty() || fileName.empty()) return nullptr;
  const std::string path = std::filesystem::absolute(fileName).lexically_normal().string();
  TChildForm* child = CreateMDIChild(FileNameOnly(path));
  child->View()->GetIEBitmap()->Assign(&picture);
  ShowOpenedDocument(child, path);
  return child;
}

// --- saving ---

bool TMainForm::SaveDocument(TChildForm* child, const std::string& fileName) {
  const TIEFileFormatInfo* format = FindFileFormatInfoByExtension(ExtractFileExt(fileName));
  if (!format || !format->CanWrite()) {
    const int answer =
        Message(mkConfirmation,
                QStringLiteral("Lumaforge cannot write files of the type of %1. Do you want to save the picture in another "
                               "format?")
                    .arg(FileNameOnly(fileName)),
                QMessageBox::Yes | QMessageBox::No);
    return answer == QMessageBox::Yes && SaveDocumentAs(child);
  }
  TViruzIvIO& io = child->View()->IO();
  const bool saved = RunIO(io, [&] { io.SaveToFile(fileName); });
  gauge_->setValue(0);
  if (!saved) {
    Message(mkError,
            QStringLiteral("The picture could not be saved to %1. The file on disk is unchanged.")
                .arg(QString::fromStdString(fileName)),
            QMessageBox::Ok);
    return false;
  }
  return true;
}

bool TMainForm::SaveDocumentAs(TChildForm* child) {
  const QString name = PictureFileName(true, child);
  if (name.isEmpty()) return false;
  return SaveDocument(child, std::filesystem::absolute(name.toStdString()).lexically_normal().string());
}

void TMainForm::SaveImageFile1Click() {
  FlattenLayers();
  TChildForm* child = ActiveChild();
  if (!child) return;
  BeginEdit(child);
  if (!child->Modified) {
    Message(mkInformation, QStringLiteral("The image %1 has not been modified.").arg(child->Caption()), QMessageBox::Ok);
    return;
  }
  if (child->FileName.empty()) {
    SaveDocumentAs(child);
    return;
  }
  if (child->OverwriteConfirmed) {
    if (SaveDocument(child, child->FileName)) MarkUnmodified(child);
    return;
  }
  const int answer = Message(mkConfirmation, QStringLiteral("Do you wish to overwrite the file: %1?").arg(child->Caption()),
                             QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  if (answer == QMessageBox::Yes) {
    if (SaveDocument(child, child->FileName)) {
      MarkUnmodified(child);
      child->OverwriteConfirmed = true;
    }
  } else if (answer == QMessageBox::No) {
    SaveDocumentAs(child);
  }
}

void TMainForm::Saveas1Click() {
  FlattenLayers();
  TChildForm* child = ActiveChild();
  if (!child) return;
  BeginEdit(child);
  SaveDocumentAs(child);
}

QString TMainForm::PictureFileName(bool save, TChildForm* child) {
  if (FileNameHook) return FileNameHook(save);
  if (!save) return TPictureDialog::GetOpenName(this);
  return TPictureDialog::GetSaveName(this, child->View()->IO(), QString::fromStdString(child->FileName));
}

void TMainForm::RevertImageMenuClick() {
  TChildForm* child = ActiveChild();
  if (!child) return;
  if (!child->Modified) {
    Message(mkInformation, QStringLiteral("The image %1 has not been modified.").arg(child->Caption()), QMessageBox::Ok);
    return;
  }
  if (child->FileName.empty()) return;
  if (Message(mkConfirmation,
              QStringLiteral("Are you sure you want to Revert to the original image %1?").arg(child->Caption()),
              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  BeginEdit(child);
  // The file is read into a buffer of its own: the picture changes only
  // when the whole file could be read.
  TViruzIvIO reader;
  const bool read = RunIO(reader, [&] { reader.LoadFromFile(child->FileName); });
  gauge_->setValue(0);
  TIEBitmap* loaded = reader.GetIEBitmap();
  if (!read || !loaded || loaded->IsEmpty()) {
    Message(mkError,
            QStringLiteral("The picture could not be read again from %1. It stays as it is.")
                .arg(QString::fromStdString(child->FileName)),
            QMessageBox::Ok);
    return;
  }
  TIEQtView* v = child->View();
  v->RemoveSelection();
  child->FlattenLayers();
  v->LayersClear();
  v->GetIEBitmap()->Assign(*loaded);
  v->IO().Params->Assign(*reader.Params);
  v->Update();
  v->ImageChange();
  MarkUnmodified(child);
  child->OverwriteConfirmed = false;
  v->Proc().ClearUndoList();
  v->Proc().ClearRedoList();
  EffectsStripFollow(nullptr, true);
  UpdateMenu();
  UpdateStatusBar();
  v->SetMouseInteract(miScroll);
}

// --- closing ---

void TMainForm::Close1Click() {
  TChildForm* child = ActiveChild();
  if (!child) return;
  EffectsStripFollow(nullptr, true);
  child->SubWindow()->close();
}

void TMainForm::CloseAll1Click() {
  const auto list = workSpace_->subWindowList();
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (!(*it)->close()) return;
  ClearStatusBar();
}

void TMainForm::Exit1Click() {
  const auto list = workSpace_->subWindowList();
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (!(*it)->close()) return;  // Cancel on any document stops Exit
  close();
}

// --- undo and redo ---

void TMainForm::Undo1Click() {
  TChildForm* child = ActiveChild();
  TIEQtView* v = ActiveView();
  if (!child || !v) return;
  BeginEdit(child);
  child->FlattenLayers();
  TViruzIvProc& proc = v->Proc();
  if (!proc.CanUndo()) {
    UpdateMenu();
    return;
  }
  std::string caption;
  proc.UndoCaption(0, caption);
  if (!proc.TradeNewestUndoToRedo()) {
    proc.SaveRedoNamed(caption, ieuImage);
    proc.Undo(false);
    proc.DropNewestUndo();
  }
  v->Update();
  UpdateMenu();
  UpdateStatusBar();
}

void TMainForm::Redo1Click() {
  TChildForm* child = ActiveChild();
  TIEQtView* v = ActiveView();
  if (child && v) {
    BeginEdit(child);
    TViruzIvProc& proc = v->Proc();
    if (proc.RedoCount() > 0) {
      std::string caption;
      proc.RedoCaption(0, caption);
      if (!proc.TradeNewestRedoToUndo()) {
        proc.SaveUndoNamed(caption, ieuImage);
        proc.Redo();
        proc.DropNewestRedo();
      }
      v->Update();
      UpdateStatusBar();
    }
  }
  UpdateMenu();
}

// --- clipboard ---

void TMainForm::SetCutCopyEnabled(bool on) {
  Action("Cut1")->setEnabled(on);
  Action("Copy1")->setEnabled(on);
}

void TMainForm::Cut1Click() {
  TChildForm* child = ActiveChild();
  if (!child) return;
  BeginEdit(child);
  child->FlattenLayers();
  TIEQtView* v = child->View();
  TViruzIvProc& proc = v->Proc();
  // Cutting changes the picture: it is one undo entry and marks the
  // document like every other edit.
  proc.SaveUndoNamed("Cut", ieuImage);
  if (!proc.SelCutToClip(true)) {
    proc.DropNewestUndo();
    return;
  }
  proc.ClearRedoList();
  v->Update();
  MarkModified(child);
  UpdateMenu();
  Action("Paste1")->setEnabled(true);
  Action("PastetoRectangle1")->setEnabled(true);
}

void TMainForm::Copy1Click() {
  TIEQtView* v = ActiveView();
  if (!v) return;
  v->Proc().CopyToClipboard(true);
  Action("Paste1")->setEnabled(true);
  Action("PastetoRectangle1")->setEnabled(true);
}

void TMainForm::PasteEdit(const std::string& caption, bool toSelection) {
  TChildForm* child = ActiveChild();
  if (!child) return;
  TIEQtView* v = child->View();
  if (toSelection && !v->Selected()) return;
  BeginEdit(child);
  child->FlattenLayers();
  TViruzIvProc& proc = v->Proc();
  proc.SaveUndoNamed(caption, ieuImage);
  // A clipboard block that does not hold a picture changes nothing: no
  // entry stays and the document keeps its mark.
  const bool pasted = toSelection ? proc.SelPasteFromClipStretch(true) : proc.PasteFromClipboard();
  if (!pasted) {
    proc.DropNewestUndo();
    UpdateMenu();
    return;
  }
  proc.ClearRedoList();
  v->Update();
  UpdateMenu();
  MarkModified(child);
  UpdateStatusBar();
}

void TMainForm::Paste1Click() { PasteEdit("Paste", false); }

void TMainForm::PastetoRectangle1Click() { PasteEdit("Paste Rectangle", true); }

// --- selection ---

void TMainForm::SelectAll1Click() {
  TIEQtView* v = ActiveView();
  if (!v) return;
  v->SetMouseInteract(miSelect);
  Action("SelectRectangle1")->setChecked(true);
  v->SelectWhole();
  SetCutCopyEnabled(true);
}

void TMainForm::SelectNoneClick() {
  TIEQtView* v = ActiveView();
  if (!v) return;
  v->SetMouseInteract(miScroll);
  v->RemoveSelection();
  SetCutCopyEnabled(false);
}

void TMainForm::SelectRectangleClick() {
  if (TIEQtView* v = ActiveView()) v->SetMouseInteract(miSelect);
  if (ActiveView()) SetCutCopyEnabled(true);
}

void TMainForm::SelectOvalClick() {
  if (TIEQtView* v = ActiveView()) v->SetMouseInteract(miSelectCircle);
  if (ActiveView()) SetCutCopyEnabled(true);
}

void TMainForm::SelectPolygonClick() {
  if (TIEQtView* v = ActiveView()) v->SetMouseInteract(miSelectPolygon);
  if (ActiveView()) SetCutCopyEnabled(true);
}

void TMainForm::InvertSelection1Click() {
  TIEQtView* v = ActiveView();
  if (!v) return;
  v->InvertSelection();
  SetCutCopyEnabled(true);
}

void TMainForm::FeatherChange(int value) {
  if (TIEQtView* v = ActiveView()) v->FeatherSelection(value);
}

// --- zoom ---

void TMainForm::ZoomFullClick() {
  TIEQtView* v = ActiveView();
  if (!v) return;
  v->SetAutoShrink(false);
  v->SetZoom(100);
}

void TMainForm::ZoomInClick() {
  TIEQtView* v = ActiveView();
  if (!v) return;
  v->SetAutoShrink(false);
  v->SetZoom(v->Zoom() + 10);
}

void TMainForm::ZoomOutClick() {
  TIEQtView* v = ActiveView();
  if (!v) return;
  v->SetAutoShrink(false);
  const double z = v->Zoom() - 10;
  if (z > 0) v->SetZoom(z);
}

void TMainForm::FitClick() {
  TIEQtView* v = ActiveView();
  if (!v) return;
  v->SetAutoShrink(true);
  v->SetAutoShrink(false);
}

void TMainForm::DragImageClick() {
  if (TIEQtView* v = ActiveView()) v->SetMouseInteract(miScroll);
}

// --- help ---

void TMainForm::About1Click() {
  TAboutForm about(this);
  about.exec();
}

void TMainForm::Help1Click() {
  // The desktop's opener starts the web browser; when it cannot (none is
  // installed, or the opener is missing) the user is told where the help
  // is instead of nothing happening.
  const QString address = QString::fromLatin1(kHelpAddress);
  auto* opener = new QProcess(this);
  auto failed = [this, address] {
    Message(mkError, QStringLiteral("No web browser could be started to show the help at %1.").arg(address),
            QMessageBox::Ok);
  };
  connect(opener, &QProcess::errorOccurred, this, [opener, failed](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    failed();
    opener->deleteLater();
  });
  connect(opener, &QProcess::finished, this, [opener, failed](int code, QProcess::ExitStatus status) {
    // 3: no program to open the address with; 4: opening it failed.
    if (status == QProcess::NormalExit && (code == 3 || code == 4)) failed();
    opener->deleteLater();
  });
  opener->setProcessChannelMode(QProcess::ForwardedChannels);
  opener->start(QStringLiteral("xdg-open"), {address});
}

// --- adjustment dialogs ---

template <typename Dialog>
void TMainForm::OpenAdjustDialog(TDialogKind kind) {
  TChildForm* child = ActiveChild();
  if (!child) return;
  // A preview still open on the document is kept before the next begins,
  // and a filter result waiting in the blend panel is merged: the dialog
  // works on the whole picture as it is shown.
  BeginEdit(child);
  child->FlattenLayers();
  auto* dialog = new Dialog(this, child);
  const TDialogPos& pos = Settings.Dialogs[kind];
  PlaceWindowAt(dialog, pos.Left, pos.Top);
  dialog->show();
  dialog->raise();
}

void TMainForm::BrightContrast1Click() { OpenAdjustDialog<TBrightContrastForm>(dkBrightContrast); }
void TMainForm::Gamma1Click() { OpenAdjustDialog<TGammaForm>(dkGamma); }
void TMainForm::ColorBalance1Click() { OpenAdjustDialog<TColorForm>(dkColor); }
void TMainForm::HueSaturation1Click() { OpenAdjustDialog<THueSatForm>(dkHueSat); }
void TMainForm::Sharpen1Click() { OpenAdjustDialog<TSharpForm>(dkSharp); }
void TMainForm::Blur1Click() { OpenAdjustDialog<TBlurForm>(dkBlur); }
void TMainForm::NoiseReduction1Click() { OpenAdjustDialog<TNoiseForm>(dkNoise); }
void TMainForm::ColorTemperature1Click() { OpenAdjustDialog<TColorTempForm>(dkColorTemp); }
void TMainForm::Histogram1Click() { OpenAdjustDialog<THistogramForm>(dkHistogram); }
void TMainForm::ShadowsHighlights1Click() { OpenAdjustDialog<TShadowHighlightForm>(dkShadowHighlight); }
// Modal: the dialog blocks the other windows until OK or Cancel.
void TMainForm::Curves1Click() { OpenAdjustDialog<TCurvesForm>(dkCurves); }

// --- information dialogs (modal) ---

void TMainForm::InfoMenuClick() {
  TChildForm* child = ActiveChild();
  if (!child) return;
  TInfoForm info(this, child);
  const TDialogPos& pos = Settings.Dialogs[dkInfo];
  PlaceWindowAt(&info, pos.Left, pos.Top);
  info.exec();
}

void TMainForm::IPTCInformation1Click() {
  TChildForm* child = ActiveChild();
  if (!child) return;
  TIPTCForm iptc(this, child);
  iptc.exec();
}

void TMainForm::EXIFData1Click() {
  TChildForm* child = ActiveChild();
  if (!child) return;
  TExifForm exif(this, child);
  exif.exec();
}

// --- geometry and decoration dialogs ---

void TMainForm::Pictureshadow1Click() { OpenAdjustDialog<TShadowForm>(dkShadow); }

void TMainForm::OpenResizeDialog(int mode) {
  TChildForm* child = ActiveChild();
  if (!child) return;
  BeginEdit(child);
  child->FlattenLayers();
  auto* dialog = new TResizeForm(this, child);
  dialog->Initialize(mode);
  const TDialogPos& pos = Settings.Dialogs[dkResize];
  PlaceWindowAt(dialog, pos.Left, pos.Top);
  dialog->show();
  dialog->raise();
}

void TMainForm::ResizeImageClick() { OpenResizeDialog(1); }
void TMainForm::ResizeCanvasClick() { OpenResizeDialog(0); }

void TMainForm::RotateAmount1Click() {
  // Shown where the window system puts it; without a document its OK and
  // Cancel only close it.
  TChildForm* child = ActiveChild();
  if (child) {
    BeginEdit(child);
    child->FlattenLayers();
  }
  auto* dialog = new TRotateForm(this, child);
  dialog->show();
  dialog->raise();
}

void TMainForm::Pictureframe1Click() {
  // A filter result still waiting is kept first: the frame goes round the
  // whole picture.
  FlattenLayers();
  TChildForm* child = ActiveChild();
  if (!child) return;
  BeginEdit(child);
  ShowAtWindowPos(new TFrameForm(this, child), wkFrame);
}

void TMainForm::Copyright1Click() {
  FlattenLayers();
  TChildForm* child = ActiveChild();
  if (!child) return;
  BeginEdit(child);
  auto* dialog = new TCopyrightForm(this, child);
  dialog->TitleEdit()->setText(QString::fromStdString(Settings.CopyrightTitle));
  dialog->CopyrightEdit()->setText(QString::fromStdString(Settings.CopyrightText));
  ShowAtWindowPos(dialog, wkCopyright);
}

void TMainForm::ShowAtWindowPos(QDialog* dialog, TWindowKind kind) {
  const TWindowPos& pos = Settings.Windows[kind];
  PlaceWindow(dialog, QRect(pos.Left, pos.Top, pos.Width, pos.Height));
  if (pos.Maximized)
    dialog->showMaximized();
  else
    dialog->show();
}
