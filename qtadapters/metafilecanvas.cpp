#include "qtadapters/metafilecanvas.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <string>

#include "imageio/codecs/metafile/dibpicture.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/iedib.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/ieresources.h"
#include "qtadapters/qtimage.h"

namespace {

constexpr uint32_t kStockBit = 0x80000000u;
// Letters above this many pixels high are drawn as outlines (see Text).
constexpr int kLargestCachedGlyph = 512;

// Qt's antialiased rasterizer keeps the cells of each pixel row in a list
// that it searches for every new cell, so its time grows with the square
// of the edges that cross one row: a path of thousands of long edges
// across the picture (a scribble of 200,000 points under a wide pen) takes
// minutes, the plain rasterizer, which sorts each row's edges once, a
// fraction of a second (a noisy chart of 3,000 points under a 3-pixel pen
// takes seconds too). A path whose crossings, squared and summed over the
// rows of the band, pass the first figure, or the band's paths together
// the second, is drawn without smoothing: at such a density single edges
// cannot be told apart anyway. Paths of few elements (a rectangle, an
// ellipse) are never counted; a clip of few hundred is never boxed.
constexpr double kMaxSmoothRowCost = 1e7;
constexpr double kSmoothRowCostPerBand = 3e7;
constexpr qsizetype kAlwaysSmoothElements = 16;
constexpr qsizetype kNeverBoxedClipElements = 256;
// A long outline is stroked this many elements at a time, the stop check
// asked between the pieces.
constexpr qsizetype kStrokePieceElements = 4096;
// And a dashed one this many dashes at a time, or fewer when they cover
// more than a strip's pixels (kStripPixels).
constexpr qsizetype kStrokePieceDashes = 512;
// Either rasterizer spends about a tenth of a microsecond on each row an
// edge crosses, so a shape's drawing work is counted in edge-rows (a
// hairline's in pixels of its length, two thirds of that each: on a wide
// band each pixel is a miss in the cache). A scribble of 100,000 points
// across the picture is tens of millions of them and seconds to draw. An
// outline beyond the first figure is drawn with a hairline (at such
// density a wide pen only fills the area in anyway); once the picture's
// shapes reach the second, further shapes are left out (each band has its
// share of it). A fill of more than the third is filled in strips of
// rows, the stop check asked between them: on a busy machine the plain
// rasterizer was measured at up to 0.35 microseconds an edge-row for a
// fill of long crossing edges, so a strip is kept to a third of a second
// or so.
constexpr double kMaxWideStrokeEdgeRows = 2e7;
constexpr double kEdgeRowsPerPicture = 5e7;
constexpr double kFillStripEdgeRows = 1e6;
constexpr double kHairlineEdgeRowsPerPixel = 2.0 / 3;
// Besides the rows, each element of a path costs its share whether it
// lies on the band or not: Qt's stroker builds the outline and the joins
// of every element of a wide pen, and the rasterizer walks all of that
// outline (about 1.2 us an element with bevel or miter joins, 3 to 5 us
// with round ones, which are curves, whatever the pen's width, and up to
// twice that for elements far outside the frame); a fill or a hairline
// only clips each edge (some tens of nanoseconds).
constexpr double kStrokeElementEdgeRows = 16;
constexpr double kRoundStrokeElementEdgeRows = 96;
constexpr double kThinElementEdgeRows = 0.5;
// A shape, bitmap or fill of more pixels of the band than this is drawn in
// strips of rows, the stop check asked between them (a stretched bitmap
// costs up to some tens of nanoseconds a pixel, and a band of the largest
// pictures holds tens of millions), unless it has more elements than the
// second figure or is turned.
constexpr double kStripPixels = double(1 << 20);
constexpr qsizetype kMaxStripAreaElements = 1024;
// A dashed outline of more dashes than this is drawn in pieces instead.
constexpr double kMaxStripDashes = 16;
constexpr const char* kShapesLeftOutText = "has shapes past the bounds of drawing work, which were left out";
// Clip shapes are combined by Qt's path arithmetic, whose time grows with
// the square of their elements; and the clip is laid on the band for
// every shape. A clip beyond these is taken as its bounding box.
constexpr qsizetype kMaxClipElements = 8192;
constexpr size_t kMaxClipRects = 4096;

// Stock objects (GetStockObject numbers).
TGdiObject StockObject(uint32_t index) {
  TGdiObject o;
  auto brush = [&](int gray) {
    o.kind = TGdiObject::Brush;
    o.brush.Color = QColor(gray, gray, gray);
  };
  switch (index) {
    case 0:
      brush(255);
      break;
    case 1:
      brush(192);
      break;
    case 2:
      brush(128);
      break;
    case 3:
      brush(64);
      break;
    case 4:
      brush(0);
      break;
    case 5:
      o.kind = TGdiObject::Brush;
      o.brush.Null = true;
      break;
    case 6:
      o.kind = TGdiObject::Pen;
      o.pen.Color = Qt::white;
      break;
    case 7:
      o.kind = TGdiObject::Pen;
      break;
    case 8:
      o.kind = TGdiObject::Pen;
      o.pen.Null = true;
      break;
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 16:
    case 17:
      o.kind = TGdiObject::Font;
      break;
    case 18:
      brush(255);
      break;  // DC brush
    case 19:
      o.kind = TGdiObject::Pen;
      break;  // DC pen
    default:
      break;
  }
  return o;
}

// The angle in degrees (counter-clockwise, y down) of a point on the
// ellipse inscribed in `box`, as Qt's arc functions count it.
double AngleOf(const QRectF& box, QPointF p) {
  const QPointF c = box.center();
  const double rx = std::max(box.width() / 2, 1e-9), ry = std::max(box.height() / 2, 1e-9);
  return std::atan2(-(p.y() - c.y()) / ry, (p.x() - c.x()) / rx) * 180 / std::numbers::pi;
}

bool Finite(const QTransform& t) {
  return std::isfinite(t.m11()) && std::isfinite(t.m12()) && std::isfinite(t.m21()) && std::isfinite(t.m22()) &&
         std::isfinite(t.dx()) && std::isfinite(t.dy());
}

// The sum over the rows [0, rows) of the square of the edges that cross
// each row, for the path mapped by `t` with its edges widened by
// `penWidth` pixels (an outline has two edges for each edge of the path).
// Stops counting once the sum passes `limit`.
double RowCrossingCost(const QPainterPath& path, const QTransform& t, double penWidth, int rows, double limit) {
  if (rows <= 0) return 0;
  std::vector<int64_t> starts(size_t(rows) + 1, 0);
  const double half = penWidth / 2;
  QPointF prev;
  for (qsizetype i = 0; i < path.elementCount(); ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    const QPointF q = t.map(QPointF(e.x, e.y));
    if (!e.isMoveTo()) {
      const double y0 = std::min(prev.y(), q.y()) - half, y1 = std::max(prev.y(), q.y()) + half;
      if (std::isfinite(y0) && std::isfinite(y1) && y1 >= 0 && y0 < rows) {
        ++starts[size_t(std::max(0.0, std::floor(y0)))];
        --starts[size_t(std::min(double(rows - 1), std::floor(y1))) + 1];
      }
    }
    prev = q;
  }
  const double weight = penWidth > 0 ? 2 : 1;
  double cost = 0;
  int64_t crossing = 0;
  for (int y = 0; y < rows && cost <= limit; ++y) {
    crossing += starts[size_t(y)];
    cost += double(crossing) * weight * double(crossing) * weight;
  }
  return cost;
}

// The rows [0, rows) that the edges of the path mapped by `t` cross,
// summed over the edges, each edge widened by `penWidth` pixels; with
// `length`, the pixels of each edge's length within those rows.
// The rows [0, rows) that the edge from a to b (band pixels), widened by
// `penWidth` pixels, crosses; with `length`, the pixels of its length
// within those rows.
double EdgeRowsOf(QPointF a, QPointF b, double penWidth, int rows, bool length = false) {
  const double y0 = std::max(0.0, std::min(a.y(), b.y()) - penWidth / 2);
  const double y1 = std::min(double(rows), std::max(a.y(), b.y()) + penWidth / 2);
  if (y1 <= y0) return 0;
  const double dx = std::fabs(b.x() - a.x()), dy = std::fabs(b.y() - a.y());
  return length && dx > dy ? (y1 - y0) * dx / std::max(dy, 1.0) + 1 : y1 - y0 + 1;
}

double EdgeRows(const QPainterPath& path, const QTransform& t, double penWidth, int rows, bool length = false) {
  double sum = 0;
  QPointF prev;
  for (qsizetype i = 0; i < path.elementCount(); ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    const QPointF q = t.map(QPointF(e.x, e.y));
    if (!e.isMoveTo()) sum += EdgeRowsOf(prev, q, penWidth, rows, length);
    prev = q;
  }
  return sum;
}

// The length of the edge from a to b (band pixels) within `r` (Liang and
// Barsky's clip).
double LengthWithin(QPointF a, QPointF b, const QRectF& r) {
  const double dx = b.x() - a.x(), dy = b.y() - a.y();
  double t0 = 0, t1 = 1;
  const auto within = [&](double p, double q) {
    if (p == 0) return q >= 0;
    const double t = q / p;
    if (p < 0) {
      if (t > t1) return false;
      t0 = std::max(t0, t);
    } else {
      if (t < t0) return false;
      t1 = std::min(t1, t);
    }
    return true;
  };
  if (!within(-dx, a.x() - r.left()) || !within(dx, r.right() - a.x()) || !within(-dy, a.y() - r.top()) ||
      !within(dy, r.bottom() - a.y()))
    return 0;
  return (t1 - t0) * std::hypot(dx, dy);
}

// The band's rectangle widened by a pen of `penWidth` pixels: where a dash
// can leave a mark.
QRectF DashReach(const QPaintDevice* device, double penWidth) {
  const double by = penWidth + 1;
  return QRectF(0, 0, device ? device->width() : 0, device ? device->height() : 0).adjusted(-by, -by, by, by);
}

// The length of one period of the pen's dash pattern for a pen `width`
// wide (the pattern is in pen widths); 0 for a solid pen or a pattern of
// no length.
double DashPeriod(const QPen& pen, double width) {
  if (pen.style() == Qt::SolidLine || pen.style() == Qt::NoPen) return 0;
  const QList<qreal> pattern = pen.dashPattern();
  if (pattern.size() < 2) return 0;
  double period = 0;
  for (const qreal v : pattern) period += std::max<qreal>(v, 0);
  return period > 0 ? period * width : 0;
}

// The dashes a wide dashed pen makes of the path mapped by `t` on a band
// of `device` pixels: Qt's dasher cuts each edge into dashes before the
// stroker outlines each one, with its caps, so a zigzag of long edges
// under a pen of a few pixels is hundreds of thousands of small shapes
// though it has few elements and covers few rows. Dashes off the band it
// only steps over: `passed` counts those. The pattern is in pen widths;
// 0 for a solid pen.
double Dashes(const QPainterPath& path, const QTransform& t, const QPen& pen, double penWidth,
              const QPaintDevice* device, double& passed) {
  passed = 0;
  const double period = DashPeriod(pen, penWidth);
  if (!(period > 0)) return 0;
  const QRectF reach = DashReach(device, penWidth);
  double dashes = 0;
  QPointF prev;
  for (qsizetype i = 0; i < path.elementCount(); ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    const QPointF q = t.map(QPointF(e.x, e.y));
    if (!e.isMoveTo()) {
      // One dash for each pair of the pattern in each period, and a part
      // period at the edge's end.
      const double within = LengthWithin(prev, q, reach);
      if (within > 0) dashes += within / period + 1;
      passed += (std::hypot(q.x() - prev.x(), q.y() - prev.y()) - within) / period;
    }
    prev = q;
  }
  const double pairs = double(pen.dashPattern().size() / 2);
  passed *= pairs;
  return dashes * pairs;
}

// A clip too complex to combine or to lay on every shape: its bounding box.
QPainterPath Boxed(const QPainterPath& clip, int rows) {
  if (clip.elementCount() <= kMaxClipElements &&
      (clip.elementCount() <= kNeverBoxedClipElements ||
       RowCrossingCost(clip, QTransform(), 0, rows, kMaxSmoothRowCost) <= kMaxSmoothRowCost))
    return clip;
  QPainterPath box;
  box.addRect(clip.boundingRect());
  return box;
}

}  // namespace

