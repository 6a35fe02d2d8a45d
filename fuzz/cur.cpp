// The CUR reader over arbitrary bytes: it must stay inside its buffers,
// allocate no more than the data justifies and never throw. The first byte
// picks the image index and the options (alpha ignored, parameters only).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/readerinput.h"
#include "imageio/codecs/ico/icofilt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TReaderInput in(data, size);
  in.params.ICO_ImageIndex = in.params.CUR_ImageIndex = in.options >> 4;
  std::unique_ptr<TIEMask> alpha;
  ReadCur(in.stream, in.bitmap, in.params, in.progress, (in.options & 2) != 0, alpha, (in.options & 1) != 0);
  return 0;
}
