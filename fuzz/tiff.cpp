// The TIFF reader over arbitrary bytes: it must stay inside its buffers,
// allocate no more than the data justifies, end every directory chain and
// never throw. The first byte picks the page, the pixel formats and the
// thumbnail and parameters-only modes.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/readerinput.h"
#include "imageio/codecs/tiff/tifffilt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TReaderInput in(data, size);
  in.params.IsNativePixelFormat = in.options & 1;
  in.params.TIFF_ImageIndex = (in.options >> 4) & 3;
  std::unique_ptr<TIEMask> alpha;
  int32_t count = 0;
  ReadTiffPage(&in.bitmap, in.stream, count, &in.params, in.progress, alpha,
               {.paramsOnly = (in.options & 2) != 0,
                .ignoreAlpha = (in.options & 4) != 0,
                .thumbnailMode = (in.options & 64) != 0});
  return 0;
}
