#include "app/dialogs/decorationdialogs.h"

#include <QColorDialog>
#include <QFormLayout>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/childform.h"
#include "imagemodel/iehelpers.h"
#include "processing/ieproc.h"

TShadowForm::TShadowForm(TMainForm* main, TChildForm* document)
    : TAdjustDialog(main, document, dkShadow, QStringLiteral("Picture Shadow"), "Picture Shadow") {
  auto* form = new QFormLayout;
  TopArea()->addLayout(form);
  width_ = NewSpinBox(this, "WidthEdit", 0, 20, 4);
  horz_ = NewSpinBox(this, "HorzEdit", -10, 10, 4);
  vert_ = NewSpinBox(this, "VertEdit", -10, 10, 4);
  form->addRow(QStringLiteral("Shadow width:"), width_);
  form->addRow(QStringLiteral("Horizontal offset:"), horz_);
  form->addRow(QStringLiteral("Vertical offset:"), vert_);
  picker_ = new QToolButton(this);
  picker_->setObjectName(QStringLiteral("ColorPicker"));
  picker_->setFixedSize(17, 17);
  picker_->setAutoRaise(false);
  form->addRow(QStringLiteral("Color:"), picker_);
  SetShadowColor(Qt::black);
  connect(picker_, &QToolButton::clicked, this, &TShadowForm::ColorPickerClick);
  UseApplyButton();
  // The picture stays on this document until OK or Cancel.
  setModal(true);
}

void TShadowForm::SetShadowColor(const QColor& color) {
  color_ = color;
  picker_->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: 1px solid gray; }").arg(color.name()));
}

void TShadowForm::ColorPickerClick() {
  const QColor chosen = QColorDialog::getColor(color_, this, QStringLiteral("Set color"));
  if (chosen.isValid()) SetShadowColor(chosen);
}

void TShadowForm::ApplyOperation(TViruzIvProc& proc) {
  const TColor colour = TRGB2TColor(TRGB{uint8_t(color_.blue()), uint8_t(color_.green()), uint8_t(color_.red())});
  proc.AddSoftShadow(width_->value(), horz_->value(), vert_->value(), true, colour, 100);
}
