// The BMP reader over arbitrary bytes: it must stay inside its buffers,
// allocate no more than the data justifies and never throw. The first byte
// picks the options, so one corpus covers the palette and colour paths and
// bare bitmaps without a file header.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/readerinput.h"
#include "imageio/codecs/bmp/bmpfilt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TReaderInput in(data, size);
  in.params.IsNativePixelFormat = in.options & 1;
  std::unique_ptr<TIEMask> alpha;
  ReadBmp(in.stream, in.bitmap, (in.options & 4) ? int64_t(size / 2) : 0, in.params, in.progress, false,
          (in.options & 2) != 0, alpha, (in.options & 8) != 0);
  return 0;
}
