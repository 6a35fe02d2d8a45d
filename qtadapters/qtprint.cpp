/*
 * Carries page drawing to Qt as BGR888 bands, painted either on a print device or into an RGB32
 * preview image. An open TQtPrintJob registers itself in currentJob, where the canvas hook set by
 * InstallQtPrinting finds it; without a job the hook gives null. The metrics and reset hooks work
 * on the one ApplicationPrinter, whichever printer the job paints on. currentJob has no lock, so
 * jobs and hooks belong on one thread.
 */
#include "qtadapters/qtprint.h"

#include <QList>
#include <QPen>
#include <memory>

namespace {

// The print job in progress (GUI thread only).
TQtPrintJob* currentJob = nullptr;

TIEPrintLayout NoPreview() {
  TIEPrintLayout layout;
  layout.Message = "There is no printer to print on";
  return layout;
}

}  // namespace

// A painter has no device until begin succeeds and after end, so the four getters answer 0 then.
double TQtPrintCanvas::GetDpiX() const { return painter_.device() ? painter_.device()->logicalDpiX() : 0; }
double TQtPrintCanvas::GetDpiY() const { return painter_.device() ? painter_.device()->logicalDpiY() : 0; }
int32_t TQtPrintCanvas::GetPixelWidth() const { return painter_.device() ? painter_.device()->width() : 0; }
int32_t TQtPrintCanvas::GetPixelHeight() const { return painter_.device() ? painter_.device()->height() : 0; }

bool TQtPrintCanvas::DrawBand(int32_t x, int32_t y, int32_t width, int32_t rows, const uint8_t* pixels,
                              int64_t stride) {
  if (!painter_.isActive()) return false;
  // Wraps the caller's rows without a copy; they need to stay valid only during this call.
  const QImage band(pixels, width, rows, qsizetype(stride), QImage::Format_BGR888);
  // A PDF page (the spool format of printing here) would otherwise store
  // the bands as JPEG: the page is to show the pixels the preview showed.
  const bool lossless = painter_.testRenderHint(QPainter::LosslessImageRendering);
  painter_.setRenderHint(QPainter::LosslessImageRendering, true);
  painter_.drawImage(QPoint(x, y), band);
  // The painter belongs to the caller, so its hint goes back to what it was.
  painter_.setRenderHint(QPainter::LosslessImageRendering, lossless);
  return true;
}

bool TQtPreviewImage::DrawBand(int32_t x, int32_t y, int32_t width, int32_t rows, const uint8_t* pixels,
                               int64_t stride) {
  if (image_.isNull()) return false;
  QPainter painter(&image_);
  painter.drawImage(QPoint(x, y), QImage(pixels, width, rows, qsizetype(stride), QImage::Format_BGR888));
  return true;
}

// Builds the new page aside and swaps it in only when it could be made, so a failure leaves the
// old picture and resolution in place.
bool TQtPreviewImage::Reset(int32_t width, int32_t height, int32_t dpiX, int32_t dpiY) {
  QImage image(width, height, QImage::Format_RGB32);
  if (image.isNull()) return false;
  image.fill(Qt::white);
  // Dots per inch to dots per metre, rounded: 96 / 0.0254 is 3779.53, stored as 3780.
  image.setDotsPerMeterX(int(dpiX / 0.0254 + 0.5));
  image.setDotsPerMeterY(int(dpiY / 0.0254 + 0.5));
  image_ = std::move(image);
  dpiX_ = dpiX;
  dpiY_ = dpiY;
  return true;
}

void TQtPreviewImage::DrawMarginFrame(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  if (image_.isNull() || right - left < 1 || bottom - top < 1) return;
  QPainter painter(&image_);
  // The frame inverts what lies under it, so it shows on the picture and on
  // the white page alike.
  painter.setCompositionMode(QPainter::RasterOp_NotDestination);
  // Width 0 is a cosmetic pen, one pixel wide; the dashes below are 6 pixels on and 2 off.
  QPen pen(Qt::black, 0);
  pen.setDashPattern(QList<qreal>{6, 2});
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  // An outline covers one pixel more than the rectangle's size, hence the - 1: left 10 and right
  // 110 give width 99 and mark columns 10 to 109.
  painter.drawRect(QRect(left, top, right - left - 1, bottom - top - 1));
}

TIEPrinterMetrics QtPrinterMetrics(QPrinter& printer) {
  return TIEPrinterMetrics{printer.width(), printer.height(), printer.logicalDpiX(), printer.logicalDpiY()};
}

TIEPrintLayout QtPreviewPrintImage(TViruzIvIO& io, QImage& image, int32_t maxWidth, int32_t maxHeight,
                                   QPrinter* printer, const TIEPrintRequest& request) {
  const TIEPrinterMetrics metrics = QtPrinterMetrics(printer ? *printer : ApplicationPrinter());
  if (metrics.PixelWidth <= 0 || metrics.PixelHeight <= 0) return NoPreview();
  TQtPreviewImage preview;
  const TIEPrintLayout layout =
      io.PreviewPrintImage(preview, maxWidth, maxHeight, &metrics, request.MarginLeft, request.MarginTop,
                           request.MarginRight, request.MarginBottom, request.VerticalPos, request.HorizontalPos,
                           request.Size, request.SpecWidth, request.SpecHeight, request.Gamma);
  // Shares the preview's pixels instead of copying them; they outlive `preview` through QImage's
  // reference count.
  if (!preview.Image().isNull()) image = preview.Image();
  return layout;
}

QPrinter& ApplicationPrinter() {
  static QPrinter printer(QPrinter::HighResolution);
  return printer;
}

TQtPrintJob::TQtPrintJob(QPrinter& printer) : printer_(printer), canvas_(painter_) {
  // A job that could not begin is not registered, so an earlier open job stays the current one.
  if (painter_.begin(&printer_)) currentJob = this;
}

TQtPrintJob::~TQtPrintJob() {
  // Another job may have registered since; its entry must survive this one's end.
  if (currentJob == this) currentJob = nullptr;
  if (painter_.isActive()) painter_.end();
}

bool TQtPrintJob::NewPage() { return painter_.isActive() && printer_.newPage(); }

void InstallQtPrinting() {
  PrinterCanvasHook = []() -> TIEPrintCanvas* { return currentJob ? &currentJob->Canvas() : nullptr; };
  PrinterMetricsHook = [](TIEPrinterMetrics& metrics) {
    metrics = QtPrinterMetrics(ApplicationPrinter());
    return metrics.PixelWidth > 0 && metrics.PixelHeight > 0;
  };
  ResetPrinterHook = []() {
    QPrinter& printer = ApplicationPrinter();
    const int copies = printer.copyCount();
    const QPageLayout::Orientation orientation = printer.pageLayout().orientation();
    const QString title = printer.docName();
    // The settings read above are written back after the printer is selected again, so that they
    // outlast the reset.
    printer.setPrinterName(printer.printerName());
    printer.setCopyCount(copies);
    printer.setPageOrientation(orientation);
    printer.setDocName(title);
  };
}
