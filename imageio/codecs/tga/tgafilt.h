#pragma once
// Targa files: colour-mapped, true-colour and gray images, stored or
// run-length coded (types 1, 2, 3, 9, 10, 11), every origin, with the
// version 2 extension area and footer.

#include <cstdint>
#include <memory>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iemask.h"
#include "imagemodel/ieprogress.h"
#include "platform/stream.h"

class TIOParamsVals;

// Reads the TGA file at the stream's position into `bitmap` (ie1g for 1 bit,
// else ie24RGB) and fills `params` (parameters only with preview). 32-bit
// pixels and 32-bit colour maps give their alpha in `alphaMask` (created
// when null) unless ignoreAlpha; a mask whose alpha is 0 everywhere is
// dropped. An unknown type or depth, a size the data cannot justify or a
// cut file set the abort flag; rows decoded before the damage stay, the
// rest are zero.
void ReadTga(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress, bool preview,
             std::unique_ptr<TIEMask>& alphaMask, bool ignoreAlpha);

// Writes `bitmap` as a complete TGA file (with extension area and footer)
// from the stream's position: two, 16 or 256 colours when
// Params.SamplesPerPixel is 1 and BitsPerSample (1, 4 or 8) asks for them
// (256 gray levels with TGA_GrayLevel), else 24 bits, or 32 bits with
// `alphaMask` when one is given and not full. Two and 16 colours take 8
// bits a pixel (gray levels, a map of 16), or 1 and 4 bits with
// TGA_PackedPixels. TGA_Compressed run-length codes 8- and 24-bit rows. A
// short write sets the abort flag.
void WriteTga(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress,
              const TIEMask* alphaMask);
