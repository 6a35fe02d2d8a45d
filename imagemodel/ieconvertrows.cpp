/*
 * Converts image rows between pixel formats one row at a time, and dithers gray rows to 1 bit.
 * TRowConverter first picks its kernels in Prepare or PrepareGray, which also fill a lookup table
 * when the source has at most 256 pixel values, and Run then applies them to each row. A pair of
 * formats with no direct kernel goes through a scratch row of ie24RGB, so first_ writes blue,
 * green, red bytes and second_ turns them into the target. Kernels receive the converter itself as
 * their last argument, which is how the table kernels reach Lut. Run relies on a preceding Prepare
 * or PrepareGray that answered true.
 */
#include "imagemodel/ieconvertrows.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "imagemodel/iecolorspace.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/ievectorize.h"

// Holds each value 0..63 once, so a flat gray of level n sets exactly n of the 64 cells. The
// dither below indexes it column first, then row.
const uint8_t kOrderedDitherMatrix[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
                                            {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
                                            {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
                                            {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};

// The weights add up to 1, so white gives 1.0 and black 0.0. The L suffix keeps the sum in long
// double and rounds to float once, at the end.
float GrayFOf8(uint32_t r, uint32_t g, uint32_t b) { return float((r * 0.2126L + g * 0.7152L + b * 0.0722L) / 255); }

float GrayFOf16(uint32_t r, uint32_t g, uint32_t b) {
  return float(((r * 0.2126L) / 256 + (g * 0.7152L) / 256 + (b * 0.0722L) / 256) / 255);
}

// Truncates rather than rounds: 0.5 gives 127.5 and so 127. The range is tested before the cast
// because casting an out-of-range value or a NaN to an integer is undefined.
uint8_t FloatTo8(float f) {
  const double v = double(f) * 255;
  if (!(v > 0)) return 0;  // also NaN
  return v >= 255 ? 255 : uint8_t(v);
}

// Same rules as FloatTo8 on the word scale: 0.5 gives 32767, and 1.0 or more gives 65535.
uint16_t FloatTo16(float f) {
  const double v = double(f) * 65535;
  if (!(v > 0)) return 0;
  return v >= 65535 ? 65535 : uint16_t(v);
}

namespace {

using Self = TRowConverter;

// memcpy lets the destination be unaligned, which the byte-addressed tables and rows do not rule
// out; the word is stored in the machine's own byte order.
inline void Store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void StoreF(uint8_t* p, float v) { std::memcpy(p, &v, 4); }

// Bytes of one pixel of each format that a kernel writes (ie1g: none).
int32_t PixelBytes(TIEPixelFormat pf) { return pf == ie1g ? 0 : PixelFormatBits(pf) / 8; }

// Writes a colour in a target format; used to fill lookup tables.
void EncodeColor(TIEPixelFormat to, const TRGB& c, uint8_t* out) {
  // Formats outside this list leave out untouched, so Prepare calls this only for gray and RGB
  // targets.
  switch (to) {
    case ie8g:
      out[0] = uint8_t(GrayLevel(c));
      break;
    case ieGray16:
      Store16(out, uint16_t(Gray16Of8(c.r, c.g, c.b)));
      break;
    case ie32f:
      StoreF(out, GrayFOf8(c.r, c.g, c.b));
      break;
    case ie24RGB:
      out[0] = c.b;
      out[1] = c.g;
      out[2] = c.r;
      break;
    case ieRGB48:
      // Times 257 repeats the byte in both halves of the word: 0xAB becomes 0xABAB and 255 becomes
      // 65535, so the full range is reached.
      Store16(out, uint16_t(c.r * 257));
      Store16(out + 2, uint16_t(c.g * 257));
      Store16(out + 4, uint16_t(c.b * 257));
      break;
    case ieRGBA32:
      out[0] = c.b;
      out[1] = c.g;
      out[2] = c.r;
      out[3] = 255;
      break;
    default:
      break;
  }
}

// A gray value in a target format as the single-channel cells write it:
// v8 for bytes, v16 for words, vf for floats.
void EncodeGray(TIEPixelFormat to, uint8_t v8, uint16_t v16, float vf, uint8_t* out) {
  // The caller passes the same gray on all three scales, so nothing is rescaled here and v8, v16
  // and vf have to agree.
  switch (to) {
    case ie8g:
      out[0] = v8;
      break;
    case ieGray16:
      Store16(out, v16);
      break;
    case ie32f:
      StoreF(out, vf);
      break;
    case ie24RGB:
      out[0] = out[1] = out[2] = v8;
      break;
    case ieRGB48:
      Store16(out, v16);
      Store16(out + 2, v16);
      Store16(out + 4, v16);
      break;
    case ieRGBA32:
      out[0] = out[1] = out[2] = v8;
      out[3] = 255;
      break;
    default:
      break;
  }
}

// --- lookup kernels: sources of at most 256 values ---

template <int N>
void ByteLut(const uint8_t* s, uint8_t* d, int32_t w, const Self& self) {
  const uint8_t* lut = self.Lut.data();
  for (int32_t x = 0; x < w; ++x, d += N) std::memcpy(d, lut + size_t(s[x]) * N, N);
}

// The table holds two entries of N bytes: the colour of a clear bit, then that of a set bit.
// Prepare has to fill them in that order.
template <int N>
void BitLut(const uint8_t* s, uint8_t* d, int32_t w, const Self& self) {
  const uint8_t* black = self.Lut.data();
  const uint8_t* white = black + N;
  int32_t x = 0;
  if constexpr (N == 1 && std::endian::native == std::endian::little) {
    // Levels of a page: the eight pixels of a byte at once. Byte k of the
    // product keeps bit 7 - k, which then spreads over its byte as a mask.
    const uint64_t b = 0x0101010101010101ull * black[0], f = 0x0101010101010101ull * white[0];
    // Only whole source bytes are taken here; the last width mod 8 pixels are left to the loop
    // below.
    for (; x + 8 <= w; x += 8) {
      // The multiplication copies the source byte into all eight bytes, and the mask keeps bit 7
      // in the lowest byte down to bit 0 in the highest. On a little-endian machine the lowest
      // byte is stored first, so the leftmost pixel comes first.
      const uint64_t bits = (uint64_t(s[x >> 3]) * 0x0101010101010101ull) & 0x0102040810204080ull;
      // Each byte is now zero or a single bit of at most 0x80. Adding 0x7F raises the top bit
      // exactly when the byte is not zero, and the sum is at most 0xFF, so nothing carries into
      // the neighbouring pixel.
      const uint64_t set = ((bits + 0x7F7F7F7F7F7F7F7Full) & 0x8080808080808080ull) >> 7;
      const uint64_t mask = set * 0xFF;
      const uint64_t levels = (f & mask) | (b & ~mask);
      std::memcpy(d + x, &levels, 8);
    }
    // Only d moves on, because the loop below finds its source bit from x.
    d += x;
  }
  for (; x < w; ++x, d += N) std::memcpy(d, GetPixelBit(s, x) ? white : black, N);
}

// The sizes are those of the gray and RGB targets: 1 for ie8g, 2 for ieGray16, 3 for ie24RGB, 4
// for ie32f and ieRGBA32, 6 for ieRGB48. A new table target of another size needs its own case.
Self::Kernel LutKernel(int32_t n, bool bits) {
  switch (n) {
    case 1:
      return bits ? BitLut<1> : ByteLut<1>;
    case 2:
      return bits ? BitLut<2> : ByteLut<2>;
    case 3:
      return bits ? BitLut<3> : ByteLut<3>;
    case 4:
      return bits ? BitLut<4> : ByteLut<4>;
    case 6:
      return bits ? BitLut<6> : ByteLut<6>;
    default:
      return nullptr;
  }
}

// --- ie24RGB sources ---

IE_ROW_KERNEL void RGBTo8g(const uint8_t* s, uint8_t* d, int32_t w, const Self&) {
  // The weights are percentages, hence the division by 100, which cuts the fraction off.
  const uint32_t wr = uint32_t(GrayWeightRed), wg = uint32_t(GrayWeightGreen), wb = uint32_t(GrayWeightBlue);
  for (int32_t x = 0; x < w; ++x, s += 3) d[x] = uint8_t((s[2] * wr + s[1] * wg + s[0] * wb) / 100);
}
IE_ROW_KERNEL void RGBTo16(const uint8_t* s, uint8_t* d, int32_t w, const Self&) {
  for (int32_t x = 0; x < w; ++x, s += 3, d += 2) Store16(d, uint16_t(Gray16Of8(s[2], s[1], s[0])));
}
void RGBTo32f(const uint8_t* s, uint8_t* d, int32_t w, const Self&) {
  for (int32_t x = 0; x < w; ++x, s += 3, d += 4) StoreF(d, GrayFOf8(s[2], s[1], s[0]));
}
void RGBToCMYKRow(const uint8_t* s, uint8_t* d, int32_t w, const Self&) { RGBRowToCMYK(s, d, w); }
void RGBToLabRow(const uint8_t* s, uint8_t* d, int32_t w, const Self&) { RGBRowToCIELab(s, d, w); }
IE_ROW_KERNEL void RGBTo48(const uint8_t* s, uint8_t* d, int32_t w, const Self&) {
  // Writing through a word pointer requires d to be aligned for uint16_t. The channel order turns
  // round as well, from blue first to red first.
  auto* o = reinterpret_cast<uint16_t*>(d);
  for (int32_t x = 0; x < w; ++x, s += 3, o += 3) {
    o[0] = uint16_t(s[2] * 257);
    o[1] = uint16_t(s[1] * 257);
    o[2] = uint16_t(s[0] * 257);
  }
}
IE_ROW_KERNEL void RGBToRGBA(const uint8_t* s, uint8_t* d, int32_t w, const Self&) {
  for (int32_t x = 0; x < w; ++x, s += 3, d += 4) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    d[3] = 255;
  }
}

// --- ieGray16 sources ---

IE_ROW_KERNEL void G16To8g(const uint8_t* s, uint8_t* d, int32_t w, const Self&) {
  // Keeping the high byte exactly undoes the widening by 257: 0xABAB gives 0xAB again.
  const auto* i = reinterpret_cast<const uint16_t*>(s);
  for (int32_t x = 0; x < w; ++x) d[x] = uint8_t(i[x] >> 8);
}
IE_ROW_KERNEL void G16To32f(const uint8_t* s, uint8_t* d, int32_t w, const Self&) {
  const auto* i = reinterpret_cast<const uint16_t*>(s);
  auto* o = reinterpret_cast<float*>(d);
  for (int32_t x = 0; x < w; ++x) o[x] = float(i[x] / 65535.0L);
}
IE_ROW_KERNEL void G16To24(const uint8_t* s, uint8_t* d, int32_t w, const Self&) {
  const auto* i = reinterpret_cast<const uint16_t*>(s);
  for (int32_t x = 0; x < w; ++x, d += 3) d[0] = d[1] = d[2] = uint8_t(i[x] >> 8);
}
IE_ROW_KERNEL void G16To48(const uint8_t* s, uint8_t* d, int32_t w, const Self&) {
  const auto* i = reinterpret_cast<const uint16_t*>(s);
  auto* o = reinterpret_cast<uint16_t*>(d);
  for (int32_t x = 0; x < w; ++x, o += 3) o[0] = o[1] = o[2] = i[x];
}
IE_ROW_KERNEL void G16ToRGBA(const uint8_t* s, uint8_t* d, int32_t w, const Self&) {
  const auto* i = reinterpret_cast<const uint16_t*>(s);
  for (int32_t x = 0; x < w; ++x, d += 4) {
    d[0] = d[1] = d[2] = uint8_t(i[x] >> 8);
    d[3] = 255;
  }
}

// --- ie32f sources (clamped to the target's range) ---

IE_ROW_KERNEL void FTo8g(const uint8_t* s, uint8_t* d, int32_t w, const Self&) {
  const auto* f = reinterpret_cast<const float*>(s);
  for (int32_t x = 0; x < w; ++x) d[x] = FloatTo8(f[x]);
}
IE_ROW_KERNEL void FTo16(const uint8_t* s, uint8_t* d, int32_t w, const Self&) {
  const auto* f = reinterpret_cast<const float*>(s);
  auto* o = reinterpret_cast<uint16_t*>(d);
  for (int32_t x = 0; x < w; ++x) o[x] = FloatTo16(f[x]);
}
IE_ROW_KERNEL void FTo24(const uint8_t* s, uint8_t* d, int32_t w, const Self&) {
  const auto* f = reinterpret_cast<const float*>(s);
  for (int32_t x = 0; x < w; ++x, d += 3) d[0] = d[1] = d[2] = FloatTo8(f[x]);
}
IE_ROW_KERNEL void FTo48(const uint8_t* s, uint8_t* d, int32_t w, const Self&) {
  const auto* f = reinterpret_cast<const float*>(s);
  auto* o = reinterpret_cast<uint16_t*>(d);
  for (int32_t x = 0; x < w; ++x, o += 3) o[0] = o[1] = o[2] = FloatTo16(f[x]);
}
IE_ROW_KERNEL void FToRGBA(const uint8_t* s, uint8_t* d, int32_t w, const Self&) {
  const auto* f = reinterpret_cast<const float*>(s);
  for (int32_t x = 0; x < w; ++x, d += 4) {
    d[0] = d[1] = d[2] = FloatTo8(f[x]);
    d[3] = 255;
  }
}

// --- ieRGB48 sources (words red, green, blue) ---

IE_ROW_KERNEL void W48To8g(const uint8_t* s, uint8_t* d, int32_t w, const Self&) {
  // The words are cut to bytes before weighting, so a picture widened by RGBTo48 gets the same
  // gray as RGBTo8g gives its original.
  const uint32_t wr = uint32_t(GrayWeightRed), wg = uint32_t(GrayWeightGreen), wb = uint32_t(GrayWeightBlue);
  const auto* i = reinterpret_cast<const uint16_t*>(s);
  for (int32_t x = 0; x < w; ++x, i += 3)
    d[x] = uint8_t(((i[0] >> 8) * wr + (i[1] >> 8) * wg + (i[2] >> 8) * wb) / 100);
}
IE_ROW_KERNEL void W48To16(const uint8_t* s, uint8_t* d, int32_t w, const Self&) {
  const auto* i = reinterpret_cast<const uint16_t*>(s);
  auto* o = reinterpret_cast<uint16_t*>(d);
  for (int32_t x = 0; x < w; ++x, i += 3) o[x] = uint16_t(Gray16Of16(i[0], i[1], i[2]));
}
IE_ROW_KERNEL void W48To32f(const uint8_t* s, uint8_t* d, int32_t w, const Self&) {
  const auto* i = reinterpret_cast<const uint16_t*>(s);
  auto* o = reinterpret_cast<float*>(d);
  for (int32_t x = 0; x < w; ++x, i += 3) o[x] = GrayFOf16(i[0], i[1], i[2]);
}
IE_ROW_KERNEL void W48To24(const uint8_t* s, uint8_t* d, int32_t w, const Self&) {
  const auto* i = reinterpret_cast<const uint16_t*>(s);
  for (int32_t x = 0; x < w; ++x, i += 3, d += 3) {
    d[0] = uint8_t(i[2] >> 8);
    d[1] = uint8_t(i[1] >> 8);
    d[2] = uint8_t(i[0] >> 8);
  }
}
IE_ROW_KERNEL void W48ToRGBA(const uint8_t* s, uint8_t* d, int32_t w, const Self&) {
  const auto* i = reinterpret_cast<const uint16_t*>(s);
  for (int32_t x = 0; x < w; ++x, i += 3, d += 4) {
    d[0] = uint8_t(i[2] >> 8);
    d[1] = uint8_t(i[1] >> 8);
    d[2] = uint8_t(i[0] >> 8);
    d[3] = 255;
  }
}

// --- colour spaces and RGBA ---

void CMYKTo24(const uint8_t* s, uint8_t* d, int32_t w, const Self&) { CMYKRowToRGB(s, d, w); }
void LabTo24(const uint8_t* s, uint8_t* d, int32_t w, const Self&) { CIELabRowToRGB(s, d, w); }
// Alpha is dropped, not blended: a transparent pixel keeps its stored colour.
IE_ROW_KERNEL void RGBATo24(const uint8_t* s, uint8_t* d, int32_t w, const Self&) {
  for (int32_t x = 0; x < w; ++x, s += 4, d += 3) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
  }
}

// The direct kernel from ie24RGB to `to`.
Self::Kernel FromRGB(TIEPixelFormat to) {
  // Serves both as the direct choice for ie24RGB sources and as the second step of a two-step
  // conversion.
  switch (to) {
    case ie8g:
      return RGBTo8g;
    case ieGray16:
      return RGBTo16;
    case ie32f:
      return RGBTo32f;
    case ieCMYK:
      return RGBToCMYKRow;
    case ieRGB48:
      return RGBTo48;
    case ieCIELab:
      return RGBToLabRow;
    case ieRGBA32:
      return RGBToRGBA;
    default:
      return nullptr;
  }
}

}  // namespace

// Chooses the kernels for one pair of formats. The old choice and table are cleared first, so a
// converter can be prepared again for another pair.
bool TRowConverter::Prepare(TIEPixelFormat from, TIEPixelFormat to, const TRGB* palette) {
  first_ = second_ = nullptr;
  Lut.clear();
  LutStride = 0;
  // Equal formats are refused, so a plain copy is up to the caller. ie1g and ie8p targets are
  // refused too, as they need a threshold, a dither or a palette search.
  if (from == to || from == ieNoFormat || to == ieNoFormat || to == ie1g || to == ie8p) return false;
  // The cast to unsigned makes a negative value fail the same test as one that is too large.
  if (static_cast<unsigned>(from) >= kPixelFormatCount || static_cast<unsigned>(to) >= kPixelFormatCount) return false;
  const bool grayTarget = to == ie8g || to == ieGray16 || to == ie32f;
  const bool rgbTarget = to == ie24RGB || to == ieRGB48 || to == ieRGBA32;
  const int32_t n = PixelBytes(to);

  switch (from) {
    case ie1g:
    case ie8g:
      // ieCMYK and ieCIELab targets leave the switch here and take the route through ie24RGB.
      if (!grayTarget && !rgbTarget) break;
      LutStride = n;
      if (from == ie1g) {
        Lut.assign(size_t(2 * n), 0);
        EncodeGray(to, 0, 0, 0.0f, Lut.data());
        EncodeGray(to, 255, 65535, 1.0f, Lut.data() + n);
      } else {
        // One entry for each possible byte, so no source value can index past the table.
        Lut.assign(size_t(256 * n), 0);
        for (int v = 0; v < 256; ++v)
          EncodeGray(to, uint8_t(v), uint16_t(v * 257), float(v / 255.0L), Lut.data() + v * n);
      }
      first_ = LutKernel(n, from == ie1g);
      return true;
    case ie8p:
      if (!palette || (!grayTarget && !rgbTarget)) break;
      LutStride = n;
      Lut.assign(size_t(256 * n), 0);
      // Reads 256 palette entries, whatever number the picture uses. The colours are encoded now,
      // so a later palette change needs a new Prepare.
      for (int v = 0; v < 256; ++v) EncodeColor(to, palette[v], Lut.data() + v * n);
      first_ = LutKernel(n, false);
      return true;
    case ieGray16:
      first_ = to == ie8g       ? G16To8g
               : to == ie32f    ? G16To32f
               : to == ie24RGB  ? G16To24
               : to == ieRGB48  ? G16To48
               : to == ieRGBA32 ? G16ToRGBA
                                : nullptr;
      break;
    case ie24RGB:
      first_ = FromRGB(to);
      // Returns at once, since a detour through ie24RGB makes no sense when that is already the
      // source.
      return first_ != nullptr;
    case ie32f:
      first_ = to == ie8g       ? FTo8g
               : to == ieGray16 ? FTo16
               : to == ie24RGB  ? FTo24
               : to == ieRGB48  ? FTo48
               : to == ieRGBA32 ? FToRGBA
                                : nullptr;
      break;
    case ieCMYK:
      first_ = to == ie24RGB ? CMYKTo24 : nullptr;
      break;
    case ieRGB48:
      first_ = to == ie8g       ? W48To8g
               : to == ieGray16 ? W48To16
               : to == ie32f    ? W48To32f
               : to == ie24RGB  ? W48To24
               : to == ieRGBA32 ? W48ToRGBA
                                : nullptr;
      break;
    case ieCIELab:
      first_ = to == ie24RGB ? LabTo24 : nullptr;
      break;
    case ieRGBA32:
      first_ = to == ie24RGB ? RGBATo24 : nullptr;
      break;
    default:
      return false;
  }
  if (first_) return true;
  // No direct kernel: through a row of ie24RGB.
  TRowConverter toRGB;
  if (!toRGB.Prepare(from, ie24RGB, palette)) return false;
  first_ = toRGB.first_;
  // first_ looks up Lut in the converter that Run passes, which is this one, so the table must
  // move here along with the kernel. For ie8g to ieCMYK that is 256 entries of 3 bytes, followed
  // by RGBToCMYKRow.
  Lut = std::move(toRGB.Lut);
  LutStride = toRGB.LutStride;
  second_ = FromRGB(to);
  return second_ != nullptr;
}

// Prepares for one gray byte per pixel from any source that Prepare can bring to ie8g, and also
// accepts ie8g itself, which Prepare refuses as equal formats.
bool TRowConverter::PrepareGray(TIEPixelFormat from, const TRGB* palette) {
  if (from == ie8g) {
    first_ = [](const uint8_t* s, uint8_t* d, int32_t w, const Self&) { std::memcpy(d, s, size_t(w)); };
    second_ = nullptr;
    Lut.clear();
    return true;
  }
  if (from == ie24RGB) {
    first_ = RGBTo8g;
    second_ = nullptr;
    Lut.clear();
    return true;
  }
  return Prepare(from, ie8g, palette);
}

// The two-step case writes to scratch_, so threads must not share one converter. The width must
// not be negative.
void TRowConverter::Run(const uint8_t* src, uint8_t* dst, int32_t width) {
  if (!second_) {
    first_(src, dst, width, *this);
    return;
  }
  // The scratch row only grows, so rows of the same width reuse it without allocating again.
  if (scratch_.size() < size_t(width) * 3) scratch_.resize(size_t(width) * 3);
  first_(src, scratch_.data(), width, *this);
  second_(scratch_.data(), dst, width, *this);
}

// Writes (width + 7) / 8 bytes, leftmost pixel in the highest bit, a set bit meaning white. y only
// selects the matrix row, so passing the true row number keeps the pattern continuous from row to
// row.
IE_ROW_KERNEL void GrayRowTo1BitOrdered(const uint8_t* gray, uint8_t* bits, int32_t width, int32_t y) {
  uint8_t limit[8];
  for (int k = 0; k < 8; ++k) limit[k] = kOrderedDitherMatrix[k][y & 7];
  // Maps 0..255 to 0..64. The extra step from 252 up gives 64, which exceeds even limit 63, so
  // white is always set, while level 0 never exceeds limit 0, so black stays clear. Gray 128 gives
  // 32 and sets half of the cells.
  auto level = [](uint8_t g) { return uint32_t(g >> 2) + uint32_t(g >= 252); };
  const int32_t whole = width >> 3;
  for (int32_t i = 0; i < whole; ++i, gray += 8) {
    uint32_t b = 0;
    for (int k = 0; k < 8; ++k) b = (b << 1) | uint32_t(level(gray[k]) > limit[k]);
    bits[i] = uint8_t(b);
  }
  // The remaining pixels start at a multiple of 8, so limit[0] fits the first of them. The shift
  // moves them to the high end and leaves the unused bits zero: width 10 leaves 2 pixels, and two
  // set bits become 0xC0.
  if (const int32_t rest = width & 7) {
    uint32_t b = 0;
    for (int k = 0; k < rest; ++k) b = (b << 1) | uint32_t(level(gray[k]) > limit[k]);
    bits[whole] = uint8_t(b << (8 - rest));
  }
}
