#include "qtadapters/strokepieces.h"

#include <QLineF>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Measured as the growth of the resident memory of one strokePath call
// (Qt 6.4, antialiased, ARGB32, under the scaled transforms metafiles are
// drawn with): a corner costs about 1 KB with a miter or bevel join, a dash
// 0.4 KB with flat or square ends. Round ones are flattened into many more
// points: up to 6.6 KB a corner and 6.4 KB a dash (most for pens 2 to 25
// pixels wide, whose arcs the stroker flattens finest), and past that 0.8
// KB and 100 bytes a root of the pen's width in pixels. Rounded up.
constexpr double kBytesPerCorner = 1024;
constexpr double kBytesPerDash = 1024;
constexpr double kBytesPerRoundEnd = 8192;
constexpr double kRoundEndBytesPerRootPixel = 128;

struct TCosts {
  double corner = 0;           // bytes a vertex
  double dash = 0;             // bytes a dash
  double dashesPerUnit = 0;    // dashes a unit of length (0 for a solid pen)
  double unitsPerPattern = 0;  // the pattern's length in units
};

TCosts CostsOf(const QPen& pen, double devicePenWidth) {
  TCosts c;
  const double round =
      std::max(kBytesPerRoundEnd, kRoundEndBytesPerRootPixel * std::sqrt(std::max(1.0, devicePenWidth)));
  c.corner = pen.joinStyle() == Qt::RoundJoin ? round : kBytesPerCorner;
  if (pen.style() == Qt::SolidLine || pen.style() == Qt::NoPen) return c;
  c.dash = pen.capStyle() == Qt::RoundCap ? round : kBytesPerDash;
  // The pattern is in the pen's widths (a width below 1 counts as 1).
  const QList<qreal> pattern = pen.dashPattern();
  double widths = 0;
  for (const qreal p : pattern) widths += std::max<qreal>(0, p);
  const double units = widths * std::max<qreal>(1, pen.widthF());
  if (units > 0 && pattern.size() >= 2) {
    c.unitsPerPattern = units;
    c.dashesPerUnit = double(pattern.size() / 2) / units;
  }
  return c;
}

// The length of the element starting at `i` (a line, or a curve's control
// polygon, which is no shorter than the curve) from `from`, and how many
// elements it takes.
double ElementLength(const QPainterPath& path, int i, QPointF from, int& taken, QPointF& to) {
  const QPainterPath::Element e = path.elementAt(i);
  if (e.type == QPainterPath::CurveToElement && i + 2 < path.elementCount()) {
    const QPointF c1 = e, c2 = path.elementAt(i + 1), end = path.elementAt(i + 2);
    taken = 3;
    to = end;
    return QLineF(from, c1).length() + QLineF(c1, c2).length() + QLineF(c2, end).length();
  }
  taken = 1;
  to = e;
  return QLineF(from, to).length();
}

}  // namespace

double StrokeBytes(const QPainterPath& path, const QPen& pen, double devicePenWidth) {
  const TCosts c = CostsOf(pen, devicePenWidth);
  double bytes = 0;
  QPointF at;
  for (int i = 0, n = path.elementCount(); i < n;) {
    const QPainterPath::Element e = path.elementAt(i);
    if (e.type == QPainterPath::MoveToElement) {
      at = e;
      bytes += c.corner;
      ++i;
      continue;
    }
    int taken = 1;
    QPointF to;
    const double length = ElementLength(path, i, at, taken, to);
    bytes += c.corner * taken + c.dash * (1 + length * c.dashesPerUnit);
    at = to;
    i += taken;
  }
  return bytes;
}

void ForEachStrokePiece(const QPainterPath& path, const QPen& pen, double devicePenWidth, double maxBytes,
                        const std::function<void(const QPainterPath& piece, double dashOffset)>& draw) {
  const TCosts c = CostsOf(pen, devicePenWidth);
  const double widthUnits = std::max<qreal>(1, pen.widthF());
  QPainterPath piece;
  double pieceBytes = 0;
  double pieceStart = 0;    // where the piece begins along its subpath, in units
  double along = 0;         // where the last element ended, in units
  QPointF at, before;       // the last point, and the one before it
  bool lineBefore = false;  // whether the last element was a line (from `before`)
  const auto flush = [&] {
    if (piece.elementCount() > 1) {
      const double offset = c.unitsPerPattern > 0 ? std::fmod(pieceStart, c.unitsPerPattern) / widthUnits : 0;
      draw(piece, offset);
    }
    piece = QPainterPath();
    pieceBytes = 0;
  };
  for (int i = 0, n = path.elementCount(); i < n;) {
    const QPainterPath::Element e = path.elementAt(i);
    if (e.type == QPainterPath::MoveToElement) {
      // Qt starts the dash pattern afresh at every subpath, from the pen's
      // offset: a piece begun inside a subpath, whose offset is its own,
      // takes no further subpath.
      if (pieceStart > 0) flush();
      at = e;
      along = pieceStart = 0;
      lineBefore = false;
      piece.moveTo(at);
      pieceBytes += c.corner;
      ++i;
      continue;
    }
    int taken = 1;
    QPointF to;
    const double length = ElementLength(path, i, at, taken, to);
    const double bytes = c.corner * taken + c.dash * (1 + length * c.dashesPerUnit);
    if (pieceBytes + bytes > maxBytes && piece.elementCount() > 1) {
      // The next piece begins with the last line again, so that the join
      // where they meet is drawn; after a curve it begins where the curve
      // ended (a chord would show).
      flush();
      const double back = lineBefore ? QLineF(before, at).length() : 0;
      pieceStart = along - back;
      piece.moveTo(lineBefore ? before : at);
      if (lineBefore) piece.lineTo(at);
      pieceBytes = c.corner * (lineBefore ? 2 : 1) + (lineBefore ? c.dash * (1 + back * c.dashesPerUnit) : 0);
    }
    if (taken == 3)
      piece.cubicTo(path.elementAt(i), path.elementAt(i + 1), path.elementAt(i + 2));
    else
      piece.lineTo(to);
    pieceBytes += bytes;
    lineBefore = taken == 1;
    before = at;
    at = to;
    along += length;
    i += taken;
  }
  flush();
}
