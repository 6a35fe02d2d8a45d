/*
 * Draws the tool-bar and power-bar icons and the program mark with QPainter on transparent
 * pixmaps. ToolGlyph picks a drawing by name on a 40-pixel square, changing the pen and brush as
 * it goes, so the order of the drawing calls decides which shape covers which. PowerGlyph and
 * PrinterGlyph both start from the finished tile of PowerTile and add a white symbol with a
 * painter of their own. ProgramMark scales one 96-unit drawing to the size asked for.
 */
#include "app/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

constexpr int kSide = 40;  // drawn large, shown at 20 pixels

// Uses the painter's current pen and brush, so the caller sets the lens fill first. The lens has
// its centre at 16 and a radius of 11, so its rim crosses the diagonal near 23.8 and the handle,
// starting at 24, touches it.
void Magnifier(QPainter& p) {
  p.drawEllipse(QRectF(5, 5, 22, 22));
  p.drawLine(QPointF(24, 24), QPointF(35, 35));
}

}  // namespace

QIcon ToolGlyph(const QString& name) {
  QPixmap pm(kSide, kSide);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink(40, 44, 52);
  const QColor paper(250, 250, 250);
  const QColor accent(58, 122, 204);
  QPen pen(ink, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  if (name == "open") {
    p.setBrush(QColor(240, 196, 90));
    p.drawPolygon(QPolygonF({{3, 10}, {15, 10}, {18, 14}, {36, 14}, {36, 34}, {3, 34}}));
  } else if (name == "save") {
    p.setBrush(accent);
    p.drawRoundedRect(QRectF(5, 5, 30, 30), 3, 3);
    p.setBrush(paper);
    p.drawRect(QRectF(11, 5, 18, 11));
    p.drawRect(QRectF(11, 22, 18, 13));
  } else if (name == "browse") {
    p.setBrush(paper);
    // i % 2 is the column and i / 2 the row: i = 3 gives the square from 21 to 35 in both
    // directions.
    for (int i = 0; i < 4; ++i) p.drawRect(QRectF(4 + (i % 2) * 17, 4 + (i / 2) * 17, 14, 14));
  } else if (name == "hand") {
    p.setBrush(QColor(244, 214, 180));
    QPainterPath h;
    h.addRoundedRect(QRectF(9, 16, 22, 20), 6, 6);
    // The two outer fingers start 4 units lower than the middle ones. Each reaches below 16, the
    // top of the palm, so it overlaps the palm and leaves no gap.
    for (int i = 0; i < 4; ++i) h.addRoundedRect(QRectF(9 + i * 5.5, 5 + (i == 0 || i == 3 ? 4 : 0), 5, 16), 2.5, 2.5);
    // simplified() merges the overlapping parts into one outline; without it the pen would also
    // draw the edges inside the hand.
    p.drawPath(h.simplified());
  } else if (name == "zoom100" || name == "zoomin" || name == "zoomout") {
    p.setBrush(paper);
    Magnifier(p);
    QFont f = p.font();
    // "1:1" has three characters to fit into the lens, so it gets a smaller font than the single
    // signs.
    f.setPixelSize(name == "zoom100" ? 11 : 20);
    f.setBold(true);
    p.setFont(f);
    p.setPen(accent);
    p.drawText(QRectF(5, 5, 22, 22), Qt::AlignCenter, name == "zoom100" ? "1:1" : name == "zoomin" ? "+" : "\u2212");
  } else if (name == "fit") {
    p.setBrush(paper);
    p.drawRect(QRectF(4, 7, 32, 26));
    p.setPen(QPen(accent, 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(11, 13), QPointF(29, 27));
    p.drawLine(QPointF(29, 13), QPointF(11, 27));
  } else if (name == "undo" || name == "redo") {
    if (name == "redo") {
      // Mirrors the undo arrow: x becomes 40 - x, so the tip at 4 lands at 36. The shift must come
      // before the scale, or the drawing would end up left of the pixmap.
      p.translate(kSide, 0);
      p.scale(-1, 1);
    }
    p.setPen(QPen(accent, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath arc;
    arc.moveTo(10, 16);
    arc.cubicTo(24, 6, 38, 16, 32, 30);
    p.drawPath(arc);
    p.setBrush(accent);
    // Drawn after the arc, so the arrow head covers the arc's start at (10, 16).
    p.drawPolygon(QPolygonF({{4, 16}, {14, 7}, {15, 22}}));
  } else if (name == "cut") {
    p.drawEllipse(QRectF(6, 24, 10, 10));
    p.drawEllipse(QRectF(24, 24, 10, 10));
    p.drawLine(QPointF(14, 25), QPointF(29, 4));
    p.drawLine(QPointF(26, 25), QPointF(11, 4));
  } else if (name == "copy") {
    p.setBrush(paper);
    p.drawRect(QRectF(5, 5, 19, 23));
    p.drawRect(QRectF(15, 12, 19, 23));
  } else if (name == "paste") {
    p.setBrush(QColor(200, 160, 110));
    p.drawRoundedRect(QRectF(6, 7, 26, 30), 3, 3);
    p.setBrush(paper);
    p.drawRect(QRectF(13, 4, 12, 7));
    p.drawRect(QRectF(14, 16, 20, 20));
  } else if (name.startsWith("sel")) {
    // Dark dashes over a light line, as a selection is drawn: the outline
    // shows on light and dark bars alike.
    QPainterPath outline;
    if (name == "selrect" || name == "selnone") outline.addRect(QRectF(5, 8, 30, 24));
    if (name == "seloval") outline.addEllipse(QRectF(4, 8, 32, 24));
    if (name == "selpoly") outline.addPolygon(QPolygonF({{5, 30}, {12, 6}, {22, 16}, {35, 8}, {30, 34}, {5, 30}}));
    // The light line is 2 units wider than the dark dashes, which leaves a rim of one unit on
    // either side of them.
    p.setPen(QPen(paper, 4.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(outline);
    p.setPen(QPen(ink, 2.5, Qt::DashLine));
    p.drawPath(outline);
    if (name == "selnone") {
      p.setPen(QPen(paper, 5.5, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(6, 34), QPointF(34, 6));
      p.setPen(QPen(QColor(200, 50, 50), 3.5, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(6, 34), QPointF(34, 6));
    }
  } else {
    return {};
  }
  return QIcon(pm);
}

namespace {

// The rounded square in `tint` that every power-bar tile starts from.
QPixmap PowerTile(const QColor& tint) {
  QPixmap pm(48, 48);
  pm.fill(Qt::transparent);
  {
    // The block ends the painter before the pixmap is returned, so callers can open their own
    // painter on it.
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, 48);
    g.setColorAt(0, tint.lighter(150));
    g.setColorAt(1, tint.darker(130));
    p.setBrush(g);
    p.setPen(QPen(tint.darker(170), 1.5));
    p.drawRoundedRect(QRectF(3, 3, 42, 42), 9, 9);
  }
  return pm;
}

}  // namespace

QIcon PowerGlyph(const QString& symbol, const QColor& tint) {
  QPixmap pm = PowerTile(tint);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QFont f = p.font();
  // Symbols of two or more characters get the smaller font to stay inside the 42-pixel square.
  f.setPixelSize(symbol.size() > 1 ? 18 : 24);
  f.setBold(true);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRect(3, 3, 42, 42), Qt::AlignCenter, symbol);
  p.end();
  return QIcon(pm);
}

QIcon PrinterGlyph(const QColor& tint) {
  // Drawn, not a character: the printer sign is missing from the common
  // fonts, which would show an empty box.
  QPixmap pm = PowerTile(tint);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawRect(QRectF(17, 11, 14, 8));                // the paper going in
  p.drawRoundedRect(QRectF(11, 19, 26, 13), 3, 3);  // the body
  p.setBrush(Qt::white);
  // Filled white and drawn last: it starts at 28, inside the body that ends at 32, and so covers
  // the body's lower edge.
  p.drawRect(QRectF(17, 28, 14, 9));  // the sheet coming out
  p.end();
  return QIcon(pm);
}

QPixmap ProgramMark(int side) {
  QPixmap mark(side, side);
  mark.fill(Qt::transparent);
  QPainter p(&mark);
  p.setRenderHint(QPainter::Antialiasing);
  // The drawing below is laid out on 96 units; a side of 48 halves it. The divisor is a
  // floating-point number because an integer division would give 0 for sides below 96.
  p.scale(side / 96.0, side / 96.0);
  QRadialGradient g(40, 36, 60);
  g.setColorAt(0, QColor(255, 214, 120));
  g.setColorAt(1, QColor(196, 96, 40));
  p.setBrush(g);
  p.setPen(Qt::NoPen);
  p.drawEllipse(QRectF(6, 6, 84, 84));
  p.setPen(QPen(Qt::white, 8, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(36, 26, 36, 68);
  p.drawLine(36, 68, 64, 68);
  return mark;
}
