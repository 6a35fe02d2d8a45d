// The in-place edit of the EXIF orientation tag over arbitrary bytes: it
// must write two bytes inside the block or nothing at all.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imageio/codecs/jpeg/jpegfilt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> block(data, data + size);
  (void)SetExifOrientationTag(block.data(), block.size(), 6);
  return 0;
}
