#pragma once
// The LZW coder of GIF image data: the code size byte and data sub-blocks
// of one frame to colour indices and back. The GIF reader and writer reach
// these through the hooks of lzwhooks.h, never by name.

#include <cstdint>

#include "imageio/boundedreader.h"
#include "imageio/codecs/gif/gifbounds.h"
#include "imageio/lzwhooks.h"
#include "platform/stream.h"

// Decodes the frame whose code size byte is at the stream's position into
// the width x height indices of `rows`, each row asked for when the data
// reaches it (interlaced data is put back in row order). Pixels beyond the
// frame are dropped; rows the data does not reach are never asked for, and
// a row the sink cannot make ends the decoding. On success the stream
// stands after the zero-length block that ends the data (or at the
// stream's end); on failure (a code size outside 2..11, a first code that
// is no root, or a code beyond the table's next entry in data that then do
// not fill the frame) it is put back where the call found it. Data that
// simply end early are no failure, nor is a code beyond the table in data
// that fill the frame: it is read as the next entry, as other decoders
// read it, and the sink is told (CodesBeyondTable).
void GifLzwDecode(TStream& stream, int32_t height, int32_t width, bool interlaced, TGifRowSink& rows);

// The rows of one width x height buffer the caller holds.
class TGifBufferRows final : public TGifRowSink {
 public:
  TGifBufferRows(uint8_t* buffer, int32_t width) : buffer_(buffer), width_(width) {}
  uint8_t* Row(int32_t y) override { return buffer_ + int64_t(y) * width_; }

 private:
  uint8_t* buffer_;
  int32_t width_;
};

// Writes the code size byte (max(2, bitsPerPixel)), the data in sub-blocks
// of 254 bytes and the zero-length block for the width x height indices
// of `buffer`, in interlaced row order when asked. Throws EStreamError when
// the stream takes fewer bytes than given (the GIF writer turns that into
// its abort flag).
void GifLzwEncode(TStream& stream, int32_t height, int32_t width, bool interlaced, const uint8_t* buffer,
                  int32_t bitsPerPixel);

// The bytes of the data sub-blocks that start at the reader's position
// (length bytes not counted), up to the zero-length block or the end of
// the data; the reader is left after them. Reads only what is there, so a
// cut end measures what it holds without failing the reader. `terminated`
// (unless null) tells whether the zero-length block came before the end.
int64_t MeasureGifSubBlocks(TIEBoundedReader& in, bool* terminated = nullptr);

// Calls visit(row) for each row of a height-row frame in the order an
// interlaced GIF stores them: every 8th row from 0, every 8th from 4,
// every 4th from 2, every 2nd from 1.
template <typename Visit>
void ForEachInterlacedRow(int32_t height, Visit&& visit) {
  static constexpr int32_t kStart[4] = {0, 4, 2, 1};
  static constexpr int32_t kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int32_t y = kStart[pass]; y < height; y += kStep[pass]) visit(y);
}
