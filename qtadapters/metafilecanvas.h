#pragma once
// The drawing surface both metafile players (EMF and WMF) play their
// records onto: the device context of a Windows metafile (mapping mode,
// window and viewport, world transform, selected pen, brush and font,
// colours, current position, clipping, the path bracket and the saved
// states) over a QPainter. The players decode records and check their
// sizes; this class only draws, in logical coordinates.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QString>
#include <QTransform>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/metafile.h"
#include "platform/metafilebounds.h"
#include "platform/sysbitmap.h"

// A COLORREF (red, green, blue bytes) as a colour.
inline QColor GdiColor(uint32_t ref) {
  return QColor(int(ref & 0xFF), int((ref >> 8) & 0xFF), int((ref >> 16) & 0xFF));
}

struct TGdiPen {
  bool Null = false;
  uint32_t Style = 0;  // PS_* with end cap, join and type bits
  double Width = 0;    // logical units; 0: one device pixel
  QColor Color = Qt::black;
};

struct TGdiBrush {
  bool Null = false;
  int32_t Hatch = -1;  // HS_* for hatched brushes, else -1
  QColor Color = Qt::white;
  QImage Pattern;  // pattern brushes
  // The pattern's pixels onto the bitmap's own (a pattern decoded at a
  // reduced size is drawn at its full one).
  QTransform PatternScale;
};

struct TGdiFont {
  double Height = 0;       // logical units; negative: character height, positive: cell height
  int32_t Escapement = 0;  // tenths of a degree, counter-clockwise
  int32_t Weight = 400;
  bool Italic = false, Underline = false, StrikeOut = false;
  QString Face;
};

struct TGdiObject {
  enum Kind : uint8_t { Pen, Brush, Font, Other } kind = Other;
  TGdiPen pen;
  TGdiBrush brush;
  TGdiFont font;
};

// A record's bitmap as drawn: its picture, and the size that the record's
// coordinates count in, which a picture decoded reduced is smaller than.
struct TDibImage {
  QImage Image;
  QSizeF Size;
  bool IsNull() const { return Image.isNull(); }
};

// A pattern brush of the bitmap, or a grey one when there is none (a
// bitmap refused or left out).
inline TGdiObject PatternBrush(const TDibImage& dib) {
  TGdiObject o;
  o.kind = TGdiObject::Brush;
  if (dib.IsNull()) {
    o.brush.Color = Qt::gray;
    return o;
  }
  o.brush.Pattern = dib.Image;
  if (dib.Size != QSizeF(dib.Image.size()))
    o.brush.PatternScale =
        QTransform::fromScale(dib.Size.width() / dib.Image.width(), dib.Size.height() / dib.Image.height());
  return o;
}

// What DibToQImage makes its pictures in, kept from one record to the
// next by the canvas: a drawing of many bitmaps of one size makes their
// memory once, not for every record (given back to the system and grown
// again, that cost more than the drawing). A picture a brush still holds
// is left to it, and the next made anew.
struct TDibScratch {
  QImage picture;    // what the record draws
  TBitmap rendered;  // the DIB's displayed colours
};

class TMetafileCanvas {
 public:
  // `deviceToOutput` maps the metafile's device units onto the band being
  // drawn; pixelsPerMm is the reference device's resolution (metric
  // mapping modes). `control` (may be null) gives the stop check, asked by
  // Stopped() (the players ask it between records), and hears what the
  // drawing left out. A call into Qt is never cut: the editor draws in its
  // worker, which its limits and Cancel end whatever call it is in.
  TMetafileCanvas(QPainter& painter, const QTransform& deviceToOutput, double pixelsPerMmX, double pixelsPerMmY,
                  TMetafileDrawControl* control = nullptr);

  // True once the stop check has answered true: the players leave the
  // rest of the records, and the canvas draws nothing more.
  bool Stopped();

  // The bitmap of a record: a DIB header with its colours (`info`) and its
  // bits (empty: they follow the colours in `info`, a packed DIB). Bits
  // that are a whole JPEG or PNG file are read by the project's readers
  // under the load's budget and abort, never larger than the header says
  // and within what the drawing may still decode (kMaxDibPicturePixels);
  // one that cannot be had is left out, and the drawing says so. With
  // `alpha`, a plain 32-bit DIB keeps its fourth byte as premultiplied
  // alpha (AlphaBlend sources). Null when the bitmap is refused.
  TDibImage Dib(std::span<const uint8_t> info, std::span<const uint8_t> bits, bool alpha = false);

