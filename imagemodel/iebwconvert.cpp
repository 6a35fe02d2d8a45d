/*
 * Turns bitmaps into 1-bit images by threshold, ordered dither or two-colour split, and expands
 * 1-bit rows back to 24 bits. The in-place conversions fill a separate 1-bit buffer and assign it
 * to the bitmap at the end, so a failed allocation leaves the picture as it was. Automatic
 * thresholds first scan the whole image for its mean colour or gray histogram, then a second pass
 * writes the bits. Packed pixels run from the most significant bit down, and code that ORs bits in
 * needs a cleared row. The palette helpers at the end work on plain row memory.
 */
#include "imagemodel/iebwconvert.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "imagemodel/ieaccessscope.h"
#include "imagemodel/ieconvertrows.h"
#include "imagemodel/iepixelrow.h"

namespace {

constexpr TExpand1BitTable MakeExpand1BitTable() {
  TExpand1BitTable t{};
  for (int b = 0; b < 256; ++b)
    for (int k = 0; k < 8; ++k) {
      // Pixel k of the byte is bit 7 - k, and its three channels get the same value. Byte 0xA0
      // therefore gives white for pixels 0 and 2 and black for the other six.
      const uint8_t v = (b & (0x80 >> k)) ? 255 : 0;
      t[size_t(b)][size_t(3 * k)] = t[size_t(b)][size_t(3 * k + 1)] = t[size_t(b)][size_t(3 * k + 2)] = v;
    }
  return t;
}

inline uint8_t* RowPtr(TIEBitmap& b, int32_t y) { return static_cast<uint8_t*>(b.GetScanline(y)); }

// Per-row progress: the percent of a row is 100 / (rows + 0.5).
void StartRowProgress(TIOProgressRecord& progress, int32_t rows) { progress.PerUnit = 100.0 / (rows + 0.5); }

// Gray levels of one row of any format.
void RowGrayLevels(TIEBitmap& b, int32_t y, std::vector<TRGB>& colors, std::vector<uint8_t>& gray) {
  // Both vectors must already hold Width elements; callers allocate them once and reuse them for
  // each row.
  RowToRGB(RowPtr(b, y), b.PixelFormat, b.Palette.get(), 0, b.Width, colors.data());
  for (int32_t x = 0; x < b.Width; ++x) gray[size_t(x)] = uint8_t(BLimit(GrayLevel(colors[size_t(x)])));
}

// A new ie1g buffer of the size of `like`, placed like it.
std::unique_ptr<TIEBitmap> New1BitLike(const TIEBitmap& like) {
  auto bw = std::make_unique<TIEBitmap>();
  bw->MemoryThreshold = like.MemoryThreshold;
  bw->SetLocation(ScratchLike(like.Location));
  if (!bw->Allocate(like.Width, like.Height, ie1g)) return nullptr;
  return bw;
}

// The ordered dither of an ie24RGB source into bw (ie1g of its size).
void OrderedDitherRows(TIEBitmap& source, TIEBitmap& bw, TIOProgressRecord& progress) {
  const int32_t w = source.Width, h = source.Height;
  StartRowProgress(progress, h);
  TIEAccessScope readOnly(source, ieaRead);
  TIEAccessScope writeOnly(bw, ieaWrite);
  // The weights are read once: the row loop then keeps them in registers.
  const int32_t wr = GrayWeightRed, wg = GrayWeightGreen, wb = GrayWeightBlue;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = RowPtr(source, y);
    uint8_t* d = RowPtr(bw, y);
    // The matrix column of this row, for the eight pixels of each byte.
    uint8_t level[8];
    // The first matrix index is the pixel's place in its byte, the second the row modulo 8, so the
    // pattern repeats every eight pixels both ways.
    for (int32_t k = 0; k < 8; ++k) level[k] = kOrderedDitherMatrix[k][y & 7];
    for (int32_t x0 = 0; x0 < w; x0 += 8) {
      // The last byte may be partial: for w = 10 it covers two pixels, and its six low bits stay 0
      // because out starts at 0.
      const int32_t n = std::min(8, w - x0);
      uint8_t out = 0;
      for (int32_t k = 0; k < n; ++k, s += 3) {
        // Pixels lie in memory as blue, green, red.
        const int32_t b = s[0], g = s[1], r = s[2];
        const int32_t gray = std::min((r * wr + g * wg + b * wb) / 100, 255);
        // The shift yields at most 63. Near-white pixels, with all channels above 250, get 64
        // instead, so they also pass a matrix level of 63 in the strict comparison below.
        const int32_t v = (r > 250 && g > 250 && b > 250) ? 64 : (std::max(gray, 0) >> 2);
        out |= uint8_t((v > level[k]) << (7 - k));
      }
      d[x0 >> 3] = out;
    }
    progress.ReportRow(int64_t(y) + 1);
  }
}

