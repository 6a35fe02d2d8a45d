#pragma once
// Camera RAW files made for the tests. A small DNG the decoder accepts: a
// 16-bit RGGB mosaic of a known picture in a sub-directory, an 8-bit RGB
// thumbnail in directory 0, and a colour matrix that makes the camera's
// colours linear sRGB, so the decoded colours can be predicted. And the
// record heaps of Canon CRW files.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "imageio/byteorder.h"

namespace rawtest {

using Bytes = std::vector<uint8_t>;

// The scene, linear 16-bit: red on the left third, green in the middle,
// blue on the right, each a vertical ramp from dark (top) to bright.
struct Rgb16 {
  uint16_t r, g, b;
};
inline Rgb16 Scene(int32_t x, int32_t y, int32_t w, int32_t h) {
  const uint16_t lo = 3000, level = uint16_t(lo + (50000 - lo) * y / (h - 1));
  if (x < w / 3) return {level, lo, lo};
  if (x < 2 * w / 3) return {lo, level, lo};
  return {lo, lo, level};
}

struct DngOptions {
  int32_t width = 48, height = 36;           // the sensor; the decoder wants 22 or more
  int32_t thumbWidth = 12, thumbHeight = 9;  // 0 for none
  uint32_t xResolution = 100, yResolution = 50;
  uint16_t resolutionUnit = 3;  // centimetres
  std::string make = "Lumaforge", model = "Test Camera";
};

class TiffWriter {
 public:
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    Bytes value;  // little-endian
  };
  static Entry Shorts(uint16_t tag, std::vector<uint16_t> v) {
    Bytes b(v.size() * 2);
    for (size_t i = 0; i < v.size(); ++i) PutLe16(b.data() + 2 * i, v[i]);
    return {tag, 3, uint32_t(v.size()), b};
  }
  static Entry Longs(uint16_t tag, std::vector<uint32_t> v) {
    Bytes b(v.size() * 4);
    for (size_t i = 0; i < v.size(); ++i) PutLe32(b.data() + 4 * i, v[i]);
    return {tag, 4, uint32_t(v.size()), b};
  }
  static Entry Bytes8(uint16_t tag, Bytes v) { return {tag, 1, uint32_t(v.size()), v}; }
  static Entry Ascii(uint16_t tag, const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return {tag, 2, uint32_t(b.size()), b};
  }
  // type 5 (unsigned) or 10 (signed): numerators over 10000.
  static Entry Rationals(uint16_t tag, uint16_t type, std::vector<double> v) {
    Bytes b(v.size() * 8);
    for (size_t i = 0; i < v.size(); ++i) {
      PutLe32(b.data() + 8 * i, uint32_t(int32_t(v[i] * 10000)));
      PutLe32(b.data() + 8 * i + 4, 10000);
    }
    return {tag, type, uint32_t(v.size()), b};
  }

  // Appends a directory (entries sorted by tag, values after it) and
  // returns its offset; `patch` receives the offsets of entries' values.
  uint32_t Directory(std::vector<Entry> entries) {
    Align();
    const uint32_t at = uint32_t(file.size());
    const size_t n = entries.size();
    file.resize(file.size() + 2 + 12 * n + 4);
    PutLe16(file.data() + at, uint16_t(n));
    for (size_t i = 0; i < n; ++i) {
      uint8_t* e = file.data() + at + 2 + 12 * i;
      PutLe16(e, entries[i].tag);
      PutLe16(e + 2, entries[i].type);
      PutLe32(e + 4, entries[i].count);
      if (entries[i].value.size() <= 4) {
        std::copy(entries[i].value.begin(), entries[i].value.end(), e + 8);
      } else {
        Align();
        const uint32_t v = uint32_t(file.size());
        file.insert(file.end(), entries[i].value.begin(), entries[i].value.end());
        PutLe32(file.data() + at + 2 + 12 * i + 8, v);
      }
    }
    return at;
  }
  // The offset of the value of entry `index` of the directory at `dir`.
  uint8_t* ValueField(uint32_t dir, size_t index) { return file.data() + dir + 2 + 12 * index + 8; }
  void Align() {
    if (file.size() & 1) file.push_back(0);
  }

  Bytes file = {'I', 'I', 42, 0, 8, 0, 0, 0};
};

