// The PNG glue over arbitrary bytes: libpng's errors must come back through
// the jump buffer, sizes stay within the limits, nothing leaks. The first
// byte picks the options (native pixel formats, parameters only).

#include <cstddef>
#include <cstdint>

#include "imageio/codecs/png/pngfilt.h"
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
  ReadPngStream(stream, bitmap, params, progress, (options & 2) != 0);
  return 0;
}
