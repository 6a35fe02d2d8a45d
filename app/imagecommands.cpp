/*
 * Carries out the picture commands on the active document. Turns, flips, the crop and the
 * conversions hand one processor call to OneStepEdit together with the name of the edit. The
 * geometry and decoration tools begin an edit and flatten the layers before their dialog opens,
 * while the information dialogs run modally and begin no edit. The background colour changes only
 * the view. Commands that need a document fetch it first and return quietly when there is none.
 */
#include "app/imagecommands.h"

#include <QColorDialog>
#include <QLineEdit>
#include <QMessageBox>

#include "app/childform.h"
#include "app/dialogs/decorationdialogs.h"
#include "app/dialogs/geometrydialogs.h"
#include "app/dialogs/infodialogs.h"
#include "app/imageview.h"
#include "app/mainform.h"
#include "app/windowplace.h"
#include "imagemodel/iehelpers.h"
#include "processing/ieproc.h"

// Each row ties an action name and its caption to a method. UpdateEnabled refers to the actions by
// the same names, so a name changed here must be changed there too.
TImageCommands::TImageCommands(TMainForm& main) : TCommands(main) {
  AddCommands<TImageCommands>({
      {"InfoMenu", "Info...", {}, &TImageCommands::InfoMenuClick},
      {"IPTCInformation1", "IPTC Information...", {}, &TImageCommands::IPTCInformation1Click},
      {"EXIFData1", "EXIF Data...", {}, &TImageCommands::EXIFData1Click},
      {"ResizeImage1", "Resize Image...", {}, &TImageCommands::ResizeImageClick},
      {"ResizeCanvas1", "Resize Canvas...", {}, &TImageCommands::ResizeCanvasClick},
      {"RotateAmount1", "Rotate Amount...", {}, &TImageCommands::RotateAmount1Click},
      {"Pictureshadow1", "Add Picture Shadow...", {}, &TImageCommands::Pictureshadow1Click},
      {"Pictureframe1", "Add Picture Frame...", {}, &TImageCommands::Pictureframe1Click},
      {"Copyright1", "Add Title and Copyright...", {}, &TImageCommands::Copyright1Click},
      {"N270degrees1", "Left", {}, &TImageCommands::N270degrees1Click},
      {"N90degrees1", "Right", {}, &TImageCommands::N90degrees1Click},
      {"Vertical1", "Vertical", {}, &TImageCommands::Vertical1Click},
      {"Horizontal1", "Horizontal", {}, &TImageCommands::Horizontal1Click},
      {"CropToSelection", "Crop to Selection", {}, &TImageCommands::CropToSelectionClick},
      {"Backgroundcolor1", "Background Color...", {}, &TImageCommands::Backgroundcolor1Click},
      {"ConverttoGreyscale1", "Convert to Greyscale", {}, &TImageCommands::ConverttoGreyscale1Click},
      {"Convertto256colors1", "Convert to 256 colors", {}, &TImageCommands::Convertto256colors1Click},
      {"ConverttoTrueColor1", "Convert to TrueColor", {}, &TImageCommands::ConverttoTrueColor1Click},
      {"Negative1", "Negative", {}, &TImageCommands::Negative1Click},
      {"NumberofColors1", "Number of Colors...", {}, &TImageCommands::NumberofColors1Click},
  });
}

// Every command of the table depends on one condition, an open document. A command added to the
// table needs its name in this list as well, or its state will not follow the document.
void TImageCommands::UpdateEnabled(const TDocumentState& state) {
  // The Rotate and Flip submenus (made with the menus) with their items.
  EnableActions(
      {"Rotate1",       "N270degrees1",     "N90degrees1",         "RotateAmount1",       "Flip1",
       "Vertical1",     "Horizontal1",      "CropToSelection",     "ResizeImage1",        "ResizeCanvas1",
       "InfoMenu",      "Backgroundcolor1", "ConverttoGreyscale1", "Convertto256colors1", "ConverttoTrueColor1",
       "Negative1",     "NumberofColors1",  "IPTCInformation1",    "EXIFData1",           "Pictureshadow1",
       "Pictureframe1", "Copyright1"},
      state.HasDocument);
}

// The processor's angle runs counter-clockwise, so a quarter turn to the right is passed as 270
// and the turn to the left as 90.
void TImageCommands::N90degrees1Click() {
  OneStepEdit("Rotate 90", false, [](TViruzIvProc& p) { p.Rotate(270.0, true, 0, -1); });
}

void TImageCommands::N270degrees1Click() {
  OneStepEdit("Rotate -90", false, [](TViruzIvProc& p) { p.Rotate(90.0, true, 0, -1); });
}

// The argument chooses the direction: 1 flips vertically, and 0, used by the next method,
// horizontally.
void TImageCommands::Vertical1Click() {
  OneStepEdit("Flip Vertical", false, [](TViruzIvProc& p) { p.Flip(1); });
}

void TImageCommands::Horizontal1Click() {
  OneStepEdit("Flip Horizontal", false, [](TViruzIvProc& p) { p.Flip(0); });
}

void TImageCommands::CropToSelectionClick() {
  OneStepEdit("Crop", false, [](TViruzIvProc& p) { p.CropSel(); });
}

void TImageCommands::ConverttoGreyscale1Click() {
  OneStepEdit("Convert to Grey", false, [](TViruzIvProc& p) { p.ConvertToGray(); });
}

void TImageCommands::Convertto256colors1Click() {
  OneStepEdit("Convert to 256 colors", false, [](TViruzIvProc& p) { p.ConvertTo(256, false); });
}

