#pragma once
// Drawing a picture on a printed page or on its preview. The surfaces are
// interfaces: the Qt adapters (a printer's page, a PDF, a QImage) live in
// qtadapters/ and the core never sees Qt.
//
// A page at printer resolution is large (8.5 x 11 inches at 600 dpi is
// 5100 x 6600 pixels, 100 MB at 24 bits), so the picture is never rendered
// whole at device size: it is resampled and drawn in horizontal bands of a
// bounded number of bytes, and only the part that falls on the page is
// computed.

#include <cstdint>
#include <functional>
#include <string>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iesystem.h"
#include "imagemodel/ieresamplefilter.h"

// A surface a print is drawn on: a printer's page, a PDF page, a preview.
class TIEPrintCanvas {
 public:
  virtual ~TIEPrintCanvas() = default;
  // Device pixels per inch.
  virtual double GetDpiX() const = 0;
  virtual double GetDpiY() const = 0;
  // The drawable page in device pixels.
  virtual int32_t GetPixelWidth() const = 0;
  virtual int32_t GetPixelHeight() const = 0;
  // Draws `rows` rows of `width` pixels, one device pixel each, with their
  // top-left corner at device pixel (x, y). A pixel is 3 bytes (blue, green,
  // red); rows follow each other `stride` bytes apart, top first. The
  // pixels are valid only during the call. False stops the print.
  virtual bool DrawBand(int32_t x, int32_t y, int32_t width, int32_t rows, const uint8_t* pixels, int64_t stride) = 0;
};

// The picture a page preview is drawn into.
class TIEPrintPreviewSurface : public TIEPrintCanvas {
 public:
  // Becomes width x height white pixels at dpiX x dpiY. False when the
  // memory cannot be had.
  virtual bool Reset(int32_t width, int32_t height, int32_t dpiX, int32_t dpiY) = 0;
  // The margin frame: a dashed one-pixel outline that inverts the pixels
  // under it, from (left, top) to (right, bottom), the right and bottom
  // edges excluded as in a rectangle drawn on a device.
  virtual void DrawMarginFrame(int32_t left, int32_t top, int32_t right, int32_t bottom) = 0;
};

// A printer's page: its size in device pixels and its resolution.
struct TIEPrinterMetrics {
  int32_t PixelWidth = 0, PixelHeight = 0;
  int32_t DpiX = 0, DpiY = 0;
};

// The largest band a print draws at once.
constexpr int64_t kPrintBandBytes = int64_t(8) << 20;

// Draws the whole picture stretched onto the device rectangle (x, y,
// width, height) of the canvas, clipped to the canvas's page, in
// horizontal bands of at most bandBytes (one row when a row is larger).
// With rfNone every device pixel takes its nearest picture pixel;
// otherwise the picture is resampled with the filter: the kernel filters
// as they are, every other one as the box kernel (the average of the
// pixels each device pixel covers, what rfFastLinear does when reducing),
// since only the kernel filters can hand out their result row by row; a
// rectangle more than four times the page's width or height is drawn
// unfiltered, as its rows lie nearly all off the page. A
// gamma other than 1 corrects the drawn levels; it must be above 0. Any
// pixel format prints; pixels the alpha channel makes see-through are
// composed over the white paper (an opaque alpha channel changes
// nothing). False when the
// picture is empty, memory cannot be had or the canvas stops the print.
bool RenderPrintBands(TIEBitmap& picture, TIEPrintCanvas& canvas, int32_t x, int32_t y, int32_t width, int32_t height,
                      TResampleFilter filter, double gamma, int64_t bandBytes = kPrintBandBytes);

class TViruzIvIO;

// The print surfaces of the application, set by the app at start-up (the
// core has no printer of its own):
// - the canvas of the print job that is open on the application's printer
//   (nullptr when none is open), used by PrintImage when given no canvas;
// - the application printer's page (false when there is no printer), used
//   by PreviewPrintImage when given no printer;
// - re-selecting the application's current printer, keeping its copies,
//   orientation and title, before a print dialog opens (ResetPrinterHook
//   of iesystem.h, the one ResetPrinter calls);
// - the print dialogs: kind 0 the print dialog with preview, kind 1 the
//   print-preview dialog; true when the user closes it with OK.
inline std::function<TIEPrintCanvas*()> PrinterCanvasHook;
inline std::function<bool(TIEPrinterMetrics& metrics)> PrinterMetricsHook;
using TIEPrintDialogHook = std::function<bool(TViruzIvIO& io, uint8_t dialogKind, const std::string& taskName,
                                              bool flag, const std::string& caption)>;
inline TIEPrintDialogHook PrintPreviewDialogHook;
