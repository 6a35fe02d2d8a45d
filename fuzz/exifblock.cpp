// The EXIF block reader over arbitrary bytes: the directories, the maker
// note copy and the thumbnail page must stay inside the block and never
// throw. The bytes are taken as an APP1 payload behind the "Exif" header.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imageio/codecs/tiff/exifblock.h"
#include "imageio/ioparams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  std::vector<uint8_t> block = {'E', 'x', 'i', 'f', 0, 0};
  block.insert(block.end(), data, data + size);
  TIOParamsVals params;
  LoadEXIFFromBuffer(block.data(), int32_t(block.size()), params);
  return 0;
}
