#pragma once
// Writers read rows of one pixel format; the caller's bitmap is never
// changed to get them.

#include <memory>

#include "imagemodel/iebitmap.h"

// `bitmap` itself when it is in `format`, else a copy converted to it (kept
// alive by `copy`); nullptr when the copy cannot be made.
TIEBitmap* BitmapInFormat(TIEBitmap& bitmap, TIEPixelFormat format, std::unique_ptr<TIEBitmap>& copy);