// Writes bw's bits while the source holds at most two colours: bit 0 for
// the first colour met (color0), 1 for any other (the last new one is
// color1). The scan stops after the row in which a third colour appears.
// Answers the number of distinct colours met (3 stands for more than 2).
int32_t SplitColours(TIEBitmap& source, TIEBitmap& bw, TRGB& color0, TRGB& color1) {
  const int32_t w = source.Width, h = source.Height;
  std::vector<TRGB> colors(static_cast<size_t>(w));
  TIEAccessScope readOnly(source, ieaRead);
  TIEAccessScope writeOnly(bw, ieaWrite);
  int32_t distinct = 0;
  for (int32_t y = 0; y < h && distinct <= 2; ++y) {
    RowToRGB(RowPtr(source, y), source.PixelFormat, source.Palette.get(), 0, w, colors.data());
    uint8_t* d = RowPtr(bw, y);
    // Bits are only ORed in below, so leftovers in the new buffer would show up as pixels of the
    // second colour.
    std::memset(d, 0, size_t((w + 7) / 8));
    for (int32_t x = 0; x < w; ++x) {
      const TRGB& c = colors[size_t(x)];
      if (distinct == 0) {
        color0 = c;
        // color1 follows the latest new colour, so the count can go beyond 3 within a row: A, B,
        // C, B ends at 4. Only 0, 1 and 2 are exact. With a single colour, color1 is left as the
        // caller passed it.
        distinct = 1;
      } else if (!(c == color0) && (distinct == 1 || !(c == color1))) {
        color1 = c;
        ++distinct;
      }
      if (!(c == color0)) d[x >> 3] |= uint8_t(0x80u >> (x & 7));
    }
  }
  return distinct;
}

}  // namespace

constinit const TExpand1BitTable Expand1BitTable = MakeExpand1BitTable();

// --- thresholds ---

void MeanColor(TIEBitmap& bitmap, int32_t& r, int32_t& g, int32_t& b) {
  // This middle gray is the answer for an empty or formatless bitmap.
  r = g = b = 128;
  const TIEPixelFormat pf = bitmap.GetPixelFormat();
  const int32_t w = bitmap.Width, h = bitmap.Height;
  if (w <= 0 || h <= 0 || pf == ieNoFormat) return;
  std::vector<TRGB> colors(static_cast<size_t>(w));
  TIEAccessScope readOnly(bitmap, ieaRead);
  int64_t sr = 0, sg = 0, sb = 0;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = RowPtr(bitmap, y);
    int64_t rr = 0, rg = 0, rb = 0;
    if (pf == ieGray16 || pf == ieRGB48) {
      // 16-bit samples scale as Trunc(v / 65535 x 255).
      const int32_t channels = pf == ieGray16 ? 1 : 3;
      for (int32_t x = 0; x < w; ++x) {
        int32_t v[3];
        for (int32_t c = 0; c < channels; ++c) {
          uint16_t s;
          // memcpy reads the sample without requiring the row to be aligned for 16-bit access.
          std::memcpy(&s, row + (int64_t(x) * channels + c) * 2, 2);
          v[c] = int32_t(s) * 255 / 65535;
        }
        if (channels == 1) v[1] = v[2] = v[0];
        rr += v[0];
        rg += v[1];
        rb += v[2];
      }
    } else {
      RowToRGB(row, pf, bitmap.Palette.get(), 0, w, colors.data());
      for (const TRGB& c : colors) {
        rr += c.r;
        rg += c.g;
        rb += c.b;
      }
    }
    // Averages each row, then averages the row means, truncating both times. The result can thus
    // fall below the exact mean: two-pixel rows holding 0 and 1 count as 0 each. The sums are
    // 64-bit, so wide rows do not overflow them.
    sr += rr / w;
    sg += rg / w;
    sb += rb / w;
  }
  r = int32_t(sr / h);
  g = int32_t(sg / h);
  b = int32_t(sb / h);
}

