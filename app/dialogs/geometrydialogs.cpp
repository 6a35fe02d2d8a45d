/*
 * Resizes and rotates a document's picture through non-modal dialogs that share one base. The base
 * remembers the dialog's place on closing and offers Edit, which readies the document, saves an
 * undo entry, runs the change handed to it and refreshes the view, menu and status bar. The resize
 * dialog checks the size before it calls Edit; the rotate dialog tries angles on a reduced copy
 * and turns the full picture only on OK. Both finish through close(), which also deletes them.
 */
#include "app/dialogs/geometrydialogs.h"

#include <cmath>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QMessageBox>
#include <QSpinBox>
#include <QVBoxLayout>

#include "app/childform.h"
#include "app/commands.h"
#include "app/dialogs/adjustdialog.h"
#include "app/dialogs/tonewidgets.h"
#include "app/documenthost.h"
#include "app/imageview.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/iehelpers.h"
#include "processing/ieproc.h"

// --- TDocumentDialog ---

TDocumentDialog::TDocumentDialog(TDocumentHost* host, TChildForm* document, TDialogKind kind)
    : QDialog(host->HostWindow(), Qt::Tool), host_(host), document_(document), kind_(kind) {
  // Closing deletes the dialog, so it must be created with new and not on the stack.
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);
  // The dialog goes when its document does. At that moment only the QObject part of the document
  // is left, so closeEvent must not call into it; it uses the host alone.
  if (document_) connect(document_, &QObject::destroyed, this, &QDialog::close);
}

TDocumentDialog::TDocumentDialog(TDocumentHost* host, TChildForm* document, TWindowKind kind)
    : QDialog(host->HostWindow(), Qt::Window | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      host_(host),
      document_(document),
      windowKind_(kind) {
  setAttribute(Qt::WA_DeleteOnClose);
  if (document_) connect(document_, &QObject::destroyed, this, &QDialog::close);
}

void TDocumentDialog::closeEvent(QCloseEvent* event) {
  // The range tests pick the settings table and keep a kind at or past its count from being used
  // as an index. Dialogs store a place only, windows their size and maximized state too.
  if (kind_ < dkDialogCount) {
    TDialogPos& pos = host_->EditorSettings().Dialogs[kind_];
    // The client area's place, as the dialog is put back there.
    pos.Top = geometry().top();
    pos.Left = geometry().left();
    pos.RolledUp = false;
  } else if (windowKind_ < wkWindowCount) {
    TWindowPos& pos = host_->EditorSettings().Windows[windowKind_];
    pos.Maximized = isMaximized();
    // A maximized window stores the rectangle it would return to, not the one that fills the
    // screen.
    const QRect r = isMaximized() ? normalGeometry() : geometry();
    pos.Top = r.y();
    pos.Left = r.x();
    pos.Height = r.height();
    pos.Width = r.width();
  }
  event->accept();
}

// Runs the change at once, before returning, so a caller's lambda may capture locals by reference.
// Without a document, with layers that cannot be merged or with no room for undo it returns
// without running the change, and the caller is not told.
void TDocumentDialog::Edit(const char* undoCaption, const std::function<void(TViruzIvProc&)>& change) {
  if (!document_) return;
  // An adjustment previewing on the document is kept before this edit,
  // and a filter result that came while the dialog was open is merged:
  // the edit changes the whole picture.
  host_->BeginEdit(document_);
  // A result that cannot be merged has said why; the edit would go under it.
  if (!document_->FlattenLayers()) return;
  TIEQtView* view = document_->View();
  TViruzIvProc& proc = view->Proc();
  if (!proc.SaveUndoNamed(undoCaption, ieuImage)) {
    host_->Message(mkError, NoUndoRoomText(), QMessageBox::Ok);
    return;
  }
  QApplication::setOverrideCursor(Qt::WaitCursor);
  change(proc);
  // Redo entries belong to the picture before this change, so they go once the change is made, not
  // when the edit is refused.
  proc.ClearRedoList();
  view->Update();
  QApplication::restoreOverrideCursor();
  host_->MarkModified(document_);
  host_->UpdateMenu();
  host_->UpdateStatusBar();
}

namespace {

// The buttons come back unconnected; each dialog ties them to its own Commit and Cancel, not to
// QDialog's accept and reject.
QDialogButtonBox* OkCancel(QDialog* dialog, QLayout* layout) {
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
  layout->addWidget(buttons);
  return buttons;
}

// The memory a new picture may take: what is free now, else the machine's
// total.
int64_t MemoryForPicture() {
  // Zero or less counts as unknown. If the total is not positive either, SizeRefusal leaves out
  // its memory comparison.
  const int64_t available = GetAvailablePhysicalMemory();
  return available > 0 ? available : GetTotalPhysicalMemory();
}

}  // namespace

// --- TResizeForm ---

TResizeForm::TResizeForm(TDocumentHost* host, TChildForm* document) : TDocumentDialog(host, document, dkResize) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  auto* form = new QFormLayout;
  layout->addLayout(form);
  // Whole numbers only, so a size that is no integer cannot be typed.
  width_ = NewSpinBox(this, "WidthEdit", 1, kMaxImageSide, 1);
  height_ = NewSpinBox(this, "HeightEdit", 1, kMaxImageSide, 1);
  form->addRow(QStringLiteral("Width:"), width_);
  form->addRow(QStringLiteral("Height:"), height_);
  aspect_ = new QCheckBox(QStringLiteral("Aspect Ratio"), this);
  aspect_->setObjectName(QStringLiteral("AspectRatioChkBox"));
  aspect_->setChecked(true);
  form->addRow(QString(), aspect_);
  filter_ = new QComboBox(this);
  filter_->setObjectName(QStringLiteral("bsSkinFilterComboBox"));
  for (const char* name : {"None", "Lanczos3", "Mitchell", "Nearest", "Linear", "Bilinear", "Bicubic"})
    filter_->addItem(QString::fromLatin1(name));
  filter_->setCurrentIndex(0);
  filterLabel_ = new QLabel(QStringLiteral("Filter:"), this);
  filterLabel_->setObjectName(QStringLiteral("bsSkinStdLabel3"));
  form->addRow(filterLabel_, filter_);
  QDialogButtonBox* buttons = OkCancel(this, layout);
  connect(buttons, &QDialogButtonBox::accepted, this, &TResizeForm::Commit);
  connect(buttons, &QDialogButtonBox::rejected, this, &TResizeForm::Cancel);
  connect(width_, &QSpinBox::valueChanged, this, &TResizeForm::WidthEditChange);
  connect(height_, &QSpinBox::valueChanged, this, &TResizeForm::HeightEditChange);

  if (document_) {
    TIEBitmap* b = document_->View()->GetIEBitmap();
    // The opening size stays the basis of the proportions however often the boxes change, so
    // rounding does not build up. With no bitmap both sides are 0 and ProportionalSide then links
    // nothing.
    openWidth_ = b ? b->Width : 0;
    openHeight_ = b ? b->Height : 0;
    width_->setValue(openWidth_);
    height_->setValue(openHeight_);
  }
  // Set once both boxes are filled: with linking on, filling one box would recompute the other.
  update_ = true;
  Initialize(1);
}

