/*
 * Computes where a picture lands on a page, in inches and in device pixels, or a refusal with its
 * message. ComputePrintLayout checks its input, picks a size, aligns it inside the margins and
 * hands the rectangle to PlacePrintImage, which converts it to device pixels and chooses filter
 * and gamma. ComputePrintPreviewGeometry is a separate calculation that shrinks the printer's page
 * into a preview box. Nothing is kept between calls.
 */
#include "imageio/printlayout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr const char* kEmptyPicture = "There is no picture to print";
constexpr const char* kNoPage = "The printer reports no page size or resolution";
constexpr const char* kMarginsTooLarge = "The margins are larger than the page";
constexpr const char* kNoSize = "The printed size of the picture is not positive";
constexpr const char* kTooLarge = "The printed picture is too large for the printer";

bool Positive(double v) { return std::isfinite(v) && v > 0; }

// A margin below 0 (or not a number) would place the picture off the page.
double Margin(double m) { return std::isfinite(m) && m > 0 ? m : 0.0; }

// Trunc into a device coordinate; false when it does not fit in 32 bits.
bool ToDevice(double v, int32_t& out) {
  // Must come before the range test: a NaN fails both comparisons there and would reach the cast,
  // which is undefined for it.
  if (!std::isfinite(v)) return false;
  const double t = std::trunc(v);
  if (t < std::numeric_limits<int32_t>::min() || t > std::numeric_limits<int32_t>::max()) return false;
  out = int32_t(t);
  return true;
}

// Ok keeps its default of false, and no half-computed rectangle gets out.
TIEPrintLayout Refused(const char* message) {
  TIEPrintLayout layout;
  layout.Message = message;
  return layout;
}

// X (or Y) for an alignment; any other value leaves it at 0.
double Align(uint8_t pos, double margin, double area, double size) {
  // With margin 1, area 6.5 and size 4 the results are 1, 2.25 and 3.5. A size above the area is
  // not cut: size 10.5 centred starts at -1, off the page.
  switch (pos) {
    case 0:
      return margin;
    case 1:
      return margin + (area - size) / 2;
    case 2:
      return margin + area - size;
    default:
      return 0;
  }
}

}  // namespace

double ClampPrintGamma(double gamma) {
  // std::clamp would hand a NaN back unchanged. Infinities do get clamped, to 0.01 or 100.
  if (std::isnan(gamma)) return 1.0;
  return std::clamp(gamma, kMinPrintGamma, kMaxPrintGamma);
}

TIEPrintLayout PlacePrintImage(int32_t pictureWidth, double dpiX, double dpiY, double x, double y, double width,
                               double height, double gamma, TResampleFilter printingFilter) {
  if (pictureWidth <= 0) return Refused(kEmptyPicture);
  if (!Positive(dpiX) || !Positive(dpiY)) return Refused(kNoPage);
  TIEPrintLayout layout;
  layout.X = x;
  layout.Y = y;
  layout.Width = width;
  layout.Height = height;
  if (!ToDevice(dpiX * x, layout.DeviceX) || !ToDevice(dpiY * y, layout.DeviceY) ||
      !ToDevice(dpiX * width, layout.DeviceWidth) || !ToDevice(dpiY * height, layout.DeviceHeight))
    return Refused(kTooLarge);
  // Tested after truncation, so a positive size below one device pixel is refused too: 0.001 inch
  // at 600 dpi is 0.6, which becomes 0.
  if (layout.DeviceWidth <= 0 || layout.DeviceHeight <= 0) return Refused(kNoSize);
  // The width alone decides. 3000 pixels on 2550 device pixels give 0.85 and keep the filter; 1000
  // pixels give 2.55 and get rfNone.
  const bool smaller = double(layout.DeviceWidth) / pictureWidth < 1.0;
  layout.Filter = printingFilter != rfNone && smaller ? printingFilter : rfNone;
  layout.Gamma = ClampPrintGamma(gamma);
  layout.Ok = true;
  return layout;
}

