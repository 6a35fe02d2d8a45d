// Fuzzes the TIFF LZW decoder: the first two bytes choose the row length,
// the rest is the strip; every row is asked for until the coder fails.
#include <cstddef>
#include <cstdint>

#include "imageio/codecs/tifflzw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > (1 << 20)) return 0;
  const int32_t rowLen = 1 + (data[0] | data[1] << 8) % 20000;
  const uint8_t* strip = data + 2;
  const int64_t stripLen = int64_t(size) - 2;
  void* ctx = nullptr;
  for (int32_t y = 0; y < 200; ++y)
    if (!TiffLzwDecode(strip, stripLen, rowLen, &ctx)) break;
  TiffLzwDecode(nullptr, 0, 0, &ctx);
  return 0;
}
