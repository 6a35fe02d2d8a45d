// The BMP reader over arbitrary bytes: it must stay inside its buffers,
// allocate no more than the data justifies and never throw. The first byte
// picks the options, so one corpus covers the palette and colour paths and
// bare bitmaps without a file header.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "imageio/codecs/bmp/bmpfilt.h"
#include "imageio/ioparams.h"
#include "imagemodel/iestreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  TIEMemStream stream(data + 1, int64_t(size - 1));
  TIEBitmap bitmap;
  TIOParamsVals params;
  params.IsNativePixelFormat = options & 1;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TIEMask> alpha;
  ReadBmp(stream, bitmap, (options & 4) ? int64_t(size / 2) : 0, params, progress, false, (options & 2) != 0, alpha,
          (options & 8) != 0);
  return 0;
}
