#include "app/printscancommands.h"

#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPageSetupDialog>
#include <QProgressBar>

#include "app/childform.h"
#include "app/dialogs/printdialogs.h"
#include "app/dialogs/scandialogs.h"
#include "app/imageview.h"
#include "app/loadrun.h"
#include "app/mainform.h"
#include "imageio/printrender.h"
#include "imageio/viruzivio.h"
#include "platform/sanedevice.h"
#include "processing/ieproc.h"
#include "qtadapters/qtprint.h"

TPrintScanCommands::TPrintScanCommands(TMainForm& main) : TCommands(main) {
  InstallPrintScanDialogs();
  AddCommands<TPrintScanCommands>({
      {"Selectscanner1", "Select Scanner...", {}, &TPrintScanCommands::Selectscanner1Click},
      {"Acquire1", "Acquire...", {}, &TPrintScanCommands::Acquire1Click},
      {"PrintSetup", "Print Setup...", {}, &TPrintScanCommands::PrintSetupClick},
      {"PrintPreview1", "Print Preview...", {}, &TPrintScanCommands::PrintPreview1Click},
      {"Print", "&Print...", QKeySequence(Qt::CTRL | Qt::Key_P), &TPrintScanCommands::PrintClick},
  });
}

void TPrintScanCommands::UpdateEnabled(const TDocumentState& state) {
  EnableActions({"Selectscanner1", "Acquire1", "PrintSetup", "PrintPreview1", "Print"}, state.HasDocument);
}

void TPrintScanCommands::InstallPrintScanDialogs() {
  InstallQtPrinting();
  if (!PrintPreviewDialogHook) PrintPreviewDialogHook = &TPrintPreviewForm::Run;
  if (!AcquireSourceDialogHook) AcquireSourceDialogHook = &TSelectScannerForm::Choose;
}

void TPrintScanCommands::PrintSetupClick() {
  if (!main_.ActiveView()) return;
  QPageSetupDialog setup(&ApplicationPrinter(), &main_);
  setup.exec();
}

void TPrintScanCommands::PrintPreview1Click() {
  // What is printed is the picture: a filter result waiting in the blend
  // panel is applied first, and nothing is printed without it.
  if (!main_.FlattenLayers()) return;
  TIEQtView* v = main_.ActiveView();
  if (!v) return;
  v->IO().DoPrintPreviewDialog(pfPreview, "", false, "");
}

void TPrintScanCommands::PowerPrintClick() { PrintPreview1Click(); }

void TPrintScanCommands::PrintClick() {
  if (!main_.FlattenLayers()) return;
  TIEQtView* v = main_.ActiveView();
  if (!v) return;
  TViruzIvIO& io = v->IO();
  if (!v->Selected()) {
    io.DoPrintPreviewDialog(pfPrint, "", false, "");
    return;
  }
  // The selected area alone, through a component of its own at the
  // picture's resolution; the layout settings stay the document's.
  TIEBitmap area;
  v->GetIEBitmap()->CopySelectionTo(area, *v->GetSelectionMask());
  TViruzIvIO part;
  part.SetAttachedIEBitmap(&area);
  part.Params->SetDpiX(v->GetDpiX());
  part.Params->SetDpiY(v->GetDpiY());
  part.PrintingFilter = io.PrintingFilter;
  part.PrintPreviewParams = io.PrintPreviewParams;
  part.DoPrintPreviewDialog(pfPrint, "", false, "");
  io.PrintPreviewParams = part.PrintPreviewParams;
}

void TPrintScanCommands::Selectscanner1Click() {
  TIEQtView* v = main_.ActiveView();
  if (!v) return;
  // SANE looks for the devices once a session (seconds with the common
  // backends), under a box with Cancel; the chooser then shows what it
  // found, and can have it look again.
  if (RunWaitingLabelled(lf::SaneWaitHook(), &main_, ScannerSearchLabel(), [] {
        std::string error;
        lf::SaneDevices(error);
      }))
    return;
  TIETWainParams& params = v->IO().TWainParams;
  if (params.SelectedSource.empty()) params.SelectedSource = ScannerSource;
  if (v->IO().SelectAcquireSource(0)) ScannerSource = params.SelectedSource;
}

void TPrintScanCommands::Acquire1Click() {
  TChildForm* active = main_.ActiveChild();
  if (!active) return;
  main_.BeginEdit(active);
  // The scan becomes a document of its own: a result of the active one
  // that cannot be merged has said so and stays a layer there.
  static_cast<void>(active->FlattenLayers());
  // The scan becomes a new untitled document: the open picture and its
  // file stay as they are.
  TIETWainParams& chosen = active->View()->IO().TWainParams;
  if (chosen.SelectedSource.empty()) chosen.SelectedSource = ScannerSource;
  std::string error;
  if (!TAcquireForm::Ask(&main_, chosen, error)) {
    if (!error.empty())
      main_.Message(mkError, QStringLiteral("The scanner could not be opened: %1.").arg(QString::fromStdString(error)),
                    QMessageBox::Ok);
    return;
  }
  TChildForm* child = main_.CreateMDIChild(main_.NewDocumentCaption());
  TIEQtView* v = child->View();
  TViruzIvIO& io = v->IO();
  io.TWainParams = chosen;
  // The scan waits as a load does: the windows paint, the gauge moves, and
  // Escape or the box's Cancel stop it, whatever SANE is doing.
  bool acquired = false;
  const bool stopped = RunLoadLabelled(io, &lf::SaneWaitHook(), &main_, QStringLiteral("Scanning..."), [&] {
                         acquired = io.Acquire(0) && v->GetIEBitmap() && !v->GetIEBitmap()->IsEmpty();
                       }) == TLoadEnd::Cancelled;
  main_.Gauge()->setValue(0);
  chosen.LastError = io.TWainParams.LastError;
  if (!acquired || stopped) {
    child->Discard();
    if (!stopped)
      main_.Message(mkError,
                    QStringLiteral("Nothing was acquired: %1.").arg(QString::fromStdString(io.TWainParams.LastError)),
                    QMessageBox::Ok);
    return;
  }
  v->Proc().ClearUndoList();
  v->Proc().ClearRedoList();
  child->SubWindow()->show();
  v->ShrinkOnce();
  v->Update();
  // Not yet in any file: closing it asks, and Save asks for a name.
  main_.MarkModified(child);
  main_.UpdateMenuItems();
  main_.UpdateMenu();
  main_.UpdateStatusBar();
  v->SetMouseInteract(miScroll);
}
