/*
 * Draws a picture, a level histogram, a ruler with two movable grips and an editor for tone
 * curves, and turns mouse input on the last two into signals. Setters store their value and call
 * update(), and the paint handlers draw from that stored state. During a drag dragging_ holds the
 * index of the grip or curve point; moves send one signal and the release another, so a listener
 * can leave costly work to the end. Curve points are kept in levels from 0 to 255, sorted by x,
 * and converted to pixels for drawing and hit tests.
 */
#include "app/dialogs/tonewidgets.h"

#include <algorithm>
#include <cmath>

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "imagemodel/iebitmap.h"
#include "qtadapters/qtimage.h"
#include "processing/ieproc.h"

namespace {

// The counts of one kind over the 256 levels.
int64_t Count(const TIEHistogramEntry& e, THistogramKind kind) {
  switch (kind) {
    case hkRed:
      return e.Red;
    case hkGreen:
      return e.Green;
    case hkBlue:
      return e.Blue;
    default:
      return e.Gray;
  }
}

QColor KindColor(THistogramKind kind, const QColor& gray) {
  switch (kind) {
    case hkRed:
      return Qt::red;
    case hkGreen:
      return QColor(0, 160, 0);
    case hkBlue:
      return Qt::blue;
    default:
      return gray;
  }
}

// The outline of one kind's counts inside `area`, scaled to `top` (the
// largest count shown), as a closed shape along the bottom when `closed`.
QPainterPath HistogramPath(const TIEHistogram& h, THistogramKind kind, int64_t top, const QRectF& area, bool closed) {
  QPainterPath path;
  const double step = area.width() / 256.0;
  // top must be above 0, which the callers check. A count equal to top reaches the upper edge,
  // half of it half the height, and a larger one lies above the area and is cut by the caller's
  // clipping.
  auto yOf = [&](int v) { return area.bottom() - area.height() * double(Count(h[size_t(v)], kind)) / double(top); };
  if (closed) {
    path.moveTo(area.left(), area.bottom());
    // Two points per level draw a flat step one level wide; the open line below takes one point in
    // the middle of each level.
    for (int v = 0; v < 256; ++v) {
      path.lineTo(area.left() + v * step, yOf(v));
      path.lineTo(area.left() + (v + 1) * step, yOf(v));
    }
    path.lineTo(area.right(), area.bottom());
    path.closeSubpath();
  } else {
    path.moveTo(area.left() + step / 2, yOf(0));
    for (int v = 1; v < 256; ++v) path.lineTo(area.left() + (v + 0.5) * step, yOf(v));
  }
  return path;
}

// Gray first, so the colours are drawn over it.
constexpr std::array<THistogramKind, 4> kAllKinds = {hkGray, hkRed, hkGreen, hkBlue};

// The height the counts are scaled to: the largest count of the kinds
// shown among the levels inside, so that clipped pixels piled at 0 and
// 255 do not flatten the rest (their bars run off the top).
int64_t LargestCount(const TIEHistogram& h, THistogramKinds shown) {
  int64_t inner = 0, ends = 0;
  for (THistogramKind k : kAllKinds)
    if (shown & k)
      for (size_t v = 0; v < h.size(); ++v) {
        // Levels 0 and 255 go into a maximum of their own. With 9000 pixels at level 0 and at most
        // 400 elsewhere the result is 400.
        int64_t& top = v == 0 || v == 255 ? ends : inner;
        top = std::max(top, Count(h[v], k));
      }
  // The ends count when the inner levels are empty, as in a picture of pure black and white. A
  // result of 0 means no counts at all, and the callers then draw no histogram.
  return inner > 0 ? inner : ends;
}

}  // namespace

// --- TPictureBox ---

TPictureBox::TPictureBox(int width, int height, QWidget* parent) : QWidget(parent) { setFixedSize(width, height); }

void TPictureBox::SetPicture(TIEBitmap& picture) {
  // TCurvesForm::ShowThumbnail passes a local bitmap, gone before the next paint, so image_ must
  // not depend on the picture after this call.
  image_ = IEBitmapToQImage(picture);
  // Larger pictures shrink into the box, 435 x 411 to 145 x 137 for instance; smaller ones keep
  // their size and are centred when painted.
  if (!image_.isNull() && (image_.width() > width() || image_.height() > height()))
    image_ = image_.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
  update();
}

