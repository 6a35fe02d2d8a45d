#pragma once
// Scaling a buffer together with its alpha channel: the one routine through
// which the resample operation and the layer composition reach the
// resamplers, whatever the filter and the pixel format.

#include <atomic>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "imagemodel/ieresamplefilter.h"

// Scales src into dst, which the caller allocated at the target size in
// src's pixel format, or in ie24RGB for a colour result of any source;
// src's alpha channel, when present, is scaled into dst's. src is never
// changed: where fully transparent pixels would bleed their colour into
// visible neighbours, they are scaled as neutral gray (a copy for the
// filters without a kernel, a row at a time for the kernel filters). A
// format a filter's resampler does not take is scaled through 24 bits and
// converted back (an ie1g source gives gray ie24RGB, or ie1g for the
// projections); the kernel filters convert each source row as they read
// it, so that no copy of the whole picture is made. False, with dst not to
// be used, when scratch memory cannot be had or *aborting becomes true (the
// kernel filters stop at the next row).
bool ResampleDispatch(TIEBitmap& src, TIEBitmap& dst, TResampleFilter filter, const TIEProgressEvent& onProgress,
                      void* sender, const std::atomic<bool>* aborting = nullptr);

// Every ie24RGB pixel whose alpha is 0 gets the colour; other formats, and
// buffers without an alpha channel of their size, are left alone.
void SetTransparentPixelsColor(TIEBitmap& bitmap, TRGB color);
