#pragma once
// Rotation cores: the eight right-angle transforms of a buffer in any pixel
// format (quarter turns, flips, transpose), the three-shear rotation by any
// angle of 24-bit and 8-bit buffers (plain or antialiased), the
// nearest-pixel rotation of 1-bit and 8-bit buffers, and the routine that
// turns a picture upright from its EXIF orientation.
//
// Angles are in degrees; a positive angle turns the picture
// counter-clockwise as seen on the screen. The result has the size of the
// rotated picture's bounding box; uncovered corners take the background.

#include <cstdint>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"

// The eight right-angle transforms. With W, H the source's size and
// (x, y) a destination pixel (column, row):
enum class TIEOrientOp : uint8_t {
  Identity,     // (x, y)
  FlipH,        // (W-1-x, y)        mirrored left to right
  FlipV,        // (x, H-1-y)        upside down
  Rotate180,    // (W-1-x, H-1-y)
  Transpose,    // (y, x)            mirrored about the main diagonal
  Rotate90CW,   // (y, H-1-x)        quarter turn clockwise
  Rotate90CCW,  // (W-1-y, x)        quarter turn counter-clockwise
  Transverse,   // (W-1-y, H-1-x)    mirrored about the other diagonal
};

// dst := src transformed by op, allocated with the transformed size and
// src's pixel format (and palette). The alpha channel is not touched.
// False, with dst unchanged or empty, when dst cannot be allocated.
bool OrientBitmap(TIEBitmap& src, TIEBitmap& dst, TIEOrientOp op);
// The same in place; with withAlpha the alpha channel follows the pixels.
// False, with the buffer unchanged, when the memory cannot be had.
bool OrientBitmapInPlace(TIEBitmap& bitmap, TIEOrientOp op, bool withAlpha = true);

// Quarter turns from src into dst (allocated here with src's height as
// width, its width as height and its format).
void Rotate90CW24(TIEBitmap& src, TIEBitmap& dst);
void Rotate90CCW24(TIEBitmap& src, TIEBitmap& dst);
void Rotate90CW8(TIEBitmap& src, TIEBitmap& dst);
void Rotate90CCW8(TIEBitmap& src, TIEBitmap& dst);

// ie24RGB by three shears (quarter turns first, to bring the angle into
// -45..45). ie1g goes to Rotate1Bit, ie8g and ie8p to RotateBitmap8; the
// other formats turn exactly by quarter turns and by the nearest-pixel
// mapping otherwise. The alpha channel is left alone.
void RotateBitmap(TIEBitmap& bitmap, bool antiAlias, void* sender, const TIEProgressEvent& onProgress, TRGB background,
                  double angle);
// The same on ie8g and ie8p (the low byte of background); other formats
// are left alone.
void RotateBitmap8(TIEBitmap& bitmap, bool antiAlias, int32_t background, void* sender,
                   const TIEProgressEvent& onProgress, double angle);
// ie1g: exact quarter and half turns, the nearest-pixel mapping for any
// other angle. progress.PerUnit is set here; the abort flag is not read.
void Rotate1Bit(TIEBitmap& bitmap, int32_t backgroundBit, TIOProgressRecord& progress, double angle);
// Rotate1Bit on ie8g and ie8p, without progress; other formats are left
// alone.
void Rotate8Bit(TIEBitmap& bitmap, int32_t background, double angle);

// Turns the picture upright from its EXIF orientation (1..8; other values
// do nothing), in place, in every pixel format, with its alpha channel.
void ApplyExifOrientation(TIEBitmap& bitmap, int32_t orientation);
// The transform that turns a picture of that EXIF orientation upright.
TIEOrientOp ExifOrientationOp(int32_t orientation);