void TPictureBox::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter p(this);
  p.drawImage(QPoint((width() - image_.width()) / 2, (height() - image_.height()) / 2), image_);
}

// --- THistogramBox ---

THistogramBox::THistogramBox(QWidget* parent) : QWidget(parent) { setMinimumSize(256, 120); }

void THistogramBox::SetHistogram(const TIEHistogram& histogram) {
  histogram_ = histogram;
  update();
}

void THistogramBox::SetKinds(THistogramKinds kinds) {
  kinds_ = kinds;
  update();
}

void THistogramBox::SetStyle(THistogramStyle style) {
  style_ = style;
  update();
}

void THistogramBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(192, 192, 192));  // silver
  const int labelHeight = fontMetrics().height() + 2;
  const QRectF area(4, 4, width() - 8, height() - 8 - labelHeight);
  const int64_t top = LargestCount(histogram_, kinds_);
  if (top > 0) {
    p.save();
    p.setClipRect(area);
    p.setRenderHint(QPainter::Antialiasing);
    for (THistogramKind k : kAllKinds) {
      if (!(kinds_ & k)) continue;
      QColor c = KindColor(k, QColor(128, 128, 128));
      const QPainterPath path = HistogramPath(histogram_, k, top, area, style_ == hsBars);
      if (style_ == hsBars) {
        // Several kinds overlap: each shows through the others.
        if (kinds_ != k) c.setAlpha(110);
        p.fillPath(path, c);
      } else {
        p.strokePath(path, QPen(c, 1.2));
      }
    }
    p.restore();
  }
  // The level labels along the bottom.
  p.setPen(Qt::black);
  for (int v : {0, 64, 128, 192, 255}) {
    const double x = area.left() + area.width() * v / 255.0;
    p.drawLine(QPointF(x, area.bottom()), QPointF(x, area.bottom() + 3));
    const QString text = QString::number(v);
    const int w = fontMetrics().horizontalAdvance(text);
    // The clamp keeps "0" and "255" inside the widget, as their centres lie close to its edges.
    p.drawText(QPointF(std::clamp(x - w / 2.0, 0.0, double(width() - w)), height() - 3), text);
  }
}

// --- TRulerBox ---

TRulerBox::TRulerBox(QWidget* parent) : QWidget(parent) {
  setFixedSize(345, 15 + 6 + fontMetrics().height() + 8);
  grips_[0].color = Qt::black;
  grips_[1].color = Qt::white;
  grips_[1].position = kViewMax;
}

// Stores the position before it emits, so a handler reads the new value. It emits even when the
// position stays the same; a handler that sets a grip comes back in here and must stop by itself,
// as THistogramForm::RulerPositionChange does.
void TRulerBox::SetGripPosition(int grip, double position) {
  Grip& g = grips_[size_t(grip)];
  // std::clamp passes NaN through, so a value that is not finite goes to the minimum.
  position = std::isfinite(position) ? std::clamp(position, g.minimum, g.maximum) : g.minimum;
  g.position = position;
  update();
  emit PositionChange(grip);
}

// A maximum below the minimum is raised to it, which keeps the bounds valid for std::clamp. The
// grip itself does not move until the next SetGripPosition.
void TRulerBox::SetGripRange(int grip, double minimum, double maximum) {
  grips_[size_t(grip)].minimum = std::clamp(minimum, 0.0, kViewMax);
  grips_[size_t(grip)].maximum = std::clamp(maximum, grips_[size_t(grip)].minimum, kViewMax);
}

void TRulerBox::SetGripColor(int grip, QColor color) {
  grips_[size_t(grip)].color = color;
  update();
}

double TRulerBox::LevelAt(int x) const { return std::clamp(x / DotPerUnit(), 0.0, kViewMax); }

void TRulerBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0xD4, 0xD4, 0xD4));
  const int tickTop = 2;
  // Ticks every 10 levels, labels every 40.
  p.setPen(Qt::black);
  for (int v = 0; v <= int(kViewMax); v += 10) {
    const int x = int(std::lround(v * DotPerUnit()));
    const bool label = v % 40 == 0;
    p.drawLine(x, tickTop, x, tickTop + (label ? 6 : 3));
    if (label) {
      const QString text = QString::number(v);
      const int w = fontMetrics().horizontalAdvance(text);
      p.drawText(std::clamp(x - w / 2, 0, width() - w), tickTop + 6 + fontMetrics().ascent() + 1, text);
    }
  }
  // The grips: triangles pointing up at their level, at most 15 high.
  p.setRenderHint(QPainter::Antialiasing);
  const double base = height() - 1, tip = base - 14;
  for (const Grip& g : grips_) {
    const double x = g.position * DotPerUnit();
    QPolygonF tri({QPointF(x, tip), QPointF(x + 6, base), QPointF(x - 6, base)});
    p.setBrush(g.color);
    p.setPen(QPen(Qt::black, 1));
    p.drawPolygon(tri);
  }
}

void TRulerBox::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const double level = LevelAt(event->position().toPoint().x());
  // The nearer grip; on a tie the one the drag can take away from the
  // other (grip 1 to the right, grip 0 to the left).
  const double d0 = std::abs(level - grips_[0].position), d1 = std::abs(level - grips_[1].position);
  // With both grips at 100, a press at 120 takes grip 1 and one at 80 grip 0. With grips at 100
  // and 200, a press at 150 is a tie too and takes grip 0, as 150 is below 200.
  dragging_ = d1 < d0 || (d1 == d0 && level >= grips_[1].position) ? 1 : 0;
  SetGripPosition(dragging_, level);
}

void TRulerBox::mouseMoveEvent(QMouseEvent* event) {
  if (dragging_ >= 0) SetGripPosition(dragging_, LevelAt(event->position().toPoint().x()));
}

void TRulerBox::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || dragging_ < 0) return;
  dragging_ = -1;
  emit MouseRelease();
}

// --- TRGBCurves ---

namespace {

// Output equals input: the neutral curve, with the two points a curve needs at least.
const TCurveDoublePointsarray kDiagonal = {{0, 0}, {255, 255}};
constexpr double kHitRadius = 6;

QColor ChannelColor(int channel) {
  switch (channel) {
    case ccRed:
      return QColor(220, 0, 0);
    case ccGreen:
      return QColor(0, 150, 0);
    case ccBlue:
      return QColor(0, 0, 220);
    default:
      return Qt::black;
  }
}

}  // namespace

TRGBCurves::TRGBCurves(QWidget* parent) : QWidget(parent) {
  curves_.fill(kDiagonal);
  setFixedSize(321, 321);
  setCursor(Qt::CrossCursor);
  QFont f(QStringLiteral("Arial"));
  f.setPixelSize(9);
  setFont(f);
  setAutoFillBackground(false);
}

void TRGBCurves::SetChannel(int channel) {
  if (channel < ccMaster || channel >= ccCount) return;
  channel_ = channel;
  // The index belongs to the previous channel's curve, which may have more points than this one.
  dragging_ = -1;
  update();
}

void TRGBCurves::ResetCurves() {
  curves_.fill(kDiagonal);
  // Two points remain, so an index from a drag in progress could lie past the end.
  dragging_ = -1;
  update();
  emit ChangeCurve();
}

// Drops points outside 0 to 255 and points whose x does not rise: of (0,0), (100,120), (100,90),
// (255,255) the third goes. If fewer than two remain, the diagonal takes their place. An unknown
// channel is ignored without a signal.
void TRGBCurves::SetCurve(int channel, const TCurveDoublePointsarray& points) {
  if (channel < ccMaster || channel >= ccCount) return;
  TCurveDoublePointsarray kept;
  for (const TCurveDoublePoint& q : points)
    if (q.x >= 0 && q.x <= 255 && q.y >= 0 && q.y <= 255 && (kept.empty() || q.x > kept.back().x)) kept.push_back(q);
  if (kept.size() < 2) kept = kDiagonal;
  curves_[size_t(channel)] = std::move(kept);
  update();
  emit ChangeCurve();
}

void TRGBCurves::ComputeHistogram(TIEBitmap& picture) {
  TViruzIvProc proc;
  proc.AutoUndo = false;
  proc.SetAttachedIEBitmap(&picture);
  histogram_ = {};
  proc.ComputeHistogram(histogram_);
  hasHistogram_ = true;
  update();
}

void TRGBCurves::SetHistogramDisplay(THistogramDisplayMode mode, THistogramRGBMode rgb) {
  HistogramDisplayMode = mode;
  HistogramRGBMode = rgb;
  update();
}

