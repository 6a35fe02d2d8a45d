/*
 * Supplies small helpers for the imaging code: integer rounding, colour conversion, bit and byte
 * shuffling, row lengths, powers, plane geometry and an index-based sort. They work on values or
 * on buffers that the caller owns and must size; the data kept here is two constant tables and one
 * process-wide mutex. The row length functions all end in CalcRowLen64, and IEPower and FastPower
 * share IntPowerExt for whole exponents.
 */
#include "imagemodel/iehelpers.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "imagemodel/iebitmap.h"

// The mutex is built on first use, which the language makes thread-safe, so it also works during
// static initialisation. It is not recursive: a thread that holds it must not lock it again.
std::mutex& GlobalCriticalSection() {
  static std::mutex lock;
  return lock;
}

// Truncates toward zero, then steps up only when a positive fraction was cut off: 2.1 gives 3,
// -2.1 gives -2. The truncated value must fit 32 bits.
int32_t CeilInt(long double x) {
  long double t = std::trunc(x);
  int32_t r = static_cast<int32_t>(t);
  return (x - t) > 0 ? r + 1 : r;
}

// Mirror of CeilInt: only a negative remainder steps down, so -2.1 gives -3 and 2.1 gives 2.
int32_t FloorInt(long double x) {
  long double t = std::trunc(x);
  int32_t r = static_cast<int32_t>(t);
  return (x - t) < 0 ? r - 1 : r;
}

void OrderCorners(int32_t& x1, int32_t& y1, int32_t& x2, int32_t& y2) {
  if (x1 > x2) ISwap(x1, x2);
  if (y1 > y2) ISwap(y1, y2);
}

// Exchanges the lowest and third bytes, so 0x112233 becomes 0x332211. The top byte is dropped,
// which keeps the result non-negative and thus a plain colour for ColorToRGB.
TColor TRGB2TColor(uint32_t packedRGB) {
  return static_cast<TColor>(((packedRGB & 0xFF) << 16) | (packedRGB & 0xFF00) | ((packedRGB >> 16) & 0xFF));
}

namespace {

// Default values of the window system's colours, by index (the low byte of
// a negative colour value).
constexpr uint32_t kSystemColors[] = {
    0xC8D0D4, 0xA56E3A, 0x6A240A, 0x808080, 0xF0F0F0, 0xFFFFFF, 0x000000, 0x000000, 0x000000, 0xFFFFFF, 0xD4D0C8,
    0xD4D0C8, 0x808080, 0x6A240A, 0xFFFFFF, 0xF0F0F0, 0xA0A0A0, 0x808080, 0x000000, 0xC8D0D4, 0xFFFFFF, 0x404040,
    0xE3E3E3, 0x000000, 0xE1FFFF, 0xB5B5B5, 0x800000, 0xF0CAA6, 0xC0C0C0, 0xFF9933, 0xF0F0F0,
};

}  // namespace

// Non-negative values are already plain colours. A negative one selects a table entry by its low
// byte: 0xFF000005 takes entry 5, 0xFFFFFF. An index past the table gives black.
TColor ColorToRGB(TColor color) {
  if (color >= 0) return color;
  const uint32_t index = static_cast<uint32_t>(color) & 0xFF;
  // Stored as blue-green-red words (TColor order: red in the low byte).
  if (index < std::size(kSystemColors)) {
    const uint32_t bgr = kSystemColors[index];
    return static_cast<TColor>(bgr);
  }
  return 0;
}

void TColor2TRGB(TColor color, TRGB& out) {
  const uint32_t c = static_cast<uint32_t>(ColorToRGB(color));
  out.r = uint8_t(c);
  out.g = uint8_t(c >> 8);
  out.b = uint8_t(c >> 16);
}

TRGB TColor2TRGB(TColor color) {
  TRGB c;
  TColor2TRGB(color, c);
  return c;
}

namespace {

// Built at compile time: bit b of the index sets bit 7 - b of the entry, so entry 0x06 is 0x60.
struct ReverseTable {
  uint8_t v[256];
  constexpr ReverseTable() : v() {
    for (int i = 0; i < 256; ++i) {
      int r = 0;
      for (int b = 0; b < 8; ++b)
        if (i & (1 << b)) r |= 0x80 >> b;
      v[i] = uint8_t(r);
    }
  }
};
constexpr ReverseTable kReverse;

}  // namespace

void ReverseBitsByte(uint8_t& b) { b = kReverse.v[b]; }