TMetafileCanvas::TMetafileCanvas(QPainter& painter, const QTransform& deviceToOutput, double pixelsPerMmX,
                                 double pixelsPerMmY, TMetafileDrawControl* control, double bandShare)
    : painter_(painter),
      deviceToOutput_(deviceToOutput),
      ppmmX_(pixelsPerMmX),
      ppmmY_(pixelsPerMmY),
      control_(control),
      picturePixelsLeft_(kMaxDibPicturePixels),
      smoothCostLeft_(kSmoothRowCostPerBand),
      edgeRowsLeft_(kEdgeRowsPerPicture * std::clamp(bandShare, 0.0, 1.0)) {
  painter_.setRenderHint(QPainter::Antialiasing);
  painter_.setRenderHint(QPainter::TextAntialiasing);
}

bool TMetafileCanvas::Stopped() {
  if (!stopped_ && control_ && control_->Stop && control_->Stop()) stopped_ = true;
  return stopped_;
}

void TMetafileCanvas::ShapeLeftOut() {
  if (control_) control_->NoteLeftOut(TMetafileFault::TooLarge, kShapesLeftOutText);
}

int TMetafileCanvas::BandRows() const { return painter_.device() ? painter_.device()->height() : 0; }

// --- mapping ---

void TMetafileCanvas::SetMapMode(int32_t mode) {
  if (mode >= 1 && mode <= 8) s_.mapMode = mode;
}
void TMetafileCanvas::SetWindowOrg(double x, double y) { s_.windowOrg = {x, y}; }
void TMetafileCanvas::SetWindowExt(double x, double y) {
  if (x != 0 && y != 0) s_.windowExt = {x, y};
}
void TMetafileCanvas::SetViewportOrg(double x, double y) { s_.viewportOrg = {x, y}; }
void TMetafileCanvas::SetViewportExt(double x, double y) {
  if (x != 0 && y != 0) s_.viewportExt = {x, y};
}
void TMetafileCanvas::OffsetWindowOrg(double dx, double dy) { s_.windowOrg += QPointF(dx, dy); }
void TMetafileCanvas::ScaleWindowExt(double xNum, double xDenom, double yNum, double yDenom) {
  if (xDenom != 0 && yDenom != 0) SetWindowExt(s_.windowExt.x() * xNum / xDenom, s_.windowExt.y() * yNum / yDenom);
}
void TMetafileCanvas::ScaleViewportExt(double xNum, double xDenom, double yNum, double yDenom) {
  if (xDenom != 0 && yDenom != 0)
    SetViewportExt(s_.viewportExt.x() * xNum / xDenom, s_.viewportExt.y() * yNum / yDenom);
}