TIEPrintLayout ComputePrintLayout(const TIEPrintPicture& picture, const TIEPrintPage& page,
                                  const TIEPrintRequest& request, TResampleFilter printingFilter) {
  if (picture.Width <= 0 || picture.Height <= 0) return Refused(kEmptyPicture);
  if (!Positive(page.DpiX) || !Positive(page.DpiY) || !Positive(page.PageWidth) || !Positive(page.PageHeight))
    return Refused(kNoPage);
  // Used by size mode 0 only, and chosen per axis. 3000 pixels at 300 dpi print 10 inches wide;
  // without a usable picture resolution, a 600 dpi page makes them 5 inches.
  const double dpiX = std::isfinite(picture.DpiX) && picture.DpiX > 1 ? picture.DpiX : page.DpiX;
  const double dpiY = std::isfinite(picture.DpiY) && picture.DpiY > 1 ? picture.DpiY : page.DpiY;

  const double left = Margin(request.MarginLeft), top = Margin(request.MarginTop);
  const double areaWidth = page.PageWidth - (left + Margin(request.MarginRight));
  const double areaHeight = page.PageHeight - (top + Margin(request.MarginBottom));
  // Margins that meet or cross leave no area: every size mode and alignment
  // would compute a negative size or a place outside the page.
  if (!(areaWidth > 0) || !(areaHeight > 0)) return Refused(kMarginsTooLarge);

  double w = 0, h = 0;
  switch (request.Size) {
    case 0:
      w = picture.Width / dpiX;
      h = picture.Height / dpiY;
      break;
    case 1: {
      // The picture's own resolution plays no part here, as the factor rescales both sides to the
      // area. 3000 x 2000 pixels at 600 dpi are 5 x 3.33 inches; in an area of 6.5 x 9 the factor
      // is min(1.3, 2.7) = 1.3, giving 6.5 x 4.33.
      const double ownW = picture.Width / page.DpiX, ownH = picture.Height / page.DpiY;
      const double f = std::min(areaWidth / ownW, areaHeight / ownH);
      w = ownW * f;
      h = ownH * f;
      break;
    }
    case 2:
      w = areaWidth;
      h = areaHeight;
      break;
    case 3:
      w = request.SpecWidth;
      h = request.SpecHeight;
      break;
    default:
      break;
  }
  // Also catches an unknown size mode, which leaves both at 0, and mode 3 with its default sizes
  // of -1.
  if (!Positive(w) || !Positive(h)) return Refused(kNoSize);
  const double x = Align(request.HorizontalPos, left, areaWidth, w);
  const double y = Align(request.VerticalPos, top, areaHeight, h);
  // Passes the page's resolution, not dpiX and dpiY: the rectangle is already in inches, and only
  // the canvas turns inches into device pixels.
  return PlacePrintImage(picture.Width, page.DpiX, page.DpiY, x, y, w, h, request.Gamma, printingFilter);
}

TIEPrintPreviewGeometry ComputePrintPreviewGeometry(int32_t maxWidth, int32_t maxHeight, int32_t printerWidth,
                                                    int32_t printerHeight, int32_t printerDpiX, int32_t printerDpiY,
                                                    const TIEPrintRequest& request) {
  TIEPrintPreviewGeometry g;
  if (printerWidth <= 0 || printerHeight <= 0 || printerDpiX <= 0 || printerDpiY <= 0) return g;
  // Zoom is a percentage, and the tighter side wins. A 5100 x 6600 page at 600 dpi in a 405 x 505
  // box gives min(7.84, 7.58), hence a bitmap 386 pixels wide at 45 pixels per inch.
  const double zoom = std::min((maxWidth - 5.0) / (printerWidth / 100.0), (maxHeight - 5.0) / (printerHeight / 100.0));
  const double scale = zoom / 100;
  // A box side of 5 pixels or less makes the scale zero or negative.
  if (!(scale > 0)) return g;
  g.Width = int32_t(std::trunc(printerWidth * scale));
  g.Height = int32_t(std::trunc(printerHeight * scale));
  g.DpiX = int32_t(std::trunc(printerDpiX * scale));
  g.DpiY = int32_t(std::trunc(printerDpiY * scale));
  // A preview below one pixel per inch has no page size to lay out on.
  if (g.Width <= 0 || g.Height <= 0 || g.DpiX <= 0 || g.DpiY <= 0) return TIEPrintPreviewGeometry{};
  // Margins beyond the page put the frame's edges at the bitmap's edges.
  const auto edge = [](double v, int32_t limit) { return int32_t(std::trunc(std::clamp(v, 0.0, double(limit)))); };
  // Uses the truncated preview resolution: at 45 pixels per inch and width 386, margins of 1 inch
  // put left at 45 and right at 341. Margins that cross are not refused here, so left may exceed
  // right.
  g.FrameLeft = edge(g.DpiX * Margin(request.MarginLeft), g.Width);
  g.FrameTop = edge(g.DpiY * Margin(request.MarginTop), g.Height);
  g.FrameRight = edge(g.Width - g.DpiX * Margin(request.MarginRight), g.Width);
  g.FrameBottom = edge(g.Height - g.DpiY * Margin(request.MarginBottom), g.Height);
  g.Ok = true;
  return g;
}
