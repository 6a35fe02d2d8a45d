// Writes the resource script of a test plug-in module: one PiPL resource per
// filter given as "category|name|entry", as raw 16-bit words for windres.

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/pluginhost/piplbuilder.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: piplgen out.rc category|name|entry...\n");
    return 2;
  }
  std::ofstream out(argv[1]);
  for (int i = 2; i < argc; ++i) {
    const std::string spec = argv[i];
    const size_t a = spec.find('|'), b = spec.find('|', a + 1);
    if (a == std::string::npos || b == std::string::npos) return 2;
    const auto bytes =
        lftest::PiPLBuilder::Filter(spec.substr(0, a), spec.substr(a + 1, b - a - 1), spec.substr(b + 1)).Build();
    out << (16000 + i - 2) << " PIPL\nBEGIN\n";
    for (size_t k = 0; k + 1 < bytes.size(); k += 2) {
      char word[16];
      std::snprintf(word, sizeof word, "0x%04X", unsigned(bytes[k] | (bytes[k + 1] << 8)));
      out << "  " << word << (k + 2 < bytes.size() ? ",\n" : "\n");
    }
    out << "END\n";
  }
  return out ? 0 : 1;
}
