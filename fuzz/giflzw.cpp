// The GIF LZW decoder over arbitrary code streams: the first four bytes
// give the frame's width and height (up to 1024 each) and the interlace
// switch; it must write only inside the width x height buffer.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imageio/codecs/gif/giflzw.h"
#include "imagemodel/iestreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int32_t width = 1 + ((data[0] | (data[1] << 8)) & 1023);
  const int32_t height = 1 + ((data[2] | (data[3] << 8)) & 1023);
  const bool interlaced = (data[3] & 0x80) != 0;
  std::vector<uint8_t> buffer(size_t(width) * size_t(height));
  TIEMemStream stream(data + 4, int64_t(size - 4));
  TGifBufferRows rows(buffer.data(), width);
  GifLzwDecode(stream, height, width, interlaced, rows);
  return 0;
}
