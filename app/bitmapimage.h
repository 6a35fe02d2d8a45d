#pragma once
// A picture as a 32-bit QImage for the screen (thumbnails, previews).

#include <QImage>

class TIEBitmap;

QImage BitmapToQImage(TIEBitmap& bitmap);
