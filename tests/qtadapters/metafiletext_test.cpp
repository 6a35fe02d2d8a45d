// A long text of a metafile drawn in pieces against the one call that
// draws it whole: drawText, or filling addText's outline.

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qtadapters/metafiletext.h"
#include "qtapp.h"

namespace {

QImage Transparent(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

// A text of `letters` letters that kern ("AV", "Wm", "Ty"), join ("fi")
// and reach below the baseline ("j", ","), from `at` under a turn of
// `angle` degrees about (200.25, 300.6) and a `scale`, drawn whole and in
// pieces, each piece in strips of rows, on a picture of 1200 x 700.
struct Case {
  const char* name;
  int letters;
  int pixels;
  double angle;
  QPointF at;
  bool underline;
  bool outline;
  const char* text = "AVWmfi Ty,.j";
  double scale = 1;
};

TEST(TextInPieces, PiecesGiveTheOneCallsPixels) {
  TestQtApp();
  const Case cases[] = {
      {"cached letters", 40, 40, 0, {-123.4567, 45.678}, false, false},
      {"cached letters, place cut to 64ths across zero", 40, 40, 0, {-250.3, 45.678}, false, false},
      {"cached letters turned", 40, 40, -30, {-123.4567, 45.678}, false, false},
      {"cached letters underlined and struck out, turned", 40, 40, -20, {17.891, 45.678}, true, false},
      {"more letters than a layout item", 10000, 30, 0, {-150000.3, 45.678}, true, false},
      {"more letters than a layout item, turned", 10000, 30, -10, {-150000.3, 45.678}, false, false},
      {"filled letters", 20, 65, 0, {-40.3, 245.678}, false, false},
      {"filled letters underlined, turned", 12, 300, 25, {-40.3, 245.678}, true, false},
      {"filled letters, more than a layout item", 9000, 300, 0, {-1000000.3, 245.678}, true, false},
      {"two scripts and directions", 3, 100, 0, {-40.3, 245.678}, true, false, "ab \u05e9\u05dc\u05d5\u05dd cd "},
      {"outline", 12, 700, 0, {-400.3, 345.678}, false, true},
      {"outline underlined, turned", 12, 700, -15, {-400.3, 345.678}, true, true},
      // (Drawn small, so that the whole outline stays within the
      // coordinates Qt's rasterizer takes.)
      {"outline, more than a layout item", 9000, 100, 0, {-450000.3, 3456.78}, true, true, "AVWmfi Ty,.j", 0.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString unit = QString::fromUtf8(c.text);
    QString text;
    for (int i = 0; i < c.letters; ++i) text += unit;
    text.truncate(std::max<qsizetype>(c.letters, unit.size()));
    QFont font(QStringLiteral("Sans Serif"));
    font.setPixelSize(c.pixels);
    font.setUnderline(c.underline);
    font.setStrikeOut(c.underline);
    const QTransform turned = QTransform::fromTranslate(200.25, 300.6).rotate(c.angle).scale(c.scale, c.scale);
    const QColor colour(200, 30, 60);
    QImage whole = Transparent(1200, 700), pieces = Transparent(1200, 700);
    for (QImage* image : {&whole, &pieces}) {
      QPainter painter(image);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setRenderHint(QPainter::TextAntialiasing);
      painter.setTransform(turned);
      painter.setFont(font);
      painter.setPen(colour);
      if (image == &whole) {
        if (c.outline) {
          QPainterPath path;
          path.addText(c.at, font, text);
          painter.fillPath(path, colour);
        } else {
          painter.drawText(c.at, text);
        }
        continue;
      }
      // Each piece in strips of rows, as the player cuts a piece of much
      // work (under a turn, the letters of an underlined item in strips
      // and its lines whole).
      const auto inStrips = [&](const std::function<void()>& draw) {
        for (int y = 0; y < image->height(); y += 16) {
          painter.save();
          painter.setTransform(QTransform());
          painter.setClipRect(QRect(0, y, image->width(), 16));
          painter.setTransform(turned);
          draw();
          painter.restore();
        }
      };
      TTextInPieces split(text, font, c.at, turned, c.outline, QRectF(image->rect()));
      TTextInPieces::Piece piece;
      QPainterPath outline;
      qsizetype letters = 0;
      while (split.Next(piece)) {
        letters += piece.letters;
        if (piece.kind == TTextInPieces::Kind::Item && TTextInPieces::HasLines(piece) && c.angle != 0) {
          inStrips([&] { TTextInPieces::Draw(painter, TTextInPieces::Letters(piece)); });
          TTextInPieces::Draw(painter, TTextInPieces::Lines(piece));
          continue;
        }
        if (piece.kind != TTextInPieces::Kind::Outline) {
          inStrips([&] { TTextInPieces::Draw(painter, piece); });
          continue;
        }
        outline.setFillRule(piece.path.fillRule());
        outline.addPath(piece.path);
      }
      EXPECT_EQ(letters, text.size());
      if (c.outline) inStrips([&] { painter.fillPath(outline, colour); });
    }
    int64_t apart = 0, covered = 0;
    for (int y = 0; y < whole.height(); ++y)
      for (int x = 0; x < whole.width(); ++x) {
        apart += whole.pixel(x, y) != pieces.pixel(x, y);
        covered += qAlpha(whole.pixel(x, y)) != 0;
      }
    EXPECT_GT(covered, 1000);
    EXPECT_EQ(apart, 0);
  }
}

}  // namespace
