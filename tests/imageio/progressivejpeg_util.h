#pragma once
// Progressive JPEG files built byte by byte for the bounds tests: a flat
// gray picture whose every DC difference and every AC band is coded as a
// single 0 bit, so that the coded bytes of each scan say exactly how many
// blocks they can fill (8 a byte), whatever size the header claims.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace iotest {

struct ProgressiveJpegSpec {
  uint32_t width = 64;
  uint32_t height = 64;
  int components = 3;  // 1 gray, 3 YCbCr, 4 CMYK
  // Sampling factors of the first component; the others are 1 x 1.
  int hSamp = 1;
  int vSamp = 1;
  // Coded bytes of the DC scan (all components interleaved); -1 for as
  // many as its blocks need.
  int64_t dcBytes = -1;
  // AC scans of the first component that follow, each of acBytes coded
  // bytes (-1: as many as its blocks need).
  int acScans = 0;
  int64_t acBytes = 1;
  // Bytes of application blocks before the frame header.
  int64_t padding = 0;
};

// The blocks of the DC scan (whole MCUs, as the coder visits them) and of
// the first component alone.
inline int64_t ProgressiveDcBlocks(const ProgressiveJpegSpec& s) {
  if (s.components == 1) return int64_t((s.width + 7) / 8) * ((s.height + 7) / 8);
  const int64_t mcuW = 8 * s.hSamp, mcuH = 8 * s.vSamp;
  const int64_t mcus = ((s.width + mcuW - 1) / mcuW) * ((s.height + mcuH - 1) / mcuH);
  return mcus * (int64_t(s.hSamp) * s.vSamp + (s.components - 1));
}
inline int64_t ProgressiveFirstComponentBlocks(const ProgressiveJpegSpec& s) {
  return int64_t((s.width + 7) / 8) * ((s.height + 7) / 8);
}

inline std::vector<uint8_t> ProgressiveJpeg(const ProgressiveJpegSpec& s) {
  std::vector<uint8_t> b = {0xFF, 0xD8};
  auto u16 = [&](uint32_t v) { b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v)); };
  auto segment = [&](uint8_t marker, uint32_t payload) {
    b.push_back(0xFF);
    b.push_back(marker);
    u16(payload + 2);
  };
  for (int64_t left = s.padding; left > 0;) {
    const uint32_t n = uint32_t(std::min<int64_t>(left, 65533));
    segment(0xEF, n);
    b.insert(b.end(), n, 0);
    left -= int64_t(n) + 4;
  }
  segment(0xDB, 65);  // one table of ones
  b.push_back(0);
  b.insert(b.end(), 64, 1);
  segment(0xC2, 6 + 3 * uint32_t(s.components));
  b.push_back(8);
  u16(s.height);
  u16(s.width);
  b.push_back(uint8_t(s.components));
  for (int c = 0; c < s.components; ++c) {
    b.push_back(uint8_t(c + 1));
    b.push_back(uint8_t(c == 0 ? (s.hSamp << 4 | s.vSamp) : 0x11));
    b.push_back(0);
  }
  // DC table 0 and AC table 0: one code, the bit 0, for a difference of 0
  // and for the end of the band.
  segment(0xC4, 2 * 18);
  for (uint8_t tableClass : {uint8_t(0x00), uint8_t(0x10)}) {
    b.push_back(tableClass);
    b.push_back(1);
    b.insert(b.end(), 15, 0);
    b.push_back(0);
  }
  auto scan = [&](int first, int count, int ss, int se, int64_t bytes) {
    segment(0xDA, 4 + 2 * uint32_t(count));
    b.push_back(uint8_t(count));
    for (int c = first; c < first + count; ++c) {
      b.push_back(uint8_t(c + 1));
      b.push_back(0);
    }
    b.push_back(uint8_t(ss));
    b.push_back(uint8_t(se));
    b.push_back(0);
    b.insert(b.end(), size_t(bytes), 0);
  };
  const int inScan = std::min(s.components, 4);
  scan(0, inScan, 0, 0, s.dcBytes >= 0 ? s.dcBytes : (ProgressiveDcBlocks(s) + 7) / 8);
  for (int i = 0; i < s.acScans; ++i)
    scan(0, 1, 1, 63, s.acBytes >= 0 ? s.acBytes : (ProgressiveFirstComponentBlocks(s) + 7) / 8);
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

}  // namespace iotest
