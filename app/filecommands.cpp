#include "app/filecommands.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QStringList>

#include "app/browseform.h"
#include "app/childform.h"
#include "app/dialogs/picturedialogs.h"
#include "app/imageview.h"
#include "app/loadrun.h"
#include "app/mainform.h"
#include "app/windowplace.h"
#include "imageio/formatregistry.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iebwconvert.h"
#include "processing/ieproc.h"

namespace {

QString FileNameOnly(const std::string& path) {
  return QString::fromStdString(std::filesystem::path(path).filename().string());
}

// Runs a save of the IO component with the hourglass (RunWithoutFailing).
bool RunIO(TViruzIvIO& io, const std::function<void()>& work) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const bool ok = RunWithoutFailing(io, work);
  QApplication::restoreOverrideCursor();
  return ok;
}

}  // namespace

TFileCommands::TFileCommands(TMainForm& main) : TCommands(main) {
  AddCommands<TFileCommands>({
      {"Browse1", "Browse...", {}, &TFileCommands::Browse1Click},
      {"OpenImageFile1", "&Open...", QKeySequence(Qt::CTRL | Qt::Key_O), &TFileCommands::OpenImageFile1Click},
      {"Close1", "Close", {}, &TFileCommands::Close1Click},
      {"CloseAll1", "Close All", {}, &TFileCommands::CloseAll1Click},
      {"SaveImageFile1", "Save", QKeySequence(Qt::CTRL | Qt::Key_S), &TFileCommands::SaveImageFile1Click},
      {"Saveas1", "Save As...", {}, &TFileCommands::Saveas1Click},
      {"Exit1", "Exit", QKeySequence(Qt::ALT | Qt::Key_F4), &TFileCommands::Exit1Click},
      {"RevertImageMenu", "Revert", {}, &TFileCommands::RevertImageMenuClick},
  });
  // New is not held back by a run that holds the document.
  auto* newAction = new QAction(QStringLiteral("New"), &main_);
  newAction->setObjectName(QStringLiteral("New1"));
  newAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
  newAction->setShortcutContext(Qt::ApplicationShortcut);
  connect(newAction, &QAction::triggered, this, [this] { New1Click(); });
}

void TFileCommands::UpdateEnabled(const TDocumentState& state) {
  EnableActions({"Close1", "CloseAll1", "SaveImageFile1", "Saveas1"}, state.HasDocument);
  UpdateRevert(state.Active);
}

void TFileCommands::UpdateRevert(const TChildForm* child) {
  // Revert reads the file again: without one there is nothing to go back to.
  EnableActions({"RevertImageMenu"}, child && child->Modified && !child->FileName.empty());
}

TChildForm* TFileCommands::New1Click() {
  TChildForm* child = main_.CreateMDIChild(main_.NewDocumentCaption());
  TIEQtView* v = child->View();
  TIEBitmap* b = v->GetIEBitmap();
  b->Allocate(800, 600, ie24RGB);
  b->Fill(v->Background);
  v->Proc().ClearUndoList();
  v->Proc().ClearRedoList();
  child->SubWindow()->show();
  v->Update();
  main_.UpdateMenuItems();
  main_.UpdateMenu();
  main_.UpdateStatusBar();
  return child;
}

void TFileCommands::OpenImageFile1Click() {
  const QString name = PictureFileName(false, nullptr);
  if (!name.isEmpty()) OpenImageFile(name);
}

