#pragma once
// A picture with see-through pixels as it shows on white paper. A print,
// and a save to a format that keeps no transparency, give what the view
// shows instead of the colours under the alpha (a soft shadow is black at
// a low alpha: dropping the alpha would give a solid black band).

#include <cstdint>
#include <memory>

#include "imagemodel/iebitmap.h"

// True when the picture has an alpha channel with a value below 255. The
// channel's Full flag is set to what its pixels say, never taken as it is.
bool HasSeeThroughPixels(TIEBitmap& picture);

// Composes one row of `channels` bytes a pixel (3: blue, green, red; 1:
// gray) over white through its alpha row. A scale of a/256 with 255 taken as 256 keeps an opaque pixel
// exactly and turns a transparent one white.
void ComposeRowOverWhite(uint8_t* row, const uint8_t* alpha, int32_t width, int32_t channels);

// The pixel formats the composed picture may take.
enum class TOverWhiteFormats {
  // 8-bit gray stays, every other format becomes ie24RGB: what a print
  // draws from.
  Drawn,
  // The picture's own format where a writer keeps it (8- and 16-bit gray,
  // 24- and 48-bit RGB, CMYK), so that the file keeps the precision (CMYK
  // is composed as the view shows it, its colour over white, and taken
  // back to ink); palette, 1-bit, float, CIELab and RGBA32 pictures become
  // ie24RGB.
  Kept,
};

// Composes the picture over white in place and removes its alpha channel
// (a picture without one is converted only). False, with the picture as
// it was or converted but not composed, when the memory cannot be had.
bool ComposeOverWhite(TIEBitmap& picture, TOverWhiteFormats formats);

// A copy of the picture composed over white, without an alpha channel.
// The picture is left as it was. Null when the memory cannot be had.
std::unique_ptr<TIEBitmap> FlattenedOverWhite(TIEBitmap& picture, TOverWhiteFormats formats = TOverWhiteFormats::Drawn);