void TMetafileCanvas::SetWorldTransform(const QTransform& t) {
  if (Finite(t)) s_.world = t;
}

void TMetafileCanvas::ModifyWorldTransform(const QTransform& t, uint32_t mode) {
  if (!Finite(t)) return;
  switch (mode) {
    case 1:
      s_.world = QTransform();
      break;
    case 2:
      s_.world = t * s_.world;
      break;
    case 3:
      s_.world = s_.world * t;
      break;
    case 4:
      s_.world = t;
      break;
    default:
      break;
  }
}

QTransform TMetafileCanvas::PageTransform() const {
  double sx = 1, sy = 1;
  // Logical units of the metric and English modes, in millimetres.
  const double mm[] = {0, 0, 0.1, 0.01, 0.254, 0.0254, 25.4 / 1440};
  if (s_.mapMode >= 2 && s_.mapMode <= 6) {
    sx = mm[s_.mapMode] * ppmmX_;
    sy = -mm[s_.mapMode] * ppmmY_;
  } else if (s_.mapMode == 7 || s_.mapMode == 8) {
    sx = s_.viewportExt.x() / s_.windowExt.x();
    sy = s_.viewportExt.y() / s_.windowExt.y();
    if (s_.mapMode == 7) {
      const double m = std::min(std::fabs(sx), std::fabs(sy));
      sx = std::copysign(m, sx);
      sy = std::copysign(m, sy);
    }
  }
  return QTransform::fromTranslate(-s_.windowOrg.x(), -s_.windowOrg.y()) * QTransform::fromScale(sx, sy) *
         QTransform::fromTranslate(s_.viewportOrg.x(), s_.viewportOrg.y());
}

QTransform TMetafileCanvas::Full() const { return s_.world * PageTransform() * deviceToOutput_; }

void TMetafileCanvas::Save() {
  // Deeper nesting than any drawing program writes only costs memory.
  constexpr size_t kMaxSavedStates = 4096;
  if (saved_.size() < kMaxSavedStates) saved_.push_back(s_);
}

void TMetafileCanvas::Restore(int32_t which) {
  // Negative: that many states back; positive: the state saved that many
  // saves from the first.
  const int64_t n = int64_t(saved_.size());
  const int64_t keep = which < 0 ? n + which : int64_t(which) - 1;
  if (keep < 0 || keep >= n) return;
  s_ = saved_[size_t(keep)];
  saved_.resize(size_t(keep));
}

// --- objects ---

void TMetafileCanvas::CreateObject(uint32_t handle, TGdiObject object) {
  // Object tables hold at most 65535 entries (a 16-bit count).
  if (handle <= 0xFFFF) objects_[handle] = std::move(object);
}

const TGdiObject* TMetafileCanvas::Object(uint32_t handle) const {
  auto it = objects_.find(handle);
  return it == objects_.end() ? nullptr : &it->second;
}

void TMetafileCanvas::SelectObject(uint32_t handle) {
  TGdiObject stock;
  const TGdiObject* o = nullptr;
  if (handle & kStockBit) {
    stock = StockObject(handle & ~kStockBit);
    o = &stock;
  } else {
    o = Object(handle);
  }
  if (!o) return;
  switch (o->kind) {
    case TGdiObject::Pen:
      s_.pen = o->pen;
      break;
    case TGdiObject::Brush:
      s_.brush = o->brush;
      break;
    case TGdiObject::Font:
      s_.font = o->font;
      break;
    default:
      break;
  }
}

void TMetafileCanvas::DeleteObject(uint32_t handle) { objects_.erase(handle); }

// --- drawing ---

QPen TMetafileCanvas::MakePen() const {
  const TGdiPen& p = s_.pen;
  if (p.Null || (p.Style & 0xF) == 5) return QPen(Qt::NoPen);
  QPen pen(p.Color);
  const bool geometric = (p.Style & 0x10000) != 0 || p.Width > 1;
  pen.setCosmetic(p.Width <= 0);
  pen.setWidthF(p.Width <= 0 ? 1.0 : p.Width);
  switch (p.Style & 0xF) {
    case 1:
      pen.setStyle(Qt::DashLine);
      break;
    case 2:
      pen.setStyle(Qt::DotLine);
      break;
    case 3:
      pen.setStyle(Qt::DashDotLine);
      break;
    case 4:
      pen.setStyle(Qt::DashDotDotLine);
      break;
    default:
      pen.setStyle(Qt::SolidLine);
      break;
  }
  if (geometric) {
    const uint32_t cap = p.Style & 0xF00, join = p.Style & 0xF000;
    pen.setCapStyle(cap == 0x100 ? Qt::SquareCap : cap == 0x200 ? Qt::FlatCap : Qt::RoundCap);
    pen.setJoinStyle(join == 0x1000 ? Qt::BevelJoin : join == 0x2000 ? Qt::MiterJoin : Qt::RoundJoin);
  } else {
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
  }
  return pen;
}

QBrush TMetafileCanvas::MakeBrush(const TGdiBrush& b) const {
  if (b.Null) return QBrush(Qt::NoBrush);
  if (!b.Pattern.isNull()) {
    QBrush pattern(b.Pattern);
    if (!b.PatternScale.isIdentity()) pattern.setTransform(b.PatternScale);
    return pattern;
  }
  static const Qt::BrushStyle kHatches[] = {Qt::HorPattern,   Qt::VerPattern,   Qt::FDiagPattern,
                                            Qt::BDiagPattern, Qt::CrossPattern, Qt::DiagCrossPattern};
  if (b.Hatch >= 0 && b.Hatch < 6) return QBrush(b.Color, kHatches[b.Hatch]);
  return QBrush(b.Color);
}

void TMetafileCanvas::ApplyClip() {
  painter_.setTransform(QTransform());
  if (s_.hasClip)
    painter_.setClipPath(s_.clip);
  else
    painter_.setClipping(false);
}

