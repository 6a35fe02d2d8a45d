// The TIFF reader over arbitrary bytes: it must stay inside its buffers,
// allocate no more than the data justifies, end every directory chain and
// never throw. The first byte picks the page, the pixel formats and the
// thumbnail and parameters-only modes.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "imageio/codecs/tiff/tifffilt.h"
#include "imageio/ioparams.h"
#include "imagemodel/iestreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  TIEMemStream stream(data + 1, int64_t(size - 1));
  TIEBitmap bitmap;
  TIOParamsVals params;
  params.IsNativePixelFormat = options & 1;
  params.TIFF_ImageIndex = (options >> 4) & 3;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TIEMask> alpha;
  int32_t count = 0;
  ReadTiffPage(&bitmap, stream, count, &params, progress, alpha,
               {.paramsOnly = (options & 2) != 0, .ignoreAlpha = (options & 4) != 0,
                .thumbnailMode = (options & 64) != 0});
  return 0;
}