bool TFileCommands::OpenImageFile(const QString& name) {
  const std::string path = std::filesystem::absolute(name.toStdString()).lexically_normal().string();
  if (!std::filesystem::is_regular_file(path)) return false;
  // A window that could not be filled goes again, and the document that
  // was current before is active again (the current one, not the active
  // one: while a dialog has the focus none is active).
  const QPointer<QMdiSubWindow> before = main_.WorkSpace()->currentSubWindow();
  TChildForm* child = main_.CreateMDIChild(FileNameOnly(path));
  TIEQtView* v = child->View();
  const auto loadStart = std::chrono::steady_clock::now();
  TLoadEnd end = TLoadEnd::Failed;
  {
    // The view's frame buffer is made on another core while the file is
    // read; the window stays hidden (and unpainted) until both are done.
    std::jthread frame([v, size = child->SubWindow()->size()] { v->ReserveFrame(size); });
    end = RunLoad(v->IO(), &main_, FileNameOnly(path), [&] { v->IO().LoadFromFile(path); });
  }
  // With LF_TRACE_PAINT set (see TIEQtView::paintEvent), the load's time.
  if (std::getenv("LF_TRACE_PAINT"))
    std::fprintf(stderr, "load %.1f ms\n",
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - loadStart).count());
  main_.Gauge()->setValue(0);
  if (end != TLoadEnd::Loaded || !v->GetIEBitmap() || v->GetIEBitmap()->IsEmpty()) {
    const QString why = OpenFailureText(v->IO(), path);
    // Taken out of the work space before it goes: closed there, it would
    // hand the focus to the oldest document and raise that one above the
    // rest.
    QMdiSubWindow* failed = child->SubWindow();
    main_.WorkSpace()->removeSubWindow(failed);
    delete failed;
    if (before) main_.WorkSpace()->setActiveSubWindow(before);
    // An open the user cancelled goes without a word.
    if (end != TLoadEnd::Cancelled) main_.Message(mkError, why, QMessageBox::Ok);
    return false;
  }
  ShowOpenedDocument(child, path, v->IO().AbortReason);
  return true;
}

namespace {

// What a save over the file just read into `view` would not write: one
// sentence for each kind of loss, "" when the document is the whole file.
QString FileLossText(const TIEAbortReason& read, TIEQtView& view) {
  const TIOParamsVals& params = *view.IO().Params;
  QStringList lost;
  if (read.Kind() != iearNone)
    lost << QStringLiteral("The picture was opened only in part: %1. Saving writes the part over the whole.")
                .arg(QString::fromStdString(DescribePartReason(read)));
  if (params.PSD_LayerCount > view.GetLayersCount())
    lost << QStringLiteral("The file holds %1 layers, opened merged: saving writes them as one layer.")
                .arg(params.PSD_LayerCount);
  if (params.ImageCount > 1)
    lost << QStringLiteral("The file holds %1 pages or frames, of which one is open: saving writes that one alone.")
                .arg(params.ImageCount);
  return lost.join(QLatin1Char(' '));
}

// The overwrite question, with what the save would lose of the file.
QString OverwriteQuestion(const TChildForm& child) {
  QString text = QStringLiteral("Do you wish to overwrite the file: %1?").arg(child.Caption());
  if (!child.FileLoss.isEmpty()) text += QLatin1Char(' ') + child.FileLoss;
  return text;
}

// `fileName` is the document's own file (under any of its names).
bool IsDocumentsFile(const TChildForm& child, const std::string& fileName) {
  if (child.FileName.empty()) return false;
  std::error_code ec;
  return fileName == child.FileName || std::filesystem::equivalent(fileName, child.FileName, ec);
}

}  // namespace

QString OpenFailureText(const TViruzIvIO& io, const std::string& path) {
  return QStringLiteral("The picture %1 could not be opened: %2.")
      .arg(QString::fromStdString(path), QString::fromStdString(DescribeAbortReason(io, false)));
}

void TFileCommands::ShowOpenedDocument(TChildForm* child, const std::string& path, const TIEAbortReason& read) {
  TIEQtView* v = child->View();
  child->FileName = path;
  child->FileLoss = FileLossText(read, *v);
  v->Proc().ClearUndoList();
  v->Proc().ClearRedoList();
  child->SubWindow()->show();
  main_.EffectsStripFollow(child, false);
  v->ShrinkOnce();
  v->Update();
  main_.UpdateMenuItems();
  main_.UpdateMenu();
  main_.UpdateStatusBar();
  v->SetMouseInteract(miScroll);
  // A picture read only in part (a cut file): saving it would replace the
  // whole file with the part shown.
  if (read.Kind() != iearNone)
    main_.Message(
        mkError,
        QStringLiteral("The picture %1 was opened only in part: %2. Saving it over the file would lose the rest.")
            .arg(QString::fromStdString(path), QString::fromStdString(DescribePartReason(read))),
        QMessageBox::Ok);
}

