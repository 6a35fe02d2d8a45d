#pragma once
// The print dialogs around the IO component's print layout: the compact
// print form (a small page preview with the layout settings and Print) and
// the full print-preview form (a large page preview, the same settings,
// Page Setup and Print). Both draw the page through PreviewPrintImage,
// print through PrintImage on the application's printer and keep their
// settings in the component's PrintPreviewParams.

#include <cstdint>
#include <functional>
#include <string>

#include <QDialog>
#include <QImage>

#include "imageio/printlayout.h"

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPrinter;
class QPushButton;
class TViruzIvIO;

// The dialog kinds of DoPrintPreviewDialog.
enum TPrintFormKind : uint8_t { pfPrint = 0, pfPreview = 1 };

class TPrintPreviewForm : public QDialog {
  Q_OBJECT
 public:
  TPrintPreviewForm(QWidget* parent, TViruzIvIO& io, TPrintFormKind kind, const QString& taskName,
                    const QString& caption);

  // The layout the controls describe.
  TIEPrintRequest Request() const;
  // Draws the page preview again from the controls.
  void UpdatePreview();
  const QImage& PreviewImage() const { return preview_; }
  // The largest size the preview is drawn in.
  QSize PreviewRoom() const;
  // Lets the user choose the printer (PrinterChoiceHook when set), then
  // prints the page; true when it was printed. Failures are said in a
  // message box.
  bool PrintPage();
  // The page setup dialog on the application's printer; the preview
  // follows the new page.
  void PageSetup();
  // Writes the controls into the component's PrintPreviewParams.
  void StoreParams();

  QDoubleSpinBox* MarginBox(int i) const { return margins_[i]; }  // left, top, right, bottom
  QComboBox* PositionBox() const { return position_; }
  QComboBox* SizeBox() const { return size_; }
  QDoubleSpinBox* SpecWidthBox() const { return specWidth_; }
  QDoubleSpinBox* SpecHeightBox() const { return specHeight_; }
  QDoubleSpinBox* GammaBox() const { return gamma_; }
  QPushButton* PrintButton() const { return print_; }
  TViruzIvIO& IO() const { return io_; }

  // Tests answer here instead of the modal run (the answer is exec's).
  static inline std::function<int(TPrintPreviewForm&)> ExecHook;
  // Tests choose the printer here instead of the print dialog: the printer
  // to set up, the answer whether to print.
  static inline std::function<bool(QPrinter&)> PrinterChoiceHook;
  // Runs the dialog of `kind` on the component: the app's
  // PrintPreviewDialogHook. True when the page was printed.
  static bool Run(TViruzIvIO& io, uint8_t kind, const std::string& taskName, bool flag, const std::string& caption);

 private:
  void ReadParams();
  void SizeModeChanged();

  TViruzIvIO& io_;
  TPrintFormKind kind_;
  QString taskName_;
  QImage preview_;
  QLabel* page_ = nullptr;
  QLabel* note_ = nullptr;
  QDoubleSpinBox* margins_[4] = {};
  QComboBox* position_ = nullptr;
  QComboBox* size_ = nullptr;
  QDoubleSpinBox* specWidth_ = nullptr;
  QDoubleSpinBox* specHeight_ = nullptr;
  QDoubleSpinBox* gamma_ = nullptr;
  QPushButton* print_ = nullptr;
  bool printed_ = false;
  bool reading_ = false;
};
