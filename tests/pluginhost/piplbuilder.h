#pragma once
// Writes PiPL resources byte by byte for the discovery tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lftest {

class PiPLBuilder {
 public:
  // One property with raw data; the key is given as its four characters.
  PiPLBuilder& Prop(const std::string& key, std::vector<uint8_t> data) {
    props_.push_back({key, std::move(data), {}});
    return *this;
  }
  // A property whose padding bytes are given (modules do not always pad
  // with zeros, and some keep part of a value there).
  PiPLBuilder& Padded(const std::string& key, std::vector<uint8_t> data, std::vector<uint8_t> padding) {
    props_.push_back({key, std::move(data), std::move(padding)});
    return *this;
  }
  PiPLBuilder& Code(const std::string& key, const std::string& code) {  // kind, vers as characters
    return Prop(key, {uint8_t(code[3]), uint8_t(code[2]), uint8_t(code[1]), uint8_t(code[0])});
  }
  PiPLBuilder& Counted(const std::string& key, const std::string& text) {
    std::vector<uint8_t> d{uint8_t(text.size())};
    d.insert(d.end(), text.begin(), text.end());
    return Prop(key, d);
  }
  PiPLBuilder& CString(const std::string& key, const std::string& text) {
    std::vector<uint8_t> d(text.begin(), text.end());
    d.push_back(0);
    return Prop(key, d);
  }
  // A filter plug-in with the usual properties.
  static PiPLBuilder Filter(const std::string& category, const std::string& name, const std::string& entry) {
    PiPLBuilder b;
    b.Code("kind", "8BFM").Counted("name", name).Counted("catg", category).CString("wx86", entry);
    return b;
  }

  std::vector<uint8_t> Build(int countAdjust = 0) const {
    std::vector<uint8_t> out;
    auto put32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
    };
    out.push_back(1);  // resource version
    out.push_back(0);
    put32(0);  // list version
    put32(uint32_t(int(props_.size()) + countAdjust));
    for (const auto& [key, data, padding] : props_) {
      put32(0x3842494Du);  // vendor "8BIM"
      // Stored so that the first character is the most significant byte.
      put32((uint32_t(uint8_t(key[0])) << 24) | (uint32_t(uint8_t(key[1])) << 16) | (uint32_t(uint8_t(key[2])) << 8) |
            uint8_t(key[3]));
      put32(0);
      put32(uint32_t(data.size()));
      out.insert(out.end(), data.begin(), data.end());
      const size_t pad = (4 - data.size() % 4) % 4;
      for (size_t i = 0; i < pad; ++i) out.push_back(i < padding.size() ? padding[i] : 0);
    }
    return out;
  }

 private:
  struct Property {
    std::string key;
    std::vector<uint8_t> data, padding;
  };
  std::vector<Property> props_;
};

}  // namespace lftest
