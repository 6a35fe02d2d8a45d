/*
 * Carries pictures between the image code's bitmaps and QImage, either as a view over the same
 * pixels or as a copy. Towards Qt, a TIEBitmap is first rendered to 32-bit pixels, then copied row
 * by row with its alpha channel merged in. Back from Qt, the QImage's format decides which pixel
 * format the TIEBitmap gets, so that black-and-white, grey and palette pictures keep their compact
 * form. The 32-bit copies in both directions rely on QImage's little-endian byte order: blue,
 * green, red, alpha.
 */
#include "qtadapters/qtimage.h"

#include <algorithm>
#include <cstring>

#include "imagemodel/ierender.h"

namespace {

// The palette must hold at least `count` entries; the index is not checked here.
QList<QRgb> ColorTable(const TBitmap& bitmap, int count) {
  QList<QRgb> table;
  for (int i = 0; i < count; ++i) {
    const TPaletteEntry& e = bitmap.Palette()[size_t(i)];
    table.push_back(qRgb(e.Red, e.Green, e.Blue));
  }
  return table;
}

}  // namespace

// The image borrows the bitmap's rows, so the bitmap must outlive it and keep its pixel buffer.
// Row y is taken to lie at y * RowLen from row 0. The colour table is a copy: a later palette
// change does not reach an image already made.
QImage QImageOverTBitmap(TBitmap& bitmap) {
  if (bitmap.Width() < 1 || bitmap.Height() < 1) return QImage();
  uchar* bits = bitmap.ScanLine(0);
  const qsizetype stride = bitmap.RowLen();
  switch (bitmap.PixelFormat()) {
    case pf32bit:
      return QImage(bits, bitmap.Width(), bitmap.Height(), stride, QImage::Format_RGB32);
    case pf24bit:
      return QImage(bits, bitmap.Width(), bitmap.Height(), stride, QImage::Format_BGR888);
    case pf8bit: {
      QImage image(bits, bitmap.Width(), bitmap.Height(), stride, QImage::Format_Indexed8);
      image.setColorTable(ColorTable(bitmap, 256));
      return image;
    }
    case pf1bit: {
      QImage image(bits, bitmap.Width(), bitmap.Height(), stride, QImage::Format_Mono);
      image.setColorTable(ColorTable(bitmap, 2));
      return image;
    }
    default:
      return QImage();
  }
}

// An image that shares its pixels is replaced, not reused: writing to it would make Qt copy the
// old pixels first.
bool ReuseOrMakeQImage(QImage& image, int w, int h, QImage::Format format) {
  if (!image.isNull() && image.isDetached() && image.width() == w && image.height() == h && image.format() == format)
    return true;
  image = QImage();  // the old pixels go before the new are made
  image = QImage(w, h, format);
  return !image.isNull();
}

QImage IEBitmapToQImage(TIEBitmap& bitmap) {
  QImage image;
  TBitmap rendered;
  return IEBitmapToQImage(bitmap, image, rendered);
}

// The result shares its pixels with `reuse`. While the caller still holds it, the next call finds
// `reuse` not detached and makes a new image, so the picture handed out earlier stays as it was.
QImage IEBitmapToQImage(TIEBitmap& bitmap, QImage& reuse, TBitmap& rendered) {
  if (bitmap.IsEmpty()) return QImage();
  const int32_t w = bitmap.GetWidth(), h = bitmap.GetHeight();
  const bool alpha = bitmap.HasAlphaChannel();
  if (!ReuseOrMakeQImage(reuse, w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32)) return QImage();
  // The displayed colours, rendered 1:1 into the image's own rows.
  if (!rendered.SetPixelFormat(pf32bit) || !rendered.SetSize(w, h)) return QImage();
  TIEBitmap target;
  target.WrapBitmap(&rendered, false);
  bitmap.StretchRender(target, nullptr, nullptr, 0, 0, w, h, 0, 0, w, h, false, false, 255, rfNone);
  target.FreeImage(true);
  TIEBitmap* a = alpha ? bitmap.AlphaChannel.get() : nullptr;
  for (int32_t y = 0; y < h; ++y) {
    uchar* d = reuse.scanLine(y);
    std::memcpy(d, rendered.ScanLine(y), size_t(w) * 4);
    if (a) {
      const uint8_t* s = static_cast<const uint8_t*>(a->GetScanline(y));
      // Alpha is the fourth byte of a pixel: for x = 2 it goes to d[11].
      for (int32_t x = 0; x < w; ++x) d[4 * x + 3] = s[x];
    }
  }
  if (a) a->ReleaseMappedRows();
  return reuse;
}

