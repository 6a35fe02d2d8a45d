// Plug-in descriptions over arbitrary bytes. The first byte picks the way
// in: a bare PiPL resource, or a whole module whose PiPL resources (or
// PIMI/_8BFM pairs when it has none) are read as discovery reads them.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "pluginhost/pspipl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    lf::TPSPluginInfo info;
    (void)lf::ParsePiPL(rest, info);
    return 0;
  }
  // Discovery opens modules by path: hand it the bytes as a file.
  static const std::string path = "/tmp/lf_fuzz_pipl_" + std::to_string(::getpid()) + ".8bf";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(rest.data(), 1, rest.size(), f);
    std::fclose(f);
    lf::TPSPluginList list;
    list.LoadModule(path);
    for (int i = 0; i < list.Count(); ++i) (void)list.GetItem(i);
  }
  return 0;
}