QRect TRGBCurves::PlotRect() const {
  // Captions take the left and bottom quarters of the border.
  const int side = std::min(width(), height()) - BorderFixed * 3 / 4;
  return QRect(BorderFixed / 2 + 4, BorderFixed / 4 - 4, side, side);
}

// Level 255 is at the top, so y is turned over. The factor uses width - 1 and height - 1 so that
// level 255 falls on the last pixel of the plot and not one past it.
QPointF TRGBCurves::ToWidget(double x, double y) const {
  const QRectF r = PlotRect();
  return {r.left() + x * (r.width() - 1) / 255.0, r.top() + (255 - y) * (r.height() - 1) / 255.0};
}

// Inverse of ToWidget. The result is neither rounded nor limited to 0 to 255; the callers see to
// that.
QPointF TRGBCurves::ToLevels(const QPointF& p) const {
  const QRectF r = PlotRect();
  return {(p.x() - r.left()) * 255.0 / (r.width() - 1), 255 - (p.y() - r.top()) * 255.0 / (r.height() - 1)};
}

int TRGBCurves::PointAt(const QPointF& p) const {
  const TCurveDoublePointsarray& c = curves_[size_t(channel_)];
  int best = -1;
  double bestD = kHitRadius;
  for (size_t i = 0; i < c.size(); ++i) {
    const QPointF q = ToWidget(c[i].x, c[i].y);
    const double d = std::hypot(q.x() - p.x(), q.y() - p.y());
    // bestD shrinks with each hit, so the nearest point within 6 pixels wins, and the later one on
    // a tie.
    if (d <= bestD) {
      best = int(i);
      bestD = d;
    }
  }
  return best;
}

void TRGBCurves::MovePoint(int i, QPointF levels) {
  TCurveDoublePointsarray& c = curves_[size_t(channel_)];
  // Whole levels, strictly between the neighbours.
  const double lo = i > 0 ? c[size_t(i - 1)].x + 1 : 0;
  // Between neighbours at 50 and 90 the point can go from 51 to 89. The end points may move as
  // well, outward as far as 0 or 255. The search in mousePressEvent needs x in rising order.
  const double hi = i + 1 < int(c.size()) ? c[size_t(i + 1)].x - 1 : 255;
  c[size_t(i)].x = std::clamp(std::round(levels.x()), lo, hi);
  c[size_t(i)].y = std::clamp(std::round(levels.y()), 0.0, 255.0);
}

void TRGBCurves::mousePressEvent(QMouseEvent* event) {
  const QPointF pos = event->position();
  const int hit = PointAt(pos);
  TCurveDoublePointsarray& c = curves_[size_t(channel_)];
  if (event->button() == Qt::RightButton) {
    // The end points stay: a curve has at least its two ends.
    if (hit > 0 && hit + 1 < int(c.size())) {
      c.erase(c.begin() + hit);
      update();
      emit ChangeCurve();
    }
    return;
  }
  if (event->button() != Qt::LeftButton) return;
  // Stays false when a point is pressed and let go without a move, so the release then sends no
  // ChangeCurve.
  moved_ = false;
  if (hit >= 0) {
    dragging_ = hit;
    return;
  }
  const QPointF l = ToLevels(pos);
  const double x = std::round(l.x());
  if (x <= 0 || x >= 255 || !PlotRect().contains(pos.toPoint())) return;
  // A new point between the two it falls between; none where a point
  // already stands at that level.
  auto at = std::lower_bound(c.begin(), c.end(), x, [](const TCurveDoublePoint& q, double v) { return q.x < v; });
  if (at != c.end() && at->x == x) return;
  // lower_bound gave the first point to the right, so inserting there keeps x in order: with
  // points at 0, 100 and 255, a click at 60 becomes index 1.
  at = c.insert(at, TCurveDoublePoint{x, std::clamp(std::round(l.y()), 0.0, 255.0)});
  dragging_ = int(at - c.begin());
  // Adding the point is a change by itself, so a click without a drag still ends in ChangeCurve.
  moved_ = true;
  update();
  emit CurveDragging();
}

void TRGBCurves::mouseMoveEvent(QMouseEvent* event) {
  if (dragging_ < 0) return;
  MovePoint(dragging_, ToLevels(event->position()));
  moved_ = true;
  update();
  emit CurveDragging();
}