// Mode 1 resamples the picture; any other mode changes the canvas, where Commit uses no filter, so
// the filter row is hidden and the dialog shrinks to fit.
void TResizeForm::Initialize(int mode) {
  mode_ = mode;
  const bool image = mode == 1;
  setWindowTitle(image ? QStringLiteral("Resize Image") : QStringLiteral("Resize Canvas"));
  filter_->setVisible(image);
  filterLabel_->setVisible(image);
  adjustSize();
}

// On a picture opened at 800 x 600 a typed width of 333 gives 249.75, rounded to 250. The result
// is 0 when the opening side is unknown or the other side rounds away, and callers then leave the
// other box alone.
int64_t TResizeForm::ProportionalSide(int64_t typed, int64_t typedAtOpen, int64_t otherAtOpen) {
  if (typedAtOpen <= 0) return 0;
  return int64_t(std::nearbyint(double(typed) * double(otherAtOpen) / double(typedAtOpen)));
}

void TResizeForm::WidthEditChange(int value) {
  if (!aspect_->isChecked() || !update_) return;
  // Setting the height fires HeightEditChange, which would work the width back from the rounded
  // height and overwrite what was typed. At 3000 x 100, a width of 1234 gives height 41, and 41
  // would turn the width into 1230.
  update_ = false;
  const int64_t h = ProportionalSide(value, openWidth_, openHeight_);
  if (h > 0) height_->setValue(int(std::min<int64_t>(h, height_->maximum())));
  update_ = true;
}

void TResizeForm::HeightEditChange(int value) {
  if (!aspect_->isChecked() || !update_) return;
  update_ = false;
  const int64_t w = ProportionalSide(value, openHeight_, openWidth_);
  if (w > 0) width_->setValue(int(std::min<int64_t>(w, width_->maximum())));
  update_ = true;
}

// Returns an empty text when the size is acceptable, else the message to show.
QString TResizeForm::SizeRefusal(int64_t width, int64_t height, TIEPixelFormat format, int64_t memory) {
  if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide)
    return QStringLiteral("The width and the height must be whole numbers from 1 to %1.").arg(kMaxImageSide);
  const int64_t row = CalcRowLen64(width, std::max(PixelFormatBits(format), 1), 32);
  // The row length must fit 32 bits, and a negative count is refused whatever the memory figure
  // says.
  const int64_t bytes = row > 0 && row <= INT32_MAX ? CheckedMul(row, height) : -1;
  if (bytes < 0 || (memory > 0 && bytes > memory))
    return QStringLiteral("A picture of %1 x %2 pixels does not fit in the memory of this computer.")
        .arg(width)
        .arg(height);
  return {};
}

