#pragma once
// The fax coder of ITU-T T.4 and T.6: Modified Huffman rows (T.4 1D), the
// two-dimensional Modified READ coding (T.4 2D) and T.6, one packed 1-bit
// row at a time (pixel 0 in the most significant bit of byte 0). The caller
// keeps the bit position, the reference row and the carried partial byte
// between rows, so the coder holds no state and is reentrant.
//
// Decoded rows: a set bit is white, a clear bit black (a row starts all
// set). Rows to be encoded: a clear bit is white, a set bit black.
// Fill order 1: the first bit of a byte is its most significant bit; 2: its
// least significant bit.

#include <cstdint>
#include <vector>

#include "imagemodel/ieprogress.h"

class TStream;

// --- decoding (data and dataLen are the compressed strip; bit positions
// are counted from its start). Where the codes are damaged the decoder
// mends the row as described and sets *damaged (when given; never
// cleared): a code that matches nothing, runs past the row's end or (2D)
// left of the last change, a row that an EOL or the end of the data cuts
// short. ---

// One T.4 1D row from bitPos; the new bit position. Codes that match
// nothing are skipped bit by bit, EOLs at the start of the row are skipped,
// an EOL inside the row ends it in the current colour, and the end of the
// data acts as an EOL.
int64_t CcittDecodeRow1D(uint8_t* row, const uint8_t* data, int64_t dataLen, int32_t fillOrder, int64_t bitPos,
                         int32_t width, bool* damaged = nullptr);
// One Modified Huffman row from the start of data; the bytes it used (rows
// start on byte boundaries).
int64_t CcittDecodeRowMH(uint8_t* row, const uint8_t* data, int64_t dataLen, int32_t fillOrder, int32_t width,
                         bool* damaged = nullptr);
// One T.4 2D or T.6 row against refRow ((width + 7) / 8 bytes, decoded
// form; all set before the first T.6 row); on return refRow holds a copy
// of the row. An EOL at the row's start is followed by the T.4 tag bit (1:
// the row is coded 1D); an EOL later ends the row and is left for the next
// row. With fillBeforeEOL, zero bits before an EOL are fill.
int64_t CcittDecodeRow2D(uint8_t* row, const uint8_t* data, int64_t dataLen, bool fillBeforeEOL, int32_t fillOrder,
                         int64_t bitPos, uint8_t* refRow, int32_t width, bool* damaged = nullptr);

// --- encoding (output through WriteOrAbort: a short write sets the
// progress record's abort flag) ---

// The carried bits of a bit stream between rows: `bits` bits (0..7) at the
// top of `byte`, in first-bit-first order.
struct TCcittCarry {
  int32_t bits = 0;
  uint8_t byte = 0;
};

// One Modified Huffman row, padded with zero bits to a byte boundary.
void CcittEncodeRowMH(const uint8_t* row, int32_t width, TStream& stream, int32_t fillOrder,
                      const TIOProgressRecord& progress);
// The row's 1D codes appended to the bit stream, without EOL; whole bytes
// are written and a partial one carried. A call with row null writes the
// carried byte padded with zero bits and clears the carry.
void CcittEncodeRow1D(const uint8_t* row, int32_t width, TStream& stream, int32_t fillOrder,
                      const TIOProgressRecord& progress, TCcittCarry& carry);
// T.4 2D with an EOL and tag bit before every row: the first row of a strip
// (refRow empty) is coded 1D, the others 2D against refRow. A call with row
// null ends the strip: one EOL, zero bits to the byte boundary, refRow
// emptied, nothing carried.
void CcittEncodeRowG3(const uint8_t* row, int32_t width, TStream& stream, int32_t fillOrder,
                      const TIOProgressRecord& progress, std::vector<uint8_t>& refRow, TCcittCarry& carry);
// T.6: every row 2D against refRow (empty: an all-white row). A call with
// row null ends the strip with EOFB (two EOLs) and zero bits to the byte
// boundary; refRow emptied, nothing carried.
void CcittEncodeRowG4(const uint8_t* row, int32_t width, TStream& stream, int32_t fillOrder,
                      const TIOProgressRecord& progress, std::vector<uint8_t>& refRow, TCcittCarry& carry);

// --- building blocks (first bit first, fill order applied on output) ---

// Writes the `count` low bits of `code`, most significant first, at bitPos.
void CcittPutBits(uint8_t* buffer, int64_t& bitPos, int32_t count, uint32_t code);
// A run as make-up codes and one terminating code of the colour's table.
void CcittPutRun(uint8_t* buffer, int64_t& bitPos, int64_t run, bool white);
// A row's 1D codes (encoding form: set bit black).
void CcittEncodeRuns(const uint8_t* row, int32_t width, uint8_t* buffer, int64_t& bitPos);
// A row's 2D codes against refRow (both in encoding form).
void CcittEncodeRow2D(const uint8_t* row, const uint8_t* refRow, int32_t width, uint8_t* buffer, int64_t& bitPos);
// Bytes that hold the longest code sequence one row of `width` pixels can
// produce, with room for carried bits, EOLs and the tag bit.
int64_t CcittRowBufferSize(int32_t width);
