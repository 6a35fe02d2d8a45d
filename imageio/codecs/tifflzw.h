#pragma once
// The LZW coder of TIFF compression 5 (TIFF 6.0, section 13): codes of 9 to
// 12 bits, most significant bit first, Clear 256, end-of-information 257.
// The TIFF reader and writer reach it through the hooks of lzwhooks.h,
// which the IO start-up points at these two routines.

#include <cstdint>

class TStream;

// Hands out the strip's rows one at a time. The first call (*ctx null)
// creates the coder state for the `dataLen` bytes at `data` and rows of
// `rowLen` bytes and returns the first row; later calls with `data` not
// null return the next row (the input stays the strip of the first call).
// A call with `data` null frees the state (the caller then clears *ctx).
// The row is valid until the next call. Null means the strip is damaged (a
// code beyond the next free code, a table overflow); every later row
// request is null too. A strip that ends early, by its end-of-information
// code or by running out of bytes, completes the row with zeros, and later
// rows are zeros; `ended` (may be null) then tells so.
uint8_t* TiffLzwDecode(const uint8_t* data, int64_t dataLen, int32_t rowLen, void** ctx, bool* ended = nullptr);

// Codes `count` bytes into `stream`, continuing the string of the previous
// call. The first call (*ctx null) creates the state and writes Clear; a
// call with `data` null writes the pending code and end-of-information,
// flushes the last bits and frees the state (the caller then clears *ctx).
// The stream's write count is not checked here: the TIFF writer checks
// its stream itself.
void TiffLzwEncode(const uint8_t* data, int32_t count, TStream* stream, void** ctx);
