#pragma once
// PaintBrush files (PCX) and their multi-page container (DCX: a table of
// page offsets followed by complete PCX images). Read: one plane of 1, 4
// or 8 bits, three planes of 8 bits, four planes of 1 bit; stored or
// run-length coded. Written: 1, 4, 8 or 24 bits.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "platform/stream.h"

class TIOParamsVals;

// Reads the PCX image of `size` bytes at the stream's position (the rest of
// the stream when size is 0 or more than it holds) and fills `params`;
// with preview only the parameters. An unsupported layout, a header whose
// sizes do not fit together and data that end early set the abort flag; the
// rows decoded before the end stay and the rest are zero.
void ReadPcx(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, int64_t size, TIOProgressRecord& progress,
             bool preview);
// Writes `bitmap` as one PCX image at the stream's position: 1 bit when
// Params.BitsPerSample is 1, else 4 or 8 bits through a palette when
// BitsPerSample x SamplesPerPixel says so, otherwise 24 bits.
// PCX_Compression 0 stores the rows, any other value codes them.
void WritePcx(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress);

// Run-length codes `count` samples taken at first, first + step, ... and
// appends them to `out`, plus a zero byte when count is odd (rows of even
// length). Exposed for the tests.
void PcxEncodeRow(std::vector<uint8_t>& out, const uint8_t* src, int32_t count, int32_t first, int32_t step);

// The most pages a DCX table can list: 1024 entries, one of them the
// ending zero.
constexpr int32_t kMaxDcxPages = 1023;

// True when the stream holds a DCX file from its position; the position
// is left unchanged.
bool IsDcxStream(TStream& stream);
// The number of pages in the table of the DCX file at the stream's
// position; the position is left unchanged.
int32_t DcxImageCount(TStream& stream);
// Reads page Params.DCX_ImageIndex, first limited to the pages present
// and stored back through SetImageIndex. Not a DCX file, or one without
// pages, sets the abort flag.
void ReadDcx(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress, bool preview);
// Inserts `bitmap` as a new page before page Params.DCX_ImageIndex of the
// DCX file in `stream` (appends it when the index is the page count; an
// empty stream is a file of no pages). The new file is built in memory and
// replaces the stream's content only when complete. A stream holding
// something else, an index outside 0..count, a table that would pass
// kMaxDcxPages or a failed page set the abort flag and leave the stream as
// it was.
void WriteDcx(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress);
// The page count of a DCX file (0 when it is none); throws the file
// stream's open error for a missing file.
int32_t DcxImageCountOfFile(const std::string& fileName);