void GrayHistogram(TIEBitmap& bitmap, std::array<int64_t, 256>& hist) {
  hist.fill(0);
  const TIEPixelFormat pf = bitmap.GetPixelFormat();
  if (bitmap.IsEmpty() || pf == ieNoFormat) return;
  TIEAccessScope readOnly(bitmap, ieaRead);
  if (pf == ie1g) {
    for (int32_t y = 0; y < bitmap.Height; ++y) {
      const uint8_t* row = RowPtr(bitmap, y);
      // 1-bit pixels are counted in bins 0 and 1, not in 0 and 255 as their black and white would
      // suggest.
      for (int32_t x = 0; x < bitmap.Width; ++x) ++hist[GetPixelBit(row, x) ? 1 : 0];
    }
  } else {
    std::vector<TRGB> colors(static_cast<size_t>(bitmap.Width));
    std::vector<uint8_t> gray(static_cast<size_t>(bitmap.Width));
    for (int32_t y = 0; y < bitmap.Height; ++y) {
      RowGrayLevels(bitmap, y, colors, gray);
      for (uint8_t v : gray) ++hist[v];
    }
  }
}

int32_t MaxEntropyThreshold(const std::array<int64_t, 256>& hist) {
  int64_t total = 0;
  for (int64_t n : hist) total += n;
  // An empty histogram has no best level, so the request value itself comes back.
  if (total <= 0) return kThresholdMaxEntropy;
  std::array<double, 256> p{};
  double htotal = 0;
  for (size_t i = 0; i < 256; ++i) {
    p[i] = double(hist[i]) / double(total);
    // Empty levels are skipped because log(0) is infinite and would turn the sum into NaN.
    if (p[i] != 0) htotal -= p[i] * std::log(p[i]);
  }
  // The criterion is never negative, and is exactly 0 for every level
  // between the two grays of a two-level picture: starting the search below
  // 0 makes the first separating level win instead of none.
  double best = -1;
  int32_t threshold = kThresholdMaxEntropy;
  // Level t puts grays 0 to t - 1 in the dark class and t to 255 in the light one, matching the >=
  // test in ThresholdTo1Bit.
  for (int32_t t = 1; t <= 255; ++t) {
    double ps = 0, hs = 0;
    for (int32_t i = 0; i < t; ++i) {
      ps += p[size_t(i)];
      if (p[size_t(i)] > 0) hs -= p[size_t(i)] * std::log(p[size_t(i)]);
    }
    // Both classes must hold pixels, or the logarithm and the divisions break down. A picture of
    // one gray never passes this test, so it gets kThresholdMaxEntropy back.
    if (ps > 0 && ps < 1) {
      // This equals the entropy of the dark class plus that of the light class, each taken over
      // its own share of the pixels.
      const double psi = std::log(ps * (1 - ps)) + hs / ps + (htotal - hs) / (1 - ps);
      // The strict comparison keeps the lowest of equal levels. With half the pixels at 50 and
      // half at 200, every t from 51 to 200 scores 0, and 51 wins.
      if (psi > best) {
        best = psi;
        threshold = t;
      }
    }
  }
  return threshold;
}

void ThresholdTo1Bit(TIEBitmap& source, TIEBitmap& dest, int32_t threshold, TIOProgressRecord& progress) {
  const TIEPixelFormat pf = source.GetPixelFormat();
  // A 1-bit source is copied whole, whatever the threshold, and dest needs no preparation in this
  // case.
  if (pf == ie1g) {
    dest.AssignImage(source);
    return;
  }
  // For other formats the caller must have allocated dest as ie1g in the source's size; otherwise
  // nothing is written.
  if (dest.GetPixelFormat() != ie1g || dest.Width != source.Width || dest.Height != source.Height) return;
  // The two special values are replaced by a real gray level before any pixel is compared.
  if (threshold == kThresholdMeanColor) {
    int32_t r, g, b;
    MeanColor(source, r, g, b);
    threshold = GrayLevel(CreateRGB(uint8_t(r), uint8_t(g), uint8_t(b)));
  } else if (threshold == kThresholdMaxEntropy) {
    std::array<int64_t, 256> hist;
    GrayHistogram(source, hist);
    threshold = MaxEntropyThreshold(hist);
  }
  const int32_t w = source.Width, h = source.Height;
  StartRowProgress(progress, h);
  std::vector<TRGB> colors(static_cast<size_t>(w));
  std::vector<uint8_t> gray(static_cast<size_t>(w));
  TIEAccessScope readOnly(source, ieaRead);
  TIEAccessScope writeOnly(dest, ieaWrite);
  for (int32_t y = 0; y < h; ++y) {
    RowGrayLevels(source, y, colors, gray);
    uint8_t* d = RowPtr(dest, y);
    // Clearing first is what makes dark pixels 0, since the loop sets only the light ones. At a
    // threshold of 128, gray 127 stays 0 and gray 128 becomes 1.
    std::memset(d, 0, size_t((w + 7) / 8));
    for (int32_t x = 0; x < w; ++x)
      if (gray[size_t(x)] >= threshold) d[x >> 3] |= uint8_t(0x80u >> (x & 7));
    progress.ReportRow(int64_t(y) + 1);
  }
}

