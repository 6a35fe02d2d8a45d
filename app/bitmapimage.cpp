/*
 * Converts a picture row by row into a QImage of its own, which shares no pixels with the source.
 */
#include "app/bitmapimage.h"

#include "imagemodel/iebitmap.h"

QImage BitmapToQImage(TIEBitmap& b) {
  // An empty picture gives a null QImage, which callers can test with isNull.
  if (b.IsEmpty()) return {};
  QImage img(b.Width, b.Height, QImage::Format_RGB32);
  // The pixel format is decided once per picture, not per pixel.
  const bool rgb = b.GetPixelFormat() == ie24RGB;
  for (int32_t y = 0; y < b.Height; ++y) {
    auto* out = reinterpret_cast<QRgb*>(img.scanLine(y));
    if (rgb) {
      const auto* in = static_cast<const uint8_t*>(b.GetScanline(y));
      for (int32_t x = 0; x < b.Width; ++x) out[x] = qRgb(in[3 * x + 2], in[3 * x + 1], in[3 * x]);
    } else {
      for (int32_t x = 0; x < b.Width; ++x) {
        const TRGB c = b.GetPixelAsRGB(x, y);
        out[x] = qRgb(c.r, c.g, c.b);
      }
    }
  }
  return img;
}
