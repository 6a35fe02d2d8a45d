#pragma once
// Where a picture goes on a printed page: the page size, four margins, a
// size mode and two alignments give a rectangle in inches, and the
// canvas's resolution turns it into device pixels. Pure arithmetic: the
// rendering onto a printer or a preview belongs to the caller.

#include <cstdint>
#include <string>

#include "imagemodel/ieresamplefilter.h"

// The print dialogs' settings, kept between runs.
struct TIOPrintPreviewParams {
  double Margins[4] = {1.0, 1.0, 1.0, 1.0};  // inches
  // Placement on a 3 by 3 grid, row by row from the top left: row =
  // vertical alignment, column = horizontal alignment; 4 is the centre.
  uint8_t PositionIndex = 4;
  uint8_t SizeMode = 1;
  double SpecWidth = -1.0;  // inches, size mode 3 only
  double SpecHeight = -1.0;
  double Gamma = 1.0;
};

// Size modes: 0 the picture's own size (pixels / its DPI); 1 as large as
// fits inside the margins keeping the aspect ratio; 2 stretched to fill the
// area inside the margins; 3 SpecWidth x SpecHeight.
// Alignments: 0 near edge (left or top), 1 centre, 2 far edge.
struct TIEPrintRequest {
  double MarginLeft = 1.0, MarginTop = 1.0, MarginRight = 1.0, MarginBottom = 1.0;  // inches
  uint8_t VerticalPos = 1;
  uint8_t HorizontalPos = 1;
  uint8_t Size = 1;
  double SpecWidth = -1.0, SpecHeight = -1.0;  // inches
  double Gamma = 1.0;
};

// The canvas printed on: its resolution and the page size it covers.
struct TIEPrintPage {
  double DpiX = 0, DpiY = 0;             // device pixels per inch
  double PageWidth = 0, PageHeight = 0;  // inches
};

// The picture's part of the layout.
struct TIEPrintPicture {
  int32_t Width = 0, Height = 0;  // pixels
  double DpiX = 0, DpiY = 0;      // 1 or less: print at the canvas's resolution
};

struct TIEPrintLayout {
  bool Ok = false;
  std::string Message;                         // why nothing can be printed, when !Ok
  double X = 0, Y = 0, Width = 0, Height = 0;  // inches from the page's top left
  int32_t DeviceX = 0, DeviceY = 0, DeviceWidth = 0, DeviceHeight = 0;
  // The resampling filter of the render: the printing filter when the
  // picture is printed smaller than its pixels, else rfNone.
  TResampleFilter Filter = rfNone;
  double Gamma = 1.0;  // kept within kMinPrintGamma..kMaxPrintGamma
};

// A gamma of 0 or below would raise the levels to an infinite or negative
// power (everything black, or the picture inverted): such values are taken
// as the smallest gamma a print can use.
constexpr double kMinPrintGamma = 0.01;
constexpr double kMaxPrintGamma = 100.0;

// The gamma a print uses: kept within kMinPrintGamma..kMaxPrintGamma; a
// value that is not a number prints uncorrected (1).
double ClampPrintGamma(double gamma);

// Places the picture at the rectangle (x, y, width, height) in inches on a
// canvas of dpiX x dpiY: device pixels by truncation, and the filter.
TIEPrintLayout PlacePrintImage(int32_t pictureWidth, double dpiX, double dpiY, double x, double y, double width,
                               double height, double gamma, TResampleFilter printingFilter);

// The whole layout of a picture on a page. Negative margins count as 0.
// Refused (Ok false, with a message) for an empty picture, a page without
// size or resolution, margins that leave no room on the page, a size mode
// that gives no positive size and a rectangle beyond the device's range.
TIEPrintLayout ComputePrintLayout(const TIEPrintPicture& picture, const TIEPrintPage& page,
                                  const TIEPrintRequest& request, TResampleFilter printingFilter);

// The page preview: a bitmap no larger than maxWidth x maxHeight (less a
// 5-pixel border) showing the printer's page, its resolution scaled alike,
// and the dashed margin frame (its corners, within the bitmap).
struct TIEPrintPreviewGeometry {
  bool Ok = false;
  int32_t Width = 0, Height = 0;  // preview bitmap, pixels
  int32_t DpiX = 0, DpiY = 0;     // preview pixels per inch
  int32_t FrameLeft = 0, FrameTop = 0, FrameRight = 0, FrameBottom = 0;
};

// printerWidth x printerHeight: the printer's page in device pixels at
// printerDpiX x printerDpiY. Not Ok when any of them is not positive or
// the bitmap leaves no room for a preview.
TIEPrintPreviewGeometry ComputePrintPreviewGeometry(int32_t maxWidth, int32_t maxHeight, int32_t printerWidth,
                                                    int32_t printerHeight, int32_t printerDpiX, int32_t printerDpiY,
                                                    const TIEPrintRequest& request);
