/*
 * Converts rows of pixels between the bitmap's blue, green, red, alpha bytes and red, green, blue
 * samples, interleaved or one plane at a time. Most Row functions at the end pick a vector kernel
 * or a plain loop by one processor test, and both give the same pixels. A vector kernel does whole
 * blocks, then hands the remaining pixels, with its pointers already moved on, to the plain loop.
 * The functions with Into in their names leave destination bytes they have no sample for as they
 * were, so the caller fills those.
 */
#include "pluginhost/rowshuffle.h"

#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#define LF_ROWSHUFFLE_SSSE3 1
#endif

namespace lf {

namespace {

// memcpy because rows of 3-byte samples put words at odd addresses, where a plain uint32_t access
// would be undefined.
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Four pixels a step, as 32-bit words: a pixel read as a little-endian word
// is B | G << 8 | R << 16 | A << 24; its byte swap shifted down is the three
// samples R | G << 8 | B << 16.
void BgraToRgbWords(const uint8_t* src, uint8_t* dst, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4, src += 16, dst += 12) {
    const uint32_t q0 = __builtin_bswap32(Load32(src)) >> 8, q1 = __builtin_bswap32(Load32(src + 4)) >> 8;
    const uint32_t q2 = __builtin_bswap32(Load32(src + 8)) >> 8, q3 = __builtin_bswap32(Load32(src + 12)) >> 8;
    // Twelve samples packed in three words, low byte first: R0 G0 B0 R1, then G1 B1 R2 G2, then B2
    // R3 G3 B3. The shifts push out what the neighbouring word already holds.
    Store32(dst, q0 | q1 << 24);
    Store32(dst + 4, q1 >> 8 | q2 << 16);
    Store32(dst + 8, q2 >> 16 | q3 << 8);
  }
  // Zero to three pixels are left; going by bytes keeps the writes inside 3n.
  for (; i < n; ++i, src += 4, dst += 3) {
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = src[0];
  }
}

void RgbIntoBgraWords(const uint8_t* src, uint8_t* dst, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4, src += 12, dst += 16) {
    const uint32_t w0 = Load32(src), w1 = Load32(src + 4), w2 = Load32(src + 8);
    // The reverse of the packing above: pixel 1 takes R1 from the top of w0 and G1, B1 from the
    // low half of w1. Each q ends with a zero top byte.
    const uint32_t q[4] = {w0 & 0xFFFFFFu, w0 >> 24 | (w1 & 0xFFFFu) << 8, w1 >> 16 | (w2 & 0xFFu) << 16, w2 >> 8};
    // With R, G, B = 0x11, 0x22, 0x33, q is 0x00332211 and becomes 0x00112233; or-ing in a kept
    // alpha of 0x80 gives 0x80112233.
    for (int k = 0; k < 4; ++k)
      Store32(dst + 4 * k, (Load32(dst + 4 * k) & 0xFF000000u) | __builtin_bswap32(q[k]) >> 8);
  }
  for (; i < n; ++i, src += 3, dst += 4) {
    dst[2] = src[0];
    dst[1] = src[1];
    dst[0] = src[2];
  }
}

// Red, green, blue, x as a word is R | G << 8 | B << 16 | x << 24; its
// byte swap shifted down is B | G << 8 | R << 16.
void RgbxIntoBgraWords(const uint8_t* src, uint8_t* dst, size_t n) {
  size_t i = 0;
  // Written as i + 1 < n rather than i < n - 1, which would wrap round for n = 0.
  for (; i + 1 < n; ++i, src += 4, dst += 4)
    Store32(dst, (Load32(dst) & 0xFF000000u) | __builtin_bswap32(Load32(src)) >> 8);
  for (; i < n; ++i, src += 4, dst += 4) {  // the last pixel's fourth byte is not read
    dst[2] = src[0];
    dst[1] = src[1];
    dst[0] = src[2];
  }
}

// Green and alpha keep their places while red and blue trade theirs: 0x44332211 becomes
// 0x44112233. Alpha comes from the source here.
void RgbaToBgraWords(const uint8_t* src, uint8_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i, src += 4, dst += 4) {
    const uint32_t v = Load32(src);
    Store32(dst, (v & 0xFF00FF00u) | (v >> 16 & 0xFFu) | (v & 0xFFu) << 16);
  }
}

void PlaneIntoBgraBytes(const uint8_t* src, uint8_t* dst, size_t n, int byte) {
  dst += byte;
  for (size_t i = 0; i < n; ++i, dst += 4) *dst = src[i];
}

#ifdef LF_ROWSHUFFLE_SSSE3
// Sixteen pixels a step with byte shuffles: four 16-byte loads give four
// 12-byte sample groups, joined into three 16-byte stores.
__attribute__((target("ssse3"))) void BgraToRgbSsse3(const uint8_t* src, uint8_t* dst, size_t n) {
  // An index of -1 makes a zero byte, so each group has its 12 samples below four zeros and can be
  // or-ed with its neighbour.
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  size_t i = 0;
  for (; i + 16 <= n; i += 16, src += 64, dst += 48) {
    const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), order);
    const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16)), order);
    const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32)), order);
    const __m128i d = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48)), order);
    // The stores split the groups as 12 + 4, 8 + 8 and 4 + 12 bytes, exactly 48 in all, so nothing
    // is written past the block.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_or_si128(a, _mm_slli_si128(b, 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
  }
  BgraToRgbWords(src, dst, n - i);
}