void TFileCommands::Browse1Click() {
  // The browser opens files of its own; a result that cannot be merged has
  // said so and stays a layer of its document.
  static_cast<void>(main_.FlattenLayers());
  TBrowseForm browser(&main_);
  const TWindowPos& pos = main_.Settings.Windows[wkBrowse];
  PlaceWindow(&browser, QRect(pos.Left, pos.Top, pos.Width, pos.Height));
  if (pos.Maximized) browser.setWindowState(Qt::WindowMaximized);
  const QString folder = browser.TreePath();
  if (!browser.FillFromFolder(folder)) {
    main_.Message(mkError, QStringLiteral("Oops! Error reading directory") + folder, QMessageBox::Ok);
    return;
  }
  browser.exec();
}

TChildForm* TFileCommands::OpenImageWindow(TIEBitmap& picture, const TIOParamsVals& params, const std::string& fileName,
                                           const TIEAbortReason& read) {
  if (picture.IsEmpty() || fileName.empty()) return nullptr;
  const std::string path = std::filesystem::absolute(fileName).lexically_normal().string();
  TChildForm* child = main_.CreateMDIChild(FileNameOnly(path));
  TIEQtView* v = child->View();
  v->GetIEBitmap()->Assign(&picture);
  // The read's metadata, resolution and profile go with the pixels: without
  // them a save would strip them from the file.
  v->IO().Params->Assign(params);
  ShowOpenedDocument(child, path, read);
  return child;
}

namespace {

// A picture loaded from a black-and-white file keeps that file's 1-bit depth
// in its parameters, and every writer stores a picture at the depth they
// name. Once an edit has given the picture grey levels or colours (a blur, a
// rotation), that depth would throw them away without a word: the picture
// is then saved at its own depth. Two colours still fit one bit and keep
// it where the format (when known) stores them as they are: black and white
// everywhere, any other pair (a page made lighter, a tint) where the writer
// gives one bit a two-entry colour map.
void KeepEditedDepth(TIEBitmap& picture, TIOParamsVals& params, const TIEFileFormatInfo* format) {
  if (params.BitsPerSample != 1 || params.SamplesPerPixel != 1) return;
  const TIEPixelFormat pf = picture.PixelFormat;
  if (pf == ie1g || pf == ieNoFormat) return;
  TRGB c0, c1;
  if (ConvertTwoColorsTo1Bit(picture, c0, c1)) {
    if (!format || IsBlackAndWhitePair(c0, c1)) return;
    const TIOFileType t = format->FileType;
    if (t == ioTIFF || t == ioPNG || t == ioGIF || t == ioBMP) return;
  }
  params.BitsPerSample = pf == ieGray16 || pf == ieRGB48 ? 16 : 8;
  params.SamplesPerPixel = pf == ie8g || pf == ieGray16 || pf == ie8p ? 1 : pf == ieCMYK ? 4 : 3;
}

// The netpbm names choose the kind of file, which the writer takes from
// the depth: grey for PGM, black and white for PBM, colour for PPM (the
// other names leave it to the picture's depth). A 1-bit picture is
// written as a bitmap whatever the depth asks for colour: false then.
bool GiveChosenNetpbmDepth(const std::string& fileName, const TIEBitmap& picture, TIOParamsVals& params) {
  std::string ext = ExtractFileExt(fileName);
  for (char& ch : ext) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  if (ext == ".PGM") {
    params.BitsPerSample = 8;
    params.SamplesPerPixel = 1;
  } else if (ext == ".PBM") {
    params.BitsPerSample = 1;
    params.SamplesPerPixel = 1;
  } else if (ext == ".PPM") {
    if (params.SamplesPerPixel != 3) params.BitsPerSample = params.BitsPerSample == 16 ? 16 : 8;
    params.SamplesPerPixel = 3;
    return picture.PixelFormat != ie1g;
  }
  return true;
}

}  // namespace

bool TFileCommands::SaveDocument(TChildForm* child, const std::string& fileName) {
  return SaveDocument(child, fileName, false);
}

