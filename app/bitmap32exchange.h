#pragma once
// The picture as it goes to a filter plug-in and comes back: the editor's
// image buffer on one side, the host's 32-bit exchange bitmap on the other.

#include "platform/bitmap32.h"

class TIEBitmap;

// The picture as the plug-in sees it: blue, green, red and an opaque alpha,
// whatever the source's pixel format. Throws std::bad_alloc /
// std::length_error when dest cannot hold that many pixels.
void ExportToBitmap32(TIEBitmap& source, lf::TBitmap32& dest);

// The plug-in's result as a 24-bit picture (its alpha is not kept): false
// when dest cannot be allocated at that size.
bool ImportFromBitmap32(const lf::TBitmap32& source, TIEBitmap& dest);