// The picture is built in `b` and assigned last, so a refused format or allocation leaves `bitmap`
// untouched.
bool QImageToIEBitmap(const QImage& image, TIEBitmap& bitmap) {
  if (image.isNull() || image.width() < 1 || image.height() < 1) return false;
  const int w = image.width(), h = image.height();
  TIEBitmap b;
  b.MemoryThreshold = bitmap.MemoryThreshold;
  const QImage::Format f = image.format();
  const QList<QRgb> table = image.colorTable();
  // Two-colour images with any other pair, or with a translucent entry, fall through to the 24-bit
  // branch and keep their colours there.
  const bool blackWhite = (f == QImage::Format_Mono || f == QImage::Format_MonoLSB) && table.size() == 2 &&
                          ((table[0] == qRgb(0, 0, 0) && table[1] == qRgb(255, 255, 255)) ||
                           (table[0] == qRgb(255, 255, 255) && table[1] == qRgb(0, 0, 0)));
  if (blackWhite) {
    // Brings MonoLSB to the bit order of Mono, leftmost pixel in the highest bit.
    const QImage mono = image.convertToFormat(QImage::Format_Mono);
    const bool invert = mono.colorTable()[0] == qRgb(255, 255, 255);
    if (!b.Allocate(w, h, ie1g)) return false;
    // Whole bytes that hold pixels: a width of 10 takes 2.
    const qsizetype n = std::min<qsizetype>(b.RowLen, (w + 7) / 8);
    for (int y = 0; y < h; ++y) {
      uint8_t* d = static_cast<uint8_t*>(b.GetScanline(y));
      std::memcpy(d, mono.constScanLine(y), size_t(n));
      if (invert) InvertBytes(d, n);
    }
  } else if (f == QImage::Format_Grayscale8) {
    if (!b.Allocate(w, h, ie8g)) return false;
    for (int y = 0; y < h; ++y) std::memcpy(b.GetScanline(y), image.constScanLine(y), size_t(w));
  } else if (f == QImage::Format_Indexed8 && !image.hasAlphaChannel()) {
    if (!b.Allocate(w, h, ie8p)) return false;
    // A table shorter than 256 sets only its own entries.
    for (int i = 0; i < std::min<int>(int(table.size()), 256); ++i)
      b.Palette[size_t(i)] = TRGB{uint8_t(qBlue(table[i])), uint8_t(qGreen(table[i])), uint8_t(qRed(table[i]))};
    for (int y = 0; y < h; ++y) std::memcpy(b.GetScanline(y), image.constScanLine(y), size_t(w));
  } else {
    const bool alpha = image.hasAlphaChannel();
    const QImage argb = image.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (argb.isNull() || !b.Allocate(w, h, ie24RGB)) return false;
    TIEBitmap* a = alpha ? b.GetAlphaChannel() : nullptr;
    if (alpha && !a) return false;
    for (int y = 0; y < h; ++y) {
      const uchar* s = argb.constScanLine(y);
      uint8_t* d = static_cast<uint8_t*>(b.GetScanline(y));
      // Drops the fourth byte: pixel 2 goes from bytes 8 to 10 into bytes 6 to 8.
      for (int x = 0; x < w; ++x) std::memcpy(d + 3 * x, s + 4 * x, 3);
    }
    if (a) {
      for (int y = 0; y < h; ++y) {
        const uchar* s = argb.constScanLine(y);
        uint8_t* d = static_cast<uint8_t*>(a->GetScanline(y));
        for (int x = 0; x < w; ++x) d[x] = s[4 * x + 3];
      }
      a->SyncFull();
    }
  }
  b.ReleaseMappedRows();
  return bitmap.Assign(b);
}
