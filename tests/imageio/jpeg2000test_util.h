#pragma once
// Small edits of JPEG 2000 files for the tests: the variants our writer
// and the OpenJPEG tools do not make (a CMYK colour space, a palette).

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

}  // namespace jp2test
