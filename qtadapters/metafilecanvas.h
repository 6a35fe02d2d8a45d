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
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/metafile.h"

// The most points one shape (a record's polygon, or a path built over
// many records) is drawn with. Real drawings stay far below it; beyond
// it a shape is left out, as drawing it would take minutes and
// gigabytes.
constexpr qsizetype kMaxPathPoints = qsizetype(1) << 20;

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

class TMetafileCanvas {
 public:
  // `deviceToOutput` maps the metafile's device units onto the band being
  // drawn; pixelsPerMm is the reference device's resolution (metric
  // mapping modes). `stop` (may be null or empty) is asked by Stopped()
  // and between the pieces of a long outline. `bandShare` is the band's
  // part of the picture's rows: its share of the drawing work a picture
  // may take.
  TMetafileCanvas(QPainter& painter, const QTransform& deviceToOutput, double pixelsPerMmX, double pixelsPerMmY,
                  const TMetafileStopCheck* stop = nullptr, double bandShare = 1);

  // True once the stop check has answered true: the players leave the
  // rest of the records, and the canvas draws nothing more.
  bool Stopped();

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
  // `opacity` scales the source's alpha (AlphaBlend's constant alpha).
  void Image(const QImage& image, QRectF src, QRectF dest, uint32_t rop, double opacity = 1.0);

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
  };

  QTransform PageTransform() const;
  QTransform Full() const;
  void Apply();  // painter transform, pen, brush and clip for a shape
  QPen MakePen() const;
  QBrush MakeBrush(const TGdiBrush& b) const;
  void DrawPath(const QPainterPath& path, bool stroke, bool fill);
  // Strokes a long outline in pieces, asking the stop check between them.
  void StrokeInPieces(const QPainterPath& path, const QPen& pen);
  // Fills the path in strips of rows when `edgeRows` (its drawing work,
  // see DrawPath) is large, asking the stop check between them.
  void FillInStrips(const QPainterPath& path, const QBrush& brush, double edgeRows);
  // Whether the antialiased rasterizer would take too long over the path
  // (see DrawPath).
  bool TooDenseToSmooth(const QPainterPath& path, double penWidth);
  // Room in the path bracket's path for `more` elements; once there is
  // none the bracket's path is dropped.
  bool PathRoom(qsizetype more);
  void CombineClip(const QPainterPath& area, uint32_t mode);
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
  const TMetafileStopCheck* stop_ = nullptr;
  bool stopped_ = false;
  // What the band's smoothed paths may still cost (see DrawPath).
  double smoothCostLeft_;
  // The drawing work the band's shapes may still take (see DrawPath).
  double edgeRowsLeft_;
};

// A packed DIB (or its header and separate bits) as a QImage; null when
// the block is refused. Compressed JPEG and PNG bits are decoded as such.
// With `alpha`, a plain 32-bit DIB keeps its fourth byte as premultiplied
// alpha (AlphaBlend sources); otherwise that byte is ignored, as GDI does.
QImage DibToQImage(std::span<const uint8_t> info, std::span<const uint8_t> bits, bool alpha = false);