void TRGBCurves::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || dragging_ < 0) return;
  dragging_ = -1;
  if (moved_) emit ChangeCurve();
  moved_ = false;
}

void TRGBCurves::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0xE4, 0xE4, 0xE4));
  const QRect plot = PlotRect();
  p.fillRect(plot, Qt::white);
  const QRectF area(plot);

  if (ShowHistogram && hasHistogram_) {
    THistogramKinds shown = hkGray;
    switch (HistogramRGBMode) {
      case HmRed:
        shown = hkRed;
        break;
      case HmGreen:
        shown = hkGreen;
        break;
      case HmBlue:
        shown = hkBlue;
        break;
      case HmAll:
        shown = hkRed | hkGreen | hkBlue;
        break;
      default:
        break;
    }
    const int64_t top = LargestCount(histogram_, shown);
    if (top > 0) {
      p.save();
      p.setClipRect(plot);
      p.setRenderHint(QPainter::Antialiasing);
      for (THistogramKind k : kAllKinds) {
        if (!(shown & k)) continue;
        QColor c = KindColor(k, QColor(150, 150, 150));
        if (HistogramDisplayMode == HDmLines) {
          c.setAlpha(160);
          p.strokePath(HistogramPath(histogram_, k, top, area, false), QPen(c, 1));
        } else {
          // Transparent lets the grid and the other channels show
          // through; Filled paints solid pale shapes.
          c = HistogramDisplayMode == HDmTransparent
                  ? QColor(c.red(), c.green(), c.blue(), 60)
                  : QColor(c.red() / 3 + 170, c.green() / 3 + 170, c.blue() / 3 + 170);
          // The Filled colours map 0 to 255 onto 170 to 255: pure red becomes (255, 170, 170).
          p.fillPath(HistogramPath(histogram_, k, top, area, true), c);
        }
      }
      p.restore();
    }
  }

  // The grid in quarters, the captions, and the diagonal.
  p.setPen(QPen(QColor(200, 200, 200), 1, Qt::DotLine));
  for (int q = 1; q < 4; ++q) {
    const QPointF a = ToWidget(q * 255 / 4.0, 0), b = ToWidget(q * 255 / 4.0, 255);
    p.drawLine(a, b);
    const QPointF c = ToWidget(0, q * 255 / 4.0), d = ToWidget(255, q * 255 / 4.0);
    p.drawLine(c, d);
  }
  p.setPen(Qt::darkGray);
  // drawRect with a one pixel pen covers one pixel more to the right and bottom, hence the -1.
  p.drawRect(plot.adjusted(0, 0, -1, -1));
  p.setPen(Qt::black);
  for (int v : {0, 64, 128, 192, 255}) {
    const QString text = QString::number(v);
    const int w = fontMetrics().horizontalAdvance(text);
    const QPointF bottom = ToWidget(v, 0);
    p.drawText(QPointF(bottom.x() - w / 2.0, plot.bottom() + fontMetrics().ascent() + 3), text);
    if (ShowVerticalCaptions) {
      const QPointF left = ToWidget(0, v);
      p.drawText(QPointF(plot.left() - w - 3, left.y() + fontMetrics().ascent() / 2.0), text);
    }
  }
  if (ShowMedianLine) {
    p.setPen(QPen(QColor(170, 170, 170), 1, Qt::DashLine));
    p.drawLine(ToWidget(0, 0), ToWidget(255, 255));
  }

  // The curve through the same spline and levels as the tone tables.
  p.setRenderHint(QPainter::Antialiasing);
  const TCurveDoublePointsarray& c = curves_[size_t(channel_)];
  TCurveDSplinevector spline;
  ComputeSpline(spline, c);
  QPolygonF line;
  // Just the chosen channel's curve is drawn, evaluated at each of the 256 levels.
  for (int v = 0; v < 256; ++v) line << ToWidget(v, CurveLevel(spline, v));
  p.setPen(QPen(ChannelColor(channel_), 1.5));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(line);
  p.setPen(QPen(ChannelColor(channel_), 1));
  p.setBrush(Qt::white);
  for (const TCurveDoublePoint& q : c) {
    const QPointF w = ToWidget(q.x, q.y);
    // The square reaches 3 pixels from its centre, less than the 6 of kHitRadius, so a press just
    // beside it still takes the point.
    p.drawRect(QRectF(w.x() - 3, w.y() - 3, 6, 6));
  }
}
