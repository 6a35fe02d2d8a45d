// The IO component's printing: the working bitmap laid out on a page
// (printlayout.h) and drawn in bands onto a print canvas (printrender.h),
// the page preview, and the print dialogs of the app.

#include <string>

#include "imageio/printrender.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iedebuglog.h"

namespace {

// These texts serve twice: Refused writes them to the debug log and hands them to the caller in
// the layout's Message.
constexpr const char* kNoPrinter = "There is no printer to print on";
constexpr const char* kNoPicture = "There is no picture to print";
constexpr const char* kNoPreview = "The preview has no room for the page";
constexpr const char* kNotPrinted = "The picture could not be drawn on the page";

// Turns a failed step into a result: the message goes to the log under the step's name, and the
// returned layout has nothing but Message filled in. Callers must therefore check Ok before they
// use any position or size.
TIEPrintLayout Refused(const char* step, std::string message) {
  DebugLog(std::string("TViruzIvIO.") + step + ": " + message);
  TIEPrintLayout layout;
  layout.Message = std::move(message);
  return layout;
}

// The canvas given, or the page of the print job open on the app's printer.
TIEPrintCanvas* CanvasOrPrinter(TIEPrintCanvas* canvas) {
  // A canvas passed in wins over the printer. The hook may be unset or return null itself, so the
  // result has to be checked before use.
  if (canvas) return canvas;
  return PrinterCanvasHook ? PrinterCanvasHook() : nullptr;
}

}  // namespace

// Prints on the whole page of the canvas: the page size is worked out from the canvas's own pixels
// and resolution, and PrintImageEx does the rest. The canvas is resolved first because those
// measurements come from it.
TIEPrintLayout TViruzIvIO::PrintImage(TIEPrintCanvas* canvas, double marginLeft, double marginTop, double marginRight,
                                      double marginBottom, uint8_t verticalPos, uint8_t horizontalPos, uint8_t size,
                                      double specWidth, double specHeight, double gamma) {
  DebugLog("TViruzIvIO.PrintImage: begin");
  canvas = CanvasOrPrinter(canvas);
  if (!canvas) return Refused("PrintImage", kNoPrinter);
  const double dpiX = canvas->GetDpiX(), dpiY = canvas->GetDpiY();
  // Pixels over dots per inch give inches: 2400 pixels at 300 dpi make a page 8 inches wide. A
  // resolution of zero or less gives a page size of 0 instead of a division by zero, and the
  // layout step then decides what to do with it.
  const double pageWidth = dpiX > 0 ? canvas->GetPixelWidth() / dpiX : 0;
  const double pageHeight = dpiY > 0 ? canvas->GetPixelHeight() / dpiY : 0;
  // The resolved canvas is passed on, so PrintImagePosEx does not ask the printer hook a second
  // time.
  TIEPrintLayout layout = PrintImageEx(canvas, dpiX, dpiY, pageWidth, pageHeight, marginLeft, marginTop, marginRight,
                                       marginBottom, verticalPos, horizontalPos, size, specWidth, specHeight, gamma);
  DebugLog("TViruzIvIO.PrintImage: end");
  return layout;
}

// Turns margins, alignment and size mode into a position and size on the page, then lets
// PrintImagePosEx draw there. The canvas may be null here, since only that last step resolves it.
// The layout returned is the one PrintImagePosEx made, not the one computed here.
TIEPrintLayout TViruzIvIO::PrintImageEx(TIEPrintCanvas* canvas, double dpiX, double dpiY, double pageWidth,
                                        double pageHeight, double marginLeft, double marginTop, double marginRight,
                                        double marginBottom, uint8_t verticalPos, uint8_t horizontalPos, uint8_t size,
                                        double specWidth, double specHeight, double gamma) {
  DebugLog("TViruzIvIO.PrintImageEx: begin");
  if (!PrepareWorkBitmap(0)) return Refused("PrintImageEx", kNoPicture);
  TIEPrintPicture picture{WorkBitmap->Width, WorkBitmap->Height, double(Params->DpiX), double(Params->DpiY)};
  // An attached view's resolution replaces the one in the parameters, so the printed size follows
  // what the view uses.
  if (view_) {
    picture.DpiX = view_->GetDpiX();
    picture.DpiY = view_->GetDpiY();
  }
  DebugLog("TViruzIvIO.PrintImageEx: setting page sizes");
  const TIEPrintRequest request{marginLeft,    marginTop, marginRight, marginBottom, verticalPos,
                                horizontalPos, size,      specWidth,   specHeight,   gamma};
  const TIEPrintLayout layout =
      ComputePrintLayout(picture, TIEPrintPage{dpiX, dpiY, pageWidth, pageHeight}, request, PrintingFilter);
  if (!layout.Ok) return Refused("PrintImageEx", layout.Message);
  TIEPrintLayout printed = PrintImagePosEx(canvas, dpiX, dpiY, layout.X, layout.Y, layout.Width, layout.Height, gamma);
  DebugLog("TViruzIvIO.PrintImageEx: end");
  return printed;
}

