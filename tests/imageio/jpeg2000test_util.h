#pragma once
// Small edits of JPEG 2000 files for the tests: the variants our writer
// and the OpenJPEG tools do not make (a CMYK colour space, a palette,
// boxes out of place, empty tiles), and code streams of nothing but empty
// packets.

#include <cstring>
#include <vector>

#include "imageio/byteorder.h"
#include "iotest_util.h"

namespace jp2test {

// The offset of the first box or marker text `type` (4 bytes) after `from`.
inline size_t Find(const iotest::Bytes& b, const char* type, size_t from = 0) {
  for (size_t i = from; i + 4 <= b.size(); ++i)
    if (std::memcmp(b.data() + i, type, 4) == 0) return i;
  return b.size();
}

// A JP2 file whose colour box names the enumerated colour space `space`
// (12 CMYK, 16 sRGB, 17 gray).
inline iotest::Bytes WithColourSpace(iotest::Bytes b, uint32_t space) {
  const size_t at = Find(b, "colr");
  if (at + 11 <= b.size()) PutBe32(b.data() + at + 7, space);
  return b;
}

// A JP2 file of our writer with opacity (red, green, blue, opacity) whose
// fourth channel is made the fourth colour and whose colour space is CMYK.
inline iotest::Bytes CmykFromRgba(iotest::Bytes b) {
  const size_t at = Find(b, "cdef");
  // N, then (channel, type, association) per channel: the fourth entry.
  if (at + 4 + 2 + 4 * 6 <= b.size()) {
    PutBe16(b.data() + at + 4 + 2 + 3 * 6 + 2, 0);
    PutBe16(b.data() + at + 4 + 2 + 3 * 6 + 4, 4);
  }
  return WithColourSpace(b, 12);
}

// A JP2 file of one 8-bit component made a palette picture: a palette
// box of 256 entries with a column per depth (big-endian values, as many
// bytes as the depth needs), entry e of column c holding value(e, c), and
// a component mapping that gives channel c palette column c; the colour
// box names sRGB. The header box grows by what it gains.
template <class Value>
iotest::Bytes WithPalette(iotest::Bytes b, const std::vector<uint8_t>& depths, Value value) {
  const uint8_t columns = uint8_t(depths.size());
  iotest::Bytes pclr = {0, 0, 0, 0, 'p', 'c', 'l', 'r', 1, 0, columns};
  for (uint8_t d : depths) pclr.push_back(uint8_t(d - 1));
  for (uint32_t e = 0; e < 256; ++e)
    for (uint32_t c = 0; c < columns; ++c)
      for (uint32_t i = (depths[c] + 7u) / 8; i-- > 0;) pclr.push_back(uint8_t(uint64_t(value(e, c)) >> (8 * i)));
  PutBe32(pclr.data(), uint32_t(pclr.size()));
  iotest::Bytes cmap = {0, 0, 0, 0, 'c', 'm', 'a', 'p'};
  for (uint8_t c = 0; c < columns; ++c) cmap.insert(cmap.end(), {0, 0, 1, c});
  PutBe32(cmap.data(), uint32_t(cmap.size()));
  b = WithColourSpace(b, 16);
  const size_t header = Find(b, "jp2h") - 4, code = Find(b, "jp2c") - 4;
  PutBe32(b.data() + header, GetBe32(b.data() + header) + uint32_t(pclr.size() + cmap.size()));
  b.insert(b.begin() + std::ptrdiff_t(code), cmap.begin(), cmap.end());
  b.insert(b.begin() + std::ptrdiff_t(code), pclr.begin(), pclr.end());
  return b;
}

// Removes the box at `at` (its length first) and returns it.
inline iotest::Bytes TakeBox(iotest::Bytes& b, size_t at) {
  const size_t n = GetBe32(b.data() + at);
  iotest::Bytes box(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + n));
  b.erase(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + n));
  return box;
}

// A box of `type` holding `content`.
inline iotest::Bytes MakeBox(const char* type, const iotest::Bytes& content) {
  iotest::Bytes box(8);
  PutBe32(box.data(), uint32_t(8 + content.size()));
  std::memcpy(box.data() + 4, type, 4);
  box.insert(box.end(), content.begin(), content.end());
  return box;
}

// Inserts a box into the JP2 header box at offset `at` (inside it).
inline iotest::Bytes IntoHeader(iotest::Bytes b, size_t at, const iotest::Bytes& box) {
  const size_t header = Find(b, "jp2h") - 4;
  PutBe32(b.data() + header, GetBe32(b.data() + header) + uint32_t(box.size()));
  b.insert(b.begin() + std::ptrdiff_t(at), box.begin(), box.end());
  return b;
}

// Moves the header's box of `type` out of the header box, to the top
// level right after it.
inline iotest::Bytes OutOfHeader(iotest::Bytes b, const char* type) {
  const size_t header = Find(b, "jp2h") - 4;
  const iotest::Bytes box = TakeBox(b, Find(b, type) - 4);
  PutBe32(b.data() + header, GetBe32(b.data() + header) - uint32_t(box.size()));
  const size_t after = header + GetBe32(b.data() + header);
  b.insert(b.begin() + std::ptrdiff_t(after), box.begin(), box.end());
  return b;
}

