#include "app/dialogs/adjustdialog.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include "app/childform.h"
#include "app/documenthost.h"
#include "app/imageview.h"
#include "imagemodel/iebitmap.h"
#include "processing/ieproc.h"

QSize FittedSize(int width, int height, int boxWidth, int boxHeight) {
  if (width <= 0 || height <= 0) return {0, 0};
  if (height >= width) return {std::max(1, int(std::nearbyint(double(boxHeight) * width / height))), boxHeight};
  return {boxWidth, std::max(1, int(std::nearbyint(double(boxWidth) * height / width)))};
}

std::unique_ptr<TIEBitmap> ScaledCopy(TChildForm* document, QSize (*sizeOf)(int, int)) {
  if (!document) return nullptr;
  TIEBitmap* source = document->View()->GetIEBitmap();
  if (!source || source->IsEmpty()) return nullptr;
  const QSize size = sizeOf(source->GetWidth(), source->GetHeight());
  auto copy = std::make_unique<TIEBitmap>();
  copy->SetLocation(ieInMemory);
  TViruzIvProc proc;
  proc.AutoUndo = false;
  proc.SetAttachedIEBitmap(source);
  if (!proc.ResampleToBitmap(*copy, size.width(), size.height(), rfNone)) return nullptr;
  if (copy->GetPixelFormat() != ie24RGB && !copy->SetPixelFormat(ie24RGB)) return nullptr;
  copy->RemoveAlphaChannel();
  return copy;
}

QSpinBox* NewSpinBox(QWidget* parent, const char* name, int minimum, int maximum, int start) {
  auto* s = new QSpinBox(parent);
  s->setObjectName(QString::fromLatin1(name));
  s->setRange(minimum, maximum);
  s->setValue(start);
  return s;
}

TAdjustDialog::TAdjustDialog(TDocumentHost* host, TChildForm* document, TDialogKind kind, const QString& caption,
                             std::string undoCaption)
    : QDialog(host->HostWindow(), Qt::Tool),
      host_(host),
      document_(document),
      kind_(kind),
      undoCaption_(std::move(undoCaption)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(caption);
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  top_ = new QVBoxLayout;
  layout->addLayout(top_);
  grid_ = new QGridLayout;
  grid_->setHorizontalSpacing(10);
  grid_->setColumnMinimumWidth(1, 220);
  grid_->setColumnMinimumWidth(2, 40);
  layout->addLayout(grid_);
  preview_ = new QCheckBox(QStringLiteral("Preview"), this);
  preview_->setObjectName(QStringLiteral("previewChkBox"));
  preview_->setChecked(true);
  layout->addWidget(preview_);
  buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons_);
  connect(buttons_, &QDialogButtonBox::accepted, this, &TAdjustDialog::Commit);
  connect(buttons_, &QDialogButtonBox::rejected, this, &TAdjustDialog::Cancel);
  connect(preview_, &QCheckBox::clicked, this, [this](bool on) { Preview(on); });

  if (document_) {
    // The entry saved here is the untouched picture every preview starts
    // from. One more entry than usual is allowed while the dialog is open,
    // so Cancel leaves the list exactly as it was.
    TViruzIvProc& proc = document_->View()->Proc();
    savedUndoLimit_ = proc.GetUndoLimit();
    proc.SetUndoLimit(savedUndoLimit_ + 1);
    const TIEUndoSave saved = proc.SaveUndoEntry(undoCaption_, ieuImage);
    entry_ = saved.Entry;
    if (!saved.Stored() && !saved.Failed) {
      // A picture too small for an undo entry: the copy takes its place.
      untouched_ = std::make_unique<TIEBitmap>();
      untouched_->SetLocation(ieInMemory);
      if (!untouched_->Assign(*document_->View()->GetIEBitmap())) untouched_.reset();
    }
    if (!entry_ && !untouched_) {
      // Without either, a preview could not be taken back.
      proc.SetUndoLimit(savedUndoLimit_);
      refused_ = true;
      finished_ = true;
      document_ = nullptr;
      return;
    }
    document_->SetPreviewDialog(this);
    // A dialog closes with its document.
    connect(document_, &QObject::destroyed, this, [this] {
      finished_ = true;
      close();
    });
  }
}

TAdjustDialog::~TAdjustDialog() = default;