void TMetafileCanvas::Apply() {
  ApplyClip();
  painter_.setTransform(Full());
  painter_.setPen(MakePen());
  painter_.setBrush(MakeBrush(s_.brush));
  painter_.setBackground(s_.bkColor);
  painter_.setBackgroundMode(s_.opaqueBk ? Qt::OpaqueMode : Qt::TransparentMode);
}

bool TMetafileCanvas::PathRoom(qsizetype more) {
  if (path_.elementCount() + more > kMaxPathPoints) {
    pathTooLong_ = true;
    path_ = QPainterPath();
  }
  return !pathTooLong_;
}

bool TMetafileCanvas::TooDenseToSmooth(const QPainterPath& path, double penWidth) {
  if (path.elementCount() <= kAlwaysSmoothElements) return false;
  const double limit = std::min(kMaxSmoothRowCost, smoothCostLeft_);
  const double cost = RowCrossingCost(path, painter_.transform(), penWidth, BandRows(), limit);
  if (cost > limit) return true;
  smoothCostLeft_ -= cost;
  return false;
}

void TMetafileCanvas::StrokeInPieces(const QPainterPath& path, const QPen& pen) {
  const qsizetype n = path.elementCount();
  // A wide dashed pen: each dash is a shape of its own for the stroker and
  // the rasterizer, whose time grows faster than their number within one
  // call (hundreds of thousands of dashes in one outline took minutes), so
  // the pieces are cut by dashes too. The pattern (in pen widths) starts
  // again at each piece's start: the piece's dash offset carries on from
  // where its subpath had got to.
  const double period = pen.isCosmetic() || !(pen.widthF() > 0) ? 0 : DashPeriod(pen, pen.widthF());
  const bool dashed = period > 0;
  const QTransform& t = painter_.transform();
  const double scale = std::sqrt(std::fabs(t.determinant()));
  const double penPixels = pen.isCosmetic() ? 1 : std::max(1.0, pen.widthF() * scale);
  const QRectF reach = DashReach(painter_.device(), penPixels);
  const int rows = BandRows();
  // A wide outline's rows are the rasterizer's work: a piece of more than
  // a strip's share (as a fill's strips) ends, so that a few thousand long
  // edges under a wide pen do not hold the stop check off for seconds.
  // A hairline's work is its length on the band.
  const bool hairline = pen.isCosmetic() || pen.widthF() * scale <= 1;
  const auto outlineRows = [&](QPointF a, QPointF b) {
    return hairline ? EdgeRowsOf(a, b, 0, rows, true) * kHairlineEdgeRowsPerPixel
                    : 2 * EdgeRowsOf(a, b, penPixels, rows);
  };
  const auto wholeRows = [&] {
    return hairline ? EdgeRows(path, t, 0, rows, true) * kHairlineEdgeRowsPerPixel
                    : 2 * EdgeRows(path, t, penPixels, rows);
  };
  if (n <= kStrokePieceElements && !dashed && wholeRows() <= kFillStripEdgeRows) {
    painter_.strokePath(path, pen);
    return;
  }
  // Each piece goes on from where the last one ended; only the joins at
  // the few cuts are lost.
  QPainterPath piece;
  QPointF last;
  double along = 0;       // the subpath's length up to `last`, in path units
  double pieceStart = 0;  // `along` where the piece began
  double dashes = 0;      // the piece's dashes so far
  double dashArea = 0;    // and the band pixels they cover at most
  double edgeRows = 0;    // the rows the piece's outline crosses on the band
  auto strokePiece = [&] {
    if (!dashed) {
      painter_.strokePath(piece, pen);
      return;
    }
    QPen from = pen;
    from.setDashOffset(std::fmod(pen.dashOffset() + pieceStart / pen.widthF(), period / pen.widthF()));
    painter_.strokePath(piece, from);
  };
  for (qsizetype i = 0; i < n; ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    if (e.isMoveTo()) {
      // A new subpath starts the pattern afresh at the pen's own offset:
      // a piece that began inside a subpath, whose offset is another, ends
      // here.
      if (dashed && pieceStart > 0 && piece.elementCount() > 0) {
        strokePiece();
        piece = QPainterPath();
        dashes = dashArea = edgeRows = 0;
        if (Stopped()) return;
      }
      piece.moveTo(e);
      along = pieceStart = 0;
    } else {
      if (piece.elementCount() == 0) {
        piece.moveTo(last);
        pieceStart = along;
      }
      QPointF end = e;
      double length = 0;
      if (e.isCurveTo() && i + 2 < n) {
        // The control polygon's length, which the curve's does not pass.
        const QPointF c1 = e, c2 = path.elementAt(i + 1);
        end = path.elementAt(i + 2);
        length = QLineF(last, c1).length() + QLineF(c1, c2).length() + QLineF(c2, end).length();
        piece.cubicTo(c1, c2, end);
        i += 2;
      } else {
        length = QLineF(last, end).length();
        piece.lineTo(end);
      }
      along += length;
      // An outline has two edges for each edge of the path.
      edgeRows += outlineRows(t.map(last), t.map(end));
      // Only the part of an edge on the band makes dashes.
      if (dashed && scale > 0) {
        const double within = LengthWithin(t.map(last), t.map(end), reach);
        if (within > 0) dashes += within / scale / period + 1;
        dashArea += within * pen.widthF() * scale;
      }
    }
    last = path.elementAt(i);
    if (piece.elementCount() >= kStrokePieceElements || dashes >= double(kStrokePieceDashes) ||
        dashArea >= kStripPixels || edgeRows >= kFillStripEdgeRows) {
      strokePiece();
      piece = QPainterPath();
      dashes = dashArea = edgeRows = 0;
      if (Stopped()) return;
    }
  }
  if (piece.elementCount() > 1) strokePiece();
}

void TMetafileCanvas::InStrips(const QRectF& bounds, double edgeRows, qsizetype elements,
                               const std::function<void()>& draw) {
  const int rows = BandRows();
  const int width = painter_.device() ? painter_.device()->width() : 0;
  const QRectF onBand = bounds.intersected(QRectF(0, 0, width, rows));
  const double area = onBand.isValid() ? onBand.width() * onBand.height() : 0;
  // Under a turn or a shear Qt goes over the whole shape for each strip.
  const bool byArea = elements <= kMaxStripAreaElements && painter_.transform().type() <= QTransform::TxScale;
  const double strips = std::max(edgeRows / kFillStripEdgeRows, byArea ? area / kStripPixels : 0);
  if (strips <= 1 || rows <= 1 || !onBand.isValid()) {
    draw();
    return;
  }
  // Whole rows from the first the shape touches to the last.
  const int first = std::clamp(int(std::floor(onBand.top())), 0, rows - 1);
  const int last = std::clamp(int(std::ceil(onBand.bottom())), first + 1, rows);
  const int stripRows = std::max(1, int(std::ceil(double(last - first) / std::min(strips, double(last - first)))));
  const QTransform t = painter_.transform();
  for (int y = first; y < last; y += stripRows) {
    if (Stopped()) return;
    painter_.save();
    painter_.setTransform(QTransform());
    painter_.setClipRect(QRect(0, y, width, std::min(stripRows, last - y)), Qt::IntersectClip);
    painter_.setTransform(t);
    draw();
    painter_.restore();
  }
}