void ConvertToBWThreshold(TIEBitmap& bitmap, int32_t threshold, TIOProgressRecord& progress) {
  // Any other format is left alone, without a sign to the caller.
  if (bitmap.GetPixelFormat() != ie24RGB) return;
  auto bw = New1BitLike(bitmap);
  if (!bw) return;
  ThresholdTo1Bit(bitmap, *bw, threshold, progress);
  bitmap.AssignImage(*bw);
}

void ConvertToBWOrdered(TIEBitmap& bitmap, TIOProgressRecord& progress) {
  // OrderedDitherRows steps three bytes per pixel, so it must not see another format.
  if (bitmap.GetPixelFormat() != ie24RGB) return;
  auto bw = New1BitLike(bitmap);
  if (!bw) return;
  OrderedDitherRows(bitmap, *bw, progress);
  bitmap.AssignImage(*bw);
}

// --- 1-bit expansion ---

void Expand1BitRow(const uint8_t* src, uint8_t* dst, int32_t width) {
  if (width <= 0) return;
  const int32_t whole = width / 8;
  // Each source byte becomes 24 bytes in one copy. A width of 10 takes one such copy, then 6 bytes
  // for the remaining two pixels; src[whole] is read only when pixels remain.
  for (int32_t i = 0; i < whole; ++i, dst += 24) std::memcpy(dst, Expand1BitTable[src[i]].data(), 24);
  const int32_t rest = width & 7;
  if (rest) std::memcpy(dst, Expand1BitTable[src[whole]].data(), size_t(rest) * 3);
}

void Expand1BitTo24(TIEBitmap& src, TIEBitmap& dst, TIOProgressRecord& progress) {
  // The two bitmaps must differ, because dst is allocated anew while src still has to supply the
  // bits.
  if (src.GetPixelFormat() != ie1g || &src == &dst) return;
  if (!dst.Allocate(src.Width, src.Height, ie24RGB)) return;
  StartRowProgress(progress, src.Height);
  TIEAccessScope readOnly(src, ieaRead);
  TIEAccessScope writeOnly(dst, ieaWrite);
  for (int32_t y = 0; y < src.Height; ++y) {
    Expand1BitRow(RowPtr(src, y), RowPtr(dst, y), src.Width);
    progress.ReportRow(int64_t(y) + 1);
  }
}

void Convert1BitTBitmapTo24(TBitmap& src, TBitmap& dst, TIOProgressRecord& progress) {
  if (src.PixelFormat() != pf1bit || &src == &dst) return;
  // In this order, so that the bitmap is rebuilt rather than converted.
  if (!dst.SetSize(1, 1) || !dst.SetPixelFormat(pf24bit) || !dst.SetSize(src.Width(), src.Height())) return;
  StartRowProgress(progress, src.Height());
  for (int32_t y = 0; y < src.Height(); ++y) {
    // The bits expand to plain black and white; the palette of src is not consulted.
    Expand1BitRow(src.ScanLine(y), dst.ScanLine(y), src.Width());
    progress.ReportRow(int64_t(y) + 1);
  }
}

// --- palette helpers ---

std::unique_ptr<TIEBitmap> ConvertTwoColorsTo1Bit(TIEBitmap& source, TRGB& color0, TRGB& color1) {
  const TIEPixelFormat pf = source.GetPixelFormat();
  if (source.IsEmpty() || pf == ieNoFormat) return nullptr;
  auto bw = New1BitLike(source);
  if (!bw) return nullptr;
  const int32_t distinct = SplitColours(source, *bw, color0, color1);
  // One colour, or more than two, gives null, yet color0 and color1 may already have been
  // overwritten.
  if (distinct != 2) return nullptr;
  auto gray = [](const TRGB& c) {
    return uint8_t(std::nearbyint((c.r * GrayWeightRed + c.g * GrayWeightGreen + c.b * GrayWeightBlue) / 100.0));
  };
  // Bit 1 must stand for the brighter colour. If white is met first and black second, white holds
  // bit 0; inverting the rows and swapping the colours together keeps each bit paired with its
  // colour. Equal grays stay in the order met.
  if (gray(color1) < gray(color0)) {
    InvertAllRows(*bw);
    std::swap(color0, color1);
  }
  return bw;
}