inline Bytes Dng(const DngOptions& o = {}) {
  using W = TiffWriter;
  W t;
  const bool thumb = o.thumbWidth > 0;
  // XYZ to linear sRGB (D65): the camera's values are sRGB.
  const std::vector<double> xyzToCamera = {3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.2040, 1.0570};
  std::vector<W::Entry> main = {
      W::Longs(254, {thumb ? 1u : 0u}),
      W::Longs(256, {uint32_t(thumb ? o.thumbWidth : o.width)}),
      W::Longs(257, {uint32_t(thumb ? o.thumbHeight : o.height)}),
      thumb ? W::Shorts(258, {8, 8, 8}) : W::Shorts(258, {16}),
      W::Shorts(259, {1}),
      W::Shorts(262, {uint16_t(thumb ? 2 : 32803)}),
      W::Ascii(271, o.make),
      W::Ascii(272, o.model),
      W::Longs(273, {0}),  // patched
      W::Shorts(274, {1}),
      W::Shorts(277, {uint16_t(thumb ? 3 : 1)}),
      W::Longs(278, {uint32_t(thumb ? o.thumbHeight : o.height)}),
      W::Longs(279, {0}),  // patched
      W::Rationals(282, 5, {double(o.xResolution)}),
      W::Rationals(283, 5, {double(o.yResolution)}),
      W::Shorts(284, {1}),
      W::Shorts(296, {o.resolutionUnit}),
  };
  std::vector<W::Entry> raw = {
      W::Longs(254, {0}),
      W::Longs(256, {uint32_t(o.width)}),
      W::Longs(257, {uint32_t(o.height)}),
      W::Shorts(258, {16}),
      W::Shorts(259, {1}),
      W::Shorts(262, {32803}),
      W::Longs(273, {0}),  // patched
      W::Shorts(277, {1}),
      W::Longs(278, {uint32_t(o.height)}),
      W::Longs(279, {uint32_t(o.width * o.height * 2)}),
      W::Shorts(284, {1}),
      W::Shorts(33421, {2, 2}),
      W::Bytes8(33422, {0, 1, 1, 2}),
      W::Longs(50717, {65535}),
  };
  const std::vector<W::Entry> dng = {
      W::Bytes8(50706, {1, 4, 0, 0}),
      W::Ascii(50708, "Lumaforge Test Camera"),
      W::Rationals(50721, 10, xyzToCamera),
      W::Rationals(50728, 5, {1, 1, 1}),
      W::Shorts(50778, {21}),
  };
  std::vector<W::Entry> first = thumb ? main : raw;
  if (thumb) first.push_back(W::Longs(330, {0}));  // patched: the raw directory
  first.insert(first.end(), dng.begin(), dng.end());
  if (!thumb) first.insert(first.begin() + 6, main.begin() + 6, main.begin() + 8);  // Make, Model
  const uint32_t dir0 = t.Directory(first);
  const uint32_t dirRaw = thumb ? t.Directory(raw) : dir0;

  // The thumbnail: the scene's colours, 8 bits, top-left samples.
  auto index = [](const std::vector<W::Entry>& d, uint16_t tag) {
    for (size_t i = 0; i < d.size(); ++i)
      if (d[i].tag == tag) return i;
    return size_t(0);
  };
  if (thumb) {
    t.Align();
    const uint32_t at = uint32_t(t.file.size());
    for (int32_t y = 0; y < o.thumbHeight; ++y)
      for (int32_t x = 0; x < o.thumbWidth; ++x) {
        const Rgb16 c = Scene(x * o.width / o.thumbWidth, y * o.height / o.thumbHeight, o.width, o.height);
        t.file.push_back(uint8_t(c.r >> 8));
        t.file.push_back(uint8_t(c.g >> 8));
        t.file.push_back(uint8_t(c.b >> 8));
      }
    PutLe32(t.ValueField(dir0, index(first, 273)), at);
    PutLe32(t.ValueField(dir0, index(first, 279)), uint32_t(t.file.size() - at));
    PutLe32(t.ValueField(dir0, index(first, 330)), dirRaw);
  }
  t.Align();
  const uint32_t at = uint32_t(t.file.size());
  for (int32_t y = 0; y < o.height; ++y)
    for (int32_t x = 0; x < o.width; ++x) {
      const Rgb16 c = Scene(x, y, o.width, o.height);
      const int colour = (y & 1) * 2 + (x & 1);  // R G / G B
      const uint16_t v = colour == 0 ? c.r : colour == 3 ? c.b : c.g;
      t.file.push_back(uint8_t(v));
      t.file.push_back(uint8_t(v >> 8));
    }
  PutLe32(t.ValueField(dirRaw, index(thumb ? raw : first, 273)), at);
  return t.file;
}

struct CiffEntry {
  uint16_t tag;
  uint32_t size, offset;
};

// A little-endian CRW heap: `data`, then the directory, then its offset.
inline Bytes Heap(const Bytes& data, const std::vector<CiffEntry>& entries, uint16_t count = 0) {
  Bytes h = data;
  const uint32_t dir = uint32_t(h.size());
  h.resize(h.size() + 2 + 10 * entries.size() + 4);
  PutLe16(h.data() + dir, count ? count : uint16_t(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* e = h.data() + dir + 2 + 10 * i;
    PutLe16(e, entries[i].tag);
    PutLe32(e + 2, entries[i].size);
    PutLe32(e + 6, entries[i].offset);
  }
  PutLe32(h.data() + h.size() - 4, dir);
  return h;
}

// A CRW file around its root heap.
inline Bytes File(const Bytes& root) {
  Bytes f = {'I', 'I', 14, 0, 0, 0, 'H', 'E', 'A', 'P', 'C', 'C', 'D', 'R'};
  f.insert(f.end(), root.begin(), root.end());
  return f;
}

}  // namespace rawtest
