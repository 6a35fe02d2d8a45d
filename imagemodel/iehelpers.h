#pragma once
// Small free routines every part of the image code calls: rounding and
// clamping, colour records, 1-bit row access, byte and bit order, powers,
// geometry and a callback quicksort. None holds state but the gray weights.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "imagemodel/iedefs.h"
#include "platform/sysbitmap.h"

class TIEBitmap;

// --- rounding, clamping and selection ---
int32_t CeilInt(long double x);
int32_t FloorInt(long double x);
inline double DMin(double a, double b) { return b < a ? b : a; }
inline double DMax(double a, double b) { return b > a ? b : a; }
inline int32_t IMin(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t IMax(int32_t a, int32_t b) { return a > b ? a : b; }
// lo when v <= lo, else v when v < hi, else hi (a reversed range answers lo).
inline int32_t ILimit(int32_t v, int32_t lo, int32_t hi) { return v <= lo ? lo : (v < hi ? v : hi); }
inline int32_t BLimit(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
inline void ISwap(int32_t& a, int32_t& b) {
  int32_t t = a;
  a = b;
  b = t;
}
inline void BSwap(uint8_t& a, uint8_t& b) {
  uint8_t t = a;
  a = b;
  b = t;
}
void OrderCorners(int32_t& x1, int32_t& y1, int32_t& x2, int32_t& y2);
inline int32_t IfThenInt(bool c, int32_t a, int32_t b) { return c ? a : b; }
inline uint32_t IfThenValue(bool c, uint32_t a, uint32_t b) { return c ? a : b; }
inline double IfThenFloat(bool c, double a, double b) { return c ? a : b; }

// --- colour ---
inline void CreateRGB(uint8_t r, uint8_t g, uint8_t b, TRGB& out) { out = TRGB{b, g, r}; }
inline TRGB CreateRGB(uint8_t r, uint8_t g, uint8_t b) { return TRGB{b, g, r}; }
inline bool EqualRGB(const TRGB& a, const TRGB& b) { return a == b; }
// (R x GrayWeightRed + G x GrayWeightGreen + B x GrayWeightBlue) div 100.
inline int32_t GrayLevel(const TRGB& c) {
  return (c.r * GrayWeightRed + c.g * GrayWeightGreen + c.b * GrayWeightBlue) / 100;
}
// A TRGB passed by value as a word: blue in bits 0-7, red in 16-23.
inline uint32_t PackRGB(const TRGB& c) { return c.b | (c.g << 8) | (uint32_t(c.r) << 16); }
// Exchanges the outer bytes of a packed TRGB: red to bits 0-7.
TColor TRGB2TColor(uint32_t packedRGB);
inline TColor TRGB2TColor(const TRGB& c) { return TRGB2TColor(PackRGB(c)); }
// Resolves a system colour (negative value) first, then splits the bytes.
void TColor2TRGB(TColor color, TRGB& out);
TRGB TColor2TRGB(TColor color);
// The RGB value of a colour, with system colours resolved to their defaults.
TColor ColorToRGB(TColor color);

// --- bits, bytes and rows ---
inline bool GetPixelBit(const uint8_t* row, int32_t x) { return (row[x >> 3] & (0x80u >> (x & 7))) != 0; }
inline void SetPixelBit(uint8_t* row, int32_t x, int value) {
  const uint8_t mask = uint8_t(0x80u >> (x & 7));
  if (value)
    row[x >> 3] |= mask;
  else
    row[x >> 3] &= uint8_t(~mask);
}
void ReverseBitsByte(uint8_t& b);
void ReverseBitsDWord(uint32_t& v);
inline uint16_t Swap16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }
inline uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint16_t CondSwap16(uint16_t v, bool swap) { return swap ? Swap16(v) : v; }
inline uint32_t CondSwap32(uint32_t v, bool swap) { return swap ? Swap32(v) : v; }
int32_t BitFieldWidth(uint32_t mask);
int32_t BitsNeeded(uint32_t n);
// Bytes of a row of `width` pixels at `bpp` bits, padded to `align` bits.
// The 64-bit result never overflows for any 32-bit arguments.
int64_t CalcRowLen64(int64_t width, int32_t bpp, int32_t align);
// The 32-bit form used by the codecs; the caller keeps the product in range
// (a buffer's rows are at most kMaxImageSide x 48 bits wide).
int32_t CalcRowLen(int32_t width, int32_t bpp, int32_t align);

int32_t VclPixelFormatBits(TVclPixelFormat pf);
int32_t VclRowLen(int32_t width, TVclPixelFormat pf);

// Copies `count` bits from bit `sourceBitPos` of `source` to `dest` from
// bit `destBitPos` (bit 0 is the most significant bit of byte 0). Bits of
// `dest` outside the run keep their values. Only the first `sourceBytes`
// bytes of `source` are read; missing bytes read as 0.
void CopyBits(uint8_t* dest, const uint8_t* source, int32_t destBitPos, int32_t sourceBitPos, int32_t count,
              int32_t sourceBytes);
void SwapRBRow(uint8_t* row, int32_t count);
void CopySwapRBRow(uint8_t* dest, const uint8_t* source, int32_t count);
void SwapRBRow48(uint16_t* row, int32_t count);
void SwapRBPalette(uint8_t* palette, int32_t count);
void InvertBytes(uint8_t* buffer, int64_t count);
void InvertAllRows(TIEBitmap& bitmap);
bool SameGUID(const uint8_t* a, const uint8_t* b);
char16_t* CopyWideString(char16_t* dest, const char16_t* source);

// --- arithmetic and geometry ---
long double IEPower(long double base, long double exponent);
int32_t ShlPower(int32_t bits, int32_t count);
long double IntPowerExt(int32_t n, long double base);
long double FastPower(double base, double exponent);
inline bool PointInRect(int32_t x, int32_t y, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  return x1 <= x && x <= x2 && y1 <= y && y <= y2;
}
bool PointInPolygon(int32_t x, int32_t y, std::span<const TPoint> points);
void FitSize(int32_t w, int32_t h, int32_t maxW, int32_t maxH, int32_t& outW, int32_t& outH);
// The `steps` points of a cubic Bezier curve at t = 1/steps .. 1 (P0 itself
// is not emitted), rounded half to even.
void CubicBezierPoints(TPoint p0, TPoint p1, TPoint p2, TPoint p3, std::vector<TPoint>& points, int32_t steps);
// Sorts `count` items through two callbacks: compare(i, j) < 0, 0, > 0 and
// swap(i, j). The pivot is followed by index through its swaps.
void IEQuickSort(int32_t count, const std::function<void(int32_t, int32_t)>& swap,
                 const std::function<int(int32_t, int32_t)>& compare);

// --- checked size arithmetic ---
// a x b when it fits in int64 and neither is negative; -1 otherwise.
int64_t CheckedMul(int64_t a, int64_t b);
