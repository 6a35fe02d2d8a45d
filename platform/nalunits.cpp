#include "platform/nalunits.h"

#include <cstring>

int64_t CountNalUnits(const uint8_t* data, int64_t size, int lengthBytes) {
  if (!data || size <= 0) return 0;
  int64_t units = 0;
  if (lengthBytes <= 0) {
    // A start code is 00 00 01; the zero of a four-byte start code before
    // it changes nothing. Scanned for the 01 with memchr, the hot path.
    for (int64_t at = 2; at < size;) {
      const void* one = std::memchr(data + at, 1, size_t(size - at));
      if (!one) break;
      const int64_t i = static_cast<const uint8_t*>(one) - data;
      if (data[i - 1] == 0 && data[i - 2] == 0) ++units;
      at = i + 3;  // a unit's header follows: the next code is further on
    }
    return units;
  }
  for (int64_t at = 0; size - at >= lengthBytes;) {
    uint64_t length = 0;
    for (int k = 0; k < lengthBytes; ++k) length = length << 8 | data[at + k];
    at += lengthBytes;
    if (length > uint64_t(size - at)) break;  // a unit cut short counts no more
    ++units;
    at += int64_t(length);
  }
  return units;
}

int NalLengthBytes(const char* codec, const uint8_t* extradata, int64_t size) {
  // Both configurations begin with version 1; a stream after start codes
  // carries its parameter sets the same way (00 00 00 01 or 00 00 01).
  if (!codec || !extradata || size < 1 || extradata[0] != 1) return 0;
  if (std::strcmp(codec, "h264") == 0 && size >= 5) return (extradata[4] & 3) + 1;
  if (std::strcmp(codec, "hevc") == 0 && size >= 22) return (extradata[21] & 3) + 1;
  return 0;
}
