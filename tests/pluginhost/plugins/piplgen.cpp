// Writes the resource script of a test plug-in module: one PiPL resource per
// filter given as "category|name|entry[|option...]", as raw 16-bit words for
// windres. Options:
//   mode2pad  a 2-byte "mode" (0x12 0x34) whose padding holds 0x56 0x78
//   mode2end  a 2-byte "mode" last, the resource ending after its data
//   id=N      the resource number (default 16000 + position)
//   lang=N    the resource language (default 0, neutral)

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/pluginhost/piplbuilder.h"

namespace {

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t bar; (bar = s.find('|', at)) != std::string::npos; at = bar + 1) parts.push_back(s.substr(at, bar - at));
  parts.push_back(s.substr(at));
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: piplgen out.rc category|name|entry[|option...]...\n");
    return 2;
  }
  std::ofstream out(argv[1]);
  for (int i = 2; i < argc; ++i) {
    const std::vector<std::string> parts = Split(argv[i]);
    if (parts.size() < 3) return 2;
    auto pipl = lftest::PiPLBuilder::Filter(parts[0], parts[1], parts[2]);
    int id = 16000 + i - 2, language = 0;
    bool cutPadding = false;
    for (size_t k = 3; k < parts.size(); ++k) {
      const std::string& option = parts[k];
      if (option == "mode2pad") {
        pipl.Padded("mode", {0x12, 0x34}, {0x56, 0x78});
      } else if (option == "mode2end") {
        pipl.Prop("mode", {0x12, 0x34});
        cutPadding = true;
      } else if (option.rfind("id=", 0) == 0) {
        id = std::stoi(option.substr(3));
      } else if (option.rfind("lang=", 0) == 0) {
        language = std::stoi(option.substr(5));
      } else {
        std::fprintf(stderr, "piplgen: unknown option %s\n", option.c_str());
        return 2;
      }
    }
    auto bytes = pipl.Build();
    if (cutPadding && bytes.size() >= 2) bytes.erase(bytes.end() - 2, bytes.end());
    out << "LANGUAGE " << (language & 0x3FF) << ", " << (language >> 10) << "\n";
    out << id << " PIPL\nBEGIN\n";
    for (size_t k = 0; k + 1 < bytes.size(); k += 2) {
      char word[16];
      std::snprintf(word, sizeof word, "0x%04X", unsigned(bytes[k] | (bytes[k + 1] << 8)));
      out << "  " << word << (k + 2 < bytes.size() ? ",\n" : "\n");
    }
    out << "END\n";
  }
  return out ? 0 : 1;
}
