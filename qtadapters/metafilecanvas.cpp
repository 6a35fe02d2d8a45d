#include "qtadapters/metafilecanvas.h"
#include "qtadapters/strokepieces.h"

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
constexpr const char* kShapesLeftOutText = "has shapes past the bounds of drawing work, which were left out";
constexpr const char* kClipBoxedText = "has a clip too complex to follow, which was taken as its bounding box";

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

// The rows outside [0, rows) that the edges of the path mapped by `t`
// (widened by `penWidth` pixels) reach across, counted for the edges that
// cross the band: those are the rows the antialiased rasterizer walks
// through to no purpose. Edges of unbounded extent count as `limit`.
double RowsWalkedPastBand(const QPainterPath& path, const QTransform& t, double penWidth, int rows, double limit) {
  const double half = penWidth / 2;
  double walked = 0;
  QPointF prev;
  for (qsizetype i = 0; i < path.elementCount() && walked <= limit; ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    const QPointF q = t.map(QPointF(e.x, e.y));
    if (!e.isMoveTo()) {
      const double y0 = std::min(prev.y(), q.y()) - half, y1 = std::max(prev.y(), q.y()) + half;
      if (!std::isfinite(y0) || !std::isfinite(y1))
        walked += limit;
      else if (y1 >= 0 && y0 < rows)
        walked += (y1 - y0) - (std::min(y1, double(rows)) - std::max(y0, 0.0));
    }
    prev = q;
  }
  return walked;
}

// Cuts the polygon (closed, its last point joined to its first) to
// `window`, one side of the window at a time (Sutherland and Hodgman).
// Every point within the window keeps its winding number: a stretch of
// the polygon beyond a side is replaced by a stretch of that side, and the
// two together wind around no point within.
QPolygonF CutPolygon(QPolygonF polygon, const QRectF& window) {
  for (int side = 0; side < 4 && !polygon.isEmpty(); ++side) {
    const double at = side == 0   ? window.left()
                      : side == 1 ? window.right()
                      : side == 2 ? window.top()
                                  : window.bottom();
    const auto within = [&](QPointF p) {
      const double v = side < 2 ? p.x() : p.y();
      return side % 2 == 0 ? v >= at : v <= at;
    };
    const auto crossing = [&](QPointF a, QPointF b) {
      if (side < 2) return QPointF(at, a.y() + (at - a.x()) / (b.x() - a.x()) * (b.y() - a.y()));
      return QPointF(a.x() + (at - a.y()) / (b.y() - a.y()) * (b.x() - a.x()), at);
    };
    QPolygonF cut;
    cut.reserve(polygon.size() + 4);
    QPointF prev = polygon.back();
    bool prevWithin = within(prev);
    for (const QPointF& p : polygon) {
      const bool pWithin = within(p);
      if (pWithin != prevWithin) cut << crossing(prev, p);
      if (pWithin) cut << p;
      prev = p;
      prevWithin = pWithin;
    }
    polygon = std::move(cut);
  }
  return polygon;
}

// The most lines Qt flattens one curve into (a subdivision ten deep).
constexpr int64_t kMostLinesACurve = 1024;

// `path` mapped by `t`, its curves flattened and each subpath cut to
// `window` (subpaths of points that are not finite left out), into `cut`;
// false, nothing made, where its curves could flatten into more than
// kMaxPathPoints lines.
bool CutToBand(const QPainterPath& path, const QTransform& t, const QRectF& window, QPainterPath& cut) {
  int64_t lines = 0;
  for (qsizetype i = 0; i < path.elementCount(); ++i) lines += path.elementAt(i).isCurveTo() ? kMostLinesACurve : 1;
  if (lines > kMaxPathPoints) return false;
  cut = QPainterPath();
  cut.setFillRule(path.fillRule());
  for (const QPolygonF& part : path.toSubpathPolygons(t)) {
    if (!std::all_of(part.begin(), part.end(), [](QPointF p) { return std::isfinite(p.x()) && std::isfinite(p.y()); }))
      continue;
    const QPolygonF within = CutPolygon(part, window);
    if (within.size() < 3) continue;
    cut.addPolygon(within);
    cut.closeSubpath();
  }
  return true;
}

QPainterPath BoundingBox(const QPainterPath& path) {
  QPainterPath box;
  box.addRect(path.boundingRect());
  return box;
}

