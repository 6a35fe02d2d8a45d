// The CUR reader over arbitrary bytes: it must stay inside its buffers,
// allocate no more than the data justifies and never throw. The first byte
// picks the image index and the options (alpha ignored, parameters only).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "imageio/codecs/ico/icofilt.h"
#include "imagemodel/iestreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  TIEMemStream stream(data + 1, int64_t(size - 1));
  TIEBitmap bitmap;
  TIOParamsVals params;
  params.ICO_ImageIndex = params.CUR_ImageIndex = options >> 4;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TIEMask> alpha;
  ReadCur(stream, bitmap, params, progress, (options & 2) != 0, alpha, (options & 1) != 0);
  return 0;
}
