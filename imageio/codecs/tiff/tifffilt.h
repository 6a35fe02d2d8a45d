#pragma once
// TIFF files: classic TIFF in both byte orders, strips and tiles, chunky
// and planar samples of 1 to 16 bits and 32-bit integers (those between 8
// and 16 bits and of 32 read scaled to 16; 32-bit ones that use a small
// part of their range from their smallest to their largest value), either
// fill order, bilevel, gray, palette, RGB (also
// 5-5-5 in 16-bit words), CMYK, CIE Lab and YCbCr pictures with an optional
// alpha sample; uncompressed, PackBits, Deflate, LZW (with the horizontal
// predictor), JPEG and old-style JPEG (whole streams as EXIF thumbnails
// hold them, and strips as scanners wrote them); the EXIF and GPS directories, the
// maker note, ICC profile, IPTC and XMP. The writer writes little-endian
// files, new or with one more page spliced into an existing chain.

#include <cstdint>
#include <memory>
#include <string>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iemask.h"
#include "imagemodel/ieprogress.h"
#include "platform/stream.h"

class TIOParamsVals;

struct TTiffReadOptions {
  bool paramsOnly = false;     // tags and metadata, no pixels
  bool baseAtPosition = true;  // offsets count from the stream's position (else from 0)
  bool ignoreAlpha = false;    // an alpha sample is skipped
  bool thumbnailMode = false;  // the EXIF thumbnail page: small pictures only
};

// Reads the page params->TIFF_ImageIndex (all pages counted, none read
// without params) of the TIFF at the stream's position. imageCount gets
// the number of pages. An alpha sample comes back in alphaMask (created
// when null). Damaged or unsupported data sets the abort flag, with a
// reason (floating-point samples, BigTIFF and codings not read are
// unsupported); rows decoded before the damage stay, the rest are zero. A
// page its data cannot fill is refused before its picture is allocated. A
// page index beyond the chain reads nothing and is no failure.
void ReadTiffPage(TIEBitmap* bitmap, TStream& stream, int32_t& imageCount, TIOParamsVals* params,
                  TIOProgressRecord& progress, std::unique_ptr<TIEMask>& alphaMask, const TTiffReadOptions& options);

// Number of pages of the TIFF at the stream's position.
int32_t TiffImageCount(TStream& stream);
// The same for a file; a missing file raises the stream's open error.
int32_t TiffImageCountOfFile(const std::string& fileName);

// Writes bitmap (null: a directory of tags only) as a new little-endian
// TIFF at the stream's position, or with insert as page
// params.TIFF_ImageIndex of the TIFF the stream holds from its position.
// Returns the number of pages written (1 for a new file), 0 when refused.
// The layout chosen (compression, photometric, bits, samples) is written
// back into params. Failures and short writes set the abort flag.
int32_t WriteTiffPage(TStream& stream, bool insert, TIEBitmap* bitmap, TIOParamsVals& params,
                      TIOProgressRecord& progress);
// Whether WriteTiffPage stores the picture's alpha with these parameters:
// as a fourth sample of true colour coded by anything but JPEG.
bool TiffKeepsAlpha(TIEBitmap& picture, const TIOParamsVals& params);

// PackBits of one row, appended to the stream.
void PackBitsEncodeRow(const uint8_t* row, int32_t length, TStream& stream, std::atomic<bool>& aborting);
