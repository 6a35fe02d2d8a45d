#pragma once
// Whole-row colour conversion between the pixel layout of a file and the
// layout of the image buffer. The JPEG, TIFF and PNM codecs reach it through
// the process-wide RowColorConverterHook, so a host may put its own colour
// management in front of the fixed conversions.

#include <cstdint>

class TIOParamsVals;

// Row layouts; each a run of pixels without padding.
enum TIERowFormat : uint8_t {
  ierfRGB = 0,           // red, green, blue
  ierfBGR = 1,           // blue, green, red (ie24RGB)
  ierfCMYK = 2,          // C, M, Y, K inverted: 255 = no ink (ieCMYK)
  ierfCIELab = 4,        // L, a, b as ieCIELab
  ierfGray8 = 5,         // one gray byte (destination only)
  ierfRGB48 = 6,         // 16-bit red, green, blue in the machine's order
  ierfRGB48Swapped = 7,  // 16-bit red, green, blue, most significant byte first
  ierfYCbCr = 8,         // Y, Cb, Cr
};

using TRowColorConverter = void (*)(const void* source, uint8_t sourceFormat, void* dest, uint8_t destFormat,
                                    int32_t count, TIOParamsVals* params);

// Converts `count` pixels. When colour management is on and params hold an
// open source profile whose transform has not been applied and released,
// the row goes through the ICC transform to params' output profile;
// otherwise through the fixed conversions (pairs without one leave dest
// untouched). source and dest may be the same row only for BGR to BGR.
void RowColorConverter(const void* source, uint8_t sourceFormat, void* dest, uint8_t destFormat, int32_t count,
                       TIOParamsVals* params);

// Set by the image IO's start-up to RowColorConverter.
inline TRowColorConverter RowColorConverterHook = RowColorConverter;
// When true, readers pass rows through the embedded profile's transform.
inline bool ColorManagementEnabled = false;

// The hook, or RowColorConverter when a host cleared it.
inline void ConvertRowColors(const void* source, uint8_t sourceFormat, void* dest, uint8_t destFormat, int32_t count,
                             TIOParamsVals* params) {
  (RowColorConverterHook ? RowColorConverterHook : RowColorConverter)(source, sourceFormat, dest, destFormat, count,
                                                                      params);
}
