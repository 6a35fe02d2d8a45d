#pragma once
// What a decoded frame's samples mean: the bits of Bits Stored kept, the
// rescale, window and stretch of gray, MONOCHROME1 inverted, luma and
// chroma turned into RGB, palette colour through its tables. Each pass
// looks at the owner's Cancel a band at a time (false when it stopped).

#include <algorithm>
#include <cstdint>

#include "imageio/codecs/dicom/dicomattributes.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"

// Samples of Bits Allocated bits hold Bits Stored bits ending at High
// Bit; the other bits (overlays) are dropped and signed values extended.
struct TSampleBits {
  int32_t Shift = 0;
  uint32_t Mask = 0xFFFF;
  uint32_t SignBit = 0;

  explicit TSampleBits(const TDicomAttributes& a, int32_t containerBits) {
    const int32_t stored = std::clamp(a.BitsStored, 1, containerBits);
    const int32_t high = a.HighBit >= stored - 1 && a.HighBit < containerBits ? a.HighBit : stored - 1;
    Shift = high + 1 - stored;
    Mask = (1u << stored) - 1;
    SignBit = a.PixelRepresentation == 1 ? 1u << (stored - 1) : 0;
  }
};

void PrepareRow16(uint16_t* row, int32_t count, const TSampleBits& b);
// 8-bit samples as stored values (signed ones extended to the byte).
void PrepareRow8(uint8_t* row, int32_t count, const TSampleBits& b);
// 8-bit samples scaled from Bits Stored to the full byte.
void ScaleRow8(uint8_t* row, int32_t count, const TSampleBits& b, int32_t stored);

// Rescale, window (PS3.3 C.11.2.1.2) and stretch of gray samples to the
// full range; the stretch takes the smallest and largest sample of the
// first `reached` pixels only (what a cut file never delivered has no say
// in it).
bool DicomWindow8(TIEBitmap& bmp, const TDicomAttributes& a, int64_t reached, const TIOProgressRecord& progress);
bool DicomWindow16(TIEBitmap& bmp, const TDicomAttributes& a, int64_t reached, const TIOProgressRecord& progress);
// The pixels after the first `reached` (a cut file's) as zeros; false
// when the owner stopped it.
bool ClearUnreached(TIEBitmap& bmp, int64_t reached, const TIOProgressRecord& progress);
// MONOCHROME1: every sample replaced by its complement.
bool DicomInvert8(TIEBitmap& bmp, const TIOProgressRecord& progress);
bool DicomInvert16(TIEBitmap& bmp, const TIOProgressRecord& progress);

// Full-range luma and chroma (PS3.3 C.7.6.3.1.2) to red, green, blue.
TRGB FullYbrToRgb(int32_t y, int32_t cb, int32_t cr);
// An ie24RGB row whose bytes hold Cr, Cb, Y (as decoded into B, G, R).
void YbrRowToRgb(uint8_t* row, int32_t width);

// Indices through the red, green and blue tables: below the first mapped
// index the first entry, past the last the last entry. False for broken
// tables, a picture that cannot be made, or the owner's stop.
bool ApplyPalette(TIEBitmap& bmp, const TDicomAttributes& a, const TIOProgressRecord& progress);
