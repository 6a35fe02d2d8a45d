#include "qtadapters/metafiletext.h"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>
#include <algorithm>
#include <cstdint>

namespace {

// The contours of `path` whose device boxes under `t` pass `keep`, as a
// path of the same fill rule.
template <typename Keep>
QPainterPath ContoursKept(const QPainterPath& path, const QTransform& t, const Keep& keep) {
  QPainterPath kept;
  kept.setFillRule(path.fillRule());
  const qsizetype n = path.elementCount();
  for (qsizetype start = 0; start < n;) {
    qsizetype end = start + 1;
    while (end < n && !path.elementAt(end).isMoveTo()) ++end;
    double left = path.elementAt(start).x, right = left, top = path.elementAt(start).y, bottom = top;
    for (qsizetype i = start + 1; i < end; ++i) {
      const QPainterPath::Element e = path.elementAt(i);
      left = std::min(left, e.x);
      right = std::max(right, e.x);
      top = std::min(top, e.y);
      bottom = std::max(bottom, e.y);
    }
    if (keep(t.mapRect(QRectF(QPointF(left, top), QPointF(right, bottom))))) {
      for (qsizetype i = start; i < end; ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        if (e.isMoveTo()) {
          kept.moveTo(e);
        } else if (e.isLineTo()) {
          kept.lineTo(e);
        } else if (e.isCurveTo() && i + 2 < end) {
          kept.cubicTo(e, path.elementAt(i + 1), path.elementAt(i + 2));
          i += 2;
        }
      }
    }
    start = end;
  }
  return kept;
}

}  // namespace

TTextInPieces::TTextInPieces(const QString& text, const QFont& font, QPointF at, const QTransform& transform,
                             bool outline, const QRectF& band)
    : text_(text),
      font_(font),
      at_(at),
      transform_(transform),
      outline_(outline),
      band_(band),
      // addText starts at the point as it is; drawText in 64ths of a
      // pixel, the rest cut off towards zero, so that an item drawn at
      // its place in 64ths lands where the whole text puts it.
      itemX_(outline ? at.x() : double(int64_t(at.x() * 64)) / 64) {}

bool TTextInPieces::Reaches(const QRectF& deviceBox) const {
  // A pixel beyond the box for smoothing, and one for rounding.
  return deviceBox.adjusted(-2, -2, 2, 2).intersects(band_);
}

bool TTextInPieces::Next(Piece& piece) {
  if (next_ >= text_.size()) return false;
  const QString item = text_.mid(next_, kTextItemLetters);
  next_ += item.size();
  QTextLayout layout(item, font_);
  layout.setCacheEnabled(true);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  layout.endLayout();
  // The baseline at y = 0, so that a glyph's place is its advance along it.
  line.setPosition(QPointF(0, -line.ascent()));

  piece = Piece();
  piece.transform = transform_;
  piece.letters = item.size();
  for (const QGlyphRun& run : layout.glyphRuns()) {
    const QRawFont raw = run.rawFont();
    const QList<quint32> indexes = run.glyphIndexes();
    const QList<QPointF> positions = run.positions();
    for (qsizetype i = 0; i < indexes.size() && i < positions.size(); ++i) {
      const QRectF box = transform_.mapRect(
          raw.boundingRect(indexes[i]).translated(itemX_ + positions[i].x(), at_.y() + positions[i].y()));
      if (Reaches(box)) piece.boxes.push_back(box);
    }
  }
  const double width = line.horizontalAdvance();
  if (font_.underline() || font_.strikeOut() || font_.overline()) {
    const QRectF lines = transform_.mapRect(QRectF(itemX_, at_.y() - line.ascent(), width, line.height()));
    if (Reaches(lines)) piece.boxes.push_back(lines);
  }
  if (!piece.boxes.empty()) {
    if (outline_) {
      // The item's outline as addText makes it within the whole text's, the
      // contours that reach the band.
      QPainterPath whole;
      whole.addText(QPointF(itemX_, at_.y()), font_, item);
      piece.kind = Kind::Outline;
      piece.path = ContoursKept(whole, transform_, [&](const QRectF& box) { return Reaches(box); });
    } else {
      piece.kind = Kind::Item;
      piece.at = QPointF(itemX_, at_.y());
      piece.text = item;
      piece.font = font_;
      piece.width = width;
    }
  }
  itemX_ += width;
  return true;
}

void TTextInPieces::Draw(QPainter& painter, const Piece& piece) {
  if (piece.kind != Kind::Item) return;
  const QFont before = painter.font();
  painter.setTransform(piece.transform);
  painter.setFont(piece.font);
  painter.drawText(piece.at, piece.text);
  painter.setFont(before);
}

bool TTextInPieces::HasLines(const Piece& item) {
  return item.font.underline() || item.font.strikeOut() || item.font.overline();
}

TTextInPieces::Piece TTextInPieces::Letters(const Piece& item) {
  Piece letters = item;
  letters.font.setUnderline(false);
  letters.font.setStrikeOut(false);
  letters.font.setOverline(false);
  return letters;
}

TTextInPieces::Piece TTextInPieces::Lines(const Piece& item) {
  Piece lines = item;
  lines.text = QStringLiteral(" ");
  lines.font.setLetterSpacing(QFont::AbsoluteSpacing,
                              item.width - QFontMetricsF(item.font).horizontalAdvance(QChar(' ')));
  return lines;
}