void ReverseBitsDWord(uint32_t& v) {
  v = Swap32(v);
  // These three steps exchange neighbouring bits, then pairs, then nibbles, which reverses the
  // bits inside each byte; the byte order was handled by Swap32 above.
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
}

// Counts the run of ones that starts at the lowest set bit: 0xF800 gives 5, 0x07E0 gives 6. A gap
// ends the count, so 0x0B gives 2. Zero returns early because __builtin_ctz is undefined for it.
int32_t BitFieldWidth(uint32_t mask) {
  if (mask == 0) return 0;
  mask >>= __builtin_ctz(mask);
  int32_t n = 0;
  while (mask & 1) {
    ++n;
    mask >>= 1;
  }
  return n;
}

// Smallest k with 2^k >= n: 8 gives 3, 9 gives 4, 1 gives 0. Zero has no answer and returns -1,
// which also keeps it from __builtin_clz.
int32_t BitsNeeded(uint32_t n) {
  if (n == 0) return -1;
  const int32_t high = 31 - __builtin_clz(n);
  return (n & (n - 1)) == 0 ? high : high + 1;
}

// Rounds the row's bits up to whole units of align bits and answers bytes: 10 pixels of 24 bits
// are 240 bits, or 8 units of 32, hence 32 bytes. The product is formed in 64 bits so that wide
// rows do not overflow.
int64_t CalcRowLen64(int64_t width, int32_t bpp, int32_t align) {
  const int64_t bits = width * bpp;
  if (align == 32) return ((bits + 31) / 32) * 4;
  if (align <= 0) return 0;
  return int64_t(align / 8) * ((bits + align - 1) / align);
}

// Only for rows whose length fits 32 bits; sizes not yet checked belong in CalcRowLen64.
int32_t CalcRowLen(int32_t width, int32_t bpp, int32_t align) {
  return static_cast<int32_t>(CalcRowLen64(width, bpp, align));
}

int32_t VclPixelFormatBits(TVclPixelFormat pf) {
  switch (pf) {
    case pf1bit:
      return 1;
    case pf4bit:
      return 4;
    case pf8bit:
      return 8;
    case pf15bit:
      return 15;
    case pf16bit:
      return 16;
    case pf24bit:
      return 24;
    case pf32bit:
      return 32;
    default:
      return 0;
  }
}

int32_t VclRowLen(int32_t width, TVclPixelFormat pf) { return CalcRowLen(width, VclPixelFormatBits(pf), 32); }

void CopyBits(uint8_t* dest, const uint8_t* source, int32_t destBitPos, int32_t sourceBitPos, int32_t count,
              int32_t sourceBytes) {
  if (count < 1 || destBitPos < 0 || sourceBitPos < 0) return;
  // With both positions and the count on byte boundaries, whole bytes can be moved. What lies
  // beyond sourceBytes is written as zeros, as in the bitwise path below.
  if ((count & 7) == 0 && (destBitPos & 7) == 0 && (sourceBitPos & 7) == 0) {
    const int64_t first = sourceBitPos >> 3;
    const int64_t want = count >> 3;
    const int64_t have = std::max<int64_t>(0, std::min<int64_t>(want, int64_t(sourceBytes) - first));
    if (have > 0) std::memmove(dest + (destBitPos >> 3), source + first, size_t(have));
    if (want > have) std::memset(dest + (destBitPos >> 3) + have, 0, size_t(want - have));
    return;
  }
  auto byteAt = [&](int64_t i) -> uint32_t { return i < sourceBytes ? source[i] : 0u; };
  int64_t src = sourceBitPos;
  int64_t dst = destBitPos;
  int64_t remaining = count;
  // Each pass fills the rest of one destination byte. Ten bits to position 3 go as 5 bits under
  // mask 0x1F, then 5 bits under mask 0xF8 of the next byte; bits outside the mask keep their old
  // value.
  while (remaining > 0) {
    const int32_t dOff = int32_t(dst & 7);
    const int32_t n = int32_t(std::min<int64_t>(8 - dOff, remaining));
    const int64_t si = src >> 3;
    const int32_t shift = int32_t(src & 7);
    // The next 8 source bits, most significant first.
    const uint32_t v = (((byteAt(si) << 8) | byteAt(si + 1)) << shift >> 8) & 0xFF;
    const uint32_t mask = (0xFFu >> dOff) & (0xFFu << (8 - dOff - n)) & 0xFF;
    uint8_t& d = dest[dst >> 3];
    d = uint8_t((d & ~mask) | ((v >> dOff) & mask));
    src += n;
    dst += n;
    remaining -= n;
  }
}