int32_t NearestPaletteIndex(const TRGB* palette, int32_t count, const TRGB& color) {
  int32_t best = 0;
  // The largest possible distance is 3 x 255 = 765, so the first entry always beats this start
  // value. Ties keep the lower index, and an empty palette answers 0.
  int32_t bestDistance = 1000;
  for (int32_t i = 0; i < count; ++i) {
    const TRGB& p = palette[i];
    const int32_t d = std::abs(color.r - p.r) + std::abs(color.g - p.g) + std::abs(color.b - p.b);
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  }
  return best;
}

// Counts packed bytes without row alignment: 10 pixels need 2 bytes at 1 bit, 5 at 4 bits and 30
// at 24 bits. Other depths give 0.
int32_t RowBytesForDepth(int32_t width, int32_t dstBits) {
  if (width <= 0) return 0;
  switch (dstBits) {
    case 1:
      return (width + 7) / 8;
    case 4:
      return (width + 1) / 2;
    case 8:
      return width;
    case 24:
      return 3 * width;
    default:
      return 0;
  }
}

// Conversions (x counts pixels; nibbles and bits most significant first):
//   1 -> 1, 4 -> 4, 8 -> 8, 24 -> 24: copy the row
//   1 -> 4: bit x ORed into nibble x;  1 -> 8, 4 -> 8: byte x := bit/nibble x
//   1, 4, 8 -> 24: the palette entry of the pixel's index
//   8 -> 1: the row cleared, then byte x (0 or 1) ORed in as bit x
//   32 -> 24: the first three bytes of each pixel
int32_t ConvertRowBitDepthPlain(const uint8_t* src, uint8_t* dst, int32_t srcBits, const TRGB* palette, int32_t width,
                                int32_t dstBits) {
  // The count depends only on width and dstBits, so it is also returned when the pair is
  // unsupported or a needed palette is null, and dst is left untouched.
  const int32_t bytes = RowBytesForDepth(width, dstBits);
  if (width <= 0) return bytes;
  auto bit = [src](int32_t x) { return uint8_t((src[x >> 3] >> (7 - (x & 7))) & 1); };
  auto nibble = [src](int32_t x) { return uint8_t((x & 1) ? (src[x >> 1] & 0x0F) : (src[x >> 1] >> 4)); };
  auto putRGB = [dst](int32_t x, const TRGB& c) { std::memcpy(dst + 3 * int64_t(x), &c, 3); };
  // Packs both depths into one switch value: 4 to 24 bits becomes 424.
  const int32_t pair = srcBits * 100 + dstBits;
  switch (pair) {
    case 101:
      std::memcpy(dst, src, size_t((width + 7) / 8));
      break;
    case 104:
      // ORs into dst without clearing it, so the caller must pass a zeroed row.
      for (int32_t x = 0; x < width; ++x) dst[x >> 1] |= uint8_t(bit(x) << ((x & 1) ? 0 : 4));
      break;
    case 108:
      for (int32_t x = 0; x < width; ++x) dst[x] = bit(x);
      break;
    case 124:
      if (palette)
        for (int32_t x = 0; x < width; ++x) putRGB(x, palette[bit(x)]);
      break;
    case 404:
      std::memcpy(dst, src, size_t((width + 1) / 2));
      break;
    case 408:
      for (int32_t x = 0; x < width; ++x) dst[x] = nibble(x);
      break;
    case 424:
      if (palette)
        for (int32_t x = 0; x < width; ++x) putRGB(x, palette[nibble(x)]);
      break;
    case 801:
      std::memset(dst, 0, size_t((width + 7) / 8));
      // Source bytes must be 0 or 1. A 2 at x = 1 would shift to 0x80 and set pixel 0 instead.
      for (int32_t x = 0; x < width; ++x) dst[x >> 3] |= uint8_t(src[x] << (7 - (x & 7)));
      break;
    case 808:
      std::memcpy(dst, src, size_t(width));
      break;
    case 824:
      // Source bytes index the palette unchecked, so it needs an entry for every value present in
      // the row.
      if (palette)
        for (int32_t x = 0; x < width; ++x) putRGB(x, palette[src[x]]);
      break;
    case 2424:
      std::memcpy(dst, src, size_t(width) * 3);
      break;
    case 3224:
      for (int32_t x = 0; x < width; ++x) std::memcpy(dst + 3 * int64_t(x), src + 4 * int64_t(x), 3);
      break;
    default:
      break;
  }
  return bytes;
}
