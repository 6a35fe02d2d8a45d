#pragma once
// TAdjustDialog: the protocol every adjustment dialog follows. Opening
// saves one named undo entry on its document; releasing a slider (with
// Preview ticked) restores the picture from that entry and applies the
// dialog's operation with the current values; OK keeps the result (the
// entry stays, the redo list is cleared, the document is marked modified);
// Cancel, and closing the title bar, restore the picture and drop the
// entry. A dialog with an Apply button in place of Preview applies only
// when Apply is pressed, and its OK keeps what the last Apply made. A
// dialog belongs to the document that was active when it opened and
// closes with it.
//
// The dialog knows its entry by identity and touches no other. A picture
// under 2 x 2 pixels gets no entry: the dialog then keeps a copy of the
// picture it found, previews from it and puts it back on Cancel (OK leaves
// no entry, as for any edit of so small a picture). When the entry was due
// and could not be stored, the dialog does not open (Opened() is false).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QDialog>
#include <QPointer>
#include <QSize>

#include "app/settings.h"

class QCheckBox;
class QDialogButtonBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QSlider;
class QSpinBox;
class QVBoxLayout;
class TChildForm;
class TIEBitmap;
class TDocumentHost;
class TViruzIvProc;

// The size of a picture fitted into a box for a dialog's thumbnail: a
// picture at least as tall as wide takes the box's height, another the
// box's width; the other side is scaled and rounded half to even (at
// least 1). {0, 0} for an empty picture.
QSize FittedSize(int width, int height, int boxWidth, int boxHeight);

// The document's picture scaled to the size `sizeOf` gives for it, by
// taking the nearest pixel, as ie24RGB; nullptr without a picture.
std::unique_ptr<TIEBitmap> ScaledCopy(TChildForm* document, QSize (*sizeOf)(int, int));

// An integer spin box of a dialog, named and set to its range and start.
QSpinBox* NewSpinBox(QWidget* parent, const char* name, int minimum, int maximum, int start);

class TAdjustDialog : public QDialog {
  Q_OBJECT
 public:
  TAdjustDialog(TDocumentHost* host, TChildForm* document, TDialogKind kind, const QString& caption,
                std::string undoCaption);
  ~TAdjustDialog() override;

  TChildForm* Document() const { return document_; }
  // False when the dialog could keep neither its undo entry nor a copy of
  // the picture: it touched nothing and must not be shown.
  bool Opened() const { return !refused_; }
  QCheckBox* PreviewBox() const { return preview_; }
  // Null unless the dialog uses an Apply button.
  QPushButton* ApplyButton() const { return apply_; }
  QSlider* Slider(int index) const { return sliders_.at(size_t(index)).slider; }
  QLabel* ValueLabel(int index) const { return sliders_.at(size_t(index)).label; }
  int SliderValue(int index) const;

  // The OK and Cancel buttons' work.
  void Commit();
  void Cancel();

 protected:
  // A slider with its title and value label; format turns the value into
  // the label's text (decimal when unset).
  QSlider* AddSlider(const char* objectName, const QString& title, int minimum, int maximum, int start,
                     std::function<QString(int)> format = {});
  // Puts an Apply button in place of the Preview box: slider releases then
  // apply nothing, Apply restores the untouched picture and applies.
  void UseApplyButton();
  // The place above the sliders for a subclass's own widgets.
  QVBoxLayout* TopArea() const { return top_; }
  // Applies the dialog's operation with the current values.
  virtual void ApplyOperation(TViruzIvProc& proc) = 0;
  // Every change of a slider, also while dragging.
  virtual void SliderChanged(int index) {}
  // The release of a slider, before the preview it brings.
  virtual void SliderReleased(int index) {}
  // Restores the untouched picture, and applies the operation when `apply`.
  void Preview(bool apply);
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Escape is Cancel.
  void reject() override;

 private:
  struct Row {
    QSlider* slider;
    QLabel* label;
    std::function<QString(int)> format;
  };
  void Finish();
  // Puts back the picture the dialog found: from its undo entry, or from
  // its own copy.
  void RestoreUntouched(TViruzIvProc& proc);
  // A mouse-button release over slider `row`: the dialog's release work,
  // then the preview when Preview is ticked.
  void ReleasedOver(int row);

  TDocumentHost* host_;
  QPointer<TChildForm> document_;
  TDialogKind kind_;
  std::string undoCaption_;
  int savedUndoLimit_ = 0;
  // The identity (TIEUndoEntryId) of the entry saved on opening, 0 for
  // none; the copy kept in its place.
  uint64_t entry_ = 0;
  std::unique_ptr<TIEBitmap> untouched_;
  bool refused_ = false;
  std::vector<Row> sliders_;
  QVBoxLayout* top_;
  QGridLayout* grid_;
  QCheckBox* preview_;
  QDialogButtonBox* buttons_;
  QPushButton* apply_ = nullptr;
  bool finished_ = false;
};