// The names must match the constructor's combo box entries letter for letter; an unknown name
// silently becomes rfNone.
TResampleFilter TResizeForm::FilterByName(const QString& name) {
  static const std::pair<const char*, TResampleFilter> kFilters[] = {
      {"None", rfNone},     {"Lanczos3", rfLanczos3}, {"Mitchell", rfMitchell}, {"Nearest", rfNearest},
      {"Linear", rfLinear}, {"Bilinear", rfBilinear}, {"Bicubic", rfBicubic}};
  for (const auto& [text, filter] : kFilters)
    if (name == QLatin1String(text)) return filter;
  return rfNone;
}

void TResizeForm::Commit() {
  if (document_) {
    TIEQtView* view = document_->View();
    TIEBitmap* b = view->GetIEBitmap();
    const int w = width_->value(), h = height_->value();
    // Checked before anything is saved: a refused size leaves the picture,
    // its undo list and this dialog as they are.
    const QString refusal = SizeRefusal(w, h, b ? b->GetPixelFormat() : ie24RGB, MemoryForPicture());
    if (!refusal.isEmpty()) {
      host_->Message(mkError, refusal, QMessageBox::Ok);
      return;
    }
    const TResampleFilter filter = FilterByName(filter_->currentText());
    // Both modes share the undo caption. The dialog closes afterwards even if Edit made no change;
    // only a refused size keeps it open.
    Edit("Resize/Resample", [&](TViruzIvProc& proc) {
      if (mode_ == 1)
        proc.Resample(w, h, filter);
      else
        proc.ImageResize(w, h, 0, 0);
    });
  }
  close();
}

void TResizeForm::Cancel() { close(); }

// --- TRotateForm ---

namespace {

constexpr int kRotatePreviewSide = 217;

QSize RotatePreviewSize(int width, int height) {
  return FittedSize(width, height, kRotatePreviewSide, kRotatePreviewSide);
}

}  // namespace

TRotateForm::TRotateForm(TDocumentHost* host, TChildForm* document) : TDocumentDialog(host, document, dkRotate) {
  setWindowTitle(QStringLiteral("Rotate by Amount"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  box_ = new TPictureBox(kRotatePreviewSide, kRotatePreviewSide, this);
  box_->setObjectName(QStringLiteral("ViruzIvView1"));
  layout->addWidget(box_, 0, Qt::AlignHCenter);
  auto* form = new QFormLayout;
  layout->addLayout(form);
  angle_ = NewSpinBox(this, "AngleEdit", -359, 359, 0);
  fine_ = NewSpinBox(this, "FineEdit", -10, 10, 0);
  form->addRow(QStringLiteral("Angle:"), angle_);
  form->addRow(QStringLiteral("1/10th:"), fine_);
  antialias_ = new QCheckBox(QStringLiteral("Antialias"), this);
  antialias_->setObjectName(QStringLiteral("AntialiasCheckBox"));
  form->addRow(QString(), antialias_);
  QDialogButtonBox* buttons = OkCancel(this, layout);
  connect(buttons, &QDialogButtonBox::accepted, this, &TRotateForm::Commit);
  connect(buttons, &QDialogButtonBox::rejected, this, &TRotateForm::Cancel);
  connect(angle_, &QSpinBox::valueChanged, this, &TRotateForm::AngleEditChange);
  connect(fine_, &QSpinBox::valueChanged, this, &TRotateForm::AngleEditChange);

  // The preview turns a copy reduced to the preview's size, never the
  // whole picture: a large photo would stall every step of the spin boxes.
  reduced_ = ScaledCopy(document_, &RotatePreviewSize);
  // Without a reduced copy preview_ stays null, and AngleEditChange returns before touching it.
  if (reduced_) {
    preview_ = std::make_unique<TIEBitmap>();
    preview_->Assign(*reduced_);
    box_->SetPicture(*preview_);
  }
}

// Defined here because deleting preview_ needs the complete TIEBitmap type.
TRotateForm::~TRotateForm() = default;

// The fine box counts tenths and may pull back: 45 with -3 gives 44.7 degrees. The two together
// span -360 to 360.
double TRotateForm::Angle() const { return angle_->value() + fine_->value() / 10.0; }

void TRotateForm::AngleEditChange() {
  if (!document_ || !reduced_) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // Each turn starts from the unturned copy; otherwise angles would add up, and stepping from 10
  // to 11 would show 21 degrees.
  preview_->Assign(*reduced_);
  TViruzIvProc proc;
  proc.AutoUndo = false;
  proc.SetAttachedIEBitmap(preview_.get());
  proc.Rotate(Angle(), antialias_->isChecked(), 1, document_->View()->Proc().GetBackground());
  box_->SetPicture(*preview_);
  QApplication::restoreOverrideCursor();
}

void TRotateForm::Commit() {
  // The full picture is turned once, by the angle the boxes show now; nothing of the preview is
  // reused.
  if (document_)
    Edit("Rotate by Amount", [this](TViruzIvProc& proc) { proc.Rotate(Angle(), antialias_->isChecked(), 2, -1); });
  // Without a document there is nothing to rotate: OK closes as Cancel.
  close();
}

void TRotateForm::Cancel() { close(); }
