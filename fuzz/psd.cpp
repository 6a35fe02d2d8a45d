// The PSD reader over arbitrary bytes: it must stay inside its buffers,
// allocate no more than the data justifies and never throw. The first byte
// picks the options, so one corpus covers the merged picture, the layers
// and the native pixel formats.

#include <cstddef>
#include <cstdint>

#include "imageio/codecs/psd/psdfilt.h"
#include "imageio/ioparams.h"
#include "imagemodel/iestreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  TIEMemStream stream(data + 1, int64_t(size - 1));
  TIEBitmap bitmap;
  TIOParamsVals params;
  params.IsNativePixelFormat = options & 1;
  params.LoadEXIFThumbnail = options & 4;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  TPsdLayerList layers;
  ReadPsd(stream, &bitmap, params, (options & 8) ? nullptr : &layers, (options & 2) != 0, progress);
  return 0;
}
