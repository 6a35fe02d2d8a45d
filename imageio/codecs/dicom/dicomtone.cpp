#include "imageio/codecs/dicom/dicomtone.h"

#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "imageio/codecs/dicom/dicombounds.h"

namespace {

// Rescale, window (PS3.3 C.11.2.1.2) and stretch of gray samples to
// 0..top. The values are monotonic in the sample, so the stretch takes the
// smallest and largest sample of the picture.
class TTone {
 public:
  TTone(const TDicomAttributes& a, int32_t bits, int32_t lo, int32_t hi)
      : a_(a),
        top_(double((1u << bits) - 1)),
        windowing_(a.WindowCenter != -1.0 && a.WindowWidth != -1.0 && a.WindowWidth >= 1.0) {
    const double v1 = Value(lo), v2 = Value(hi);
    vmin_ = std::min(v1, v2);
    vmax_ = std::max(v1, v2);
  }

  // The tone of a stored sample (sign extended where samples are signed).
  uint32_t operator()(int32_t stored) const {
    const double v = Value(stored);
    // All samples equal: nothing to stretch, the value stays (clamped).
    const double out = vmax_ > vmin_ ? (v - vmin_) * top_ / (vmax_ - vmin_) : std::clamp(v, 0.0, top_);
    return uint32_t(std::clamp(out, 0.0, top_));
  }

 private:
  // Windowing needs both values; a width below 1 is not a window.
  double Value(int32_t s) const {
    const double c = a_.WindowCenter, w = a_.WindowWidth;
    const double x = double(s) * a_.RescaleSlope + a_.RescaleIntercept;
    if (!windowing_) return x;
    if (x <= c - 0.5 - (w - 1) / 2) return 0.0;
    if (x > c - 0.5 + (w - 1) / 2) return top_;
    return ((x - (c - 0.5)) / (w - 1) + 0.5) * top_;  // w > 1 here
  }

