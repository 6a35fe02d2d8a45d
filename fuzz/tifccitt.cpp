// Fuzzes the fax decoders: the first bytes choose the coding, the fill
// order and the row width, the rest is the strip; 100 rows are decoded.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imageio/codecs/tifccitt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > (1 << 20)) return 0;
  const int coding = data[0] % 3;
  const int32_t fillOrder = data[0] & 0x80 ? 2 : 1;
  const int32_t width = 1 + (data[1] | data[2] << 8) % 10000;
  const uint8_t* strip = data + 3;
  const int64_t stripLen = int64_t(size) - 3;
  const size_t rowBytes = size_t(width + 7) / 8;
  std::vector<uint8_t> row(rowBytes), ref(rowBytes, 0xFF);
  int64_t bitPos = 0;
  for (int y = 0; y < 100; ++y) {
    if (coding == 0) {
      const int64_t used = CcittDecodeRowMH(row.data(), strip + bitPos, stripLen - bitPos, fillOrder, width);
      bitPos += used;
      if (bitPos > stripLen) __builtin_trap();
    } else if (coding == 1) {
      bitPos = CcittDecodeRow1D(row.data(), strip, stripLen, fillOrder, bitPos, width);
    } else {
      bitPos = CcittDecodeRow2D(row.data(), strip, stripLen, true, fillOrder, bitPos, ref.data(), width);
    }
  }
  return 0;
}