bool TFileCommands::SaveDocument(TChildForm* child, const std::string& fileName, bool lossTold) {
  // The question SaveToFile asks: WIN, which no row claims, saves Targa.
  const TIEFileFormatInfo* format = FindSaveFormatInfoByExtension(ExtractFileExt(fileName));
  if (!format || !format->CanWrite()) {
    const int answer = main_.Message(
        mkConfirmation,
        QStringLiteral("Lumaforge cannot write files of the type of %1. Do you want to save the picture in another "
                       "format?")
            .arg(FileNameOnly(fileName)),
        QMessageBox::Yes | QMessageBox::No);
    return answer == QMessageBox::Yes && SaveDocumentAs(child);
  }
  // Over a file that holds more than the document, the save says what it
  // loses before it writes.
  const bool overOwnFile = IsDocumentsFile(*child, fileName);
  if (overOwnFile && !lossTold && !child->FileLoss.isEmpty() &&
      main_.Message(mkConfirmation, OverwriteQuestion(*child), QMessageBox::Yes | QMessageBox::Cancel) !=
          QMessageBox::Yes)
    return false;
  TViruzIvIO& io = child->View()->IO();
  bool asAsked = true;
  // The depth a netpbm name chooses is for that one file. Left in the
  // document's parameters, a PGM copy's 8 bits x 1 sample would have every
  // later save of a colour document (PNG, TIFF, BMP, or over its own file)
  // go through a 256-entry palette without a word.
  int32_t ownBits = 0, ownSamples = 0;
  if (io.Params) {
    TIEBitmap& picture = *child->View()->GetIEBitmap();
    KeepEditedDepth(picture, *io.Params, format);
    ownBits = io.Params->BitsPerSample;
    ownSamples = io.Params->SamplesPerPixel;
    if (format->FileType == ioPXM) asAsked = GiveChosenNetpbmDepth(fileName, picture, *io.Params);
  }
  const bool saved = RunIO(io, [&] { io.SaveToFile(fileName); });
  if (io.Params && format->FileType == ioPXM) {
    io.Params->BitsPerSample = ownBits;
    io.Params->SamplesPerPixel = ownSamples;
  }
  main_.Gauge()->setValue(0);
  if (!saved) {
    // Only a file that is there can be said to be unchanged.
    std::error_code missing;
    const bool there = std::filesystem::exists(fileName, missing);
    main_.Message(mkError,
                  QStringLiteral("The picture could not be saved to %1: %2.%3")
                      .arg(QString::fromStdString(fileName), QString::fromStdString(DescribeAbortReason(io, true)),
                           there ? QStringLiteral(" The file on disk is unchanged.") : QString()),
                  QMessageBox::Ok);
    return false;
  }
  // The file now holds the document and nothing more.
  if (overOwnFile) child->FileLoss.clear();
  // A save that could not keep to its options (a compression the picture
  // cannot take) still wrote the picture, and says what it left out.
  if (io.AbortReason.Kind() != iearNone)
    main_.Message(mkInformation,
                  QStringLiteral("The picture was saved to %1, not quite as asked: %2.")
                      .arg(QString::fromStdString(fileName), QString::fromStdString(DescribeAbortReason(io, true))),
                  QMessageBox::Ok);
  else if (!asAsked)
    main_.Message(mkInformation,
                  QStringLiteral("The picture was saved to %1, not quite as asked: a black-and-white picture is "
                                 "written as a bitmap (PBM).")
                      .arg(QString::fromStdString(fileName)),
                  QMessageBox::Ok);
  return true;
}

bool TFileCommands::SaveDocumentAs(TChildForm* child) {
  // Before the options page, which judges its choices on the depth saved.
  TViruzIvIO& io = child->View()->IO();
  if (io.Params) KeepEditedDepth(*child->View()->GetIEBitmap(), *io.Params, nullptr);
  const QString name = PictureFileName(true, child);
  if (name.isEmpty()) return false;
  return SaveDocument(child, std::filesystem::absolute(name.toStdString()).lexically_normal().string());
}

