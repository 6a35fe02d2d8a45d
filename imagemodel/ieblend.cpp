/*
 * Combines source pixels into destination pixels with one template instance per operation, picked
 * through two function arrays indexed by the operation's number. BlendOne works channel by
 * channel, copies a single channel, or goes through hue, saturation and luminance; rows of that
 * last kind take BlendHSLRow, which remembers its latest results. Formulas that are slow to
 * compute are read from 256 by 256 tables, each built from the same formula at first use. The
 * table for cosine interpolation is built from CosineTable, which must therefore be filled before
 * that first use.
 */
#include "imagemodel/ieblend.h"

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <utility>

#include "imagemodel/iehsl.h"

namespace {

std::array<int32_t, 256> MakeCosineTable() {
  std::array<int32_t, 256> t{};
  for (int i = 0; i < 256; ++i)
    t[size_t(i)] = int32_t(std::nearbyint(64.0 - 64.0 * std::cos(i * std::numbers::pi / 255.0)));
  return t;
}

}  // namespace

std::array<int32_t, 256> CosineTable = MakeCosineTable();

// Writes the same values again, so a blend table already built from CosineTable still agrees with
// it.
void InitCosineTable() { CosineTable = MakeCosineTable(); }

namespace {

inline int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Soft light in floating point, one channel.
int SoftLightFloat(int s, int d) {
  const double a = s / 255.0;
  const double b = d / 255.0;
  // Below half strength the result is a weighted mix of b squared and b, which darkens; from half
  // strength up it mixes b with its square root, which brightens. With s = 255 and d = 64 only the
  // root counts: sqrt(0.251) x 255, truncated to 127.
  const double r = a < 0.5 ? b * b * (1 - 2 * a) + 2 * b * a : std::sqrt(b) * (2 * a - 1) + 2 * b * (1 - a);
  return int(std::trunc(r * 255));
}

// One channel of operations 0..30; s and d are 0..255. Every formula
// yields 0..255 for such inputs.
template <int Op>
inline int BlendChannel(int s, int d) {
  if constexpr (Op == ieboCopy) return s;
  if constexpr (Op == ieboAdd) return Clamp255(d + s);
  if constexpr (Op == ieboDifference) return std::abs(d - s);
  if constexpr (Op == ieboDivide) return Clamp255(d / (s > 1 ? s : 1));
  // The shift divides by 256 rather than 255, so white on white gives 65025 >> 8 = 254, not 255.
  if constexpr (Op == ieboMultiply) return (d * s) >> 8;
  if constexpr (Op == ieboOr) return d | s;
  if constexpr (Op == ieboAnd) return d & s;
  if constexpr (Op == ieboXor) return d ^ s;
  if constexpr (Op == ieboLighten) return d > s ? d : s;
  if constexpr (Op == ieboDarken) return d < s ? d : s;
  if constexpr (Op == ieboAverage) return (d + s) >> 1;
  if constexpr (Op == ieboScreen) return 255 - (((255 - d) * (255 - s)) >> 8);
  if constexpr (Op == ieboNegation) return 255 - std::abs(255 - s - d);
  if constexpr (Op == ieboExclusion) return d + s - ((d * s) >> 7);
  if constexpr (Op == ieboOverlay) return d < 128 ? (s * d) >> 7 : 255 - (((255 - s) * (255 - d)) >> 7);
  if constexpr (Op == ieboHardLight) return s < 128 ? (s * d) >> 7 : 255 - (((255 - s) * (255 - d)) >> 7);
  if constexpr (Op == ieboSoftLight) return SoftLightFloat(s, d);
  if constexpr (Op == ieboSoftLightInt) {
    const int m = (d * s) >> 8;
    const int c = 255 - (((255 - d) * (255 - s)) >> 8);
    // Slides from the multiply result m to the screen result c as d grows. For s = d = 128, m is
    // 64 and c is 192, so the answer is 64 + ((128 * 128) >> 8) = 128.
    return m + (((c - m) * d) >> 8);
  }
  if constexpr (Op == ieboColorDodge) {
    // Keeps the divisor 255 - s above 0. The operations below that divide by s, d or their
    // complements guard against 0 in the same manner.
    if (s == 255) return 255;
    const int v = (d * 256) / (255 - s);
    return v < 255 ? v : 255;
  }
  if constexpr (Op == ieboColorBurn) {
    if (s == 0) return 0;
    const int v = 255 - ((255 - d) * 256) / s;
    return v > 0 ? v : 0;
  }
  if constexpr (Op == ieboReverseDodge) {
    if (d == 255) return 255;
    const int v = (s * 256) / (255 - d);
    return v < 255 ? v : 255;
  }
  if constexpr (Op == ieboReverseBurn) {
    if (d == 0) return 0;
    const int v = 255 - ((255 - s) * 256) / d;
    return v > 0 ? v : 0;
  }
  if constexpr (Op == ieboSoftDodge) {
    // A sum of 256 or more means d is at least 1, so this division needs no guard of its own. For
    // s = 200, d = 100 it gives 255 - 7040 / 100 = 185.
    if (s + d >= 256) {
      const int v = 255 - ((255 - s) * 128) / d;
      return v > 0 ? v : 0;
    }
    if (s == 255) return 255;
    const int v = (d * 128) / (255 - s);
    return v < 255 ? v : 255;
  }
  if constexpr (Op == ieboReverseSoftDodge) {
    if (s + d >= 256) {
      const int v = 255 - ((255 - d) * 128) / s;
      return v > 0 ? v : 0;
    }
    if (d == 255) return 255;
    const int v = (s * 128) / (255 - d);
    return v < 255 ? v : 255;
  }
  if constexpr (Op == ieboReflect) {
    if (s == 255) return 255;
    const int v = (d * d) / (255 - s);
    return v < 255 ? v : 255;
  }
  if constexpr (Op == ieboGlow) {
    if (d == 255) return 255;
    const int v = (s * s) / (255 - d);
    return v < 255 ? v : 255;
  }
  if constexpr (Op == ieboFreeze) {
    if (s == 0) return 0;
    const int v = 255 - ((255 - d) * (255 - d)) / s;
    return v > 0 ? v : 0;
  }
  if constexpr (Op == ieboHeat) {
    if (d == 0) return 0;
    const int v = 255 - ((255 - s) * (255 - s)) / d;
    return v > 0 ? v : 0;
  }
  if constexpr (Op == ieboSubtractive) return Clamp255(d + s - 256);
  if constexpr (Op == ieboCosineInterpolation) {
    // Each entry can reach 128, so s = d = 255 adds up to 256 and has to be capped to fit a byte.
    const int v = CosineTable[size_t(s)] + CosineTable[size_t(d)];
    return v < 255 ? v : 255;
  }
  if constexpr (Op == ieboLinearLight) return Clamp255(d + 2 * s - 256);
  return d;
}

// Operations whose channel formula costs a division, a square root or
// unpredictable branches read a table of every (s, d) pair instead, filled
// once from the formula itself on first use, so the results are the same.
template <int Op>
constexpr bool kTabled =
    Op == ieboDivide ||
    (Op >= ieboOverlay && Op <= ieboHeat && Op != ieboSoftLightInt) || Op == ieboCosineInterpolation;

// Indexed by source first, then destination; one table takes 64 KB.
struct ChannelTable {
  uint8_t v[256][256];
};

template <int Op>
const ChannelTable* TableFor() {
  if constexpr (kTabled<Op>) {
    // A function-local static is initialised once, even when several threads arrive together. The
    // contents are a snapshot: later changes to CosineTable do not reach a table that is already
    // built.
    static const ChannelTable table = [] {
      ChannelTable t;
      for (int s = 0; s < 256; ++s)
        for (int d = 0; d < 256; ++d) t.v[s][d] = uint8_t(BlendChannel<Op>(s, d));
      return t;
    }();
    return &table;
  }
  // Channel tests the same kTabled condition before it reads the table, so this null is not
  // dereferenced.
  return nullptr;
}

template <int Op>
inline uint8_t Channel(int s, int d, [[maybe_unused]] const ChannelTable* table) {
  if constexpr (kTabled<Op>)
    return table->v[s][d];
  else
    return uint8_t(BlendChannel<Op>(s, d));
}

// Operations 34..37: the hue, saturation and luminance of the result come
// from the source or the destination.
template <int Op>
inline void MixHSL(TRGB& d, double sh, double ss, double sl) {
  double dh, ds, dl;
  // The destination must be converted before HSLToRGB overwrites it; exactly one of the four lines
  // below is compiled for each operation.
  RGBToHSL(dh, ds, dl, d);
  if constexpr (Op == ieboHue) HSLToRGB(d, sh, ds, dl);
  if constexpr (Op == ieboSaturation) HSLToRGB(d, dh, ss, dl);
  if constexpr (Op == ieboColor) HSLToRGB(d, sh, ss, dl);
  if constexpr (Op == ieboHueLuminance) HSLToRGB(d, sh, ds, sl);
}

template <int Op>
inline void BlendHSL(const TRGB& s, TRGB& d) {
  double sh, ss, sl;
  RGBToHSL(sh, ss, sl, s);
  MixHSL<Op>(d, sh, ss, sl);
}

template <int Op>
inline void BlendOne(const TRGB* source, TRGB* dest, const ChannelTable* table) {
  // Copied first, so that writes through d cannot alter s when both pointers name the same pixel.
  const TRGB s = *source;
  TRGB& d = *dest;
  // The dispatch relies on the numeric order of the enum: channel formulas come first, the hue
  // group last.
  if constexpr (Op <= ieboLinearLight) {
    d.b = Channel<Op>(s.b, d.b, table);
    d.g = Channel<Op>(s.g, d.g, table);
    d.r = Channel<Op>(s.r, d.r, table);
  } else if constexpr (Op == ieboRedOnly) {
    d.r = s.r;
  } else if constexpr (Op == ieboGreenOnly) {
    d.g = s.g;
  } else if constexpr (Op == ieboBlueOnly) {
    d.b = s.b;
  } else {
    BlendHSL<Op>(s, d);
  }
}

template <int Op>
void BlendPixelOp(const TRGB* source, TRGB* dest) {
  BlendOne<Op>(source, dest, TableFor<Op>());
}

// Hue, saturation and luminance of a run of pixels. A layer blended in
// one of these modes is often one colour, or has runs of one colour: the
// conversion of a source pixel equal to the previous one is reused, and
// so is the whole result for a repeated pair.
template <int Op>
void BlendHSLRow(const TRGB* source, TRGB* dest, int64_t count) {
  TRGB lastS{}, lastD{}, lastOut{};
  double sh = 0, ss = 0, sl = 0;
  // Converting the initial lastS makes sh, ss and sl valid from the start, so a first pixel equal
  // to it can skip its conversion. havePair still blocks the use of lastOut until one result
  // exists.
  RGBToHSL(sh, ss, sl, lastS);
  bool havePair = false;
  for (int64_t i = 0; i < count; ++i) {
    const TRGB s = source[i];
    TRGB& d = dest[i];
    if (havePair && s == lastS && d == lastD) {
      d = lastOut;
      continue;
    }
    if (!(s == lastS)) {
      RGBToHSL(sh, ss, sl, s);
      lastS = s;
    }
    // Saved before MixHSL replaces d, because the pair test compares the destination as it was
    // before blending.
    lastD = d;
    MixHSL<Op>(d, sh, ss, sl);
    lastOut = d;
    havePair = true;
  }
}

template <int Op>
void BlendRowOp(const TRGB* source, TRGB* dest, int64_t count) {
  if constexpr (Op >= ieboHue) {
    BlendHSLRow<Op>(source, dest, count);
  } else {
    // Fetched once per row, which keeps the check of the static's initialisation out of the pixel
    // loop.
    const ChannelTable* table = TableFor<Op>();
    for (int64_t i = 0; i < count; ++i) BlendOne<Op>(source + i, dest + i, table);
  }
}

using PixelFn = void (*)(const TRGB*, TRGB*);
using RowFn = void (*)(const TRGB*, TRGB*, int64_t);

template <size_t... I>
constexpr std::array<PixelFn, sizeof...(I)> MakePixelFns(std::index_sequence<I...>) {
  return {&BlendPixelOp<int(I)>...};
}
template <size_t... I>
constexpr std::array<RowFn, sizeof...(I)> MakeRowFns(std::index_sequence<I...>) {
  return {&BlendRowOp<int(I)>...};
}

constexpr auto kPixelFns = MakePixelFns(std::make_index_sequence<kBlendOperationCount>());
constexpr auto kRowFns = MakeRowFns(std::make_index_sequence<kBlendOperationCount>());

}  // namespace

void BlendPixel(const TRGB* source, TRGB* dest, TIEBlendOperation op) {
  // The enum is unsigned, so the upper bound alone keeps the index inside the array.
  if (op < kBlendOperationCount) kPixelFns[op](source, dest);
}

void BlendRow(const TRGB* source, TRGB* dest, int64_t count, TIEBlendOperation op) {
  if (op < kBlendOperationCount && count > 0) kRowFns[op](source, dest, count);
}
