// The GIF reader over arbitrary bytes, with our LZW decoder behind the
// hook: it must stay inside its buffers, allocate no more than the data
// justifies and never throw. The first byte picks the frame and the path
// (one frame, or the frames up to it composed on the screen).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/readerinput.h"
#include "imageio/codecs/gif/giffilt.h"
#include "imageio/codecs/gif/giflzw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TReaderInput in(data, size);
  in.params.GIF_LZWDecompress = &GifLzwDecode;
  in.params.GIF_ImageIndex = in.options >> 4;
  in.params.IsNativePixelFormat = in.options & 1;
  if (in.options & 2) {
    ReadGifComposed(in.stream, in.bitmap, in.params, in.progress);
  } else {
    std::unique_ptr<TIEMask> alpha;
    int32_t count = 0;
    ReadGif(in.stream, in.bitmap, count, in.params, in.progress, (in.options & 4) != 0, alpha, (in.options & 8) != 0);
  }
  return 0;
}
