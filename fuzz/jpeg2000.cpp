// The JPEG 2000 glue over arbitrary bytes: the library's failures come back
// as an abort, claims stay within what the data justifies, nothing leaks.
// The first byte picks parameters-only reading.

#include <cstddef>
#include <cstdint>

#include "imageio/codecs/jpeg2000/jpeg2000filt.h"
#include "imageio/ioparams.h"
#include "imagemodel/iestreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TIEMemStream stream(data + 1, int64_t(size - 1));
  TIEBitmap bitmap;
  TIOParamsVals params;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  ReadJ2000Stream(stream, bitmap, params, (data[0] & 1) != 0, progress);
  return 0;
}
