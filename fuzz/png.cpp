// The PNG glue over arbitrary bytes: libpng's errors must come back through
// the jump buffer, sizes stay within the limits, nothing leaks. The first
// byte picks the options (native pixel formats, parameters only, colour
// management: the embedded profile's transform over the colours).

#include <cstddef>
#include <cstdint>

#include "fuzz/readerinput.h"
#include "imageio/codecs/png/pngfilt.h"
#include "imageio/rowcolorconverter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TReaderInput in(data, size);
  in.params.IsNativePixelFormat = in.options & 1;
  ColorManagementEnabled = (in.options & 4) != 0;
  ReadPngStream(in.stream, in.bitmap, in.params, in.progress, (in.options & 2) != 0);
  return 0;
}
