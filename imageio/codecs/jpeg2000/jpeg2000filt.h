#pragma once
// JPEG 2000 over OpenJPEG 2: JP2 files and bare code streams, read and
// written through stream callbacks on our own streams. Reading goes tile by
// tile, large tiles with little data a band of rows at a time (an abort
// stops it between tiles and bands); channels are chosen by colour
// space, YCbCr converted with our own tables, CMYK as the JPEG reader
// converts it, samples brought to 8 bits from any precision.

#include <cstdint>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "platform/stream.h"

class TIOParamsVals;

enum class TJ2000Format { Jp2 = 0, CodeStream = 1 };

// Reads the JP2 file or code stream at the stream's position into `bitmap`
// (ie1g for gray of precision 1, else ie24RGB, with an alpha channel where
// a channel is opacity) and fills `params`; with
// paramsOnly only the parameters. The picture lies on the reference grid
// (coarser components stretched over it) unless all components share one
// step. JPEG_Scale reduces it as it does a JPEG (0: the largest reduction
// that still covers Width x Height), through the file's resolution levels;
// JPEG_FullWidth, JPEG_FullHeight and JPEG_ScaleUsed tell what was done.
// Damage, a cut, or a claim the data cannot justify sets the abort flag
// with its reason; what was decoded before a failure stays.
void ReadJ2000Stream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                     TIOProgressRecord& progress);

// Writes `bitmap` (ie24RGB or ie1g) with the options of `params`: ie1g as
// one-bit gray, else one gray component or red, green, blue and, where the
// alpha channel has a pixel below 255, opacity, at 8 bits or the
// BitsPerSample above it (up to 16). A failed write or encode sets the
// abort flag.
void WriteJ2000Stream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TJ2000Format format,
                      TIOProgressRecord& progress);

// The YCbCr tables (index: the 8-bit Cb or Cr sample).
struct TJ2000YccTables {
  int32_t CrToR[256], CbToB[256], CrToG[256], CbToG[256];
};
const TJ2000YccTables& J2000YccTables();
