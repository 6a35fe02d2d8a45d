// The GIF reader over arbitrary bytes, with our LZW decoder behind the
// hook: it must stay inside its buffers, allocate no more than the data
// justifies and never throw. The first byte picks the frame and the path
// (one frame, or the frames up to it composed on the screen).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "imageio/codecs/gif/giffilt.h"
#include "imageio/codecs/gif/giflzw.h"
#include "imageio/ioparams.h"
#include "imagemodel/iestreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  TIEMemStream stream(data + 1, int64_t(size - 1));
  TIEBitmap bitmap;
  TIOParamsVals params;
  params.GIF_LZWDecompress = &GifLzwDecode;
  params.GIF_ImageIndex = options >> 4;
  params.IsNativePixelFormat = options & 1;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  if (options & 2) {
    ReadGifComposed(stream, bitmap, params, progress);
  } else {
    std::unique_ptr<TIEMask> alpha;
    int32_t count = 0;
    ReadGif(stream, bitmap, count, params, progress, (options & 4) != 0, alpha, (options & 8) != 0);
  }
  return 0;
}