void TMetafileCanvas::DrawPath(const QPainterPath& path, bool stroke, bool fill) {
  if (inPath_) {
    if (PathRoom(path.elementCount())) path_.addPath(path);
    return;
  }
  if (!Drawing() || Stopped()) return;
  if (path.elementCount() > kMaxPathPoints || !WithinWork(path.elementCount(), stroke, fill)) {
    ShapeLeftOut();
    return;
  }
  Apply();
  QPainterPath p = path;
  p.setFillRule(s_.winding ? Qt::WindingFill : Qt::OddEvenFill);
  const QPen pen = painter_.pen();
  stroke = stroke && pen.style() != Qt::NoPen;
  const double scale = std::sqrt(std::fabs(painter_.transform().determinant()));
  const double penWidth = !stroke ? 0 : pen.isCosmetic() ? 1 : std::max(1.0, pen.widthF() * scale);
  const bool smooth = !TooDenseToSmooth(p, penWidth);
  painter_.setRenderHint(QPainter::Antialiasing, smooth);
  const int rows = BandRows();
  const QRectF bounds = painter_.transform().mapRect(p.controlPointRect());
  const qsizetype elements = p.elementCount();
  const double thinElements = kThinElementEdgeRows * double(elements);
  if (fill && !s_.brush.Null) {
    const double work = EdgeRows(p, painter_.transform(), 0, rows) + thinElements;
    if (work <= edgeRowsLeft_) {
      edgeRowsLeft_ -= work;
      const QBrush brush = painter_.brush();
      InStrips(bounds, work, elements, [&] {
        // Hatches show the background colour between their lines when
        // the background mode is opaque.
        if (s_.brush.Hatch >= 0 && s_.opaqueBk) painter_.fillPath(p, s_.bkColor);
        painter_.fillPath(p, brush);
      });
    } else {
      ShapeLeftOut();
    }
  }
  if (stroke && !Stopped()) {
    // An outline has two edges for each edge of the path.
    const bool round = pen.joinStyle() == Qt::RoundJoin || pen.capStyle() == Qt::RoundCap;
    const double perElement = penWidth <= 1 ? kThinElementEdgeRows
                              : round       ? kRoundStrokeElementEdgeRows
                                            : kStrokeElementEdgeRows;
    // A dash is an element of its own, from its start to its end.
    double passed = 0;
    const double dashes = penWidth <= 1 ? 0 : Dashes(p, painter_.transform(), pen, penWidth, painter_.device(), passed);
    const double work = 2 * EdgeRows(p, painter_.transform(), penWidth, rows) +
                        perElement * (double(elements) + 2 * dashes) + kThinElementEdgeRows * passed;
    if (work <= std::min(kMaxWideStrokeEdgeRows, edgeRowsLeft_)) {
      edgeRowsLeft_ -= work;
      const double half = penWidth / 2 + 1;
      // Each strip would cut the whole path into dashes again: many
      // dashes are drawn in pieces of bounded area instead.
      if (dashes > kMaxStripDashes)
        StrokeInPieces(p, pen);
      else
        InStrips(bounds.adjusted(-half, -half, half, half), 0, elements, [&] { StrokeInPieces(p, pen); });
    } else {
      const double hairWork =
          EdgeRows(p, painter_.transform(), 0, rows, true) * kHairlineEdgeRowsPerPixel + thinElements;
      if (hairWork <= edgeRowsLeft_) {
        edgeRowsLeft_ -= hairWork;
        QPen hairline = pen;
        hairline.setCosmetic(true);
        hairline.setWidth(0);
        StrokeInPieces(p, hairline);
      } else {
        ShapeLeftOut();
      }
    }
  }
  painter_.setRenderHint(QPainter::Antialiasing, true);
}

void TMetafileCanvas::MoveTo(QPointF p) {
  s_.current = p;
  if (inPath_ && PathRoom(1)) path_.moveTo(p);
}

void TMetafileCanvas::LineTo(QPointF p) {
  if (inPath_) {
    if (!PathRoom(2)) {
      s_.current = p;
      return;
    }
    if (path_.elementCount() == 0) path_.moveTo(s_.current);
    path_.lineTo(p);
  } else {
    QPainterPath line(s_.current);
    line.lineTo(p);
    DrawPath(line, true, false);
  }
  s_.current = p;
}

bool TMetafileCanvas::WithinWork(qsizetype elements, bool stroke, bool fill) const {
  // The least a shape can cost, whatever it turns out to cover: each
  // element once for the fill and once for the outline, drawn as a
  // hairline at the cheapest. Past what is left, the shape is left out
  // before its path is built and measured.
  return kThinElementEdgeRows * double(elements) * ((stroke ? 1 : 0) + (fill ? 1 : 0)) <= edgeRowsLeft_;
}

void TMetafileCanvas::Polyline(const QPolygonF& points) {
  if (points.size() < 2) return;
  if (!inPath_ && Drawing() && !WithinWork(points.size(), true, false)) {
    ShapeLeftOut();
    return;
  }
  QPainterPath p;
  p.addPolygon(points);
  DrawPath(p, true, false);
}

void TMetafileCanvas::PolylineTo(const QPolygonF& points) {
  for (const QPointF& p : points) LineTo(p);
}

void TMetafileCanvas::PolyBezier(const QPolygonF& points, bool fromCurrent) {
  QPainterPath p;
  qsizetype i = 0;
  if (fromCurrent) {
    p.moveTo(s_.current);
  } else {
    if (points.isEmpty()) return;
    p.moveTo(points[0]);
    i = 1;
  }
  for (; i + 2 < points.size(); i += 3) p.cubicTo(points[i], points[i + 1], points[i + 2]);
  if (fromCurrent && i > 0) s_.current = points[i - 1];
  if (inPath_ && fromCurrent && path_.elementCount() > 0) {
    if (!PathRoom(points.size())) return;
    for (qsizetype k = 0; k + 2 < points.size(); k += 3) path_.cubicTo(points[k], points[k + 1], points[k + 2]);
    return;
  }
  DrawPath(p, true, false);
}

void TMetafileCanvas::Polygons(const std::vector<QPolygonF>& polygons) {
  qsizetype elements = 0;
  for (const QPolygonF& poly : polygons) elements += poly.size();
  if (!inPath_ && Drawing() && !WithinWork(elements, true, true)) {
    ShapeLeftOut();
    return;
  }
  QPainterPath p;
  for (const QPolygonF& poly : polygons) {
    if (poly.size() < 2) continue;
    p.addPolygon(poly);
    p.closeSubpath();
  }
  DrawPath(p, true, true);
}

