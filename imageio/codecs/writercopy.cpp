/*
 * Conversion runs on a fresh duplicate, so the returned pointer is either the input or `copy`'s
 * bitmap.
 */
#include "imageio/codecs/writercopy.h"

TIEBitmap* BitmapInFormat(TIEBitmap& bitmap, TIEPixelFormat format, std::unique_ptr<TIEBitmap>& copy) {
  if (bitmap.PixelFormat == format) return &bitmap;
  copy = std::make_unique<TIEBitmap>();
  if (!copy->Assign(bitmap) || !copy->SetPixelFormat(format)) return nullptr;
  return copy.get();
}