__attribute__((target("ssse3"))) void RgbIntoBgraSsse3(const uint8_t* src, uint8_t* dst, size_t n) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
  const __m128i alpha = _mm_set1_epi32(int32_t(0xFF000000u));
  size_t i = 0;
  for (; i + 16 <= n; i += 16, src += 48, dst += 64) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
    // Group k starts at sample byte 12k: the two alignments fetch bytes 12 to 27 and 24 to 39.
    // Loading straight from src + 36 would read four bytes past the block. The top four bytes of a
    // group are surplus, and `order` does not pick them.
    const __m128i groups[4] = {v0, _mm_alignr_epi8(v1, v0, 12), _mm_alignr_epi8(v2, v1, 8), _mm_srli_si128(v2, 4)};
    for (int k = 0; k < 4; ++k) {
      auto* out = reinterpret_cast<__m128i*>(dst + 16 * k);
      const __m128i kept = _mm_and_si128(_mm_loadu_si128(out), alpha);
      _mm_storeu_si128(out, _mm_or_si128(_mm_shuffle_epi8(groups[k], order), kept));
    }
  }
  RgbIntoBgraWords(src, dst, n - i);
}

// Four pixels a step; the loop leaves at least one pixel to the word loop,
// so that no 16-byte load reaches past the last pixel's blue sample.
__attribute__((target("ssse3"))) void RgbxIntoBgraSsse3(const uint8_t* src, uint8_t* dst, size_t n) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1);
  const __m128i alpha = _mm_set1_epi32(int32_t(0xFF000000u));
  size_t i = 0;
  // For n = 8 this runs once and leaves four pixels, not zero, because the test is strict.
  for (; i + 4 < n; i += 4, src += 16, dst += 16) {
    auto* out = reinterpret_cast<__m128i*>(dst);
    const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), order);
    _mm_storeu_si128(out, _mm_or_si128(v, _mm_and_si128(_mm_loadu_si128(out), alpha)));
  }
  RgbxIntoBgraWords(src, dst, n - i);
}

__attribute__((target("ssse3"))) void RgbaToBgraSsse3(const uint8_t* src, uint8_t* dst, size_t n) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  size_t i = 0;
  for (; i + 4 <= n; i += 4, src += 16, dst += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), order));
  RgbaToBgraWords(src, dst, n - i);
}

// Sixteen samples a step, spread into four groups of four pixels.
__attribute__((target("ssse3"))) void PlaneIntoBgraSsse3(const uint8_t* src, uint8_t* dst, size_t n, int byte) {
  alignas(16) int8_t spread[4][16];
  // For byte = 2 and k = 1, positions 2, 6, 10 and 14 take samples 4, 5, 6 and 7; the other
  // positions become zero.
  for (int k = 0; k < 4; ++k)
    for (int b = 0; b < 16; ++b) spread[k][b] = int8_t(b % 4 == byte ? 4 * k + b / 4 : -1);
  // Clears just the target byte, 0xFF00FFFF for byte = 2. A `byte` outside 0 to 3 would make the
  // shift invalid.
  const __m128i keep = _mm_set1_epi32(int32_t(~(0xFFu << (8 * byte))));
  size_t i = 0;
  for (; i + 16 <= n; i += 16, src += 16, dst += 64) {
    const __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    for (int k = 0; k < 4; ++k) {
      auto* out = reinterpret_cast<__m128i*>(dst + 16 * k);
      const __m128i placed = _mm_shuffle_epi8(samples, _mm_load_si128(reinterpret_cast<const __m128i*>(spread[k])));
      _mm_storeu_si128(out, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(out), keep), placed));
    }
  }
  PlaneIntoBgraBytes(src, dst, n - i, byte);
}

// Set during static initialization; a call made before that reads false and takes the plain loop.
// The vector kernels are compiled for SSSE3 by their own attribute, so they must be reached only
// through this test.
const bool kHaveSsse3 = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
#endif

}  // namespace

// The shuffle kernel where the processor has it, else the word loop.
#ifdef LF_ROWSHUFFLE_SSSE3
#define LF_FASTEST(shuffle, words) (kHaveSsse3 ? shuffle : words)
#else
// The first argument is dropped here, so the vector kernels need not exist on other processors.
#define LF_FASTEST(shuffle, words) words
#endif

void BgraToRgbRow(const uint8_t* src, uint8_t* dst, size_t n) {
  LF_FASTEST(BgraToRgbSsse3, BgraToRgbWords)(src, dst, n);
}

void RgbIntoBgraRow(const uint8_t* src, uint8_t* dst, size_t n) {
  LF_FASTEST(RgbIntoBgraSsse3, RgbIntoBgraWords)(src, dst, n);
}

void RgbxIntoBgraRow(const uint8_t* src, uint8_t* dst, size_t n) {
  LF_FASTEST(RgbxIntoBgraSsse3, RgbxIntoBgraWords)(src, dst, n);
}

void RgbaToBgraRow(const uint8_t* src, uint8_t* dst, size_t n) {
  LF_FASTEST(RgbaToBgraSsse3, RgbaToBgraWords)(src, dst, n);
}

void PlaneIntoBgraRow(const uint8_t* src, uint8_t* dst, size_t n, int byte) {
  LF_FASTEST(PlaneIntoBgraSsse3, PlaneIntoBgraBytes)(src, dst, n, byte);
}

// Has no vector version, since the distance between samples is known only at run time. Only three
// bytes of each source pixel are read, so a step of 4 skips the fourth, and alpha is set rather
// than kept.
void RgbToBgraRow(const uint8_t* src, int32_t srcStep, uint8_t* dst, size_t n) {
  for (size_t k = 0; k < n; ++k, src += srcStep, dst += 4) {
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = src[0];
    dst[3] = 0xFF;
  }
}

}  // namespace lf
