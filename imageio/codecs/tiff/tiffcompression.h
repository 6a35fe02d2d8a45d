#pragma once
// Which of TIFF's compressions the writer can code a picture with. The
// JPEG compressions code true colour, gray and CMYK samples of 8 bits, the
// fax compressions bilevel pictures only; the writer stores any other
// picture uncompressed. The format options dialog asks the same question
// to show which compressions a picture can take.

#include <cstdint>
#include <string>

#include "imagemodel/iedefs.h"

// What the compression (a TIFF_Compression value) would need to code a
// picture of pixel format pf, when the writer does not code it: "JPEG
// compression of 16-bit gray samples". Empty when it does. Formats the
// writer stores as true colour (floating-point gray, CIE Lab, RGBA) count
// as true colour.
std::string TiffCompressionRefusal(uint8_t compression, TIEPixelFormat pf);
