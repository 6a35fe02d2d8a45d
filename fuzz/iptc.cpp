// The IPTC parser over arbitrary bytes (an APP13 payload or a bare block):
// it must stay inside the buffer and allocate no more than the data holds;
// what it read must save again.

#include <cstddef>
#include <cstdint>

#include "imageio/metadata_iptc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIEIPTCInfoList list;
  list.LoadFromBuffer(data, size);
  const auto saved = list.SaveToBuffer(size % 2 == 0);
  TIEIPTCInfoList again;
  again.LoadFromBuffer(saved.data(), saved.size());
  return 0;
}
