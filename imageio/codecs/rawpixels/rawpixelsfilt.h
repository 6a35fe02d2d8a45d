#pragma once
// Headerless raw pixel data read into a bitmap the caller has shaped.

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "platform/stream.h"

class TIOParamsVals;

// Reads pixels into `bitmap` at its current size and pixel format, from
// Params.BMPRAW_DataStart bytes after the stream's position: interleaved
// rows in the bitmap's own layout (BMPRAW_Planes 0), or one plane per
// channel (1; ie24RGB, ieCMYK and ieRGB48), rows padded to BMPRAW_RowAlign
// bits. BMPRAW_ChannelOrder 0 exchanges the first and third sample of
// ie24RGB and ieRGB48 pixels. An empty bitmap, an alignment that is not a
// positive multiple of 8 bits, an unknown arrangement, a pixel format
// without raw layout or data shorter than the picture set the abort flag;
// what the data held stays, the rest is zero.
void ReadRawPixels(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress);
