// The TIFF annotation block reader over arbitrary bytes: every block size,
// point count and record stays inside the data.

#include <cstddef>
#include <cstdint>

#include "imageio/codecs/bmp/bmpfilt.h"
#include "imageio/metadata_annot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  // Embedded pictures are read and written as after the IO start-up.
  AnnotDibReader = &ReadPackedDib;
  AnnotDibWriter = &WritePackedDib;
  TIEImagingAnnot annot;
  annot.LoadFromBuffer(data, size);
  annot.SaveToBuffer();
  return 0;
}