void TMetafileCanvas::Polylines(const std::vector<QPolygonF>& lines) {
  QPainterPath p;
  for (const QPolygonF& l : lines)
    if (l.size() >= 2) p.addPolygon(l);
  DrawPath(p, true, false);
}

void TMetafileCanvas::PolyDraw(const QPolygonF& points, std::span<const uint8_t> types) {
  QPainterPath p(s_.current);
  for (qsizetype i = 0; i < points.size() && size_t(i) < types.size(); ++i) {
    const uint8_t t = types[size_t(i)] & ~1u;
    if (t == 6) {
      p.moveTo(points[i]);
    } else if (t == 4 && i + 2 < points.size()) {
      p.cubicTo(points[i], points[i + 1], points[i + 2]);
      i += 2;
    } else {
      p.lineTo(points[i]);
    }
    if (types[size_t(i)] & 1) p.closeSubpath();
  }
  if (!points.isEmpty()) s_.current = points.back();
  DrawPath(p, true, false);
}

void TMetafileCanvas::Rectangle(QRectF r) {
  QPainterPath p;
  p.addRect(r.normalized());
  DrawPath(p, true, true);
}

void TMetafileCanvas::RoundRect(QRectF r, QSizeF corner) {
  QPainterPath p;
  p.addRoundedRect(r.normalized(), std::fabs(corner.width()) / 2, std::fabs(corner.height()) / 2);
  DrawPath(p, true, true);
}

void TMetafileCanvas::Ellipse(QRectF r) {
  QPainterPath p;
  p.addEllipse(r.normalized());
  DrawPath(p, true, true);
}

void TMetafileCanvas::Arc(QRectF box, QPointF start, QPointF end, int kind) {
  box = box.normalized();
  const double a0 = AngleOf(box, start), a1 = AngleOf(box, end);
  double sweep = a1 - a0;
  // Counter-clockwise on the page is a positive sweep in Qt's count.
  if (s_.clockwise) {
    while (sweep >= 0) sweep -= 360;
  } else {
    while (sweep <= 0) sweep += 360;
  }
  QPainterPath p;
  p.arcMoveTo(box, a0);
  const QPointF first = p.currentPosition();
  if (kind == 3) {
    QPainterPath lead(s_.current);
    lead.lineTo(first);
    p = lead;
  } else if (kind == 2) {
    p = QPainterPath(box.center());
    p.lineTo(first);
  }
  p.arcTo(box, a0, sweep);
  if (kind == 1 || kind == 2) p.closeSubpath();
  if (kind == 3) s_.current = p.currentPosition();
  DrawPath(p, true, kind == 1 || kind == 2);
}

void TMetafileCanvas::AngleArc(QPointF center, double radius, double startDeg, double sweepDeg) {
  if (!std::isfinite(startDeg) || !std::isfinite(sweepDeg)) return;
  const QRectF box(center.x() - radius, center.y() - radius, 2 * radius, 2 * radius);
  QPainterPath arc;
  arc.arcMoveTo(box, startDeg);
  QPainterPath p(s_.current);
  p.lineTo(arc.currentPosition());
  p.arcTo(box, startDeg, std::clamp(sweepDeg, -3600.0, 3600.0));
  s_.current = p.currentPosition();
  DrawPath(p, true, false);
}

void TMetafileCanvas::SetPixel(QPointF p, QColor c) {
  ApplyClip();
  const QPointF o = Full().map(p);
  painter_.setTransform(QTransform());
  painter_.fillRect(QRectF(std::floor(o.x()), std::floor(o.y()), 1, 1), c);
}

void TMetafileCanvas::FillRect(QRectF r, const QColor* color) {
  if (inPath_) return;
  ApplyClip();
  painter_.setTransform(Full());
  QPainterPath p;
  p.addRect(r.normalized());
  if (!color && s_.brush.Null) return;
  const QBrush brush = color ? QBrush(*color) : MakeBrush(s_.brush);
  InStrips(painter_.transform().mapRect(p.controlPointRect()), 0, p.elementCount(),
           [&] { painter_.fillPath(p, brush); });
}

void TMetafileCanvas::FillDeviceRects(const std::vector<QRectF>& rects, const TGdiBrush* brush) {
  ApplyClip();
  painter_.setTransform(deviceToOutput_);
  const TGdiBrush& b = brush ? *brush : s_.brush;
  if (b.Null) return;
  const QBrush qb = MakeBrush(b);
  for (size_t i = 0; i < rects.size(); ++i) {
    if (i % 4096 == 4095 && Stopped()) return;
    InStrips(deviceToOutput_.mapRect(rects[i]), 0, 1, [&] { painter_.fillRect(rects[i], qb); });
  }
}

void TMetafileCanvas::Text(QPointF ref, const QString& text, std::span<const double> dx, uint32_t options,
                           const QRectF* rect) {
  // Fonts need the GUI application; without one (a tool run on its own)
  // text is left out rather than brought down.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()) || inPath_) return;
  const QTransform t = Full();
  ApplyClip();
  if (rect && (options & 2)) {  // ETO_OPAQUE
    painter_.setTransform(t);
    painter_.fillRect(rect->normalized(), s_.bkColor);
  }
  if (rect && (options & 4)) {  // ETO_CLIPPED
    painter_.setTransform(t);
    painter_.setClipRect(rect->normalized(), s_.hasClip ? Qt::IntersectClip : Qt::ReplaceClip);
  }
  if (text.isEmpty()) return;
  if (s_.textAlign & 1) ref = s_.current;  // TA_UPDATECP
  const QPointF origin = t.map(ref);
  const double scaleY = QLineF(t.map(QPointF(0, 0)), t.map(QPointF(0, 1))).length();
  const double scaleX = QLineF(t.map(QPointF(0, 0)), t.map(QPointF(1, 0))).length();
  double height = std::fabs(s_.font.Height) * scaleY;
  if (height == 0) height = 12 * deviceToOutput_.m22();
  height = std::clamp(height, 0.0, 20000.0);
  if (height < 0.5) return;

  QFont font(s_.font.Face.isEmpty() ? QStringLiteral("Sans Serif") : s_.font.Face);
  font.setPixelSize(std::max(1, int(std::lround(height))));
  if (s_.font.Height > 0) {
    // A positive height is the cell (ascent and descent), not the letters.
    const QFontMetricsF m(font);
    if (m.height() > 0) font.setPixelSize(std::max(1, int(std::lround(height * height / m.height()))));
  }
  font.setWeight(QFont::Weight(std::clamp(s_.font.Weight == 0 ? 400 : s_.font.Weight, 1, 1000)));
  font.setItalic(s_.font.Italic);
  font.setUnderline(s_.font.Underline);
  font.setStrikeOut(s_.font.StrikeOut);
  const QFontMetricsF m(font);

  std::vector<double> advance(size_t(text.size()));
  double width = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    advance[size_t(i)] = size_t(i) < dx.size() ? dx[size_t(i)] * scaleX : m.horizontalAdvance(text[i]);
    width += advance[size_t(i)];
  }
  const uint32_t h = s_.textAlign & 6, v = s_.textAlign & 24;
  const double x0 = h == 2 ? -width : h == 6 ? -width / 2 : 0;
  const double y0 = v == 24 ? 0 : v == 8 ? -m.descent() : m.ascent();
  const double worldAngle = std::atan2(s_.world.m12(), s_.world.m11()) * 180 / std::numbers::pi;
  painter_.setTransform(
      QTransform::fromTranslate(origin.x(), origin.y()).rotate(-double(s_.font.Escapement) / 10.0 + worldAngle));
  painter_.setFont(font);
  if (s_.opaqueBk) painter_.fillRect(QRectF(x0, y0 - m.ascent(), width, m.height()), s_.bkColor);
  painter_.setPen(s_.textColor);
  // Qt keeps every glyph it draws as a picture of the glyph's size in its
  // glyph cache; a metafile may ask for letters thousands of pixels high
  // (a gigabyte a letter). Such letters are filled as outlines, which cost
  // only what falls on the picture.
  const bool outlines = font.pixelSize() > kLargestCachedGlyph;
  const auto draw = [&](QPointF at, const QString& s) {
    if (!outlines) {
      painter_.drawText(at, s);
      return;
    }
    QPainterPath path;
    path.addText(at, font, s);
    painter_.fillPath(path, s_.textColor);
  };
  if (dx.empty()) {
    draw(QPointF(x0, y0), text);
  } else {
    double x = x0;
    for (qsizetype i = 0; i < text.size(); ++i) {
      draw(QPointF(x, y0), QString(text[i]));
      x += advance[size_t(i)];
    }
  }
  if (s_.textAlign & 1) s_.current = t.inverted().map(QPointF(origin.x() + width, origin.y()));
}

