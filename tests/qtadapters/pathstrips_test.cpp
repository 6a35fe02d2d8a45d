// A fill of a path of many elements in strips of rows, each strip handed
// only the edges that reach it, against the one call that fills it whole.

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "qtadapters/pathstrips.h"
#include "qtapp.h"

namespace {

constexpr int kWidth = 200;
constexpr int kHeight = 150;

QImage Blank() {
  QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  return image;
}

// Subpaths of random points over the picture (long crossing edges, some
// wholly between two strips, some beyond the picture), open and closed,
// with curves among the lines, and a zigzag of short edges.
QPainterPath Shapes(bool curves) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> x(-20, kWidth + 20), y(-20, kHeight + 20);
  QPainterPath path;
  for (int sub = 0; sub < 3; ++sub) {
    path.moveTo(x(random), y(random));
    for (int k = 0; k < 40; ++k) {
      if (curves && k % 5 == 0)
        path.cubicTo(x(random), y(random), x(random), y(random), x(random), y(random));
      else
        path.lineTo(x(random), y(random));
    }
    if (sub == 1) path.closeSubpath();
  }
  path.moveTo(10, 10);
  for (int k = 0; k < 180; ++k) path.lineTo(10 + k, 10 + (k % 2) * 3.7 + k * 0.7);
  return path;
}

struct Case {
  const char* name;
  bool curves;
  Qt::FillRule rule;
  bool smooth;
  QTransform transform;
  int first, stripRows, count;
};

TEST(PathStrips, StripsGiveTheOneCallsPixels) {
  TestQtApp();
  const Case cases[] = {
      {"winding, smoothed", false, Qt::WindingFill, true, QTransform(), 0, 7, 22},
      {"odd-even, smoothed, curves", true, Qt::OddEvenFill, true, QTransform(), 0, 10, 15},
      {"winding, not smoothed", true, Qt::WindingFill, false, QTransform(), 0, 3, 50},
      {"scaled and moved, strips from row 30", false, Qt::OddEvenFill, true,
       QTransform::fromScale(0.7, 0.9) * QTransform::fromTranslate(12.3, 5.6), 30, 9, 14},
      {"turned", true, Qt::WindingFill, true, QTransform().translate(100, 75).rotate(33).translate(-100, -75), 0, 16,
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QPainterPath path = Shapes(c.curves);
    path.setFillRule(c.rule);
    QImage whole = Blank(), inStrips = Blank();
    {
      QPainter p(&whole);
      p.setRenderHint(QPainter::Antialiasing, c.smooth);
      p.setTransform(c.transform);
      p.fillPath(path, QColor(20, 90, 200));
    }
    TPathStrips strips(path, c.transform, c.first, c.stripRows, c.count);
    QPainter p(&inStrips);
    p.setRenderHint(QPainter::Antialiasing, c.smooth);
    // Rows above the strips are left out of the fill.
    for (int y = c.first; y < std::min(kHeight, c.first + c.count * c.stripRows); y += c.stripRows) {
      p.save();
      p.setClipRect(QRect(0, y, kWidth, c.stripRows));
      p.setTransform(c.transform);
      p.fillPath(strips.Next(), QColor(20, 90, 200));
      p.restore();
    }
    p.end();
    QImage expected = whole.copy(0, c.first, kWidth, kHeight - c.first);
    EXPECT_TRUE(inStrips.copy(0, c.first, kWidth, kHeight - c.first) == expected);
    EXPECT_TRUE(strips.Next().isEmpty());  // past the last strip
  }
}

TEST(PathStrips, EachStripIsHandedOnlyTheEdgesNearItsRows) {
  // A zigzag of short edges down 4,000 rows in 400 strips: about the path
  // in all, where the whole path each time would be 400 times it.
  QPainterPath path;
  path.moveTo(0, 0);
  for (int k = 1; k <= 20000; ++k) path.lineTo(k % 2 ? 50 : 0, k * 0.2);
  TPathStrips strips(path, QTransform(), 0, 10, 400);
  qsizetype handed = 0;
  for (int s = 0; s < 400; ++s) {
    const QPainterPath part = strips.Next();
    handed += part.elementCount();
    EXPECT_LE(part.elementCount(), 200) << "strip " << s;
  }
  EXPECT_LT(handed, 2 * path.elementCount());
}

}  // namespace
