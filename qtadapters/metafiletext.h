#pragma once
// A text of a metafile record drawn in pieces that together give the very
// pixels of the one call that draws it whole, so that a text of thousands
// of large letters can be counted and stopped piece by piece without a
// picture that differs from a short text's.
//
// The one call is QPainter::drawText(at, text), or, for letters too large
// for Qt's glyph cache to be worth it, filling QPainterPath::addText(at,
// font, text). Qt lays a text out in items of at most kTextItemLetters
// letters, with no kerning or ligature between two of them, and draws
// each item, its underline and strike-out included, on its own. The pieces
// are those items, each laid out alone and drawn by drawText at the place
// the whole text gives it (the caller may cut an item's rows into strips);
// an outline text is one path, so there every item's outline comes from
// addText at the item's place, and the caller fills them as one path.
// Items, and outlines of letters, that do not reach the band are left out
// of the pieces: they would leave no pixel on it.
//
// The pieces equal the whole for any text of at most kTextItemLetters
// letters and for longer ones in one script and direction (where Qt's
// items start every kTextItemLetters letters).

#include <QFont>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTransform>
#include <vector>

class QPainter;

// The most letters of one item of Qt's text layout.
constexpr qsizetype kTextItemLetters = 4096;

class TTextInPieces {
 public:
  enum class Kind {
    LaidOut,  // an item laid out that does not reach the band: nothing to draw
    Item,     // drawText(`at`, `text`) in `font`: one of Qt's items
    Outline,  // `path`, a part of the outline text's one path
  };
  struct Piece {
    Kind kind = Kind::LaidOut;
    QTransform transform;  // the painter's, to draw the piece with
    QPointF at;
    QString text;
    QFont font;
    double width = 0;  // the item's advance
    QPainterPath path;
    // The letters laid out for this piece (those off the band too), and
    // the device boxes of the letters and lines that reach the band.
    qsizetype letters = 0;
    std::vector<QRectF> boxes;
  };

  // `text` in `font` from `at` on its baseline in the coordinates of the
  // painter transform `transform`, on a band of `band` device pixels; as
  // an outline (filled addText) or as drawText draws it.
  TTextInPieces(const QString& text, const QFont& font, QPointF at, const QTransform& transform, bool outline,
                const QRectF& band);

  // The next piece, one item of the text; false when the text is done.
  bool Next(Piece& piece);

  // Draws an Item piece with `painter`, whose pen is the text's.
  static void Draw(QPainter& painter, const Piece& piece);
  // Whether an Item piece is underlined or struck out.
  static bool HasLines(const Piece& item);
  // An Item piece's letters alone, and its underline and strike-out alone
  // (drawn as drawText draws them for the item: one space spaced out to
  // the item's advance). Drawn in this order they are the item; under a
  // turn Qt strokes a line cut by a clip's edge otherwise than whole, so
  // that only the letters may be cut into strips.
  static Piece Letters(const Piece& item);
  static Piece Lines(const Piece& item);

 private:
  bool Reaches(const QRectF& deviceBox) const;

  QString text_;
  QFont font_;
  QPointF at_;
  QTransform transform_;
  bool outline_;
  QRectF band_;
  qsizetype next_ = 0;  // the first letter of the next item
  double itemX_;        // where the next item starts on the baseline
};
