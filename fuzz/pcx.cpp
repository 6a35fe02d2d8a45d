// The PCX reader over arbitrary bytes: it must stay inside its buffers,
// allocate no more than the data justifies and never throw. The first byte
// picks the size passed in (the whole rest, or a part of it).

#include <cstddef>
#include <cstdint>

#include "imageio/codecs/pcx/pcxfilt.h"
#include "imageio/ioparams.h"
#include "imagemodel/iestreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  TIEMemStream stream(data + 1, int64_t(size - 1));
  TIEBitmap bitmap;
  TIOParamsVals params;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  ReadPcx(stream, bitmap, params, (options & 1) ? int64_t(size / 2) : 0, progress, (options & 2) != 0);
  return 0;
}
