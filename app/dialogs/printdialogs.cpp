/*
 * Shows a print layout as a live page preview and sends the same layout to the printer. The
 * controls are the working state: ReadParams fills them from the component's parameters, Request
 * turns them into a print request, and both UpdatePreview and PrintPage go through Request, so
 * paper and preview follow the same settings. Changes to the controls redraw the preview unless
 * reading_ is set, which silences redrawing while values are filled in by code. Run ties it
 * together for one modal session and writes the settings back at the end.
 */
#include "app/dialogs/printdialogs.h"

#include <algorithm>
#include <cmath>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPageSetupDialog>
#include <QPrintDialog>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "app/dialogs/dialogowner.h"
#include "imageio/viruzivio.h"
#include "qtadapters/qtprint.h"

namespace {

// Listed row by row, so the index divided by 3 is the vertical place and the remainder the
// horizontal one. Request relies on this order.
const char* const kPositions[9] = {"Top left",     "Top center",  "Top right",     "Center left", "Center",
                                   "Center right", "Bottom left", "Bottom center", "Bottom right"};
// The index is the size mode itself, passed on unchanged in the request. Entry 3 is the one that
// uses the width and height boxes.
const char* const kSizeModes[4] = {"Original size", "Fit to page", "Stretch to page", "Specified size"};

// The box clamps to 0..max and rounds to two decimals, and it is this adjusted value that Request
// and StoreParams read back.
QDoubleSpinBox* InchBox(QWidget* parent, double max) {
  auto* b = new QDoubleSpinBox(parent);
  b->setRange(0, max);
  b->setDecimals(2);
  b->setSingleStep(0.1);
  b->setSuffix(QStringLiteral(" in"));
  return b;
}

// A list of choices whose drop-down shows every choice whole, however
// narrow the form lays the box out.
QComboBox* ChoiceBox(QWidget* parent, const auto& choices) {
  auto* box = new QComboBox(parent);
  for (const char* c : choices) box->addItem(QString::fromLatin1(c));
  QAbstractItemView* list = box->view();
  // Measured after the items are in, since the column hint comes from their texts. The frame on
  // both sides and a possible scroll bar are added so that they do not cover the longest choice.
  list->setMinimumWidth(list->sizeHintForColumn(0) + 2 * list->frameWidth() +
                        list->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
  return box;
}

}  // namespace

TPrintPreviewForm::TPrintPreviewForm(QWidget* parent, TViruzIvIO& io, TPrintFormKind kind, const QString& taskName,
                                     const QString& caption)
    : QDialog(parent), io_(io), kind_(kind), taskName_(taskName) {
  setObjectName(kind == pfPreview ? QStringLiteral("PrintPreviewForm") : QStringLiteral("PrintForm"));
  setWindowTitle(!caption.isEmpty()  ? caption
                 : kind == pfPreview ? QStringLiteral("Print Preview")
                                     : QStringLiteral("Print"));
  auto* row = new QHBoxLayout(this);
  auto* settings = new QVBoxLayout;
  row->addLayout(settings);

  auto* marginGroup = new QGroupBox(QStringLiteral("Margins"), this);
  auto* marginForm = new QFormLayout(marginGroup);
  const char* const sides[4] = {"Left:", "Top:", "Right:", "Bottom:"};
  // The order left, top, right, bottom is shared with the Margins array of the parameters and with
  // Request; the three must change together.
  for (int i = 0; i < 4; ++i) {
    margins_[i] = InchBox(marginGroup, 50);
    marginForm->addRow(QString::fromLatin1(sides[i]), margins_[i]);
  }
  settings->addWidget(marginGroup);

  auto* layoutGroup = new QGroupBox(QStringLiteral("Picture"), this);
  auto* layoutForm = new QFormLayout(layoutGroup);
  position_ = ChoiceBox(layoutGroup, kPositions);
  layoutForm->addRow(QStringLiteral("Position:"), position_);
  size_ = ChoiceBox(layoutGroup, kSizeModes);
  layoutForm->addRow(QStringLiteral("Size:"), size_);
  specWidth_ = InchBox(layoutGroup, 1000);
  specHeight_ = InchBox(layoutGroup, 1000);
  layoutForm->addRow(QStringLiteral("Width:"), specWidth_);
  layoutForm->addRow(QStringLiteral("Height:"), specHeight_);
  gamma_ = new QDoubleSpinBox(layoutGroup);
  // The lower bound keeps a gamma of zero from reaching the print code.
  gamma_->setRange(0.1, 10);
  gamma_->setDecimals(2);
  gamma_->setSingleStep(0.1);
  layoutForm->addRow(QStringLiteral("Gamma:"), gamma_);
  settings->addWidget(layoutGroup);
  settings->addStretch(1);

  auto* buttons = new QDialogButtonBox(Qt::Vertical, this);
  auto* setup = buttons->addButton(QStringLiteral("Page Setup..."), QDialogButtonBox::ActionRole);
  print_ = buttons->addButton(kind == pfPreview ? QStringLiteral("Print...") : QStringLiteral("Print"),
                              QDialogButtonBox::AcceptRole);
  print_->setDefault(true);
  buttons->addButton(kind == pfPreview ? QStringLiteral("Close") : QStringLiteral("Cancel"),
                     QDialogButtonBox::RejectRole);
  settings->addWidget(buttons);
  connect(setup, &QPushButton::clicked, this, &TPrintPreviewForm::PageSetup);
  // Accepting is printing: the dialog closes with OK once the page went out.
  connect(print_, &QPushButton::clicked, this, [this] {
    if (PrintPage()) accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* pageColumn = new QVBoxLayout;
  page_ = new QLabel(this);
  page_->setObjectName(QStringLiteral("PreviewPage"));
  page_->setAlignment(Qt::AlignCenter);
  page_->setMinimumSize(PreviewRoom());
  page_->setStyleSheet(QStringLiteral("background-color: #808080;"));
  pageColumn->addWidget(page_, 1);
  note_ = new QLabel(this);
  note_->setObjectName(QStringLiteral("PreviewNote"));
  note_->setWordWrap(true);
  pageColumn->addWidget(note_);
  row->addLayout(pageColumn, 1);

  // The preview label, the note and the print button must exist by now: ReadParams ends in
  // SizeModeChanged, which draws the preview and touches all three. The signals are connected
  // afterwards, so filling the controls sets off no slots.
  ReadParams();
  for (QDoubleSpinBox* b : {margins_[0], margins_[1], margins_[2], margins_[3], specWidth_, specHeight_, gamma_})
    connect(b, &QDoubleSpinBox::valueChanged, this, &TPrintPreviewForm::UpdatePreview);
  connect(position_, &QComboBox::currentIndexChanged, this, &TPrintPreviewForm::UpdatePreview);
  connect(size_, &QComboBox::currentIndexChanged, this, &TPrintPreviewForm::SizeModeChanged);
  UpdatePreview();
}

QSize TPrintPreviewForm::PreviewRoom() const { return kind_ == pfPreview ? QSize(480, 600) : QSize(260, 330); }

void TPrintPreviewForm::ReadParams() {
  const TIOPrintPreviewParams& p = io_.PrintPreviewParams;
  reading_ = true;
  for (int i = 0; i < 4; ++i) margins_[i]->setValue(p.Margins[i]);
  // Stored indexes past the end of a list fall back to its last choice.
  position_->setCurrentIndex(std::min<int>(p.PositionIndex, 8));
  size_->setCurrentIndex(std::min<int>(p.SizeMode, 3));
  // StoreParams writes -1 for a size that was not in use; here that becomes 0, which
  // SizeModeChanged takes as not given yet.
  specWidth_->setValue(std::max(0.0, p.SpecWidth));
  specHeight_->setValue(std::max(0.0, p.SpecHeight));
  gamma_->setValue(p.Gamma);
  // Cleared before the call below, because SizeModeChanged neither fills in a missing size nor
  // redraws while it is set.
  reading_ = false;
  SizeModeChanged();
}

void TPrintPreviewForm::SizeModeChanged() {
  const bool given = size_->currentIndex() == 3;
  specWidth_->setEnabled(given);
  specHeight_->setEnabled(given);
  // Both boxes must be zero, so a size with just one side typed in is left alone.
  if (given && !reading_ && specWidth_->value() <= 0 && specHeight_->value() <= 0 && io_.GetIEBitmap()) {
    // A first given size starts at the picture's own size.
    const TIEBitmap& b = *io_.GetIEBitmap();
    // A resolution of 1 or less counts as not set and the default is used. A picture 1800 pixels
    // wide at 300 dpi starts at 6.00 in.
    const double dpiX = io_.Params->DpiX > 1 ? io_.Params->DpiX : DefaultDpiX;
    const double dpiY = io_.Params->DpiY > 1 ? io_.Params->DpiY : DefaultDpiY;
    // Without this the two setValue calls would each redraw, the first with the new width and the
    // old height. The single redraw comes at the end.
    reading_ = true;
    specWidth_->setValue(b.Width / dpiX);
    specHeight_->setValue(b.Height / dpiY);
    reading_ = false;
  }
  UpdatePreview();
}

TIEPrintRequest TPrintPreviewForm::Request() const {
  TIEPrintRequest r;
  r.MarginLeft = margins_[0]->value();
  r.MarginTop = margins_[1]->value();
  r.MarginRight = margins_[2]->value();
  r.MarginBottom = margins_[3]->value();
  // "Center right" is index 5: 5 / 3 = 1 is the middle row and 5 % 3 = 2 the right column.
  r.VerticalPos = uint8_t(position_->currentIndex() / 3);
  r.HorizontalPos = uint8_t(position_->currentIndex() % 3);
  r.Size = uint8_t(size_->currentIndex());
  // -1 marks the size as not given, so numbers left in the disabled boxes have no part in the
  // other modes.
  r.SpecWidth = r.Size == 3 ? specWidth_->value() : -1.0;
  r.SpecHeight = r.Size == 3 ? specHeight_->value() : -1.0;
  r.Gamma = gamma_->value();
  return r;
}

void TPrintPreviewForm::StoreParams() {
  TIOPrintPreviewParams& p = io_.PrintPreviewParams;
  for (int i = 0; i < 4; ++i) p.Margins[i] = margins_[i]->value();
  p.PositionIndex = uint8_t(position_->currentIndex());
  p.SizeMode = uint8_t(size_->currentIndex());
  // Taken from the request rather than the boxes, so that a size is stored only when mode 3 uses
  // it.
  const TIEPrintRequest r = Request();
  p.SpecWidth = r.SpecWidth;
  p.SpecHeight = r.SpecHeight;
  p.Gamma = r.Gamma;
}

void TPrintPreviewForm::UpdatePreview() {
  if (reading_) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const QSize room = PreviewRoom();
  QImage image;
  // The one call both draws into image and reports whether the layout works. It runs on the UI
  // thread, hence the wait cursor.
  const TIEPrintLayout layout = QtPreviewPrintImage(io_, image, room.width(), room.height(), nullptr, Request());
  QApplication::restoreOverrideCursor();
  preview_ = image;
  // With no image the message takes the place of the page. An image can also come with a layout
  // that is not Ok; then the page is shown, the note below says why, and printing is disabled.
  if (preview_.isNull())
    page_->setText(QString::fromStdString(layout.Message));
  else
    page_->setPixmap(QPixmap::fromImage(preview_));
  note_->setText(layout.Ok ? QString() : QString::fromStdString(layout.Message));
  print_->setEnabled(layout.Ok);
}

void TPrintPreviewForm::PageSetup() {
  // Works directly on the printer object that PrintPage uses later, so an accepted page format
  // holds for the printing too.
  QPageSetupDialog setup(&ApplicationPrinter(), this);
  if (setup.exec() == QDialog::Accepted) UpdatePreview();
}

bool TPrintPreviewForm::PrintPage() {
  QPrinter& printer = ApplicationPrinter();
  bool chosen;
  if (PrinterChoiceHook) {
    chosen = PrinterChoiceHook(printer);
  } else {
    QPrintDialog choice(&printer, this);
    chosen = choice.exec() == QDialog::Accepted;
  }
  if (!chosen) return false;
  printer.setDocName(taskName_.isEmpty() ? QStringLiteral("Lumaforge") : taskName_);
  const TIEPrintRequest r = Request();
  // Declared outside the block so that the result outlives the job. The block ends the job and
  // restores the cursor before a message box can open.
  TIEPrintLayout layout;
  {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    TQtPrintJob job(printer);
    if (job.IsOpen())
      layout = io_.PrintImage(nullptr, r.MarginLeft, r.MarginTop, r.MarginRight, r.MarginBottom, r.VerticalPos,
                              r.HorizontalPos, r.Size, r.SpecWidth, r.SpecHeight, r.Gamma);
    else
      layout.Message = "The printer could not be started";
    QApplication::restoreOverrideCursor();
  }
  if (!layout.Ok) {
    QMessageBox::warning(
        this, windowTitle(),
        QStringLiteral("The picture was not printed: %1.").arg(QString::fromStdString(layout.Message)));
    return false;
  }
  printed_ = true;
  return true;
}

bool TPrintPreviewForm::Run(TViruzIvIO& io, uint8_t kind, const std::string& taskName, bool /*flag*/,
                            const std::string& caption) {
  // Checked before the cast below, so that only the two known kinds become a TPrintFormKind.
  if (kind > pfPreview) return false;
  TPrintPreviewForm form(DialogOwner(), io, TPrintFormKind(kind), QString::fromStdString(taskName),
                         QString::fromStdString(caption));
  if (kind == pfPreview) form.move(0, 0);  // the full form opens at the screen's top left
  const int answer = ExecHook ? ExecHook(form) : form.exec();
  // Done whatever the answer was: margins and layout changed in a form that is then closed without
  // printing are still there next time.
  form.StoreParams();
  // Both are needed: an ExecHook may answer Accepted without a page having been printed.
  return answer == QDialog::Accepted && form.printed_;
}
