// The JPEG 2000 glue over arbitrary bytes: the library's failures come back
// as an abort, claims stay within what the data justifies, nothing leaks.
// The first byte picks parameters-only reading and colour management (the
// embedded profile's transform over the colours).

#include <cstddef>
#include <cstdint>

#include "fuzz/readerinput.h"
#include "imageio/codecs/jpeg2000/jpeg2000filt.h"
#include "imageio/rowcolorconverter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TReaderInput in(data, size);
  ColorManagementEnabled = (in.options & 2) != 0;
  ReadJ2000Stream(in.stream, in.bitmap, in.params, (in.options & 1) != 0, in.progress);
  return 0;
}
