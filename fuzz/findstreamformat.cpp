// Content recognition over arbitrary bytes: every probe must stay inside
// the data and never throw.

#include <cstddef>
#include <cstdint>
#include <span>

#include "imageio/formatprobes.h"
#include "imageio/formatregistry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIEMemoryProbeSource src(std::span<const uint8_t>(data, size));
  (void)FindStreamFormat(src);
  // The camera RAW test only runs on TIFF-structured data the TIFF probe
  // turned down, so call it directly as well.
  (void)IsRawInTiff(src);
  return 0;
}
