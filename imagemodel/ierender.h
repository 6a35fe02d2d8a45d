#pragma once
// Rendering a TIEBitmap of any pixel format into a 24-bit (ie24RGB) or
// 32-bit (ieRGBA32, fourth byte written as 255) destination buffer:
// zoomed and clipped, through the alpha channel or a constant
// transparency, with the buffer's display adjustments and a blend
// operation. The image view paints through it into a 32-bit back buffer
// that a QImage (Format_RGB32) wraps without copying.
//
// The entry points are TIEBitmap members (StretchRender, RenderToTIEBitmap,
// RenderToTBitmap, StretchRenderToTBitmap, StretchRectTo, declared in
// iebitmap.h); this header adds the table cache they share and the view
// helpers below.

#include <cstdint>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iemaskcanvas.h"

class TIEMask;

// Source column per destination column and source row per destination row
// of one drawing, kept between calls by a caller that repaints the same
// geometry (a view while its zoom and scroll stay). StretchRender builds
// them again by itself whenever the geometry they were made for differs,
// so a stale cache can never send it outside the source.
struct TIERenderTables {
  std::vector<int32_t> XTable;  // entry 0 belongs to the first drawn column
  std::vector<int32_t> YTable;  // entry 0 belongs to the first drawn row
  void Clear() {
    XTable.clear();
    YTable.clear();
    key_.clear();
  }

 private:
  friend class TIERenderer;
  std::vector<int64_t> key_;
};

// Resamples src (ie24RGB, ie1g, or 8 bits such as an alpha channel) into
// dst, allocated by the caller at the display size, by a view's filter:
// the kernel filters through the filtered resampler, rfBilinear and
// rfBicubic through the area resampler, the projections keep a 1-bit
// picture 1-bit (dst becomes ie1g), the rest interpolates linearly.
bool IEResampleForDisplay(TIEBitmap& src, TIEBitmap& dst, TResampleFilter filter);

// --- view helpers ---

// Where the whole picture lies in a view's back buffer: its top-left corner
// (negative when scrolled past) and its displayed size, in buffer pixels.
struct TIEViewPlacement {
  int32_t X = 0;
  int32_t Y = 0;
  int32_t Width = 0;
  int32_t Height = 0;
};

// The placement of a width x height picture in a view of viewWidth x
// viewHeight at `zoom` display pixels per picture pixel, scrolled by (scrollX, scrollY) display
// pixels, centred on an axis where it is smaller than the view.
TIEViewPlacement IEPlaceInView(int32_t width, int32_t height, double zoom, int32_t viewWidth, int32_t viewHeight,
                               int32_t scrollX, int32_t scrollY);
// The zoom (display pixels per picture pixel) that fits a width x height
// picture into the view; with shrinkOnly (shrink to fit) never above 1.
double IEFitZoom(int32_t width, int32_t height, int32_t viewWidth, int32_t viewHeight, bool shrinkOnly);

// Fills the pixels of the inclusive rectangle of an ie24RGB or ieRGBA32
// buffer (clipped) with a colour; a 32-bit buffer gets 255 in the fourth
// byte. Other formats are left alone.
void IEFillRenderRect(TIEBitmap& dest, int32_t x1, int32_t y1, int32_t x2, int32_t y2, TColor color);

// Paints one frame of a view into `back` (ie24RGB or ieRGBA32): the
// background colour everywhere the picture does not cover (and under it
// when its alpha channel shows through), then the picture placed at
// `place` with its alpha channel when `showAlpha`, resampled by `filter`
// when zoomed. `tables` (may be nullptr) keeps the column and row tables
// between frames. Only the inclusive rectangle `clip` is painted when given.
void IERenderViewFrame(TIEBitmap& picture, TIEBitmap& back, const TIEViewPlacement& place, TColor background,
                       bool showAlpha, TResampleFilter filter, TIERenderTables* tables, const TRect* clip = nullptr);

// Draws the marching-ants outline of a selection mask over a frame painted
// by IERenderViewFrame with the same placement; `phase` advances the
// pattern. The mask is the picture's size.
void IEDrawSelectionOutline(TIEMask& mask, TIEBitmap& back, const TIEViewPlacement& place, int32_t phase, TColor color1,
                            TColor color2);

// A mask canvas over an ie24RGB or ieRGBA32 buffer: the outline arrives as
// runs of pixels written straight into the rows.
class TIEBitmapMaskCanvas : public TIEMaskCanvas {
 public:
  explicit TIEBitmapMaskCanvas(TIEBitmap& dest);
  void PlotPixel(int32_t x, int32_t y, TRGB color) override;
  void PlotRun(int32_t x, int32_t y, const TRGB* colors, int32_t count) override;
  void XorStretchBits(int32_t dstX, int32_t dstY, int32_t dstWidth, int32_t dstHeight, const uint8_t* bits,
                      int32_t width, int32_t height, int32_t rowLen, int32_t srcX, int32_t srcYBottomUp,
                      int32_t srcWidth, int32_t srcHeight) override;

 private:
  TIEBitmap& dest_;
  int32_t width_, height_, bytesPerPixel_;
};
