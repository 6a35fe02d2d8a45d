// The commands of the Image and Adjust menus that change the picture at
// once, the magic wand of the Selection menu, the background colour, the
// colour count, and the power bar's automatic corrections and colour
// variants.
#include <stdexcept>

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QDockWidget>
#include <QInputDialog>
#include <QMessageBox>
#include <QProgressBar>

#include "app/childform.h"
#include "app/effectsstrip.h"
#include "app/imageview.h"
#include "app/mainform.h"
#include "imagemodel/iehelpers.h"
#include "processing/ieproc.h"

namespace {

// The hourglass for the life of the object.
class THourglass {
 public:
  explicit THourglass(bool on) : on_(on) {
    if (on_) QApplication::setOverrideCursor(Qt::WaitCursor);
  }
  ~THourglass() {
    if (on_) QApplication::restoreOverrideCursor();
  }
  THourglass(const THourglass&) = delete;
  THourglass& operator=(const THourglass&) = delete;

 private:
  bool on_;
};

// Said when an edit cannot keep its undo entry (no memory, temporary
// folder full): without it the change could not be taken back.
const QString kNoUndoRoom = QStringLiteral("There is not enough memory to keep an undo entry: the picture was not changed.");

}  // namespace

void TMainForm::OneStepEdit(const std::string& caption, bool hourglass,
                            const std::function<void(TViruzIvProc&)>& operation) {
  TChildForm* child = ActiveChild();
  if (!child) return;
  // A pending preview or filter result is kept before the picture changes,
  // so the entry below restores what the user saw.
  BeginEdit(child);
  child->FlattenLayers();
  TIEQtView* v = child->View();
  TViruzIvProc& proc = v->Proc();
  THourglass wait(hourglass);
  if (!proc.SaveUndoNamed(caption, ieuImage)) {
    Message(mkError, kNoUndoRoom, QMessageBox::Ok);
    return;
  }
  TIEBitmap& picture = *v->GetIEBitmap();
  const int32_t width = picture.Width, height = picture.Height;
  try {
    operation(proc);
  } catch (const std::exception& e) {
    // Reported like any failure of a command; the entry saved above stays,
    // so Undo takes back whatever part of the change was made.
    gauge_->setValue(0);
    DropSelectionIfResized(v, width, height);
    v->Update();
    UpdateMenu();
    Message(mkError, QString::fromUtf8(e.what()), QMessageBox::Ok);
    return;
  }
  gauge_->setValue(0);
  DropSelectionIfResized(v, width, height);
  proc.ClearRedoList();
  v->Update();
  UpdateMenu();
  MarkModified(child);
  UpdateStatusBar();
}

void TMainForm::DropSelectionIfResized(TIEQtView* view, int32_t width, int32_t height) {
  TIEBitmap* picture = view->GetIEBitmap();
  if (picture->Width == width && picture->Height == height) return;
  // A selection drawn on the old shape no longer fits the picture.
  view->RemoveSelection();
  SetCutCopyEnabled(false);
}

// --- Image menu ---

void TMainForm::N90degrees1Click() {
  OneStepEdit("Rotate 90", false, [](TViruzIvProc& p) { p.Rotate(270.0, true, 0, -1); });
}

void TMainForm::N270degrees1Click() {
  OneStepEdit("Rotate -90", false, [](TViruzIvProc& p) { p.Rotate(90.0, true, 0, -1); });
}

void TMainForm::Vertical1Click() {
  OneStepEdit("Flip Vertical", false, [](TViruzIvProc& p) { p.Flip(1); });
}

void TMainForm::Horizontal1Click() {
  OneStepEdit("Flip Horizontal", false, [](TViruzIvProc& p) { p.Flip(0); });
}

void TMainForm::CropToSelectionClick() {
  OneStepEdit("Crop", false, [](TViruzIvProc& p) { p.CropSel(); });
}

void TMainForm::ConverttoGreyscale1Click() {
  OneStepEdit("Convert to Grey", false, [](TViruzIvProc& p) { p.ConvertToGray(); });
}

void TMainForm::Convertto256colors1Click() {
  OneStepEdit("Convert to 256 colors", false, [](TViruzIvProc& p) { p.ConvertTo(256, false); });
}

void TMainForm::ConverttoTrueColor1Click() {
  OneStepEdit("Convert to TrueColor", false, [](TViruzIvProc& p) { p.ConvertTo24Bit(); });
}

void TMainForm::Negative1Click() {
  OneStepEdit("Negative", false, [](TViruzIvProc& p) { p.Negative(); });
}

void TMainForm::Backgroundcolor1Click() {
  TIEQtView* v = ActiveView();
  if (!v) return;
  TRGB current = TColor2TRGB(v->Background);
  QColor color(current.r, current.g, current.b);
  bool chosen = false;
  if (ColorDialogHook) {
    chosen = ColorDialogHook(color);
  } else {
    color = QColorDialog::getColor(color, this, QStringLiteral("Set color"));
    chosen = color.isValid();
  }
  if (!chosen) return;
  v->Background = TRGB2TColor(TRGB{.b = uint8_t(color.blue()), .g = uint8_t(color.green()), .r = uint8_t(color.red())});
  v->Update();
}

void TMainForm::NumberofColors1Click() {
  TIEQtView* v = ActiveView();
  if (!v) return;
  int64_t count = 0;
  {
    THourglass wait(true);
    count = v->Proc().CountColors();
  }
  Message(mkInformation, QStringLiteral("The current images has %1 colors.").arg(count), QMessageBox::Ok);
}

// --- Adjust menu and the power bar's corrections ---

void TMainForm::RedEyeremoveClick() {
  OneStepEdit("RedEye", false, [](TViruzIvProc& p) { p.RemoveRedEyes(); });
}

