/*
 * Turns a caller's block of rows into a paint surface and plays the metafile's records on it,
 * choosing the enhanced or Windows player by the metafile's kind.
 */
#include "qtadapters/qtmetafile.h"

#include <QImage>
#include <QPainter>
#include <new>

#include "qtadapters/metafileplayers.h"

bool DrawMetafileWithQt(const TMetafile& metafile, int32_t top, int32_t rows, uint8_t* pixels, int64_t stride,
                        TMetafileDrawControl& control) {
  if (metafile.Empty() || metafile.Width <= 0 || rows <= 0 || metafile.FrameWidth == 0 || metafile.FrameHeight == 0)
    return false;
  QImage band(pixels, metafile.Width, rows, qsizetype(stride), QImage::Format_ARGB32_Premultiplied);
  if (band.isNull()) return false;
  try {
    QPainter painter(&band);
    // Moves picture row `top` to row 0 of the band: with top 200, picture row 250 lands on band
    // row 50.
    const QTransform bandTransform = QTransform::fromTranslate(0, -top);
    if (metafile.Enhanced())
      PlayEnhancedMetafile(metafile, painter, bandTransform, control);
    else
      PlayWindowsMetafile(metafile, painter, bandTransform, control);
  } catch (const std::bad_alloc&) {
    // Rows drawn before memory ran out stay in `pixels`.
    return false;
  }
  return true;
}

bool DrawMetafileWithQt(const TMetafile& metafile, int32_t top, int32_t rows, uint8_t* pixels, int64_t stride) {
  TMetafileDrawControl control;
  return DrawMetafileWithQt(metafile, top, rows, pixels, stride, control);
}

void InstallQtMetafilePlayer() { MetafileDrawer.store(&DrawMetafileWithQt); }
