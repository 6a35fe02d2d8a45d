#pragma once
// The geometry dialogs: resize (the picture or its canvas) and rotate by an
// amount. Both leave the document untouched until OK, which saves one named
// undo entry and changes the picture once. A dialog belongs to the document
// that was active when it opened and closes with it; closing the title bar
// is Cancel.

#include <cstdint>
#include <functional>
#include <memory>

#include <QDialog>
#include <QPointer>
#include <QString>

#include "app/settings.h"
#include "imagemodel/iedefs.h"
#include "imagemodel/ieresamplefilter.h"

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QSpinBox;
class TChildForm;
class TIEBitmap;
class TDocumentHost;
class TPictureBox;
class TViruzIvProc;

// A dialog bound to one document: it closes when the document does, and
// records its place on closing. Small dialogs stay beside the main window
// without blocking it; large ones are windows of their own.
class TDocumentDialog : public QDialog {
  Q_OBJECT
 public:
  TDocumentDialog(TDocumentHost* host, TChildForm* document, TDialogKind kind);
  TDocumentDialog(TDocumentHost* host, TChildForm* document, TWindowKind kind);
  TChildForm* Document() const { return document_; }
  // Escape is Cancel: close, not hide, so the dialog is released.
  void reject() override { close(); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  // One edit of the document: the undo entry, the change, then the redo
  // list cleared, the menus refreshed and the document marked modified.
  void Edit(const char* undoCaption, const std::function<void(TViruzIvProc&)>& change);
  TDocumentHost* host_;
  QPointer<TChildForm> document_;

 private:
  TDialogKind kind_ = dkDialogCount;
  TWindowKind windowKind_ = wkWindowCount;
};

class TResizeForm : public TDocumentDialog {
  Q_OBJECT
 public:
  TResizeForm(TDocumentHost* host, TChildForm* document);
  // 1 resizes the picture (resampling it), any other value its canvas.
  void Initialize(int mode);
  int Mode() const { return mode_; }

  QSpinBox* WidthEdit() const { return width_; }
  QSpinBox* HeightEdit() const { return height_; }
  QCheckBox* AspectRatioBox() const { return aspect_; }
  QComboBox* FilterBox() const { return filter_; }
  QLabel* FilterLabel() const { return filterLabel_; }

  // The other side kept in the proportions of the picture at opening:
  // typed × otherAtOpen / typedAtOpen, rounded half to even; 0 when the
  // side at opening is 0.
  static int64_t ProportionalSide(int64_t typed, int64_t typedAtOpen, int64_t otherAtOpen);
  // Why a picture of width × height in `format` cannot be made, or "" when
  // it can: each side 1..kMaxImageSide and the pixels within `memory`
  // bytes (no limit when memory ≤ 0).
  static QString SizeRefusal(int64_t width, int64_t height, TIEPixelFormat format, int64_t memory);
  // The resampling filter the box's text names.
  static TResampleFilter FilterByName(const QString& name);

  void Commit();
  void Cancel();

 private:
  void WidthEditChange(int value);
  void HeightEditChange(int value);

  QSpinBox* width_;
  QSpinBox* height_;
  QCheckBox* aspect_;
  QComboBox* filter_;
  QLabel* filterLabel_;
  int mode_ = 1;
  int openWidth_ = 0;
  int openHeight_ = 0;
  // Cleared while one box updates the other.
  bool update_ = false;
};

class TRotateForm : public TDocumentDialog {
  Q_OBJECT
 public:
  TRotateForm(TDocumentHost* host, TChildForm* document);
  ~TRotateForm() override;

  QSpinBox* AngleEdit() const { return angle_; }
  QSpinBox* FineEdit() const { return fine_; }
  QCheckBox* AntialiasBox() const { return antialias_; }
  // The angle in degrees: Angle + 1/10th / 10.
  double Angle() const;
  // The preview's picture: the reduced copy rotated (nullptr without a
  // document).
  TIEBitmap* PreviewPicture() const { return preview_.get(); }
  // The reduced copy the preview starts from.
  TIEBitmap* ReducedPicture() const { return reduced_.get(); }

  void Commit();
  void Cancel();

 private:
  void AngleEditChange();

  TPictureBox* box_;
  QSpinBox* angle_;
  QSpinBox* fine_;
  QCheckBox* antialias_;
  std::unique_ptr<TIEBitmap> reduced_;
  std::unique_ptr<TIEBitmap> preview_;
};