void TMetafileCanvas::Image(const TDibImage& dib, QRectF src, QRectF dest, uint32_t rop, double opacity) {
  const QImage& image = dib.Image;
  if (image.isNull() || inPath_ || src.width() == 0 || src.height() == 0 || dib.Size.isEmpty()) return;
  // A picture decoded reduced: the record's source counts in its full size.
  if (dib.Size != QSizeF(image.size())) {
    const double sx = image.width() / dib.Size.width(), sy = image.height() / dib.Size.height();
    src = QRectF(src.x() * sx, src.y() * sy, src.width() * sx, src.height() * sy);
  }
  ApplyClip();
  painter_.setTransform(QTransform(dest.width() / src.width(), 0, 0, dest.height() / src.height(), dest.x(), dest.y()) *
                        Full());
  switch (rop) {
    case 0x008800C6:
      painter_.setCompositionMode(QPainter::CompositionMode_Multiply);
      break;  // SRCAND
    case 0x00EE0086:
      painter_.setCompositionMode(QPainter::CompositionMode_Screen);
      break;  // SRCPAINT
    case 0x00660046:
      painter_.setCompositionMode(QPainter::CompositionMode_Difference);
      break;  // SRCINVERT
    default:
      break;
  }
  painter_.setRenderHint(QPainter::SmoothPixmapTransform, s_.smoothStretch);
  painter_.setOpacity(std::clamp(opacity, 0.0, 1.0));
  InStrips(painter_.transform().mapRect(QRectF(0, 0, src.width(), src.height())), 0, 0,
           [&] { painter_.drawImage(QPointF(0, 0), image, src); });
  painter_.setOpacity(1.0);
  painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// --- paths ---

void TMetafileCanvas::BeginPath() {
  inPath_ = true;
  pathTooLong_ = false;
  path_ = QPainterPath(s_.current);
}

void TMetafileCanvas::AbortPath() {
  inPath_ = false;
  pathTooLong_ = false;
  path_ = QPainterPath();
}

void TMetafileCanvas::CloseFigure() {
  if (inPath_ && PathRoom(1)) path_.closeSubpath();
}

void TMetafileCanvas::FillPath(bool stroke, bool fill) {
  inPath_ = false;
  if (pathTooLong_)
    ShapeLeftOut();
  else
    DrawPath(path_, stroke, fill);
  pathTooLong_ = false;
  path_ = QPainterPath();
}

// --- clipping ---

void TMetafileCanvas::CombineClip(const QPainterPath& area, uint32_t mode) {
  // Without a clip the whole band is the clip region.
  QPainterPath whole;
  whole.addRect(QRectF(-1e6, -1e6, 2e6, 2e6));
  const QPainterPath current = s_.hasClip ? s_.clip : whole;
  const QPainterPath simple = Boxed(area, BandRows());
  switch (mode) {
    case 1:
      s_.clip = current.intersected(simple);
      break;
    case 2:
      s_.clip = current.united(simple);
      break;
    case 3:
      s_.clip = current.united(simple).subtracted(current.intersected(simple));
      break;
    case 4:
      s_.clip = current.subtracted(simple);
      break;
    case 5:
      s_.clip = simple;
      break;
    default:
      return;
  }
  s_.clip = Boxed(s_.clip, BandRows());
  s_.hasClip = true;
}

void TMetafileCanvas::IntersectClipRect(QRectF r) {
  QPainterPath p;
  p.addRect(r.normalized());
  CombineClip(Full().map(p), 1);
}

void TMetafileCanvas::ExcludeClipRect(QRectF r) {
  QPainterPath p;
  p.addRect(r.normalized());
  CombineClip(Full().map(p), 4);
}

void TMetafileCanvas::SelectClipRects(const std::vector<QRectF>& rects, uint32_t mode) {
  if (mode == 5 && rects.empty()) {
    s_.hasClip = false;
    s_.clip = QPainterPath();
    return;
  }
  QPainterPath p;
  if (rects.size() > kMaxClipRects) {
    QRectF box;
    for (const QRectF& r : rects) box |= r.normalized();
    p.addRect(box);
  } else {
    for (const QRectF& r : rects) p.addRect(r.normalized());
    p = p.simplified();
  }
  CombineClip(deviceToOutput_.map(p), mode);
}

void TMetafileCanvas::SelectClipPath(uint32_t mode) {
  if (pathTooLong_) {
    AbortPath();
    return;
  }
  QPainterPath p = path_;
  p.setFillRule(s_.winding ? Qt::WindingFill : Qt::OddEvenFill);
  CombineClip(Full().map(p), mode);
  AbortPath();
}

// --- bitmaps ---

namespace {

// Pixels whose memory is charged to the load for as long as they live.
struct TChargedPixels {
  TIEResourceCharge charge;
  std::unique_ptr<uchar[]> bytes;
};

// A picture of w x h whose pixels are charged to the load running on this
// thread for as long as any copy of the image lives (a brush keeps its
// pattern until it is deleted); null when the budget refuses them (it has
// reported why) or they cannot be had.
QImage ChargedImage(int w, int h, QImage::Format format, int bytesPerPixel) {
  const qsizetype bytesPerLine = (qsizetype(w) * bytesPerPixel + 3) / 4 * 4;
  auto held = std::make_unique<TChargedPixels>();
  if (!held->charge.Charge(int64_t(bytesPerLine) * h)) return QImage();
  held->bytes.reset(new (std::nothrow) uchar[size_t(bytesPerLine) * size_t(h)]);
  if (!held->bytes) return QImage();
  QImage image(
      held->bytes.get(), w, h, bytesPerLine, format, [](void* p) { delete static_cast<TChargedPixels*>(p); },
      held.get());
  if (image.isNull()) return QImage();
  held.release();  // the image's last copy frees them
  return image;
}

// A decoded ie24RGB picture (with its alpha channel, if any) as a charged
// image: blue, green, red bytes as they are, or premultiplied with alpha.
QImage ChargedCopy(TIEBitmap& picture) {
  const int w = picture.Width, h = picture.Height;
  TIEBitmap* alpha = picture.HasAlphaChannel() ? picture.GetAlphaChannel() : nullptr;
  QImage image =
      alpha ? ChargedImage(w, h, QImage::Format_ARGB32_Premultiplied, 4) : ChargedImage(w, h, QImage::Format_BGR888, 3);
  if (image.isNull()) return image;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = static_cast<const uint8_t*>(picture.GetScanline(y));
    uchar* d = image.scanLine(y);
    if (!alpha) {
      std::memcpy(d, s, size_t(w) * 3);
      continue;
    }
    const uint8_t* a = static_cast<const uint8_t*>(alpha->GetScanline(y));
    for (int x = 0; x < w; ++x, s += 3, d += 4) {
      const uint32_t k = a[x];
      d[0] = uint8_t((s[0] * k + 127) / 255);
      d[1] = uint8_t((s[1] * k + 127) / 255);
      d[2] = uint8_t((s[2] * k + 127) / 255);
      d[3] = uint8_t(k);
    }
  }
  if (alpha) alpha->ReleaseMappedRows();
  return image;
}

uint32_t Le32(std::span<const uint8_t> b, size_t o) {
  return o + 4 <= b.size()
             ? uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24
             : 0;
}

}  // namespace

