// The WBMP reader over arbitrary bytes: it must stay inside its buffers,
// allocate no more than the data justifies and never throw.

#include <cstddef>
#include <cstdint>

#include "fuzz/readerinput.h"
#include "imageio/codecs/wbmp/wbmpfilt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TReaderInput in(data, size, false);
  ReadWbmp(in.stream, in.bitmap, in.params, in.progress, false);
  return 0;
}
