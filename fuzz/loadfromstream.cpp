// The IO component end to end over arbitrary bytes: content recognition,
// the codec the list picks, the load guard. Parameters-only reads and
// loads both run; nothing may throw past the component.

#include <cstddef>
#include <cstdint>

#include "fuzz/readerinput.h"
#include "imageio/formatregistry.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iestreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TViruzIvIO io;
  io.Params->MaxPicturePixels = kFuzzResourceLimits.MaxPixels;
  io.Params->MaxLoadMemory = kFuzzResourceLimits.MaxMemory;
  TIEMemStream params(data, int64_t(size));
  io.ParamsFromStream(params);
  TIEMemStream stream(data, int64_t(size));
  io.LoadFromStream(stream);
  return 0;
}
