#pragma once
// The decoration dialogs. The picture shadow follows TAdjustDialog's
// protocol with an Apply button: the entry saved on opening is the
// untouched picture each Apply starts from, OK keeps what the last Apply
// made, Cancel brings the untouched picture back.

#include <QColor>

#include "app/dialogs/adjustdialog.h"

class QSpinBox;
class QToolButton;

class TShadowForm : public TAdjustDialog {
  Q_OBJECT
 public:
  TShadowForm(TMainForm* main, TChildForm* document);

  QSpinBox* WidthEdit() const { return width_; }
  QSpinBox* HorzEdit() const { return horz_; }
  QSpinBox* VertEdit() const { return vert_; }
  QToolButton* ColorPicker() const { return picker_; }
  QColor ShadowColor() const { return color_; }
  void SetShadowColor(const QColor& color);

 protected:
  void ApplyOperation(TViruzIvProc& proc) override;

 private:
  // Asks for the shadow's colour in the colour dialog.
  void ColorPickerClick();

  QSpinBox* width_;
  QSpinBox* horz_;
  QSpinBox* vert_;
  QToolButton* picker_;
  QColor color_ = Qt::black;
};
