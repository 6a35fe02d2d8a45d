// The resource reader of 32-bit modules over arbitrary bytes: any file in
// the plug-ins folder reaches it. It must stay inside the file, follow no
// directory loop forever, and answer every lookup of what it parsed.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/peresources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto module = lf::TPEResources::Parse(std::vector<uint8_t>(data, data + size));
  if (!module) return 0;
  for (const lf::TPEResource& r : module->Resources()) {
    for (const lf::TPEResourceId& name : module->Names(r.Type)) (void)module->Find(r.Type, name);
  }
  return 0;
}