QSlider* TAdjustDialog::AddSlider(const char* objectName, const QString& title, int minimum, int maximum, int start,
                                  std::function<QString(int)> format) {
  if (!format) format = [](int v) { return QString::number(v); };
  const int row = int(sliders_.size());
  auto* name = new QLabel(title, this);
  auto* slider = new QSlider(Qt::Horizontal, this);
  slider->setObjectName(QString::fromLatin1(objectName));
  slider->setRange(minimum, maximum);
  slider->setValue(start);
  // The picture follows the mouse only: keys would change the value
  // without a release to apply it.
  slider->setFocusPolicy(Qt::NoFocus);
  auto* value = new QLabel(format(start), this);
  value->setMinimumWidth(40);
  value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  grid_->addWidget(name, row, 0);
  grid_->addWidget(slider, row, 1);
  grid_->addWidget(value, row, 2);
  sliders_.push_back(Row{slider, value, format});
  connect(slider, &QSlider::valueChanged, this, [this, row](int v) {
    sliders_[size_t(row)].label->setText(sliders_[size_t(row)].format(v));
    SliderChanged(row);
  });
  connect(slider, &QSlider::sliderReleased, this, [this, row] { ReleasedOver(row); });
  // A click on the track steps the value without grabbing the handle, so
  // no sliderReleased follows; its button release is a release over the
  // slider all the same.
  slider->installEventFilter(this);
  return slider;
}

void TAdjustDialog::ReleasedOver(int row) {
  SliderReleased(row);
  if (preview_->isChecked()) Preview(true);
}

bool TAdjustDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease) {
    for (size_t row = 0; row < sliders_.size(); ++row) {
      QSlider* slider = sliders_[row].slider;
      // A handle drag ends in sliderReleased once the slider has taken
      // this release; only a track click is still up to us.
      if (slider != watched || slider->isSliderDown()) continue;
      const auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::LeftButton) break;
      const bool handled = QDialog::eventFilter(watched, event);
      // After the slider's own handling, so a step it makes on the
      // release is in the value applied.
      QMetaObject::invokeMethod(
          this,
          [this, row, guard = QPointer<QSlider>(slider)] {
            if (guard) ReleasedOver(int(row));
          },
          Qt::QueuedConnection);
      return handled;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TAdjustDialog::UseApplyButton() {
  // Without the box ticked, slider releases apply nothing.
  preview_->setChecked(false);
  preview_->hide();
  apply_ = buttons_->addButton(QStringLiteral("Apply"), QDialogButtonBox::ApplyRole);
  apply_->setObjectName(QStringLiteral("PreviewButton"));
  connect(apply_, &QPushButton::clicked, this, [this] { Preview(true); });
}

int TAdjustDialog::SliderValue(int index) const { return Slider(index)->value(); }

void TAdjustDialog::Preview(bool apply) {
  if (!document_ || finished_) return;
  TIEQtView* view = document_->View();
  TViruzIvProc& proc = view->Proc();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  RestoreUntouched(proc);
  if (apply) ApplyOperation(proc);
  view->UpdateAtRest();
  // An operation that changes the size (a shadow) shows it at once.
  host_->UpdateStatusBar();
  QApplication::restoreOverrideCursor();
}

void TAdjustDialog::RestoreUntouched(TViruzIvProc& proc) {
  if (!untouched_) {
    proc.RestoreUndoEntry(entry_);
    return;
  }
  if (!proc.PrepareBitmap(AllowAnyFormat)) return;
  proc.GetWorkBitmap()->Assign(*untouched_);
  proc.Update();
}

void TAdjustDialog::Commit() {
  if (finished_) return;
  if (document_) {
    TViruzIvProc& proc = document_->View()->Proc();
    // OK after Apply keeps what the last Apply made.
    if (!apply_ && !preview_->isChecked()) Preview(true);
    proc.ClearRedoList();
    proc.SetUndoLimit(savedUndoLimit_);
    // The extra entry allowed while open goes from the old end.
    while (proc.UndoCount() > savedUndoLimit_ && proc.UndoCount() > 1) proc.DropUndoAt(proc.UndoCount() - 1);
    host_->MarkModified(document_);
    host_->UpdateMenu();
    host_->UpdateStatusBar();
  }
  Finish();
}

void TAdjustDialog::Cancel() {
  if (finished_) return;
  if (document_) {
    TViruzIvProc& proc = document_->View()->Proc();
    if (apply_ || preview_->isChecked()) Preview(false);
    proc.DropUndoEntry(entry_);
    proc.SetUndoLimit(savedUndoLimit_);
    host_->UpdateMenu();
    host_->UpdateStatusBar();
  }
  Finish();
}

void TAdjustDialog::Finish() {
  finished_ = true;
  if (document_ && document_->PreviewDialog() == this) document_->SetPreviewDialog(nullptr);
  close();
}

void TAdjustDialog::reject() {
  // QDialog hides on Escape without a close event: the preview would stay
  // on the picture with its undo entry.
  Cancel();
}

void TAdjustDialog::closeEvent(QCloseEvent* event) {
  // The title bar's close box is Cancel.
  if (!finished_) Cancel();
  TDialogPos& pos = host_->EditorSettings().Dialogs[kind_];
  // The client area's place, as the dialog is put back there.
  pos.Top = geometry().top();
  pos.Left = geometry().left();
  pos.RolledUp = false;
  event->accept();
}