void TMainForm::AutoExpose() {
  OneStepEdit("Auto Expose", true, [](TViruzIvProc& p) { p.AdjustGainOffset(); });
}

void TMainForm::AutoEnhance() {
  OneStepEdit("Auto Enhance", true, [](TViruzIvProc& p) { p.AutoViruzIvhance3(80, 0.35); });
}

void TMainForm::AutoSharpen() {
  OneStepEdit("Auto Sharpen", true, [](TViruzIvProc& p) { p.AutoSharp(68, 0.035); });
}

void TMainForm::AutoEqualize() {
  OneStepEdit("Auto Equalize", true, [](TViruzIvProc& p) { p.HistAutoEqualize(); });
}

void TMainForm::AutoWhiteBalance() {
  OneStepEdit("Auto White Balance", true, [](TViruzIvProc& p) { p.WhiteBalance_GrayWorld(); });
}

void TMainForm::ExposeSBClick() {
  FlattenLayers();
  AutoExpose();
}

void TMainForm::EnhanceSBClick() {
  FlattenLayers();
  AutoEnhance();
}

// --- magic wand ---

void TMainForm::SelectMagicWand1Click() {
  TIEQtView* v = ActiveView();
  if (!v) return;
  v->SetMouseInteract(miSelectMagicWand);
  SetCutCopyEnabled(true);
}

void TMainForm::MagicWandTolerence1Click() {
  TIEQtView* v = ActiveView();
  if (!v) return;
  QString text = QString::number(v->MagicWandTolerance);
  bool ok = false;
  if (InputHook) {
    ok = InputHook(QStringLiteral("Selection Tolerance"), QStringLiteral("Tolerance"), text);
  } else {
    text = QInputDialog::getText(this, QStringLiteral("Selection Tolerance"), QStringLiteral("Tolerance"),
                                 QLineEdit::Normal, text, &ok);
  }
  if (!ok) return;
  bool isNumber = false;
  const int tolerance = text.trimmed().toInt(&isNumber);
  if (!isNumber) {
    // The tolerance stays as it was.
    Message(mkError, QStringLiteral("The tolerance must be a whole number: \"%1\" is not one.").arg(text), QMessageBox::Ok);
    return;
  }
  v->MagicWandTolerance = tolerance;
}

// --- colour variants in the strip ---

void TMainForm::CreateEffectsStrip() {
  effectsStrip_ = new TEffectsStrip(this);
  // A dock without a title bar: the strip is fixed at the right edge.
  effectsDock_ = new QDockWidget(this);
  effectsDock_->setObjectName(QStringLiteral("EffectsDock"));
  effectsDock_->setTitleBarWidget(new QWidget(effectsDock_));
  effectsDock_->setFeatures(QDockWidget::NoDockWidgetFeatures);
  effectsDock_->setWidget(effectsStrip_);
  addDockWidget(Qt::RightDockWidgetArea, effectsDock_);
  effectsDock_->hide();
  connect(effectsStrip_, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { EffectsStripSelect(effectsStrip_->row(item)); });
  connect(thumbnailShow_, &QCheckBox::clicked, this, &TMainForm::ThumbnailShowClick);
}

void TMainForm::EffectsStripFollow(TChildForm* child, bool hide) {
  if (!effectsStrip_) return;
  if (!child) {
    effectsStrip_->Empty();
    if (hide) {
      effectsDock_->hide();
      thumbnailShow_->hide();
    }
    return;
  }
  // A hidden strip keeps nothing: only the Color command shows it, and that
  // makes every entry afresh. This spares every open a reduction of the
  // whole picture that nobody would see.
  if (effectsDock_->isHidden()) {
    effectsStrip_->Empty();
    return;
  }
  // Entry 0 shows the document that became active; the variants of
  // another document are gone with it.
  if (child != effectsStrip_->Owner() || !effectsStrip_->Base())
    effectsStrip_->ShowPicture(child, *child->View()->GetIEBitmap());
}

void TMainForm::ColorSBClick() {
  FlattenLayers();
  TChildForm* child = ActiveChild();
  if (!child) return;
  BeginEdit(child);
  thumbnailShow_->setChecked(true);
  thumbnailShow_->show();
  effectsStrip_->ShowVariants(child, *child->View()->GetIEBitmap());
  effectsDock_->show();
}

void TMainForm::EffectsStripSelect(int entry) {
  TChildForm* child = ActiveChild();
  TIEBitmap* base = effectsStrip_->Base();
  if (!child || child != effectsStrip_->Owner() || !base || entry < 0 || entry > int(kColorVariants.size())) return;
  BeginEdit(child);
  child->FlattenLayers();
  TIEQtView* v = child->View();
  TViruzIvProc& proc = v->Proc();
  TIEBitmap& picture = *v->GetIEBitmap();
  // Entry 0 goes back to the picture the variants were made from; edits
  // made since then are kept in an undo entry rather than lost.
  if (entry == 0 && TViruzIvProc::BitmapsEqual(picture, *base)) return;
  if (!proc.SaveUndoNamed("Color Temperature", ieuImage)) {
    Message(mkError, kNoUndoRoom, QMessageBox::Ok);
    return;
  }
  const int32_t width = picture.Width, height = picture.Height;
  picture.Assign(*base);
  DropSelectionIfResized(v, width, height);
  if (entry > 0) {
    const TColorVariant& c = kColorVariants[size_t(entry - 1)];
    proc.IntensityRGBall(c.Red, c.Green, c.Blue);
  }
  proc.ClearRedoList();
  v->Update();
  v->ImageChange();
  MarkModified(child);
  UpdateMenu();
  UpdateStatusBar();
}

void TMainForm::ThumbnailShowClick() {
  effectsStrip_->Empty();
  effectsDock_->hide();
  thumbnailShow_->hide();
}
