// A stroke too large for Qt to outline in one go, drawn in pieces: the
// pieces give the picture of the whole stroke (the joins where they meet,
// the dashes running on across them), and each stays within the bound.

#include "qtadapters/strokepieces.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

// A zigzag of `points` across a 200-unit square, then a curve, then a
// second subpath: drawn at twice its units, as a metafile's records are
// drawn under a scaled transform.
QPainterPath Zigzag(int points) {
  QPainterPath path(QPointF(10, 10));
  for (int i = 1; i < points; ++i) path.lineTo(i % 2 ? 190 : 10, 10 + i * 180.0 / points);
  path.cubicTo(QPointF(150, 195), QPointF(60, 150), QPointF(20, 195));
  path.moveTo(100, 5);
  for (int i = 1; i < points; ++i) path.lineTo(100 + 80 * std::sin(i * 0.3), 5 + i * 190.0 / points);
  return path;
}

QImage Stroked(const QPainterPath& path, const QPen& pen, double maxBytes) {
  QImage image(400, 400, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(2, 2);
  if (maxBytes <= 0) {
    painter.strokePath(path, pen);
  } else {
    ForEachStrokePiece(path, pen, pen.widthF() * 2, maxBytes, [&](const QPainterPath& piece, double dashOffset) {
      QPen piecePen = pen;
      if (pen.style() != Qt::SolidLine) piecePen.setDashOffset(pen.dashOffset() + dashOffset);
      painter.strokePath(piece, piecePen);
    });
  }
  return image;
}

TEST(StrokePieces, PiecesDrawTheWholeStrokeEachWithinTheBound) {
  struct Case {
    const char* name;
    Qt::PenStyle style;
    Qt::PenCapStyle cap;
    Qt::PenJoinStyle join;
    double width;
  };
  const Case cases[] = {
      {"solid, round", Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin, 3},
      {"solid, miter", Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin, 3},
      {"dashed, flat", Qt::DashLine, Qt::FlatCap, Qt::BevelJoin, 1.5},
      {"dash-dot, round", Qt::DashDotLine, Qt::RoundCap, Qt::RoundJoin, 1.5},
  };
  const QPainterPath path = Zigzag(60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QPen pen(Qt::black, c.width, c.style, c.cap, c.join);
    if (c.style != Qt::SolidLine) pen.setDashOffset(0.7);
    const double whole = StrokeBytes(path, pen, c.width * 2);
    const double maxBytes = whole / 7;
    int pieces = 0;
    ForEachStrokePiece(path, pen, c.width * 2, maxBytes, [&](const QPainterPath& piece, double) {
      ++pieces;
      // A piece may pass the bound by the one element that begins it again.
      EXPECT_LE(StrokeBytes(piece, pen, c.width * 2),
                maxBytes + 3 * StrokeBytes(path, pen, c.width * 2) / path.elementCount() + 4 * 8192);
    });
    EXPECT_GE(pieces, 7);

    const QImage expected = Stroked(path, pen, 0), drawn = Stroked(path, pen, maxBytes);
    int inked = 0, differ = 0;
    for (int y = 0; y < expected.height(); ++y) {
      const auto* e = reinterpret_cast<const QRgb*>(expected.constScanLine(y));
      const auto* d = reinterpret_cast<const QRgb*>(drawn.constScanLine(y));
      for (int x = 0; x < expected.width(); ++x) {
        inked += qAlpha(e[x]) > 0;
        // Where pieces overlap, a smoothed edge is laid twice: at most a
        // quarter more cover.
        differ += std::abs(qAlpha(e[x]) - qAlpha(d[x])) > 70;
      }
    }
    EXPECT_GT(inked, 5000);
    EXPECT_LE(differ, inked / 500) << differ << " of " << inked;
  }
}

}  // namespace
