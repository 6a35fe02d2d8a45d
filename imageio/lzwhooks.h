#pragma once
// The LZW coders of GIF and TIFF are reached through process-wide hooks
// (set when the image IO starts) and through per-file copies of them in
// TIOParamsVals. A null hook means that coder is not available.

#include <cstdint>

class TStream;

// Decodes one GIF frame from the LZW minimum code size byte on into Width
// x Height colour indices, rows top to bottom. On failure the stream is
// left where the call found it.
using TGifLzwDecoder = void (*)(TStream& stream, int32_t height, int32_t width, bool interlaced, uint8_t* buffer);
// Writes the minimum code size byte, the data sub-blocks and the ending
// zero-length block for Width x Height indices.
using TGifLzwEncoder = void (*)(TStream& stream, int32_t height, int32_t width, bool interlaced,
                                const uint8_t* buffer, int32_t bitsPerPixel);
// Hands out one decoded row of RowLen bytes of the strip at Data (DataLen
// bytes) per call; Ctx holds the coder's state between calls (null on the
// first call). A call with Data null frees the state. Null on a row
// request means the strip is damaged. Ended (may be null) is set when the
// strip's data ended before the row was full (the rest of it is zeros).
using TTiffLzwDecoder = uint8_t* (*)(const uint8_t* data, int64_t dataLen, int32_t rowLen, void** ctx, bool* ended);
// Codes Count bytes into Stream, continuing the strip held in Ctx (null on
// the first call); a call with Data null ends the strip and frees Ctx.
using TTiffLzwEncoder = void (*)(const uint8_t* data, int32_t count, TStream* stream, void** ctx);

inline TGifLzwDecoder GifLzwDecoder = nullptr;
inline TGifLzwEncoder GifLzwEncoder = nullptr;
inline TTiffLzwDecoder TiffLzwDecoder = nullptr;
inline TTiffLzwEncoder TiffLzwEncoder = nullptr;
