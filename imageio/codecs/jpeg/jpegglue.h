#pragma once
// JPEG through the IO component: the reader and writer glue of the codec
// record, the 12-byte "JFIF" stream header, and the update of the markers
// (Photoshop resolution, IPTC, EXIF, XMP, the colour profile) just before a
// JPEG is written.

#include <cstdint>

#include "imagemodel/ieprogress.h"
#include "platform/stream.h"

struct TIOCodecContext;
class TIOParamsVals;

// Reads a JPEG into io.WorkBitmap and io.Params. A stream load skips a
// "JFIF" stream header when there is one and ends just after its image.
void ReadJpegGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress, bool preview);
// Prepares the markers and writes io.WorkBitmap; a stream save with
// StreamHeaders puts the 12-byte header in front.
void WriteJpegGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress);

// Writes DpiX and DpiY into the resolution resource (8BIM 0x03ED) of the
// first APP13 marker; nothing when there is none.
void UpdatePhotoshopResolution(TIOParamsVals& params);
// Rebuilds the IPTC, EXIF and XMP markers from the fields for a picture of
// `width` x `height` (an EXIF block whose fields were not edited is written
// back as it was read). False, with the list unchanged past the resolution
// update, when a payload is longer than a JPEG segment can hold.
bool PrepareJpegMarkers(TIOParamsVals& params, int32_t width, int32_t height);
// Adds the picture's colour profile (ProfileToEmbed, for the samples the
// JPEG colour space setting gives) as APP2 "ICC_PROFILE" markers of up to
// 65519 bytes each, numbered as the ICC specification asks, unless the
// list holds profile markers already (a JPEG's own, kept as read). False,
// with nothing added, for a profile of more than the 255 markers a JPEG
// can number.
bool AddProfileMarkers(TIOParamsVals& params);