  const TDicomAttributes& a_;
  const double top_;
  const bool windowing_;
  double vmin_ = 0, vmax_ = 0;
};

// The pixels of row y among the first `reached` of the picture (row by
// row from the top): the data of a cut file end there.
int32_t ReachedInRow(const TIEBitmap& bmp, int32_t y, int64_t reached) {
  return int32_t(std::clamp<int64_t>(reached - int64_t(y) * bmp.Width, 0, bmp.Width));
}

// The stretch takes the smallest and largest sample of the first `reached`
// pixels only: what a cut file never delivered has no say in it.
// False when the owner stopped it.
template <typename T>
bool DicomWindow(TIEBitmap& bmp, const TDicomAttributes& a, int64_t reached, const TIOProgressRecord& progress) {
  constexpr int32_t kBits = int32_t(sizeof(T)) * 8;
  const bool isSigned = a.PixelRepresentation == 1;
  const auto stored = [isSigned](T raw) { return isSigned ? int32_t(std::make_signed_t<T>(raw)) : int32_t(raw); };
  int32_t lo = INT32_MAX, hi = INT32_MIN;
  for (int32_t y = 0; y < bmp.Height; ++y) {
    if (!DicomGoOn(progress, y, bmp.Height)) return false;
    const T* row = static_cast<const T*>(bmp.GetScanline(y));
    const int32_t width = ReachedInRow(bmp, y, reached);
    for (int32_t x = 0; x < width; ++x) {
      const int32_t s = stored(row[x]);
      lo = std::min(lo, s);
      hi = std::max(hi, s);
    }
  }
  if (lo > hi) return true;
  const TTone tone(a, kBits, lo, hi);
  // A table over the samples from the smallest to the largest, unless the
  // picture has fewer pixels than that: then each pixel is worked out.
  const int64_t levels = int64_t(hi) - lo + 1;
  if (levels > int64_t(bmp.Width) * bmp.Height) {
    for (int32_t y = 0; y < bmp.Height; ++y) {
      if (!DicomGoOn(progress, y, bmp.Height)) return false;
      T* row = static_cast<T*>(bmp.GetScanline(y));
      const int32_t width = ReachedInRow(bmp, y, reached);
      for (int32_t x = 0; x < width; ++x) row[x] = T(tone(stored(row[x])));
    }
    return true;
  }
  std::vector<uint32_t> table(static_cast<size_t>(levels));
  for (int64_t i = 0; i < levels; ++i) table[size_t(i)] = tone(int32_t(lo + i));
  for (int32_t y = 0; y < bmp.Height; ++y) {
    if (!DicomGoOn(progress, y, bmp.Height)) return false;
    T* row = static_cast<T*>(bmp.GetScanline(y));
    const int32_t width = ReachedInRow(bmp, y, reached);
    for (int32_t x = 0; x < width; ++x) row[x] = T(table[size_t(stored(row[x]) - lo)]);
  }
  return true;
}

// MONOCHROME1: every sample replaced by its complement. False when the
// owner stopped it.
template <typename T>
bool DicomInvert(TIEBitmap& bmp, const TIOProgressRecord& progress) {
  for (int32_t y = 0; y < bmp.Height; ++y) {
    if (!DicomGoOn(progress, y, bmp.Height)) return false;
    T* row = static_cast<T*>(bmp.GetScanline(y));
    for (int32_t x = 0; x < bmp.Width; ++x) row[x] = T(~row[x]);
  }
  return true;
}

// One palette entry as a byte: 16-bit entries by their high byte, 8-bit
// ones as stored (packed two a word, or one a word in older files).
uint8_t PaletteByte(const TPaletteLut& lut, int64_t i, bool littleEndian) {
  const std::vector<uint8_t>& d = lut.Data;
  if (lut.Bits > 8) {
    const size_t at = size_t(i) * 2;
    return at + 1 < d.size() ? (littleEndian ? d[at + 1] : d[at]) : 0;
  }
  if (int64_t(d.size()) >= 2 * lut.Entries) {
    const size_t at = size_t(i) * 2;
    return littleEndian ? d[at] : d[at + 1];
  }
  return size_t(i) < d.size() ? d[size_t(i)] : 0;
}

}  // namespace

void PrepareRow16(uint16_t* row, int32_t count, const TSampleBits& b) {
  for (int32_t i = 0; i < count; ++i) {
    uint32_t v = (uint32_t(row[i]) >> b.Shift) & b.Mask;
    if (v & b.SignBit) v |= ~b.Mask;
    row[i] = uint16_t(v);
  }
}

// 8-bit samples as stored values (signed ones extended to the byte).
void PrepareRow8(uint8_t* row, int32_t count, const TSampleBits& b) {
  for (int32_t i = 0; i < count; ++i) {
    uint32_t v = (uint32_t(row[i]) >> b.Shift) & b.Mask;
    if (v & b.SignBit) v |= ~b.Mask;
    row[i] = uint8_t(v);
  }
}

// 8-bit samples scaled from Bits Stored to the full byte.
void ScaleRow8(uint8_t* row, int32_t count, const TSampleBits& b, int32_t stored) {
  const int32_t up = 8 - std::clamp(stored, 1, 8);
  for (int32_t i = 0; i < count; ++i) row[i] = uint8_t((((uint32_t(row[i]) >> b.Shift) & b.Mask) << up));
}

// The pixels after the first `reached` (a cut file's) as zeros; false
// when the owner stopped it.
bool ClearUnreached(TIEBitmap& bmp, int64_t reached, const TIOProgressRecord& progress) {
  const int32_t bytesPerPixel = bmp.BitCount / 8;
  for (int32_t y = 0; y < bmp.Height; ++y) {
    if (!DicomGoOn(progress, y, bmp.Height)) return false;
    const int32_t from = ReachedInRow(bmp, y, reached);
    if (from == bmp.Width) continue;
    auto* row = static_cast<uint8_t*>(bmp.GetScanline(y));
    std::memset(row + size_t(from) * size_t(bytesPerPixel), 0, size_t(bmp.Width - from) * size_t(bytesPerPixel));
  }
  return true;
}

