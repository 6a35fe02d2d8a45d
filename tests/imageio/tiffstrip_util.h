#pragma once
// Single-strip TIFF files for the strip coder tests: a little-endian file
// around given strip bytes (so libtiff's tools can read our coders' output),
// and the strip and tags of a file that tiffcp wrote.

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "iotest_util.h"

namespace iotest {

struct TiffStrip {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerSample = 8;
  int32_t samplesPerPixel = 1;
  int32_t compression = 1;
  int32_t photometric = 1;  // 0 min-is-white, 1 min-is-black, 2 RGB
  int32_t fillOrder = 1;
  int32_t predictor = 1;
  int32_t t4Options = 0;
  Bytes strip;
};

// A file of one strip holding every row.
inline Bytes MakeTiff(const TiffStrip& s) {
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  std::vector<Entry> e = {{256, 4, 1, uint32_t(s.width)},
                          {257, 4, 1, uint32_t(s.height)},
                          {258, 3, 1, uint32_t(s.bitsPerSample)},
                          {259, 3, 1, uint32_t(s.compression)},
                          {262, 3, 1, uint32_t(s.photometric)},
                          {266, 3, 1, uint32_t(s.fillOrder)},
                          {273, 4, 1, 0},
                          {277, 3, 1, uint32_t(s.samplesPerPixel)},
                          {278, 4, 1, uint32_t(s.height)},
                          {279, 4, 1, uint32_t(s.strip.size())}};
  if (s.t4Options) e.push_back({292, 4, 1, uint32_t(s.t4Options)});
  if (s.predictor != 1) e.push_back({317, 3, 1, uint32_t(s.predictor)});
  if (s.samplesPerPixel == 3) e[2].count = 3;  // BitsPerSample, stored in the spare bytes below
  const uint32_t ifdSize = uint32_t(2 + e.size() * 12 + 4);
  const uint32_t bpsAt = 8 + ifdSize;
  const uint32_t stripAt = bpsAt + 8;
  if (s.samplesPerPixel == 3) e[2].value = bpsAt;
  e[6].value = stripAt;
  Bytes b;
  auto u16 = [&](uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  b = {'I', 'I', 42, 0};
  u32(8);
  u16(uint32_t(e.size()));
  for (const Entry& x : e) {
    u16(x.tag), u16(x.type), u32(x.count);
    if (x.type == 3 && x.count == 1)
      u16(x.value), u16(0);
    else
      u32(x.value);
  }
  u32(0);
  for (int i = 0; i < 3; ++i) u16(uint32_t(s.bitsPerSample));
  u16(0);
  b.insert(b.end(), s.strip.begin(), s.strip.end());
  return b;
}

// The tags (first value) and the strip bytes of a one-strip file in either
// byte order; an empty strip when the file has several.
inline TiffStrip ReadTiffStrip(const Bytes& b, std::map<int, uint32_t>* tagsOut = nullptr) {
  TiffStrip s;
  if (b.size() < 8) return s;
  const bool le = b[0] == 'I';
  auto u16 = [&](size_t at) -> uint32_t {
    if (at + 2 > b.size()) return 0;
    return le ? uint32_t(b[at] | b[at + 1] << 8) : uint32_t(b[at] << 8 | b[at + 1]);
  };
  auto u32 = [&](size_t at) -> uint32_t { return le ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2); };
  const size_t ifd = u32(4);
  std::map<int, uint32_t> tags;
  std::map<int, uint32_t> counts;
  for (uint32_t i = 0, n = u16(ifd); i < n; ++i) {
    const size_t at = ifd + 2 + 12 * size_t(i);
    const int tag = int(u16(at));
    const uint32_t type = u16(at + 2), count = u32(at + 4);
    uint32_t v = type == 3 ? u16(at + 8) : u32(at + 8);
    if (count > 1 && (type == 3 ? count > 2 : true)) v = type == 3 ? u16(u32(at + 8)) : u32(u32(at + 8));
    tags[tag] = v;
    counts[tag] = count;
  }
  s.width = int32_t(tags[256]);
  s.height = int32_t(tags[257]);
  s.bitsPerSample = int32_t(tags[258]);
  s.compression = int32_t(tags[259]);
  s.photometric = int32_t(tags[262]);
  s.fillOrder = tags.count(266) ? int32_t(tags[266]) : 1;
  s.samplesPerPixel = tags.count(277) ? int32_t(tags[277]) : 1;
  s.predictor = tags.count(317) ? int32_t(tags[317]) : 1;
  s.t4Options = int32_t(tags[292]);
  if (counts[273] == 1 && tags[273] + uint64_t(tags[279]) <= b.size())
    s.strip.assign(b.begin() + tags[273], b.begin() + tags[273] + tags[279]);
  if (tagsOut) *tagsOut = tags;
  return s;
}

}  // namespace iotest