void SwapRBRow(uint8_t* row, int32_t count) {
  for (int32_t i = 0; i < count; ++i, row += 3) std::swap(row[0], row[2]);
}

void CopySwapRBRow(uint8_t* dest, const uint8_t* source, int32_t count) {
  // Two pixels a word while eight bytes remain on both sides: a byte at a
  // time, the loads and stores of three bytes a pixel are the whole cost.
  // The word's last two bytes (the next pixel's first two) are written as
  // read; the next step writes them again.
  if constexpr (std::endian::native == std::endian::little) {
    // The loop needs 3 pixels (9 bytes) because it touches 8 bytes while advancing 6. With count 5
    // it runs twice and leaves one pixel to the byte loop.
    for (; count >= 3; count -= 2, dest += 6, source += 6) {
      uint64_t v;
      std::memcpy(&v, source, 8);
      v = ((v >> 16) & 0x00000000FF0000FFull) | (v & 0xFFFF00FF0000FF00ull) | ((v << 16) & 0xFF0000FF0000ull);
      std::memcpy(dest, &v, 8);
    }
  }
  for (int32_t i = 0; i < count; ++i, dest += 3, source += 3) {
    dest[0] = source[2];
    dest[1] = source[1];
    dest[2] = source[0];
  }
}

void SwapRBRow48(uint16_t* row, int32_t count) {
  for (int32_t i = 0; i < count; ++i, row += 3) std::swap(row[0], row[2]);
}

void SwapRBPalette(uint8_t* palette, int32_t count) { SwapRBRow(palette, count); }

void InvertBytes(uint8_t* buffer, int64_t count) {
  for (int64_t i = 0; i < count; ++i) buffer[i] = uint8_t(~buffer[i]);
}

void InvertAllRows(TIEBitmap& bitmap) {
  const int32_t h = bitmap.GetHeight();
  // The full row length is used, so padding bytes are inverted along with the pixels.
  const int32_t len = bitmap.GetRowLen();
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = static_cast<uint8_t*>(bitmap.GetScanline(y));
    if (row) InvertBytes(row, len);
  }
}

bool SameGUID(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 16) == 0; }

char16_t* CopyWideString(char16_t* dest, const char16_t* source) {
  char16_t* d = dest;
  while ((*d++ = *source++) != 0) {
  }
  return dest;
}

// Square and multiply: exponent 5 (binary 101) multiplies base and base^4 into the result. A
// negative n is widened before negation, since -2147483648 has no positive 32-bit counterpart, and
// the reciprocal is taken last.
long double IntPowerExt(int32_t n, long double base) {
  uint64_t e = n < 0 ? uint64_t(-int64_t(n)) : uint64_t(n);
  long double result = 1.0L;
  long double b = base;
  while (e) {
    if (e & 1) result *= b;
    b *= b;
    e >>= 1;
  }
  return n < 0 ? 1.0L / result : result;
}

long double IEPower(long double base, long double exponent) {
  if (exponent == 0) return 1.0L;
  if (base == 0 && exponent > 0) return 0.0L;
  // The range test must precede the cast. Other exponents go through the logarithm, which gives
  // NaN for a negative base.
  if (std::trunc(exponent) == exponent && std::fabs(exponent) <= 2147483647.0L)
    return IntPowerExt(static_cast<int32_t>(exponent), base);
  return std::exp(exponent * std::log(base));
}

// Computes 2^(bits * count) modulo 2^32: 3 and 2 give 64. The mask keeps the shift amount below
// 32, where it is defined.
int32_t ShlPower(int32_t bits, int32_t count) {
  if (count < 1) return 1;
  uint32_t r = 1;
  for (int32_t i = 0; i < count; ++i) r <<= (bits & 31);
  return static_cast<int32_t>(r);
}

long double FastPower(double base, double exponent) {
  if (std::fabs(exponent) < 2147483647.0 && exponent == std::nearbyint(exponent)) {
    const int32_t n = static_cast<int32_t>(std::nearbyint(exponent));
    // A zero base answers 0 for negative exponents too, so the reciprocals below never divide by
    // zero; IEPower differs there.
    if (base == 0) return n == 0 ? 1.0L : 0.0L;
    const long double b = base;
    switch (n) {
      case 0:
        return 1.0L;
      case 1:
        return b;
      case 2:
        return b * b;
      case -1:
        return 1.0L / b;
      case -2:
        return 1.0L / (b * b);
      default:
        return IntPowerExt(n, b);
    }
  }
  if (base == 0) return 0.0L;
  return std::exp(static_cast<long double>(exponent) * std::log(static_cast<long double>(base)));
}

