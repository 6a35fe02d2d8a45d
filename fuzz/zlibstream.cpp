// Fuzzes the inflate side of the compression binding: the whole-block
// inflate with a bounded output, and the decompression stream read in
// chunks and sought to its end and back.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imageio/codecs/iezlib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::vector<uint8_t> out;
  try {
    ZDecompressBuffer(data, int32_t(size), out, 0, 16 << 20);
  } catch (const EZLibError&) {
  }
  TMemoryStream ms;
  ms.WriteBuffer(data, int64_t(size));
  ms.SetPosition(0);
  try {
    TZDecompressionStream z(ms);
    uint8_t chunk[3000];
    int64_t total = 0;
    while (total < (16 << 20)) {
      const int64_t n = z.Read(chunk, sizeof chunk);
      if (n <= 0) break;
      total += n;
    }
    z.Seek(0, soBeginning);
    if (total < (16 << 20)) z.Seek(0, soEnd);
  } catch (const EZLibError&) {
  } catch (const EStreamError&) {
  }
  return 0;
}
