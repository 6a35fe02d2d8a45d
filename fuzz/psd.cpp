// The PSD reader over arbitrary bytes: it must stay inside its buffers,
// allocate no more than the data justifies and never throw. The first byte
// picks the options, so one corpus covers the merged picture, the layers
// and the native pixel formats.

#include <cstddef>
#include <cstdint>

#include "fuzz/readerinput.h"
#include "imageio/codecs/psd/psdfilt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TReaderInput in(data, size);
  in.params.IsNativePixelFormat = in.options & 1;
  in.params.LoadEXIFThumbnail = in.options & 4;
  TPsdLayerList layers;
  ReadPsd(in.stream, &in.bitmap, in.params, (in.options & 8) ? nullptr : &layers, (in.options & 2) != 0, in.progress);
  return 0;
}
