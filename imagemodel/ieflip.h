#pragma once
// Mirrors an image buffer left to right or upside down, in every pixel
// format, together with its alpha channel.

#include <cstdint>

class TIEBitmap;

// Flip directions.
constexpr uint8_t kFlipHorizontal = 0;  // each row mirrored
constexpr uint8_t kFlipVertical = 1;    // row order reversed

// Flips the bitmap in place; size, format and palette stay. Other
// direction values do nothing.
void FlipBitmap(TIEBitmap& bitmap, uint8_t direction);

// Mirrors one row of `width` pixels of `pixelFormat` from `source` into
// `dest` (distinct rows of at least the row length). `scratch` holds at
// least (width + 7) / 8 bytes; only 1-bit rows use it.
void MirrorRow(uint8_t* dest, const uint8_t* source, int32_t width, int32_t pixelFormat, uint8_t* scratch);