bool DicomWindow8(TIEBitmap& bmp, const TDicomAttributes& a, int64_t reached, const TIOProgressRecord& progress) {
  return DicomWindow<uint8_t>(bmp, a, reached, progress);
}
bool DicomWindow16(TIEBitmap& bmp, const TDicomAttributes& a, int64_t reached, const TIOProgressRecord& progress) {
  return DicomWindow<uint16_t>(bmp, a, reached, progress);
}

bool DicomInvert8(TIEBitmap& bmp, const TIOProgressRecord& progress) { return DicomInvert<uint8_t>(bmp, progress); }
bool DicomInvert16(TIEBitmap& bmp, const TIOProgressRecord& progress) { return DicomInvert<uint16_t>(bmp, progress); }

// Full-range luma and chroma (PS3.3 C.7.6.3.1.2) to red, green, blue.
TRGB FullYbrToRgb(int32_t y, int32_t cb, int32_t cr) {
  const double b = cb - 128.0, r = cr - 128.0;
  auto clamp = [](double v) { return uint8_t(std::clamp(std::nearbyint(v), 0.0, 255.0)); };
  return TRGB{clamp(y + 1.772 * b), clamp(y - 0.344136 * b - 0.714136 * r), clamp(y + 1.402 * r)};
}

// An ie24RGB row whose bytes hold Cr, Cb, Y (as decoded into B, G, R).
void YbrRowToRgb(uint8_t* row, int32_t width) {
  for (int32_t x = 0; x < width; ++x) {
    uint8_t* p = row + 3 * x;
    const TRGB c = FullYbrToRgb(p[2], p[1], p[0]);
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
  }
}

// Indices through the red, green and blue tables: below the first mapped
// index the first entry, past the last the last entry. False for broken
// tables, a picture that cannot be made, or the owner's stop.
bool ApplyPalette(TIEBitmap& bmp, const TDicomAttributes& a, const TIOProgressRecord& progress) {
  for (const TPaletteLut& lut : a.Palette)
    if (lut.Entries <= 0 ||
        (lut.Bits > 8 ? int64_t(lut.Data.size()) < 2 * lut.Entries : int64_t(lut.Data.size()) < lut.Entries))
      return false;
  const bool wide = bmp.PixelFormat == ieGray16;
  const bool isSigned = a.PixelRepresentation == 1;
  const uint32_t count = wide ? 65536 : 256;
  std::array<std::vector<uint8_t>, 3> maps;
  for (size_t k = 0; k < 3; ++k) {
    const TPaletteLut& lut = a.Palette[k];
    // The first mapped index is signed for signed samples.
    const int64_t first = isSigned ? int64_t(int16_t(lut.First)) : lut.First;
    maps[k].resize(count);
    for (uint32_t s = 0; s < count; ++s) {
      const int64_t index = isSigned ? (wide ? int64_t(int16_t(s)) : int64_t(int8_t(s))) : int64_t(s);
      const int64_t i = std::clamp<int64_t>(index - first, 0, lut.Entries - 1);
      maps[k][s] = PaletteByte(lut, i, a.LittleEndian);
    }
  }
  TIEBitmap rgb;
  if (!rgb.Allocate(bmp.Width, bmp.Height, ie24RGB)) return false;
  for (int32_t y = 0; y < bmp.Height; ++y) {
    if (!DicomGoOn(progress, y, bmp.Height)) return false;
    const void* src = bmp.GetScanline(y);
    uint8_t* dst = static_cast<uint8_t*>(rgb.GetScanline(y));
    for (int32_t x = 0; x < bmp.Width; ++x) {
      const uint32_t s = wide ? static_cast<const uint16_t*>(src)[x] : static_cast<const uint8_t*>(src)[x];
      dst[3 * x + 0] = maps[2][s];
      dst[3 * x + 1] = maps[1][s];
      dst[3 * x + 2] = maps[0][s];
    }
  }
  return bmp.Assign(rgb);
}