// Where the parts of a code stream lie (offsets from the start of the
// code stream at `soc`): the size marker's fields and each tile-part.
struct CodeStreamMap {
  size_t Soc = 0;
  size_t FirstTilePart = 0;
  std::vector<size_t> TileParts;
  size_t Field(size_t offset) const { return Soc + offset; }  // offset from the start-of-code-stream marker
};

inline CodeStreamMap MapCodeStream(const iotest::Bytes& b, size_t soc = 0) {
  CodeStreamMap m;
  m.Soc = soc;
  size_t p = soc + 2;
  while (p + 4 <= b.size() && GetBe16(b.data() + p) != 0xFF90) p += 2 + GetBe16(b.data() + p + 2);
  m.FirstTilePart = p;
  while (p + 12 <= b.size() && GetBe16(b.data() + p) == 0xFF90) {
    m.TileParts.push_back(p);
    const uint32_t length = GetBe32(b.data() + p + 6);
    if (length == 0) break;
    p += length;
  }
  return m;
}

// A code stream of `comps` 8-bit components of w x h in tiles of tw x th,
// `levels` wavelet levels and `layers` quality layers, each tile-part
// holding `body` bytes of packets (one empty packet a byte when they are
// 0), the first of them `first`, or else the bytes of `data`. Code-blocks
// of 2^(BlockW + 2) x 2^(BlockH + 2) samples; precincts of 2^precinct
// samples a side above the lowest resolution (and of one sample there)
// make them no larger than half a precinct.
struct EmptyPackets {
  uint32_t W = 0, H = 0, Comps = 3, TileW = 0, TileH = 0;
  uint8_t Levels = 5;
  size_t Body = 0;  // 0: one byte a packet
  uint8_t First = 0;
  uint8_t Precinct = 0;   // 0: none given (the largest)
  uint8_t Transform = 0;  // the component transform
  uint8_t BlockW = 4, BlockH = 4;
  std::vector<uint8_t> Data = {};
};

// A tile-part body of 64 one-byte packets, all empty but the 34th: coded
// data the library decodes, which fill almost nothing.
inline std::vector<uint8_t> OnePacketBody() {
  std::vector<uint8_t> b(64);
  b[33] = 0xF9;
  return b;
}

inline iotest::Bytes EmptyPacketStream(const EmptyPackets& e) {
  const uint32_t tw = e.TileW ? e.TileW : e.W, th = e.TileH ? e.TileH : e.H;
  iotest::Bytes b = {0xFF, 0x4F, 0xFF, 0x51, 0, 0};
  PutBe16(b.data() + 4, uint16_t(38 + 3 * e.Comps));
  auto be32 = [&](uint32_t v) {
    b.resize(b.size() + 4);
    PutBe32(b.data() + b.size() - 4, v);
  };
  b.insert(b.end(), {0, 0});  // capabilities
  for (uint32_t v : {e.W, e.H, 0u, 0u, tw, th, 0u, 0u}) be32(v);
  b.insert(b.end(), {uint8_t(e.Comps >> 8), uint8_t(e.Comps)});
  for (uint32_t c = 0; c < e.Comps; ++c) b.insert(b.end(), {7, 1, 1});
  // Coding style: layer progression, one layer, the reversible wavelet.
  const uint8_t precincts = e.Precinct ? uint8_t(e.Levels + 1) : 0;
  b.insert(b.end(), {0xFF, 0x52, 0, uint8_t(12 + precincts), uint8_t(e.Precinct ? 1 : 0), 0, 0, 1, e.Transform,
                     e.Levels, e.BlockW, e.BlockH, 0, 1});
  for (uint8_t r = 0; r < precincts; ++r) b.push_back(r == 0 ? 0 : uint8_t(e.Precinct | e.Precinct << 4));
  // Quantization: none, an exponent byte per sub-band.
  const uint8_t bands = uint8_t(3 * e.Levels + 1);
  b.insert(b.end(), {0xFF, 0x5C, 0, uint8_t(3 + bands), 0x40});
  b.insert(b.end(), bands, 0x40);
  const size_t body = !e.Data.empty() ? e.Data.size() : e.Body ? e.Body : size_t(e.Comps) * (e.Levels + 1);
  const uint32_t tiles = ((e.W + tw - 1) / tw) * ((e.H + th - 1) / th);
  for (uint32_t t = 0; t < tiles; ++t) {
    b.insert(b.end(), {0xFF, 0x90, 0, 10, uint8_t(t >> 8), uint8_t(t)});
    be32(uint32_t(14 + body));
    b.insert(b.end(), {0, 1, 0xFF, 0x93});
    if (!e.Data.empty()) {
      b.insert(b.end(), e.Data.begin(), e.Data.end());
      continue;
    }
    b.push_back(e.First);
    b.insert(b.end(), body - 1, 0);
  }
  b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

}  // namespace jp2test
