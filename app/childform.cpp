/*
 * Holds one open picture in a view, with a panel below it for blending in a filter result. The
 * result sits as layer 1 over the picture in layer 0; EnableBlendControls shows the panel, the
 * slider sets the top layer's alpha, and Apply, Cancel and FlattenLayers all end in EndBlend,
 * which merges or drops that layer. Closing goes through closeEvent, which asks the frame unless
 * Discard was called first.
 */
#include "app/childform.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include "app/dialogs/adjustdialog.h"
#include "app/documenthost.h"
#include "app/imageview.h"
#include "processing/ieproc.h"

QString MergeFailureText(TIEComposeResult why) {
  switch (why) {
    case iecrTooLarge:
      return QStringLiteral("The layers could not be merged: together they are wider or higher than a picture may be.");
    case iecrNoMemory:
      return QStringLiteral("The layers could not be merged: there is not enough memory for the merged picture.");
    default:
      return QStringLiteral("The layers could not be merged: they hold no picture.");
  }
}

TChildForm::TChildForm(TDocumentFrame* frame, QWidget* parent) : QWidget(parent), frame_(frame) {
  setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  view_ = new TIEQtView(this);
  view_->setObjectName(QStringLiteral("ViruzIvView1"));
  layout->addWidget(view_, 1);

  blendPanel_ = new QWidget(this);
  blendPanel_->setObjectName(QStringLiteral("BlendPanel"));
  blendPanel_->setFixedHeight(40);
  auto* row = new QHBoxLayout(blendPanel_);
  row->setContentsMargins(8, 4, 8, 4);
  row->addWidget(new QLabel(QStringLiteral("Blend:"), blendPanel_));
  blendTrackBar_ = new QSlider(Qt::Horizontal, blendPanel_);
  blendTrackBar_->setObjectName(QStringLiteral("BlendTrackBar"));
  blendTrackBar_->setRange(0, 255);
  blendTrackBar_->setValue(255);
  // The slider moves only by dragging: a click beside the handle does not
  // jump.
  blendTrackBar_->setPageStep(0);
  row->addWidget(blendTrackBar_, 1);
  applyButton_ = new QPushButton(QStringLiteral("Apply"), blendPanel_);
  applyButton_->setDefault(true);
  cancelButton_ = new QPushButton(QStringLiteral("Cancel"), blendPanel_);
  row->addWidget(applyButton_);
  row->addWidget(cancelButton_);
  layout->addWidget(blendPanel_);
  blendPanel_->hide();
  connect(blendTrackBar_, &QSlider::valueChanged, this, &TChildForm::BlendTrackBarChange);
  connect(applyButton_, &QPushButton::clicked, this, &TChildForm::ApplyButtonClick);
  connect(cancelButton_, &QPushButton::clicked, this, &TChildForm::CancelBlendClick);

  // The view's settings of a document.
  view_->SetAutoShrink(true);
  view_->MouseWheelAction = 2;
  view_->Background = 0x808080;
  TViruzIvProc& proc = view_->Proc();
  // Edits save their own named undo entries. The limit of 3 is the resting one: an adjustment
  // dialog raises it to 4 while open and then restores it.
  proc.AutoUndo = false;
  proc.SkipTinyUndo = false;
  proc.SetUndoLimit(3);
  proc.UndoLocation = ieInMemory;
}

TChildForm::~TChildForm() {
  // The view and panel still exist at this point, as QWidget's destructor deletes the child
  // widgets later.
  if (frame_) frame_->ChildDestroyed(this);
}

QString TChildForm::Caption() const { return windowTitle(); }

void TChildForm::SetCaption(const QString& caption) {
  setWindowTitle(caption);
  if (subWindow_) subWindow_->setWindowTitle(caption);
}

// isHidden tells only of the panel's own hide or show, so the answer holds while the document
// window itself is not on screen.
bool TChildForm::BlendPanelVisible() const { return !blendPanel_->isHidden(); }

void TChildForm::EnableBlendControls() {
  // setValue signals only on a change, so a slider already at 255 would leave a new layer's alpha
  // unset. The signal is therefore silenced and the handler called once by hand.
  blendTrackBar_->blockSignals(true);
  blendTrackBar_->setValue(255);
  blendTrackBar_->blockSignals(false);
  BlendTrackBarChange(255);
  ShowBlendPanel(true);
}

void TChildForm::ShowBlendPanel(bool show) {
  // Equal values mean a change is due: hidden (true) with show (true) goes on, hidden with show
  // false returns.
  if (blendPanel_->isHidden() != show) return;
  // Read before the panel changes the view's size, which could alter the answer.
  const bool fitted = view_->FittedToWindow();
  blendPanel_->setVisible(show);
  // The view gets its new size now, not at the next layout pass, so that
  // the picture is fitted to it.
  layout()->activate();
  if (fitted) view_->ShrinkOnce();
}

void TChildForm::BlendTrackBarChange(int value) {
  if (view_->GetLayersCount() < 2) return;
  TIELayer& layer = view_->GetLayer(view_->GetLayersCount() - 1);
  if (!layer.Bitmap) return;
  if (TIEBitmap* alpha = layer.Bitmap->GetAlphaChannel()) alpha->Fill(value);
  view_->Update();
}

// The panel's buttons: a merge that fails has said why and left the panel
// up, so there is nothing more to do here.
void TChildForm::ApplyButtonClick() { static_cast<void>(EndBlend(true)); }

void TChildForm::CancelBlendClick() { static_cast<void>(EndBlend(false)); }

bool TChildForm::FlattenLayers() { return EndBlend(true); }

bool TChildForm::EndBlend(bool keep) {
  if (view_->GetLayersCount() > 1) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Dropping the layer gives no result to check, so it counts as iecrDone and shares the path of
    // a good merge.
    const TIEComposeResult merged = keep ? view_->MergeTwoLayers(0, 1, true) : iecrDone;
    if (!keep) view_->LayersRemove(1);
    if (merged == iecrDone) view_->SetLayersCurrent(0);
    QApplication::restoreOverrideCursor();
    // The early return skips ShowBlendPanel, so layer and panel stay for another try; the cursor
    // is already restored when the message box opens.
    if (merged != iecrDone) {
      if (frame_) frame_->Message(mkError, MergeFailureText(merged), QMessageBox::Ok);
      return false;
    }
    view_->Update();
  }
  ShowBlendPanel(false);
  return true;
}

void TChildForm::CommitPreview() {
  if (previewDialog_) previewDialog_->Commit();
}

void TChildForm::Discard() {
  // Set before closing, since close runs closeEvent at once and that reads the flag.
  discard_ = true;
  if (subWindow_)
    subWindow_->close();
  else
    close();
}

void TChildForm::closeEvent(QCloseEvent* event) {
  if (discard_ || !frame_ || frame_->QueryCloseChild(this)) {
    event->accept();
  } else {
    event->ignore();
  }
}

void TChildForm::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  view_->setFocus();
}
