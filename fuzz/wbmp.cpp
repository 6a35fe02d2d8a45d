// The WBMP reader over arbitrary bytes: it must stay inside its buffers,
// allocate no more than the data justifies and never throw.

#include <cstddef>
#include <cstdint>

#include "imageio/codecs/wbmp/wbmpfilt.h"
#include "imageio/ioparams.h"
#include "imagemodel/iestreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIEMemStream stream(data, int64_t(size));
  TIEBitmap bitmap;
  TIOParamsVals params;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  ReadWbmp(stream, bitmap, params, progress, false);
  return 0;
}
