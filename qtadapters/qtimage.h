#pragma once
// Pictures between the image code and Qt: a QImage over a system bitmap's
// own rows (the view's back buffer, no copy), and copies in both
// directions between a TIEBitmap and a QImage.

#include <QImage>

#include "imagemodel/iebitmap.h"
#include "platform/sysbitmap.h"

// A QImage that shows the bitmap's pixels without copying them: pf32bit as
// Format_RGB32 (blue, green, red, 255 in memory), pf24bit as
// Format_BGR888, pf8bit as Format_Indexed8 and pf1bit as Format_Mono with
// the bitmap's colour table. Valid while the bitmap keeps its size and
// format; a null QImage for other formats and empty bitmaps.
QImage QImageOverTBitmap(TBitmap& bitmap);

// A copy of the picture as it is displayed (any pixel format, display
// settings applied): Format_ARGB32 with its alpha channel when it has one,
// else Format_RGB32. A null QImage for an empty picture or no memory.
QImage IEBitmapToQImage(TIEBitmap& bitmap);
// The same, made in `reuse` (its pixels kept when it has the size and
// format and no other copy of it lives) through `rendered` (the displayed
// colours, its memory kept between calls): the caller that converts many
// pictures of one size keeps both, so that no memory is made again for
// each. Gives a copy of `reuse`.
QImage IEBitmapToQImage(TIEBitmap& bitmap, QImage& reuse, TBitmap& rendered);

// `image` as a w x h picture in `format`: the same pixels, to be written
// over, when it is one and no other copy of it lives; a new picture
// otherwise. False when none can be had.
bool ReuseOrMakeQImage(QImage& image, int w, int h, QImage::Format format);

// Reads a QImage into the bitmap: ie1g for a black-and-white Format_Mono
// image, ie8g for Format_Grayscale8, ie8p for other indexed images,
// otherwise ie24RGB with an alpha channel when the image has one. False,
// with the bitmap as it was, for a null image or no memory.
bool QImageToIEBitmap(const QImage& image, TIEBitmap& bitmap);