// The step where printing and preview both end up drawing. It can also be called directly with a
// known position, so it repeats the checks for a picture and a canvas rather than rely on
// PrintImageEx.
TIEPrintLayout TViruzIvIO::PrintImagePosEx(TIEPrintCanvas* canvas, double dpiX, double dpiY, double x, double y,
                                           double width, double height, double gamma) {
  DebugLog("TViruzIvIO.PrintImagePosEx: begin");
  if (!PrepareWorkBitmap(0)) return Refused("PrintImagePosEx", kNoPicture);
  canvas = CanvasOrPrinter(canvas);
  if (!canvas) return Refused("PrintImagePosEx", kNoPrinter);
  TIEPrintLayout layout = PlacePrintImage(WorkBitmap->Width, dpiX, dpiY, x, y, width, height, gamma, PrintingFilter);
  if (!layout.Ok) return Refused("PrintImagePosEx", layout.Message);
  DebugLog(layout.Filter != rfNone ? "TViruzIvIO.PrintImagePosEx: calling RenderToCanvas with subsampling filter"
                                   : "TViruzIvIO.PrintImagePosEx: calling RenderToCanvas without subsampling filter");
  // On failure the computed placement is dropped and only the message goes back, though some bands
  // may already be on the canvas.
  if (!RenderPrintBands(*WorkBitmap, *canvas, layout.DeviceX, layout.DeviceY, layout.DeviceWidth, layout.DeviceHeight,
                        layout.Filter, layout.Gamma)) {
    return Refused("PrintImagePosEx", kNotPrinted);
  }
  DebugLog("TViruzIvIO.PrintImagePosEx: end");
  return layout;
}

// Draws the preview through the same PrintImageEx as a real print, with the surface standing in as
// the canvas, so both share one layout calculation.
TIEPrintLayout TViruzIvIO::PreviewPrintImage(TIEPrintPreviewSurface& bitmap, int32_t maxBitmapWidth,
                                             int32_t maxBitmapHeight, const TIEPrinterMetrics* printer,
                                             double marginLeft, double marginTop, double marginRight,
                                             double marginBottom, uint8_t verticalPos, uint8_t horizontalPos,
                                             uint8_t size, double specWidth, double specHeight, double gamma) {
  TIEPrinterMetrics metrics;
  // The caller's metrics are used when given; the hook is asked only without them, and a hook that
  // is unset or returns false ends the preview.
  if (printer)
    metrics = *printer;
  else if (!PrinterMetricsHook || !PrinterMetricsHook(metrics))
    return Refused("PreviewPrintImage", kNoPrinter);
  const TIEPrintRequest request{marginLeft,    marginTop, marginRight, marginBottom, verticalPos,
                                horizontalPos, size,      specWidth,   specHeight,   gamma};
  const TIEPrintPreviewGeometry g = ComputePrintPreviewGeometry(
      maxBitmapWidth, maxBitmapHeight, metrics.PixelWidth, metrics.PixelHeight, metrics.DpiX, metrics.DpiY, request);
  // The surface is reset only for a valid geometry, and the divisions by its resolution below rely
  // on this check having passed.
  if (!g.Ok || !bitmap.Reset(g.Width, g.Height, g.DpiX, g.DpiY)) return Refused("PreviewPrintImage", kNoPreview);
  // The page is the surface measured at its own reduced resolution: 400 pixels at 50 dpi are again
  // 8 inches, so the margins and sizes go in unscaled.
  TIEPrintLayout layout =
      PrintImageEx(&bitmap, g.DpiX, g.DpiY, double(g.Width) / g.DpiX, double(g.Height) / g.DpiY, marginLeft, marginTop,
                   marginRight, marginBottom, verticalPos, horizontalPos, size, specWidth, specHeight, gamma);
  // Drawn after the picture so that the picture cannot cover it. The frame appears even when
  // PrintImageEx refused; the returned layout tells which it was.
  bitmap.DrawMarginFrame(g.FrameLeft, g.FrameTop, g.FrameRight, g.FrameBottom);
  return layout;
}

bool TViruzIvIO::DoPrintPreviewDialog(uint8_t dialogKind, const std::string& taskName, bool flag,
                                      const std::string& caption) {
  // Comes before the checks, so the printer is reset even when no dialog opens afterwards.
  if (ResetPrinterOnDialog) ResetPrinter();
  // Both sides must be under 2 pixels to be refused: a 1 x 1 picture is, a 1 x 50 line is not.
  if (!PrepareWorkBitmap(0) || (WorkBitmap->Width < 2 && WorkBitmap->Height < 2)) return false;
  if (dialogKind > 1 || !PrintPreviewDialogHook) return false;
  return PrintPreviewDialogHook(*this, dialogKind, taskName, flag, caption);
}
