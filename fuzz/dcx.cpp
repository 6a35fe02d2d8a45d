// The DCX reader and page counter over arbitrary bytes; the first byte
// picks the page to read.

#include <cstddef>
#include <cstdint>

#include "fuzz/readerinput.h"
#include "imageio/codecs/pcx/pcxfilt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TReaderInput in(data, size);
  in.params.DCX_ImageIndex = in.options % 8;
  DcxImageCount(in.stream);
  ReadDcx(in.stream, in.bitmap, in.params, in.progress, false);
  return 0;
}
