// The DICOM reader over arbitrary bytes: the element walk, the deflated
// data set, the fragments of encapsulated frames and every pixel decoder
// must stay inside the data, allocate no more than it justifies and never
// throw. The first byte picks the options (parameters only, frame index).

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "imageio/codecs/dicom/dicomfilt.h"
#include "imageio/ioparams.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "imagemodel/iestreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  TIEMemStream stream(data + 1, int64_t(size - 1));
  TIEBitmap bitmap;
  TIOParamsVals params;
  params.ImageIndex = options >> 1;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  ReadDicom(stream, &bitmap, params, progress, (options & 1) != 0);
  return 0;
}