// Whether a clip is too complex to combine or to lay on every shape.
bool TooComplexClip(const QPainterPath& clip, int rows) {
  return clip.elementCount() > kMaxClipElements ||
         (clip.elementCount() > kNeverBoxedClipElements &&
          RowCrossingCost(clip, QTransform(), 0, rows, kMaxSmoothRowCost) > kMaxSmoothRowCost);
}

// The area the rectangles cover as rectangles that neither overlap nor
// touch within a band of rows, band by band from the top, the bands that
// hold the same columns joined; past `most` rectangles it stops with
// `most` + 1 of them.
std::vector<QRectF> RowBands(const std::vector<QRectF>& given, size_t most) {
  std::vector<QRectF> rects;
  std::vector<double> ys;
  for (const QRectF& r : given) {
    const QRectF n = r.normalized();
    if (n.isEmpty() || !std::isfinite(n.left()) || !std::isfinite(n.right()) || !std::isfinite(n.top()) ||
        !std::isfinite(n.bottom()))
      continue;
    rects.push_back(n);
    ys.push_back(n.top());
    ys.push_back(n.bottom());
  }
  std::sort(rects.begin(), rects.end(), [](const QRectF& a, const QRectF& b) { return a.top() < b.top(); });
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  std::vector<QRectF> out;
  std::vector<size_t> active;
  std::vector<std::pair<double, double>> spans, last;
  size_t lastFrom = 0;  // where the previous band's rectangles begin in `out`
  size_t next = 0;
  for (size_t k = 0; k + 1 < ys.size(); ++k) {
    const double top = ys[k], bottom = ys[k + 1];
    while (next < rects.size() && rects[next].top() <= top) active.push_back(next++);
    std::erase_if(active, [&](size_t i) { return rects[i].bottom() <= top; });
    spans.clear();
    for (const size_t i : active) spans.emplace_back(rects[i].left(), rects[i].right());
    std::sort(spans.begin(), spans.end());
    size_t merged = 0;
    for (const auto& span : spans) {
      if (merged > 0 && span.first <= spans[merged - 1].second)
        spans[merged - 1].second = std::max(spans[merged - 1].second, span.second);
      else
        spans[merged++] = span;
    }
    spans.resize(merged);
    // A band of the same columns as the one above it lengthens that one.
    if (!spans.empty() && spans == last && out.size() > lastFrom && out.back().bottom() == top) {
      for (size_t i = lastFrom; i < out.size(); ++i) out[i].setBottom(bottom);
      continue;
    }
    lastFrom = out.size();
    for (const auto& [left, right] : spans) out.emplace_back(QPointF(left, top), QPointF(right, bottom));
    if (out.size() > most) {
      out.resize(most + 1);
      return out;
    }
    last = spans;
  }
  return out;
}

}  // namespace

