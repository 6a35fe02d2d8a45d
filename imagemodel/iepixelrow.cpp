/*
 * Converts a stretch of one image row, in whichever pixel format it is stored, to 8-bit TRGB
 * pixels. One switch picks the format, so each loop runs without testing it again; the caller
 * provides room for count pixels.
 */
#include "imagemodel/iepixelrow.h"

#include <cstring>

#include "imagemodel/iecolorspace.h"

void RowToRGB(const uint8_t* row, TIEPixelFormat pf, const TRGB* palette, int32_t x0, int32_t count, TRGB* out) {
  const TRGB black{0, 0, 0};
  switch (pf) {
    case ie1g:
      for (int32_t i = 0; i < count; ++i) {
        const int32_t x = x0 + i;
        // The leftmost pixel is the top bit: x = 10 tests row[1] with 0x80 >> 2 = 0x20.
        const uint8_t v = (row[x >> 3] & (0x80u >> (x & 7))) ? 255 : 0;
        out[i] = TRGB{v, v, v};
      }
      break;
    case ie8p:
      for (int32_t i = 0; i < count; ++i) out[i] = palette ? palette[row[x0 + i]] : black;
      break;
    case ie8g:
      for (int32_t i = 0; i < count; ++i) {
        const uint8_t v = row[x0 + i];
        out[i] = TRGB{v, v, v};
      }
      break;
    case ieGray16:
      for (int32_t i = 0; i < count; ++i) {
        uint16_t w;
        // memcpy avoids an unaligned 16-bit read, since row is only a byte pointer.
        std::memcpy(&w, row + 2 * int64_t(x0 + i), 2);
        // Keeps the high byte without rounding: 0x12FF gives 0x12.
        const uint8_t v = uint8_t(w >> 8);
        out[i] = TRGB{v, v, v};
      }
      break;
    case ie24RGB:
      // Needs count >= 0: a negative one would become a huge size_t, whereas the loops would
      // simply not run.
      std::memcpy(out, row + 3 * int64_t(x0), size_t(count) * 3);
      break;
    case ie32f:
      for (int32_t i = 0; i < count; ++i) {
        float f;
        std::memcpy(&f, row + 4 * int64_t(x0 + i), 4);
        const uint8_t v = FloatSampleToByte(f);
        out[i] = TRGB{v, v, v};
      }
      break;
    case ieRGBA32:
      for (int32_t i = 0; i < count; ++i) {
        const uint8_t* p = row + 4 * int64_t(x0 + i);
        out[i] = TRGB{p[0], p[1], p[2]};
      }
      break;
    case ieCMYK:
      CMYKRowToRGB(row + 4 * int64_t(x0), reinterpret_cast<uint8_t*>(out), count);
      break;
    case ieCIELab:
      CIELabRowToRGB(row + 3 * int64_t(x0), reinterpret_cast<uint8_t*>(out), count);
      break;
    case ieRGB48:
      for (int32_t i = 0; i < count; ++i) {
        uint16_t w[3];
        std::memcpy(w, row + 6 * int64_t(x0 + i), 6);
        // The words are taken last to first, unlike the bytes of ieRGBA32.
        out[i] = TRGB{uint8_t(w[2] >> 8), uint8_t(w[1] >> 8), uint8_t(w[0] >> 8)};
      }
      break;
    default:
      for (int32_t i = 0; i < count; ++i) out[i] = black;
      break;
  }
}
