// The CRW heap walker over arbitrary bytes: nesting, self-reference and
// offsets outside their heap must end in bounded time without reading out
// of bounds.

#include <cstddef>
#include <cstdint>

#include "imageio/codecs/raw/rawciff.h"
#include "imagemodel/iestreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIEMemStream stream(data, int64_t(size));
  TCiffContents contents;
  WalkCiffHeap(stream, contents);
  return 0;
}
