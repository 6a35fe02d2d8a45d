#pragma once
// A picture with see-through pixels as it shows on white paper. A print,
// and a save to a format that keeps no transparency, give what the view
// shows instead of the colours under the alpha (a soft shadow is black at
// a low alpha: dropping the alpha would give a solid black band).

#include <cstdint>
#include <memory>

#include "imagemodel/iebitmap.h"

// True when the picture has an alpha channel with a value below 255.
bool HasSeeThroughPixels(TIEBitmap& picture);

// Composes one row of `channels` bytes a pixel (3: blue, green, red; 1:
// gray) over white through its alpha row. A scale of a/256 with 255 taken
// as 256 keeps an opaque pixel exactly and turns a transparent one white.
void ComposeRowOverWhite(uint8_t* row, const uint8_t* alpha, int32_t width, int32_t channels);

// A copy of the picture composed over white, without an alpha channel:
// gray stays ie8g, every other format becomes ie24RGB. The picture is left
// as it was. Null when the memory cannot be had.
std::unique_ptr<TIEBitmap> FlattenedOverWhite(TIEBitmap& picture);
