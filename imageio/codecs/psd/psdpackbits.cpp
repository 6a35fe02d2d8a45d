// PackBits rows as PSD channels store them.

#include <algorithm>
#include <cstring>

#include "imageio/codecs/psd/psdfilt.h"

size_t PsdPackBitsRow(const uint8_t* row, size_t length, uint8_t* out) {
  size_t o = 0;
  size_t literalStart = 0;
  const auto flushLiterals = [&](size_t end) {
    if (end == literalStart) return;
    out[o++] = uint8_t(end - literalStart - 1);
    std::memcpy(out + o, row + literalStart, end - literalStart);
    o += end - literalStart;
  };
  size_t i = 0;
  while (i < length) {
    size_t run = 1;
    while (run < 128 && i + run < length && row[i + run] == row[i]) ++run;
    if (run >= 4) {
      flushLiterals(i);
      out[o++] = uint8_t(257 - run);  // 1 - run as a signed byte
      out[o++] = row[i];
      i += run;
      literalStart = i;
    } else if (i - literalStart == 128) {
      flushLiterals(i);
      literalStart = i;
    } else {
      ++i;
    }
  }
  flushLiterals(length);
  return o;
}

size_t PsdUnpackBitsRow(const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength) {
  size_t i = 0;
  size_t o = 0;
  while (i < inLength && o < outLength) {
    const uint8_t h = in[i++];
    if (h < 128) {
      // A literal run that passes the row's end or the data's end is cut.
      const size_t n = std::min({size_t(h) + 1, inLength - i, outLength - o});
      std::memcpy(out + o, in + i, n);
      i += size_t(h) + 1;
      o += n;
    } else {
      if (i >= inLength) break;
      // 128 repeats like the other run headers (257 - 128 = 129 times).
      const size_t n = std::min(size_t(257 - h), outLength - o);
      std::memset(out + o, in[i++], n);
      o += n;
    }
  }
  return o;
}
