// The DICOM reader over arbitrary bytes: the element walk, the deflated
// data set, the fragments of encapsulated frames and every pixel decoder
// must stay inside the data, allocate no more than it justifies and never
// throw. The first byte picks the options (parameters only, frame index).

#include <cstddef>
#include <cstdint>

#include "fuzz/readerinput.h"
#include "imageio/codecs/dicom/dicomfilt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TReaderInput in(data, size);
  in.params.ImageIndex = in.options >> 1;
  ReadDicom(in.stream, &in.bitmap, in.params, in.progress, (in.options & 1) != 0);
  return 0;
}
