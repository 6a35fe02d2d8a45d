// The lossless JPEG decoder over arbitrary bytes: marker walk, Huffman
// tables, restart markers and the bit reader must stay inside the data and
// the output buffer. The buffer is sized from the frame header, as the
// DICOM reader sizes it from its attributes, and once one value short.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "imageio/codecs/dicom/losslessjpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  TLosslessJpegFrame frame;
  if (ReadLosslessJpegFrame(in, frame) != TLosslessJpegResult::Ok) return 0;
  const uint64_t values = uint64_t(frame.Width) * uint64_t(frame.Height) * uint64_t(frame.Components);
  if (values > (uint64_t(1) << 22)) return 0;
  const size_t count = size_t(values) - (size & 1);
  if (frame.Precision <= 8) {
    std::vector<uint8_t> out(count);
    DecodeLosslessJpeg(in, std::span<uint8_t>(out));
  } else {
    std::vector<uint16_t> out(count);
    DecodeLosslessJpeg(in, std::span<uint16_t>(out));
  }
  return 0;
}
