#pragma once
// Nearest-pixel rotation by any angle for every whole-byte pixel format,
// into the rotated bounding box, and the test the processing component uses
// to pick exact quarter turns.

#include <cstdint>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"

// True when angle has no fractional part and is a multiple of 90.
bool IsMultipleOf90(double angle);

// Turns the buffer in place; the source is framed by a 3-pixel border of
// background for the time of the rotation, and the frame is taken off the
// result. background is a fill value as TIEBitmap::Fill reads it for the
// format. Formats with less than a byte a pixel are left alone, as is the
// alpha channel.
void RotateNearestAny(TIEBitmap& bitmap, int32_t background, void* sender, const TIEProgressEvent& onProgress,
                      double angle);

// dst := src turned by angle, sized to the rotated bounding box, without a
// frame; src is left unchanged.
void RotateToBoundingBox(TIEBitmap& src, TIEBitmap& dst, int32_t background, void* sender,
                         const TIEProgressEvent& onProgress, double angle);
