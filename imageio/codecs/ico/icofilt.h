#pragma once
// Windows icon and cursor files: a directory of images, each a bare
// device-independent bitmap of 1, 4, 8, 24 or 32 bits with its
// transparency mask, or a PNG file.

#include <cstdint>
#include <memory>
#include <span>

#include "imageio/ioparams.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/iemask.h"
#include "imagemodel/ieprogress.h"
#include "platform/stream.h"

// Reads image Params.ICO_ImageIndex of the icon file at the stream's
// position (an image index among the entries whose directory size is not
// 0) into `bitmap`, fills ICO_Sizes and ICO_BitCount from the directory and
// the other parameters from the image (parameters only with preview). The
// transparency comes back in `alphaMask` (8 bits; dropped when every pixel
// is opaque) unless ignoreAlpha; PNG images carry their alpha channel in
// `bitmap`. A file starting "BM" is read as a bitmap file. An index out of
// range changes nothing; a damaged directory or image, or a size the data
// cannot justify, sets the abort flag.
void ReadIco(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress, bool preview,
             std::unique_ptr<TIEMask>& alphaMask, bool ignoreAlpha);

// The same for directory entry Params.CUR_ImageIndex of a cursor file,
// with its hot spot in CUR_XHotSpot / CUR_YHotSpot.
void ReadCur(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress, bool preview,
             std::unique_ptr<TIEMask>& alphaMask, bool ignoreAlpha);

// The directory's image count, or 0 when the stream holds no icon or cursor
// directory; the stream position is kept.
int32_t IcoImageCount(TStream& stream);

// Writes an icon file with one image per size (1 to 16 sizes of 1 to 256
// pixels a side), each `bitmap` resampled to the size at bitCounts[i] bits
// (0: as Params.BitsPerSample / SamplesPerPixel ask; 1, 4, 8, 32; any
// other value 24). A size out of range or a short write sets the abort
// flag. A picture larger than every size is scaled down: the reason says
// so with the flag clear ("too large", naming the images written).
void WriteIco(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress,
              std::span<const TIEIcoSize> sizes, std::span<const int32_t> bitCounts);
// Whether WriteIco of the first `images` sizes keeps transparency: every
// bit count but 24 does (32 bits as alpha, the others in the mask).
bool IcoKeepsAlpha(const TIOParamsVals& params, size_t images);
