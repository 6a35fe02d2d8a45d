#pragma once
// DICOM files (read only): the 128-byte preamble and "DICM" or a bare data
// set, explicit and implicit VR, little- and big-endian data sets, the
// deflated data set; every element before the pixel data goes to the
// parameters' DICOM tag list. One frame of the pixel data is decoded:
// native, RLE, JPEG baseline (through the JPEG reader) or lossless JPEG.
// Gray samples of more than 8 bits, and 8-bit gray of the RLE and JPEG
// transfer syntaxes, are rescaled, windowed and stretched to the full
// range; MONOCHROME1 pictures are inverted. Palette colour pictures go
// through their red, green and blue tables; luma and chroma (YBR_FULL,
// YBR_FULL_422) become RGB. Only the data set's own attributes describe
// the picture: those inside sequences (an icon image) do not.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class TStream;
class TIEBitmap;
class TIOParamsVals;
struct TIOProgressRecord;

// Reads the data set at the stream's position into params (DICOM_Tags,
// Width, Height, BitsPerSample, SamplesPerPixel, ImageCount) and, unless
// paramsOnly, frame params.ImageIndex (clamped to the frames there are)
// into bitmap. Damaged, truncated or unsupported data sets the progress
// record's abort flag; rows decoded before the damage are kept.
void ReadDicom(TStream& stream, TIEBitmap* bitmap, TIOParamsVals& params, TIOProgressRecord& progress, bool paramsOnly);

// Frames of the data set at the stream's position (0 when it is damaged
// before Number of Frames, or stopped); the position is left unchanged.
// Only the elements up to Number of Frames are read (and inflated). The
// count ends with 0 once `stop` (may be null) is seen raised.
int32_t DicomImageCount(TStream& stream, const std::atomic<bool>* stop);
int32_t DicomImageCountOfFile(const std::string& fileName);

// A decimal string's first value (text before the first backslash; a
// point or a comma as the decimal separator), or def.
double DicomStrToFloat(std::string_view text, double def);

// One RLE segment (PS3.5 annex G, PackBits runs) into out, never past its
// size; false when the segment ends before out is filled.
bool DicomRleDecode(std::span<const uint8_t> segment, std::span<uint8_t> out);
