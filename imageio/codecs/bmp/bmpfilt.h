#pragma once
// Windows bitmap files: 1, 4, 8, 16, 24 and 32 bits per pixel, the 12-,
// 40-, 64- and longer info headers, bit fields, run-length coded 4- and
// 8-bit data, bottom-up and top-down rows. Also bare device-independent
// bitmaps without the 14-byte file header (icons, the clipboard).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iemask.h"
#include "imagemodel/ieprogress.h"
#include "platform/stream.h"

class TIOParamsVals;

// Reads the bitmap that starts at the stream's position (at its file
// header, or at its info header with noFileHeader) into `bitmap` and
// fills `params`. blockSize: bytes from the position that belong to the
// bitmap (0 or less: take the file header's size, else the stream's).
// With preview only the parameters are filled. 32-bit pixels are read
// through their bit fields when the header has any; their alpha (the
// fourth byte of blue, green, red layouts, else the header's alpha mask)
// comes back in `alphaMask` (8 bits, created when null) unless ignoreAlpha;
// the mask is dropped when every alpha is 0 or every alpha is 255.
// Damaged, truncated or unsupported data sets the progress record's abort
// flag; the rows decoded before the damage stay and the rest are zero.
void ReadBmp(TStream& stream, TIEBitmap& bitmap, int64_t blockSize, TIOParamsVals& params, TIOProgressRecord& progress,
             bool preview, bool noFileHeader, std::unique_ptr<TIEMask>& alphaMask, bool ignoreAlpha);

// Writes `bitmap` as a bitmap file from the stream's position: 1, 4 or 8
// bits with a colour table when Params.BitsPerSample / SamplesPerPixel ask
// for it, else 24 bits, or 32 bits with the alpha channel (255 without
// useAlpha) when the bitmap has one. Params.BMP_Version picks the header,
// BMP_Compression 1 run-length codes 4- and 8-bit rows. A short write or
// a bitmap too large for the 12-byte header sets the abort flag.
void WriteBmp(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool useAlpha, TIOProgressRecord& progress);

// A packed device-independent bitmap (a bitmap file without its 14-byte
// file header) of `size` bytes read into `bitmap`, alpha ignored: false
// when it is damaged. The TIFF annotations' embedded pictures are such
// bitmaps (AnnotDibReader, imageio/metadata_annot.h).
bool ReadPackedDib(const uint8_t* dib, size_t size, TIEBitmap& bitmap);
// `bitmap` written as a packed device-independent bitmap with `params`
// (as WriteBmp, without alpha); empty when it could not be written
// (AnnotDibWriter, imageio/metadata_annot.h).
std::vector<uint8_t> WritePackedDib(TIEBitmap& bitmap, TIOParamsVals& params);

// Run-length codes one row of palette indices (8 or 4 bits per pixel) and
// appends the pairs, ending with the end-of-line pair, to `out`. Exposed
// for the tests.
void BmpEncodeRleRow(std::span<const uint8_t> indices, int32_t bits, std::vector<uint8_t>& out);
