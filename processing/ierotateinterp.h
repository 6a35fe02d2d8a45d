#pragma once
// The interpolating rotations of the processing component: every
// destination pixel of the rotated bounding box samples the source at its
// real position, bilinearly (mode 1) or by cubic convolution (mode 2).
// The source is framed by a 3-pixel border of background for the time of
// the rotation, so that the edges blend into the background, and the frame
// is taken off the result again.

#include <cstdint>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"

// ie24RGB; background is a TColor (red in the low byte). Other formats are
// left alone. The alpha channel is left alone.
void RotateInterpolated24(TIEBitmap& bitmap, TColor background, uint8_t mode, void* sender,
                          const TIEProgressEvent& onProgress, double angle);
// ie8g and ie8p (the low byte of background), without progress.
void RotateInterpolated8(TIEBitmap& bitmap, int32_t background, uint8_t mode, double angle);
