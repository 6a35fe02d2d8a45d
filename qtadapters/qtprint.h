#pragma once
// Printing through Qt Print Support: the IO component's print canvas over
// a QPainter (a QPrinter's page, a QPdfWriter's, any paint device), the
// page preview drawn into a QImage, the application's printer and the
// print job that PrintImage uses when it is given no canvas.

#include <QImage>
#include <QPainter>
#include <QPrinter>

#include "imageio/printrender.h"
#include "imageio/viruzivio.h"

// A print canvas over a painter that is active on a paint device. The page
// is the device's drawable area at its logical resolution: on a QPrinter
// the printable area, or the whole paper with full-page printing.
class TQtPrintCanvas : public TIEPrintCanvas {
 public:
  explicit TQtPrintCanvas(QPainter& painter) : painter_(painter) {}
  double GetDpiX() const override;
  double GetDpiY() const override;
  int32_t GetPixelWidth() const override;
  int32_t GetPixelHeight() const override;
  bool DrawBand(int32_t x, int32_t y, int32_t width, int32_t rows, const uint8_t* pixels, int64_t stride) override;

 private:
  QPainter& painter_;
};

// The page preview's picture: a QImage (Format_RGB32) at the preview's
// resolution.
class TQtPreviewImage : public TIEPrintPreviewSurface {
 public:
  double GetDpiX() const override { return dpiX_; }
  double GetDpiY() const override { return dpiY_; }
  int32_t GetPixelWidth() const override { return image_.width(); }
  int32_t GetPixelHeight() const override { return image_.height(); }
  bool DrawBand(int32_t x, int32_t y, int32_t width, int32_t rows, const uint8_t* pixels, int64_t stride) override;
  bool Reset(int32_t width, int32_t height, int32_t dpiX, int32_t dpiY) override;
  void DrawMarginFrame(int32_t left, int32_t top, int32_t right, int32_t bottom) override;

  const QImage& Image() const { return image_; }

 private:
  QImage image_;
  int32_t dpiX_ = 0, dpiY_ = 0;
};

// A printer's page as the layout sees it: the painter's area in device
// pixels and the printer's resolution.
TIEPrinterMetrics QtPrinterMetrics(QPrinter& printer);

// The page preview of `printer` (the application's printer when nullptr)
// for the IO component's picture, drawn into `image`, no larger than
// maxWidth x maxHeight. The image is left as it was when there is no
// preview; the answer is the picture's layout on the preview.
TIEPrintLayout QtPreviewPrintImage(TViruzIvIO& io, QImage& image, int32_t maxWidth, int32_t maxHeight,
                                   QPrinter* printer, const TIEPrintRequest& request);

// The application's printer, made on first use at the printer's own
// resolution. Used from the GUI thread only.
QPrinter& ApplicationPrinter();

// A print job on a printer: begins painting on it (the caller checks
// IsOpen) and, while it is open, is the job in progress whose page
// PrintImage draws on when it is given no canvas (the one opened last, when
// several are). Ends the job when destroyed.
class TQtPrintJob {
 public:
  explicit TQtPrintJob(QPrinter& printer);
  ~TQtPrintJob();
  TQtPrintJob(const TQtPrintJob&) = delete;
  TQtPrintJob& operator=(const TQtPrintJob&) = delete;

  bool IsOpen() const { return painter_.isActive(); }
  TQtPrintCanvas& Canvas() { return canvas_; }
  // Starts the next page; false when the printer refuses.
  bool NewPage();

 private:
  QPrinter& printer_;
  QPainter painter_;
  TQtPrintCanvas canvas_;
};

// Sets the IO component's printer hooks (PrinterCanvasHook,
// PrinterMetricsHook, ResetPrinterHook) to the application's printer and
// its print job in progress.
void InstallQtPrinting();
