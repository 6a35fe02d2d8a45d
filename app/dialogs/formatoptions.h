#pragma once
// The format-parameters dialog: one page per format with the options its
// writer takes, shown for the pages the IO component asks for. It edits
// the component's parameters only when accepted.

#include <cstdint>

#include <QDialog>

#include "imagemodel/iedefs.h"

class QCheckBox;
class QComboBox;
class QSpinBox;
class QTabWidget;
class TIOParamsVals;
class TViruzIvIO;

class TFormatOptionsDialog : public QDialog {
  Q_OBJECT
 public:
  // picture: the pixel format of the picture to save, which decides the
  // TIFF compressions offered.
  TFormatOptionsDialog(QWidget* parent, TIOParamsVals& params, uint16_t pages, TIEPixelFormat picture = ie24RGB);

  // Writes the controls back into the parameters (what OK does).
  void Store();
  QTabWidget* Pages() const { return tabs_; }
  QSpinBox* JpegQuality() const { return jpegQuality_; }
  QSpinBox* PngCompression() const { return pngCompression_; }
  QComboBox* BmpCompression() const { return bmpCompression_; }
  QComboBox* TiffCompression() const { return tiffCompression_; }

  // The IO component's hook: shows the dialog modally over the active
  // window.
  static bool Show(TViruzIvIO& io, uint16_t pages);

 private:
  TIOParamsVals& params_;
  QTabWidget* tabs_;
  QSpinBox* jpegQuality_ = nullptr;
  QSpinBox* jpegSmooth_ = nullptr;
  QComboBox* jpegDct_ = nullptr;
  QCheckBox* jpegProgressive_ = nullptr;
  QCheckBox* jpegOptimal_ = nullptr;
  QSpinBox* pngCompression_ = nullptr;
  QComboBox* pngFilter_ = nullptr;
  QCheckBox* pngInterlaced_ = nullptr;
  QComboBox* bmpCompression_ = nullptr;
  QComboBox* bmpVersion_ = nullptr;
  QCheckBox* bmpAlpha_ = nullptr;
  QComboBox* tiffCompression_ = nullptr;
};
