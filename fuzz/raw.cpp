// The camera RAW reader over arbitrary bytes: the decoder's identification
// and decoding through our buffered input, and our output stage on what it
// hands back, must end without reading out of bounds or allocating for
// sizes the data cannot justify.

#include <cstddef>
#include <cstdint>

#include "fuzz/readerinput.h"
#include "imageio/codecs/raw/rawfilt.h"
#include "imageio/ioparams.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iestreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIEMemStream stream(data, int64_t(size));
  TIEBitmap bitmap;
  TIOParamsVals params;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  TIEResourceScope scope(std::make_shared<TIEResourceBudget>(kFuzzResourceLimits, &progress));
  ReadRawStream(stream, bitmap, params, false, progress);
  return 0;
}
