#pragma once
// Portable bitmap, graymap and pixmap files: P1 to P6, with 16-bit samples
// (maximum above 255) in P5 and P6.

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "platform/stream.h"

class TIOParamsVals;

// Reads the PNM file at the stream's position into `bitmap` (ie1g for P1
// and P4, ie24RGB for the others; ieRGB48 for 16-bit P6 when
// Params.IsNativePixelFormat) and fills `params`, PXM_Comments included.
// With preview only the parameters are filled. A bad header, a maximum
// outside 1..65535, a size the data cannot justify or a cut raster set the
// abort flag; the rows decoded before the damage stay, the rest are zero.
// Samples that are no number or exceed the maximum load (as 0 and as the
// maximum) with the damaged warning.
void ReadPxm(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress, bool preview);

// Writes `bitmap` from the stream's position: P4 for 1 bit, P5 for
// Params 8 bits x 1 sample, P6 with 16-bit samples for an ieRGB48 bitmap or
// Params 16 bits x 3 samples, else P6 with 8-bit samples. Other pixel
// formats are written from a converted copy. A short write or a failed
// conversion sets the abort flag.
void WritePxm(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress);