TDibImage TMetafileCanvas::Dib(std::span<const uint8_t> info, std::span<const uint8_t> bits, bool alpha) {
  const uint32_t compression = Le32(info, 16);
  if (info.size() < 40 || !IsDibPictureCompression(compression)) {
    QImage image = DibToQImage(info, bits, alpha);
    return {image, QSizeF(image.size())};
  }
  if (bits.empty()) {
    // A packed DIB: the file follows the header and its colours.
    const uint64_t at = uint64_t(Le32(info, 0)) + uint64_t(Le32(info, 32)) * 4;
    if (at < info.size()) bits = info.subspan(size_t(at));
  }
  const char* const kind = compression == 4 ? "JPEG" : "PNG";
  TDibPictureRequest request;
  request.Compression = compression;
  request.MaxWidth = int32_t(Le32(info, 4));
  const int64_t height = int32_t(Le32(info, 8));
  request.MaxHeight = height < 0 ? -height : height;
  request.MaxPixels = picturePixelsLeft_;
  if (control_) {
    request.Stop = &control_->Stop;
    request.OwnerAborting = control_->Aborting;
  }
  TIEBitmap picture;
  TIEAbortReason reason;
  const TDibPictureResult result = ReadDibPicture(request, bits, picture, reason);
  const auto leftOut = [&] {
    if (!control_ || reason.Kind() == iearNone) return;
    const TIEAbortKind k = reason.Kind();
    const TMetafileFault fault = k == iearTruncated     ? TMetafileFault::Cut
                                 : k == iearTooLarge    ? TMetafileFault::TooLarge
                                 : k == iearUnsupported ? TMetafileFault::Unsupported
                                                        : TMetafileFault::Damaged;
    std::string text = reason.Text();
    control_->NoteLeftOut(fault, text.empty() ? std::string("has a bitmap whose ") + kind + " cannot be read" : text);
  };
  if (result.Outcome == TDibPictureOutcome::Stopped) {
    stopped_ = true;
    return {};
  }
  if (result.Outcome == TDibPictureOutcome::Refused) {
    // What was refused as beyond the drawing's bound stays refused, and the
    // records after it get what is left, in every band alike.
    leftOut();
    return {};
  }
  picturePixelsLeft_ -= int64_t(picture.Width) * picture.Height;
  leftOut();  // a picture there in part
  QImage image = ChargedCopy(picture);
  if (image.isNull()) return {};
  return {image, QSizeF(result.FullWidth, result.FullHeight)};
}

QImage DibToQImage(std::span<const uint8_t> info, std::span<const uint8_t> bits, bool alpha) {
  if (info.size() < 40) return QImage();
  auto le32 = [&](size_t o) {
    return uint32_t(info[o]) | uint32_t(info[o + 1]) << 8 | uint32_t(info[o + 2]) << 16 | uint32_t(info[o + 3]) << 24;
  };
  const uint32_t compression = le32(16);
  const uint16_t bitCount = uint16_t(info[14] | info[15] << 8);
  if (alpha && compression == 0 && bitCount == 32 && !bits.empty()) {
    const int64_t w = int32_t(le32(4)), h = int32_t(le32(8)), rows = h < 0 ? -h : h;
    // Only a picture its bits can fill is made.
    if (w <= 0 || rows <= 0 || w > 65535 || rows > 65535 || w * rows * 4 > int64_t(bits.size())) return QImage();
    QImage image(int(w), int(rows), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return QImage();
    for (int64_t y = 0; y < rows; ++y)
      std::memcpy(image.scanLine(int(h < 0 ? y : rows - 1 - y)), bits.data() + y * w * 4, size_t(w * 4));
    return image;
  }
  if (IsDibPictureCompression(compression)) return QImage();  // TMetafileCanvas::Dib reads them
  TIEBitmap bitmap;
  if (CopyDIBToIEBitmap(info, bitmap, bits) == 0) return QImage();
  QImage image = IEBitmapToQImage(bitmap);
  // Two-colour DIBs come back black and white, white standing for the
  // brighter of the two table colours: give them their own colours back.
  const uint32_t headerSize = le32(0), colorsUsed = le32(32);
  if (bitCount == 1 && (colorsUsed == 0 || colorsUsed == 2) && !image.isNull() && headerSize >= 40 &&
      uint64_t(headerSize) + 8 <= info.size()) {
    const uint8_t* q = info.data() + headerSize;
    const QRgb c0 = qRgb(q[2], q[1], q[0]), c1 = qRgb(q[6], q[5], q[4]);
    // The same test the DIB reader makes.
    const bool firstBrighter = GrayLevel(CreateRGB(q[2], q[1], q[0])) > GrayLevel(CreateRGB(q[6], q[5], q[4]));
    const QRgb bright = firstBrighter ? c0 : c1, dark = firstBrighter ? c1 : c0;
    for (int y = 0; y < image.height(); ++y) {
      QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x) row[x] = (row[x] & 0xFFFFFF) ? bright : dark;
    }
  }
  return image;
}
