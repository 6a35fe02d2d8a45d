// The PNM reader over arbitrary bytes: it must stay inside its buffers,
// allocate no more than the data justifies and never throw. The first byte
// picks the options (16-bit pixmaps kept, parameters only).

#include <cstddef>
#include <cstdint>

#include "fuzz/readerinput.h"
#include "imageio/codecs/pnm/pnmfilt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TReaderInput in(data, size);
  in.params.IsNativePixelFormat = in.options & 1;
  ReadPxm(in.stream, in.bitmap, in.params, in.progress, (in.options & 2) != 0);
  return 0;
}
