// Fuzzes the JPEG reader: the start-of-image search, the ICC profile walk,
// the marker collection and the decoder at full size, at 1/8 scale into the
// native pixel format, and as a preview; then the length walk.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "fuzz/readerinput.h"
#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/ioparams.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/iestreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const struct {
    bool preview;
    bool native;
    uint8_t scale;
  } runs[] = {{false, false, 1}, {false, true, 4}, {true, false, 0}};
  for (const auto& run : runs) {
    TIEMemStream stream(data, int64_t(size));
    TIEBitmap bitmap;
    TIOParamsVals params;
    params.JPEG_Scale = run.scale;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress;
    progress.Aborting = &aborting;
    TIEResourceScope scope(std::make_shared<TIEResourceBudget>(kFuzzResourceLimits, &progress));
    ReadJpegStream(stream, bitmap, params, progress, {.preview = run.preview, .keepNativeFormat = run.native});
  }
  TIEMemStream stream(data, int64_t(size));
  JpegStreamLength(stream);
  return 0;
}