  // --- state ---
  void SetMapMode(int32_t mode);
  void SetWindowOrg(double x, double y);
  void SetWindowExt(double x, double y);
  void SetViewportOrg(double x, double y);
  void SetViewportExt(double x, double y);
  void ScaleWindowExt(double xNum, double xDenom, double yNum, double yDenom);
  void ScaleViewportExt(double xNum, double xDenom, double yNum, double yDenom);
  void OffsetWindowOrg(double dx, double dy);
  void SetWorldTransform(const QTransform& t);
  void ModifyWorldTransform(const QTransform& t, uint32_t mode);
  void SetTextColor(QColor c) { s_.textColor = c; }
  void SetBkColor(QColor c) { s_.bkColor = c; }
  void SetBkMode(uint32_t mode) { s_.opaqueBk = mode == 2; }
  void SetPolyFillMode(uint32_t mode) { s_.winding = mode == 2; }
  void SetTextAlign(uint32_t align) { s_.textAlign = align; }
  void SetRop2(uint32_t rop) { s_.rop2 = rop; }
  void SetArcDirection(uint32_t dir) { s_.clockwise = dir == 2; }
  // HALFTONE (4) smooths stretched bitmaps; the other modes pick pixels.
  void SetStretchBltMode(uint32_t mode) { s_.smoothStretch = mode == 4; }
  void Save();
  void Restore(int32_t which);

  // --- objects (EMF handles and WMF table slots alike) ---
  void CreateObject(uint32_t handle, TGdiObject object);
  void SelectObject(uint32_t handle);  // stock objects have the top bit set
  void DeleteObject(uint32_t handle);
  bool HasObject(uint32_t handle) const { return objects_.count(handle) != 0; }

  // --- drawing ---
  void MoveTo(QPointF p);
  void LineTo(QPointF p);
  void Polyline(const QPolygonF& points);
  void PolylineTo(const QPolygonF& points);
  void PolyBezier(const QPolygonF& points, bool fromCurrent);
  void Polygons(const std::vector<QPolygonF>& polygons);
  void Polylines(const std::vector<QPolygonF>& lines);
  void PolyDraw(const QPolygonF& points, std::span<const uint8_t> types);
  void Rectangle(QRectF r);
  void RoundRect(QRectF r, QSizeF corner);
  void Ellipse(QRectF r);
  // kind: 0 arc, 1 chord, 2 pie, 3 arc from the current position
  void Arc(QRectF box, QPointF start, QPointF end, int kind);
  void AngleArc(QPointF center, double radius, double startDeg, double sweepDeg);
  void SetPixel(QPointF p, QColor c);
  // Fills a rectangle in logical units with the selected brush or a
  // colour (BitBlt and PatBlt without a source).
  void FillRect(QRectF r, const QColor* color);
  // Device-unit rectangles (region data) filled with a brush (or the
  // selected one).
  void FillDeviceRects(const std::vector<QRectF>& rects, const TGdiBrush* brush);
  void Text(QPointF ref, const QString& text, std::span<const double> dx, uint32_t options, const QRectF* rect);
  // `src` counts in the bitmap's own size (TDibImage::Size); `opacity`
  // scales the source's alpha (AlphaBlend's constant alpha).
  void Image(const TDibImage& image, QRectF src, QRectF dest, uint32_t rop, double opacity = 1.0);

  // --- paths ---
  void BeginPath();
  void EndPath() { inPath_ = false; }
  void AbortPath();
  void CloseFigure();
  void FillPath(bool stroke, bool fill);

  // --- clipping ---
  void IntersectClipRect(QRectF r);
  void ExcludeClipRect(QRectF r);
  // Device-unit rectangles combined with the clip (RGN_AND 1, OR 2, XOR 3,
  // DIFF 4, COPY 5; COPY of nothing removes the clip).
  void SelectClipRects(const std::vector<QRectF>& rects, uint32_t mode);
  void SelectClipPath(uint32_t mode);

  const TGdiObject* Object(uint32_t handle) const;
  const TGdiBrush& CurrentBrush() const { return s_.brush; }

