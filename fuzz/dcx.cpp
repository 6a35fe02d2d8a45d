// The DCX reader and page counter over arbitrary bytes; the first byte
// picks the page to read.

#include <cstddef>
#include <cstdint>

#include "imageio/codecs/pcx/pcxfilt.h"
#include "imageio/ioparams.h"
#include "imagemodel/iestreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TIEMemStream stream(data + 1, int64_t(size - 1));
  TIEBitmap bitmap;
  TIOParamsVals params;
  params.DCX_ImageIndex = data[0] % 8;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  DcxImageCount(stream);
  ReadDcx(stream, bitmap, params, progress, false);
  return 0;
}
