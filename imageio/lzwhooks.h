#pragma once
// The LZW coders of GIF and TIFF are reached through process-wide hooks
// (set when the image IO starts) and through per-file copies of them in
// TIOParamsVals. A null hook means that coder is not available.

#include <cstdint>

class TStream;

// Where a GIF decoder puts a frame's colour indices: Row(y) gives the
// Width bytes of row y (top to bottom), made when the decoder first
// reaches it, so a frame whose data stops early costs only the rows it
// reached. Null ends the decoding (the reader could not make the row).
class TGifRowSink {
 public:
  virtual uint8_t* Row(int32_t y) = 0;
  // The decoder wrote the frame's last pixel.
  virtual void Filled() {}
  // The frame was filled with codes beyond the table's next entry among
  // its data (read as other decoders read them): the data are damaged.
  virtual void CodesBeyondTable() {}

 protected:
  ~TGifRowSink() = default;
};
// Decodes one GIF frame from the LZW minimum code size byte on into Width
// x Height colour indices, asking `rows` for each row as it reaches it
// (interlaced data in its stored row order). On failure the stream is
// left where the call found it.
using TGifLzwDecoder = void (*)(TStream& stream, int32_t height, int32_t width, bool interlaced, TGifRowSink& rows);
// Writes the minimum code size byte, the data sub-blocks and the ending
// zero-length block for Width x Height indices.
using TGifLzwEncoder = void (*)(TStream& stream, int32_t height, int32_t width, bool interlaced, const uint8_t* buffer,
                                int32_t bitsPerPixel);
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
