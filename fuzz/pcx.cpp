// The PCX reader over arbitrary bytes: it must stay inside its buffers,
// allocate no more than the data justifies and never throw. The first byte
// picks the size passed in (the whole rest, or a part of it).

#include <cstddef>
#include <cstdint>

#include "fuzz/readerinput.h"
#include "imageio/codecs/pcx/pcxfilt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TReaderInput in(data, size);
  ReadPcx(in.stream, in.bitmap, in.params, (in.options & 1) ? int64_t(size / 2) : 0, in.progress,
          (in.options & 2) != 0);
  return 0;
}