bool PointInPolygon(int32_t x, int32_t y, std::span<const TPoint> points) {
  if (points.empty()) return false;
  bool inside = false;
  size_t j = points.size() - 1;
  for (size_t i = 0; i < points.size(); ++i) {
    const TPoint& pi = points[i];
    const TPoint& pj = points[j];
    // Half-open in y, so a vertex shared by two edges is not counted twice and a horizontal edge
    // is skipped before the division. Each crossing to the right of x toggles the answer. For a
    // square from 0 to 10, x = 0 is inside and x = 10 outside.
    if ((pi.y <= y && y < pj.y) || (pj.y <= y && y < pi.y)) {
      const double xc = double(int64_t(pj.x - pi.x) * int64_t(y - pi.y)) / double(pj.y - pi.y) + pi.x;
      if (x < xc) inside = !inside;
    }
    j = i;
  }
  return inside;
}

void FitSize(int32_t w, int32_t h, int32_t maxW, int32_t maxH, int32_t& outW, int32_t& outH) {
  if (w == 0 || h == 0) return;
  // The smaller ratio fits both sides and may also enlarge: 200 x 100 into 50 x 50 gives 50 x 25.
  // A side truncated to 0 becomes 1 below.
  const double f = DMin(double(maxW) / w, double(maxH) / h);
  outW = static_cast<int32_t>(std::trunc(w * f));
  outH = static_cast<int32_t>(std::trunc(h * f));
  if (outW == 0) outW = 1;
  if (outH == 0) outH = 1;
}

void CubicBezierPoints(TPoint p0, TPoint p1, TPoint p2, TPoint p3, std::vector<TPoint>& points, int32_t steps) {
  points.clear();
  if (steps < 1) return;
  points.reserve(size_t(steps));
  const double d = 1.0 / steps;
  // Starts one step in, so p0 is not among the points: 4 steps give t = 0.25, 0.5, 0.75 and 1, the
  // last being p3.
  double t = d;
  for (int32_t i = 0; i < steps; ++i, t += d) {
    const double t2 = t * t, t3 = t2 * t;
    const double b0 = 1 - 3 * t + 3 * t2 - t3;
    const double b1 = 3 * t - 6 * t2 + 3 * t3;
    const double b2 = 3 * t2 - 3 * t3;
    const double b3 = t3;
    points.push_back(TPoint{static_cast<int32_t>(std::nearbyint(p0.x * b0 + p1.x * b1 + p2.x * b2 + p3.x * b3)),
                            static_cast<int32_t>(std::nearbyint(p0.y * b0 + p1.y * b1 + p2.y * b2 + p3.y * b3))});
  }
}

namespace {

// Partitions by index, as the elements are reachable only through the callbacks. The left part is
// sorted by recursion, the right part by the outer loop. The swap callback must accept equal
// indexes, which occur when i meets j.
void QuickSortRange(int32_t lo, int32_t hi, const std::function<void(int32_t, int32_t)>& swap,
                    const std::function<int(int32_t, int32_t)>& compare) {
  int32_t i;
  do {
    i = lo;
    int32_t j = hi;
    int32_t p = (lo + hi) >> 1;
    do {
      while (compare(i, p) < 0) ++i;
      while (compare(j, p) > 0) --j;
      if (i <= j) {
        // The pivot is an index, so it has to follow its element when that is about to be swapped.
        if (i == p)
          p = j;
        else if (j == p)
          p = i;
        swap(i, j);
        ++i;
        --j;
      }
    } while (i <= j);
    if (lo < j) QuickSortRange(lo, j, swap, compare);
    lo = i;
  } while (i < hi);
}

}  // namespace

void IEQuickSort(int32_t count, const std::function<void(int32_t, int32_t)>& swap,
                 const std::function<int(int32_t, int32_t)>& compare) {
  if (count <= 0) return;
  QuickSortRange(0, count - 1, swap, compare);
}

// Negative factors and overflow both give -1, and -1 as a factor gives -1 again, so products can
// be chained and tested once at the end.
int64_t CheckedMul(int64_t a, int64_t b) {
  if (a < 0 || b < 0) return -1;
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return -1;
  return r;
}