void TFileCommands::SaveImageFile1Click() {
  TChildForm* child = main_.ActiveChild();
  if (!child) return;
  main_.BeginEdit(child);
  // A filter result that cannot be merged would be missing from the file:
  // nothing is written and the document stays modified.
  if (!child->FlattenLayers()) return;
  if (!child->Modified) {
    main_.Message(mkInformation, QStringLiteral("The image %1 has not been modified.").arg(child->Caption()),
                  QMessageBox::Ok);
    return;
  }
  if (child->FileName.empty()) {
    SaveDocumentAs(child);
    return;
  }
  // A file that holds more than the document is asked about every time.
  if (child->OverwriteConfirmed && child->FileLoss.isEmpty()) {
    if (SaveDocument(child, child->FileName)) main_.MarkUnmodified(child);
    return;
  }
  const int answer = main_.Message(mkConfirmation, OverwriteQuestion(*child),
                                   QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  if (answer == QMessageBox::Yes) {
    if (SaveDocument(child, child->FileName, true)) {
      main_.MarkUnmodified(child);
      child->OverwriteConfirmed = true;
    }
  } else if (answer == QMessageBox::No) {
    SaveDocumentAs(child);
  }
}

void TFileCommands::Saveas1Click() {
  TChildForm* child = main_.ActiveChild();
  if (!child) return;
  main_.BeginEdit(child);
  if (!child->FlattenLayers()) return;
  SaveDocumentAs(child);
}

QString TFileCommands::PictureFileName(bool save, TChildForm* child) {
  if (main_.FileNameHook) return main_.FileNameHook(save);
  if (!save) return TPictureDialog::GetOpenName(&main_);
  // A new document (a scan, a pasted picture) has no file yet: its caption
  // ("Untitled3.jpg") gives the name and the type.
  const QString current = child->FileName.empty() ? child->Caption() : QString::fromStdString(child->FileName);
  return TPictureDialog::GetSaveName(&main_, child->View()->IO(), current);
}

void TFileCommands::RevertImageMenuClick() {
  TChildForm* child = main_.ActiveChild();
  if (!child) return;
  if (!child->Modified) {
    main_.Message(mkInformation, QStringLiteral("The image %1 has not been modified.").arg(child->Caption()),
                  QMessageBox::Ok);
    return;
  }
  if (child->FileName.empty()) return;
  if (main_.Message(mkConfirmation,
                    QStringLiteral("Are you sure you want to Revert to the original image %1?").arg(child->Caption()),
                    QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  main_.BeginEdit(child);
  // The file is read into a buffer of its own: the picture changes only
  // when the whole file could be read.
  TViruzIvIO reader;
  reader.OnProgress = child->View()->IO().OnProgress;
  const TLoadEnd end =
      RunLoad(reader, &main_, FileNameOnly(child->FileName), [&] { reader.LoadFromFile(child->FileName); });
  main_.Gauge()->setValue(0);
  // A revert the user cancelled leaves the picture as it is, without a word.
  if (end == TLoadEnd::Cancelled) return;
  TIEBitmap* loaded = reader.GetIEBitmap();
  if (end != TLoadEnd::Loaded || !loaded || loaded->IsEmpty()) {
    main_.Message(mkError,
                  QStringLiteral("The picture could not be read again from %1. It stays as it is.")
                      .arg(QString::fromStdString(child->FileName)),
                  QMessageBox::Ok);
    return;
  }
  TIEQtView* v = child->View();
  v->RemoveSelection();
  // The file's picture replaces everything, a waiting filter result too.
  child->CancelBlendClick();
  v->LayersClear();
  v->GetIEBitmap()->Assign(*loaded);
  v->IO().Params->Assign(*reader.Params);
  // What a save over the file would lose is the file's as it reads now
  // (it may have changed since it was opened).
  child->FileLoss = FileLossText(reader.AbortReason, *v);
  v->Update();
  v->ImageChange();
  main_.MarkUnmodified(child);
  child->OverwriteConfirmed = false;
  v->Proc().ClearUndoList();
  v->Proc().ClearRedoList();
  main_.EffectsStripFollow(nullptr, true);
  main_.UpdateMenu();
  main_.UpdateStatusBar();
  v->SetMouseInteract(miScroll);
  // A file read again only in part (cut since it was opened) is told as
  // an open tells it.
  if (reader.AbortReason.Kind() != iearNone)
    main_.Message(mkError,
                  QStringLiteral("The picture %1 was read again only in part: %2. Saving it over the file would lose "
                                 "the rest.")
                      .arg(QString::fromStdString(child->FileName),
                           QString::fromStdString(DescribePartReason(reader.AbortReason))),
                  QMessageBox::Ok);
}

void TFileCommands::Close1Click() {
  TChildForm* child = main_.ActiveChild();
  if (!child) return;
  main_.EffectsStripFollow(nullptr, true);
  child->SubWindow()->close();
}

void TFileCommands::CloseAll1Click() {
  const auto list = main_.WorkSpace()->subWindowList();
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (!(*it)->close()) return;
  main_.ClearStatusBar();
}

void TFileCommands::Exit1Click() {
  const auto list = main_.WorkSpace()->subWindowList();
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (!(*it)->close()) return;  // Cancel on any document stops Exit
  main_.close();
}