void TImageCommands::ConverttoTrueColor1Click() {
  OneStepEdit("Convert to TrueColor", false, [](TViruzIvProc& p) { p.ConvertTo24Bit(); });
}

void TImageCommands::Negative1Click() {
  OneStepEdit("Negative", false, [](TViruzIvProc& p) { p.Negative(); });
}

// The colour belongs to the view and not to the picture, so no edit is begun. When ColorDialogHook
// is set it replaces the dialog, and its result tells whether a colour was chosen.
void TImageCommands::Backgroundcolor1Click() {
  TIEQtView* v = main_.ActiveView();
  if (!v) return;
  TRGB current = TColor2TRGB(v->Background);
  QColor color(current.r, current.g, current.b);
  bool chosen = false;
  if (main_.ColorDialogHook) {
    chosen = main_.ColorDialogHook(color);
  } else {
    color = QColorDialog::getColor(color, &main_, QStringLiteral("Set color"));
    // QColorDialog returns an invalid colour when the user cancels.
    chosen = color.isValid();
  }
  if (!chosen) return;
  // Designated initializers must follow the order in which the fields are declared, hence blue
  // before red.
  v->Background = TRGB2TColor(TRGB{.b = uint8_t(color.blue()), .g = uint8_t(color.green()), .r = uint8_t(color.red())});
  // The view's cached frame is not keyed by the background colour; Update() makes it stale so that
  // the new colour is drawn.
  v->Update();
}

void TImageCommands::NumberofColors1Click() {
  TIEQtView* v = main_.ActiveView();
  if (!v) return;
  int64_t count = 0;
  {
    // The inner block ends the hourglass once the count is done, before the message box waits for
    // the user.
    THourglass wait(true);
    count = v->Proc().CountColors();
  }
  main_.Message(mkInformation, QStringLiteral("The current images has %1 colors.").arg(count), QMessageBox::Ok);
}

void TImageCommands::InfoMenuClick() {
  TChildForm* child = main_.ActiveChild();
  if (!child) return;
  // The form can live on the stack because exec() returns only after it is closed. The two methods
  // below rely on the same.
  TInfoForm info(&main_, child);
  const TDialogPos& pos = main_.Settings.Dialogs[dkInfo];
  PlaceWindowAt(&info, pos.Left, pos.Top);
  info.exec();
}

void TImageCommands::IPTCInformation1Click() {
  TChildForm* child = main_.ActiveChild();
  if (!child) return;
  TIPTCForm iptc(&main_, child);
  iptc.exec();
}

void TImageCommands::EXIFData1Click() {
  TChildForm* child = main_.ActiveChild();
  if (!child) return;
  TExifForm exif(&main_, child);
  exif.exec();
}

void TImageCommands::Pictureshadow1Click() { OpenAdjustDialog<TShadowForm>(dkShadow); }

// The steps have an order: the edit is begun, the layers are flattened, and only then is the
// dialog built on the flattened picture. When the flattening fails, no dialog appears.
void TImageCommands::OpenResizeDialog(int mode) {
  TChildForm* child = main_.ActiveChild();
  if (!child) return;
  main_.BeginEdit(child);
  if (!child->FlattenLayers()) return;
  // Made on the heap because the dialog is shown without waiting and has to outlive this call.
  auto* dialog = new TResizeForm(&main_, child);
  dialog->Initialize(mode);
  const TDialogPos& pos = main_.Settings.Dialogs[dkResize];
  PlaceWindowAt(dialog, pos.Left, pos.Top);
  ShowInFront(dialog);
}

void TImageCommands::ResizeImageClick() { OpenResizeDialog(1); }

void TImageCommands::ResizeCanvasClick() { OpenResizeDialog(0); }

void TImageCommands::RotateAmount1Click() {
  // Shown where the window system puts it; without a document its OK and
  // Cancel only close it.
  TChildForm* child = main_.ActiveChild();
  // With a document the same preparation as in OpenResizeDialog applies; without one it is skipped
  // and the form receives a null child.
  if (child) {
    main_.BeginEdit(child);
    if (!child->FlattenLayers()) return;
  }
  ShowInFront(new TRotateForm(&main_, child));
}

void TImageCommands::Pictureframe1Click() {
  // A filter result still waiting is kept first: the frame goes round the
  // whole picture.
  if (!main_.FlattenLayers()) return;
  // Fetched after the flattening, so the form gets the document that is active at that point.
  TChildForm* child = main_.ActiveChild();
  if (!child) return;
  main_.BeginEdit(child);
  ShowAtWindowPos(new TFrameForm(&main_, child), wkFrame);
}

void TImageCommands::Copyright1Click() {
  if (!main_.FlattenLayers()) return;
  TChildForm* child = main_.ActiveChild();
  if (!child) return;
  main_.BeginEdit(child);
  auto* dialog = new TCopyrightForm(&main_, child);
  dialog->TitleEdit()->setText(QString::fromStdString(main_.Settings.CopyrightTitle));
  dialog->CopyrightEdit()->setText(QString::fromStdString(main_.Settings.CopyrightText));
  ShowAtWindowPos(dialog, wkCopyright);
}

// Takes the position, size and maximized state from the settings record of `kind`. The rectangle
// is applied first even for a maximized window, and the dialog is shown without blocking the
// caller.
void TImageCommands::ShowAtWindowPos(QDialog* dialog, TWindowKind kind) {
  const TWindowPos& pos = main_.Settings.Windows[kind];
  PlaceWindow(dialog, QRect(pos.Left, pos.Top, pos.Width, pos.Height));
  if (pos.Maximized)
    dialog->showMaximized();
  else
    dialog->show();
}