TMetafileCanvas::TMetafileCanvas(QPainter& painter, const QTransform& deviceToOutput, double pixelsPerMmX,
                                 double pixelsPerMmY, TMetafileDrawControl* control)
    : painter_(painter),
      deviceToOutput_(deviceToOutput),
      ppmmX_(pixelsPerMmX),
      ppmmY_(pixelsPerMmY),
      control_(control),
      picturePixelsLeft_(kMaxDibPicturePixels),
      smoothCostLeft_(kSmoothRowCostPerBand),
      smoothWalkLeft_(kSmoothWalkRowsPerBand) {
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

QPainterPath TMetafileCanvas::ClipBox(const QPainterPath& clip) {
  if (control_) control_->NoteLeftOut(TMetafileFault::TooLarge, kClipBoxedText);
  return BoundingBox(clip);
}

QPainterPath TMetafileCanvas::Boxed(const QPainterPath& clip) {
  return TooComplexClip(clip, BandRows()) ? ClipBox(clip) : clip;
}

int TMetafileCanvas::BandRows() const { return painter_.device() ? painter_.device()->height() : 0; }

QRectF TMetafileCanvas::BandWindow() const {
  const QPaintDevice* band = painter_.device();
  return QRectF(0, 0, band ? band->width() : 0, band ? band->height() : 0).adjusted(-4, -4, 4, 4);
}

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
  if (int64_t(saved_.size()) < kMaxSavedStates) saved_.push_back(s_);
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
  if (handle <= kMaxObjectHandle) objects_[handle] = std::move(object);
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
  const uint64_t id = s_.hasClip ? s_.clipId : 0;
  // A clip other than a rectangle is rasterized over the band when it is
  // laid: it is laid again only when it changes.
  if (id == laidClipId_) return;
  laidClipId_ = id;
  if (!s_.hasClip) {
    painter_.setClipping(false);
    return;
  }
  // Qt rasterizes a clip as it fills a shape: one that reaches far past the
  // band is cut to it first (see Fill), or, where its curves are too many to
  // cut, taken as its bounding box.
  if (!ReachesFarPastBand(s_.clip, 0)) {
    painter_.setClipPath(s_.clip);
    return;
  }
  QPainterPath cut;
  painter_.setClipPath(CutToBand(s_.clip, QTransform(), BandWindow(), cut) ? cut : ClipBox(s_.clip));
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

bool TMetafileCanvas::ReachesFarPastBand(const QPainterPath& path, double penWidth) {
  // However few its elements: a triangle that reaches far past the band
  // takes as long as a path of many.
  const double limit = std::min(kMaxSmoothWalkRows, smoothWalkLeft_);
  const double walked = RowsWalkedPastBand(path, painter_.transform(), penWidth, BandRows(), limit);
  if (walked > limit) return true;
  smoothWalkLeft_ -= walked;
  return false;
}

void TMetafileCanvas::DrawPath(const QPainterPath& path, bool stroke, bool fill) {
  if (inPath_) {
    if (PathRoom(path.elementCount())) path_.addPath(path);
    return;
  }
  if (!Drawing() || Stopped()) return;
  if (path.elementCount() > kMaxPathPoints) {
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
  // A path that reaches far past the band is cut to the band first, its
  // smoothing decided on what is left of it (see Fill), but for a cosmetic
  // pen's lines (see StrokeOnce).
  const bool farReaching = ReachesFarPastBand(p, penWidth);
  const bool smooth = (!farReaching || (stroke && pen.isCosmetic())) && !TooDenseToSmooth(p, penWidth);
  painter_.setRenderHint(QPainter::Antialiasing, smooth && !farReaching);
  if (fill && !s_.brush.Null) {
    // Hatches show the background colour between their lines when the
    // background mode is opaque.
    if (s_.brush.Hatch >= 0 && s_.opaqueBk) Fill(p, s_.bkColor, farReaching);
    Fill(p, painter_.brush(), farReaching);
  }
  if (stroke) {
    if (pen.isCosmetic()) painter_.setRenderHint(QPainter::Antialiasing, smooth);
    Stroke(p, pen, penWidth, farReaching);
  }
  painter_.setRenderHint(QPainter::Antialiasing, true);
}

// A path that reaches far past the band is mapped onto the band's pixels
// here, in double precision, its curves flattened, and each of its parts
// cut to the band (a few pixels around it), and then filled with no
// transform, smoothed unless too dense: its edges no longer reach past the
// band. (Qt's smoothed rasterizer walks every row an edge spans, and its
// unsmoothed one follows a long edge with too little precision: a triangle
// reaching 3,000,000 pixels past the band, under a scale of 1.0003, came
// out 25 pixels off.) A path whose curves could flatten into more than
// kMaxPathPoints lines is filled unsmoothed as it is. The brush's pattern
// keeps the transform it had.
void TMetafileCanvas::Fill(const QPainterPath& path, const QBrush& brush, bool farReaching) {
  if (!farReaching) {
    painter_.fillPath(path, brush);
    return;
  }
  const QTransform toDevice = painter_.transform();
  QPainterPath cut;
  if (!CutToBand(path, toDevice, BandWindow(), cut)) {
    painter_.setRenderHint(QPainter::Antialiasing, false);
    painter_.fillPath(path, brush);
    return;
  }
  painter_.save();
  painter_.resetTransform();
  painter_.setRenderHint(QPainter::Antialiasing, !TooDenseToSmooth(cut, 0));
  QBrush mapped = brush;
  mapped.setTransform(brush.transform() * toDevice);
  painter_.fillPath(cut, mapped);
  painter_.restore();
}

// A far-reaching path's outline, as the painter would make it, is filled
// as a far-reaching path is. A cosmetic pen's lines are cut to the band
// by the painter itself, in double precision, before they are drawn.
void TMetafileCanvas::StrokeOnce(const QPainterPath& path, const QPen& pen, bool farReaching) {
  if (!farReaching || pen.isCosmetic()) {
    painter_.strokePath(path, pen);
    return;
  }
  // Its curves as fine on the band as the painter's.
  QPainterPathStroker stroker(pen);
  const double scale = std::sqrt(std::fabs(painter_.transform().determinant()));
  if (scale > 0 && std::isfinite(scale)) stroker.setCurveThreshold(0.25 / scale);
  Fill(stroker.createStroke(path), pen.brush(), true);
}

// A cosmetic pen is drawn straight onto the band; any other is first made
// an outline, which a path of many dashes or wide corners makes large: such
// a path is stroked in pieces (see qtadapters/strokepieces.h).
void TMetafileCanvas::Stroke(const QPainterPath& path, const QPen& pen, double penWidth, bool farReaching) {
  if (pen.isCosmetic() || StrokeBytes(path, pen, penWidth) <= double(kMaxStrokeBytes)) {
    StrokeOnce(path, pen, farReaching);
    return;
  }
  ForEachStrokePiece(path, pen, penWidth, double(kMaxStrokeBytes), [&](const QPainterPath& piece, double dashOffset) {
    // (An offset given to a solid pen would make it a dashed one of no
    // dashes.)
    QPen piecePen = pen;
    if (pen.style() != Qt::SolidLine) piecePen.setDashOffset(pen.dashOffset() + dashOffset);
    StrokeOnce(piece, piecePen, farReaching);
  });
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

void TMetafileCanvas::Polyline(const QPolygonF& points) {
  if (points.size() < 2) return;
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
  painter_.fillRect(QRectF(std::floor(o.x()), std::floor(o.y()), 1, 1), c);
}

void TMetafileCanvas::FillRect(QRectF r, const QColor* color) {
  if (inPath_ || (!color && s_.brush.Null)) return;
  ApplyClip();
  painter_.setTransform(Full());
  QPainterPath p;
  p.addRect(r.normalized());
  painter_.fillPath(p, color ? QBrush(*color) : MakeBrush(s_.brush));
}

void TMetafileCanvas::FillDeviceRects(const std::vector<QRectF>& rects, const TGdiBrush* brush) {
  const TGdiBrush& b = brush ? *brush : s_.brush;
  if (b.Null || inPath_) return;
  ApplyClip();
  painter_.setTransform(deviceToOutput_);
  const QBrush qb = MakeBrush(b);
  for (const QRectF& r : rects) painter_.fillRect(r, qb);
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
    laidClipId_ = kUnknownClip;  // the next record lays its own clip again
  }
  if (text.isEmpty()) return;
  if (s_.textAlign & 1) ref = s_.current;  // TA_UPDATECP
  const QPointF origin = t.map(ref);
  const double scaleY = QLineF(t.map(QPointF(0, 0)), t.map(QPointF(0, 1))).length();
  const double scaleX = QLineF(t.map(QPointF(0, 0)), t.map(QPointF(1, 0))).length();
  double height = std::fabs(s_.font.Height) * scaleY;
  if (height == 0) height = 12 * deviceToOutput_.m22();
  height = std::clamp(height, 0.0, kMaxLetterPixels);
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

  const qsizetype n = text.size();
  // Where each letter starts, along the baseline from the first one's.
  std::vector<double> at(size_t(n) + 1, 0);
  for (qsizetype i = 0; i < n; ++i)
    at[size_t(i) + 1] = at[size_t(i)] + (size_t(i) < dx.size() ? dx[size_t(i)] * scaleX : m.horizontalAdvance(text[i]));
  const double width = at[size_t(n)];
  const uint32_t h = s_.textAlign & 6, v = s_.textAlign & 24;
  const double x0 = h == 2 ? -width : h == 6 ? -width / 2 : 0;
  const double y0 = v == 24 ? 0 : v == 8 ? -m.descent() : m.ascent();
  const double worldAngle = std::atan2(s_.world.m12(), s_.world.m11()) * 180 / std::numbers::pi;
  painter_.setTransform(
      QTransform::fromTranslate(origin.x(), origin.y()).rotate(-double(s_.font.Escapement) / 10.0 + worldAngle));
  painter_.setFont(font);
  if (s_.opaqueBk) {
    painter_.fillRect(QRectF(x0, y0 - m.ascent(), width, m.height()), s_.bkColor);
  }
  painter_.setPen(s_.textColor);
  // Qt keeps every glyph it draws as a picture of the glyph's size in its
  // glyph cache; a metafile may ask for letters thousands of pixels high
  // (a gigabyte a letter). Such letters are filled as outlines, which cost
  // only what falls on the picture, but are smoothed pixel by pixel.
  const bool outlines = font.pixelSize() > kLargestCachedGlyph;
  const auto draw = [&](QPointF from, const QString& s) {
    if (!outlines) {
      painter_.drawText(from, s);
      return;
    }
    QPainterPath path;
    path.addText(from, font, s);
    painter_.fillPath(path, s_.textColor);
  };
  const QTransform placed = painter_.transform();
  // Drawn letter by letter, a letter that cannot reach the band is not
  // drawn at all: its ink and its advance (where its underline runs),
  // widened for smoothing and for the outline's unhinted shape.
  const QPaintDevice* device = painter_.device();
  const QRectF band(0, 0, device ? device->width() : 0, device ? device->height() : 0);
  const double margin = 2 + m.height() / 8;
  const auto drawLetter = [&](qsizetype i) {
    const QPointF from(x0 + at[size_t(i)], y0);
    const QRectF reach =
        m.boundingRect(text[i]).united(QRectF(0, -m.ascent(), std::max(m.horizontalAdvance(text[i]), 0.0), m.height()));
    if (placed.mapRect(reach.translated(from)).adjusted(-margin, -margin, margin, margin).intersects(band))
      draw(from, QString(text[i]));
  };
  if (dx.empty()) {
    draw(QPointF(x0, y0), text);
  } else {
    for (qsizetype i = 0; i < n; ++i) drawLetter(i);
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
  painter_.drawImage(QPointF(0, 0), image, src);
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

void TMetafileCanvas::SetClip(const QPainterPath& clip) {
  s_.clip = clip;
  s_.hasClip = true;
  s_.clipId = ++nextClipId_;
}

void TMetafileCanvas::CombineClip(const QPainterPath& area, uint32_t mode) {
  if (mode < 1 || mode > 5) return;
  // Without a clip the whole band is the clip region.
  QPainterPath whole;
  whole.addRect(QRectF(-1e6, -1e6, 2e6, 2e6));
  const QPainterPath current = s_.hasClip ? s_.clip : whole;
  QPainterPath simple = Boxed(area);
  if (mode == 5) {
    SetClip(simple);
    return;
  }
  // Qt's path arithmetic: every pair of edges may cross.
  if (double(current.elementCount()) * double(simple.elementCount()) > kMaxClipElementPairs) simple = ClipBox(simple);
  QPainterPath combined;
  switch (mode) {
    case 1:
      combined = current.intersected(simple);
      break;
    case 2:
      combined = current.united(simple);
      break;
    case 3:
      combined = current.united(simple).subtracted(current.intersected(simple));
      break;
    default:
      combined = current.subtracted(simple);
      break;
  }
  SetClip(Boxed(combined));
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
    s_.clipId = 0;
    return;
  }
  QPainterPath p;
  // A region's rectangles may overlap and cross (they should not): they
  // are united by rows here, in time that grows with the rectangles each
  // row holds, rather than by Qt's path arithmetic, whose time grows with
  // the square of their crossings (a minute for a grid of a thousand bars).
  std::vector<QRectF> bands;
  if (int64_t(rects.size()) <= kMaxClipRects) bands = RowBands(rects, size_t(kMaxClipElements / 4));
  if (int64_t(rects.size()) > kMaxClipRects || int64_t(bands.size()) > kMaxClipElements / 4) {
    QRectF box;
    for (const QRectF& r : rects) box |= r.normalized();
    p.addRect(box);
    p = ClipBox(p);
  } else {
    for (const QRectF& r : bands) p.addRect(r);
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
    QImage image = DibToQImage(info, bits, alpha, &dibScratch_);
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

QImage DibToQImage(std::span<const uint8_t> info, std::span<const uint8_t> bits, bool alpha, TDibScratch* scratch) {
  TDibScratch own;
  TDibScratch& made = scratch ? *scratch : own;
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
    QImage& image = made.picture;
    if (!ReuseOrMakeQImage(image, int(w), int(rows), QImage::Format_ARGB32_Premultiplied)) return QImage();
    for (int64_t y = 0; y < rows; ++y)
      std::memcpy(image.scanLine(int(h < 0 ? y : rows - 1 - y)), bits.data() + y * w * 4, size_t(w * 4));
    return image;
  }
  if (IsDibPictureCompression(compression)) return QImage();  // TMetafileCanvas::Dib reads them
  TIEBitmap bitmap;
  if (CopyDIBToIEBitmap(info, bitmap, bits) == 0) return QImage();
  if (IEBitmapToQImage(bitmap, made.picture, made.rendered).isNull()) return QImage();
  QImage& image = made.picture;
  // Two-colour DIBs come back black and white, white standing for the
  // brighter of the two table colours: give them their own colours back.
  const uint32_t headerSize = le32(0), colorsUsed = le32(32);
  if (bitCount == 1 && (colorsUsed == 0 || colorsUsed == 2) && headerSize >= 40 &&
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