 private:
  struct State {
    int32_t mapMode = 1;
    QPointF windowOrg{0, 0}, windowExt{1, 1}, viewportOrg{0, 0}, viewportExt{1, 1};
    QTransform world;
    TGdiPen pen;
    TGdiBrush brush;
    TGdiFont font;
    QColor textColor = Qt::black, bkColor = Qt::white;
    bool opaqueBk = true, winding = false, clockwise = false, smoothStretch = false;
    uint32_t textAlign = 0, rop2 = 13;
    QPointF current{0, 0};
    bool hasClip = false;
    QPainterPath clip;  // output pixels
    // Names the clip as laid on the band: 0 for none, a new number for
    // every clip made.
    uint64_t clipId = 0;
  };

  QTransform PageTransform() const;
  QTransform Full() const;
  // Painter transform, pen, brush and clip for a shape.
  void Apply();
  QPen MakePen() const;
  QBrush MakeBrush(const TGdiBrush& b) const;
  void DrawPath(const QPainterPath& path, bool stroke, bool fill);
  // With `farReaching` (ReachesFarPastBand), the path is cut to the band
  // first (see Fill).
  void Stroke(const QPainterPath& path, const QPen& pen, double penWidth, bool farReaching);
  void StrokeOnce(const QPainterPath& path, const QPen& pen, bool farReaching);
  void Fill(const QPainterPath& path, const QBrush& brush, bool farReaching);
  // A shape left out, past kMaxPathPoints.
  void ShapeLeftOut();
  // A clip too complex to combine or to lay on every shape: its bounding
  // box, and the drawing says so (what is drawn under it may reach past
  // the clip the file meant).
  QPainterPath ClipBox(const QPainterPath& clip);
  // The clip as it is, or ClipBox of it when it is too complex.
  QPainterPath Boxed(const QPainterPath& clip);
  // Whether the antialiased rasterizer would take too long over the path
  // (see kMaxSmoothRowCost and kMaxSmoothWalkRows).
  bool TooDenseToSmooth(const QPainterPath& path, double penWidth);
  // Whether the path reaches so far past the band that smoothing it would
  // take too long (see kMaxSmoothWalkRows); it is then cut to the band
  // before it is drawn.
  bool ReachesFarPastBand(const QPainterPath& path, double penWidth);
  // The band's pixels and a few around them, what a far-reaching path is
  // cut to.
  QRectF BandWindow() const;
  // Room in the path bracket's path for `more` elements; once there is
  // none the bracket's path is dropped.
  bool PathRoom(qsizetype more);
  void CombineClip(const QPainterPath& area, uint32_t mode);
  void SetClip(const QPainterPath& clip);
  // Lays the state's clip on the band, unless it is laid already, and
  // leaves the painter's transform the band's own.
  void ApplyClip();
  bool Drawing() const { return s_.rop2 != 11; }  // R2_NOP draws nothing
  int BandRows() const;

  QPainter& painter_;
  QTransform deviceToOutput_;
  double ppmmX_, ppmmY_;
  State s_;
  std::vector<State> saved_;
  std::unordered_map<uint32_t, TGdiObject> objects_;
  bool inPath_ = false;
  bool pathTooLong_ = false;
  QPainterPath path_;  // logical units
  TMetafileDrawControl* control_ = nullptr;
  bool stopped_ = false;
  // The pixels of the pictures that records carry whole that the band may
  // still decode (see Dib).
  int64_t picturePixelsLeft_;
  // What the band's smoothed paths may still cost (see DrawPath).
  double smoothCostLeft_;
  double smoothWalkLeft_;  // the rows they may still walk past the band
  // The clip laid on the band (a State's clipId; kUnknownClip after a
  // record changed the painter's clip itself).
  static constexpr uint64_t kUnknownClip = ~uint64_t(0);
  uint64_t nextClipId_ = 0;
  uint64_t laidClipId_ = kUnknownClip;
  TDibScratch dibScratch_;
};

// A packed DIB (or its header and separate bits) as a QImage; null when
// the block is refused, and for JPEG and PNG bits (TMetafileCanvas::Dib
// reads those). With `alpha`, a plain 32-bit DIB keeps its fourth byte as premultiplied
// alpha (AlphaBlend sources); otherwise that byte is ignored, as GDI does.
// `scratch` (may be null) is where it is made.
QImage DibToQImage(std::span<const uint8_t> info, std::span<const uint8_t> bits, bool alpha = false,
                   TDibScratch* scratch = nullptr);
