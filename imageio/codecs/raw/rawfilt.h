#pragma once
// Camera RAW files over LibRaw: the decoder identifies the camera, decodes
// the sensor data, balances, demosaics (always bilinear) and converts to
// RGB; this reader reads the file's metadata itself (the EXIF block of
// TIFF-based files, the heap of Canon CRW files), can hand back the
// embedded thumbnail instead, and brings the decoder's 16-bit picture into
// the bitmap with its own output stage (rawoutput.h). The decoder reads
// the file through a buffer over our stream: no temporary file, no copy.

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "imageio/probesource.h"
#include "platform/stream.h"

class TIOParamsVals;

// Reads the camera RAW file at the stream's position into `bitmap`
// (ieRGB48 when params.IsNativePixelFormat, else ie24RGB) and fills
// `params`; with paramsOnly only the parameters. A file the decoder does
// not know, damaged data and a size the file cannot justify set the abort
// flag (a picture decoded despite damaged data is kept); nothing is thrown.
void ReadRawStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                   TIOProgressRecord& progress);

// True when the decoder identifies the bytes as a camera RAW file (files
// whose texts would overrun the decoder library's fields are refused, by
// the reader too).
// Only bytes that MayBeRawSource finds worth it are offered to the decoder:
// those with a signature or (TIFF and JPEG files) a structure it knows
// cameras' files by, and those large enough for a sensor dump.
bool IsRawSource(const TIEProbeSource& src);
// The same from the stream's position, which is kept.
bool IsRawStream(TStream& stream);
bool MayBeRawSource(const TIEProbeSource& src);

// The texts, image size, maker-note records and smallest embedded JPEG
// (as EXIF_Bitmap) of the CRW file at the stream's position. Nothing for
// a stream that is not one; the position is kept.
void ReadCiffMetadata(TStream& stream, TIOParamsVals& params);
