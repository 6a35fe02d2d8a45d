#include "imageio/codecs/tga/tgafilt.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/boundedreader.h"
#include "imageio/byteorder.h"
#include "imageio/codecs/alphamask.h"
#include "imageio/codecs/writercopy.h"
#include "imageio/ioparams.h"
#include "imagemodel/iebwconvert.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/iequantizer.h"
#include "imagemodel/iestreams.h"

namespace {

constexpr int64_t kHeaderSize = 18;
constexpr int64_t kFooterSize = 26;
constexpr int64_t kExtensionSize = 495;
constexpr char kSignature[] = "TRUEVISION-XFILE.";  // with its zero byte: 18 bytes
// A cut stored file still loads (its missing rows zero) when it holds at
// least 1/kMinDataFraction of its rows.
constexpr int64_t kMinDataFraction = 8;
// The most pixels one byte of run-length data stands for: a two-byte run
// packet of an 8-bit pixel gives 128.
constexpr int64_t kMaxRlePixelsPerByte = 64;
constexpr int64_t kReadAhead = 64 * 1024;

bool IsRle(uint8_t type) { return type >= 9 && type <= 11; }
bool TypeAccepted(uint8_t type) { return (type >= 1 && type <= 3) || IsRle(type); }
bool DepthAccepted(uint8_t d) { return d == 1 || d == 4 || d == 8 || d == 16 || d == 24 || d == 32; }

// Date-time values count days from 30 December 1899.
constexpr std::chrono::sys_days kDateEpoch = std::chrono::sys_days(std::chrono::year(1899) / 12 / 30);

struct TgaPalette {
  std::array<TRGB, 256> colors{};
  std::array<uint8_t, 256> alpha{};
  bool hasAlpha = false;
};

inline TRGB Word555(uint16_t w) {
  return TRGB{uint8_t((w & 0x1F) << 3), uint8_t(((w >> 5) & 0x1F) << 3), uint8_t(((w >> 10) & 0x1F) << 3)};
}

// The 3-3-2 colour cube a colour-mapped file without its map shows.
void ColorCube(TgaPalette& p) {
  for (int r = 0; r < 8; ++r)
    for (int g = 0; g < 8; ++g)
      for (int b = 0; b < 4; ++b)
        p.colors[size_t(r * 32 + g * 4 + b)] = TRGB{uint8_t(64 * b + 60), uint8_t(32 * g + 28), uint8_t(32 * r + 28)};
  p.alpha.fill(255);
}

std::string FieldText(const uint8_t* p, size_t n) {
  const size_t len = size_t(std::find(p, p + n, uint8_t(0)) - p);
  return std::string(reinterpret_cast<const char*>(p), len);
}

void ReadExtensionArea(const uint8_t* e, TIOParamsVals& params) {
  params.TGA_Author = FieldText(e + 2, 41);
  using namespace std::chrono;
  const unsigned month = GetLe16(e + 367), day = GetLe16(e + 369), hour = GetLe16(e + 373), minute = GetLe16(e + 375),
                 second = GetLe16(e + 377);
  const int yearValue = GetLe16(e + 371);
  const year_month_day date{year(yearValue), std::chrono::month(month), std::chrono::day(day)};
  if (month >= 1 && month <= 12 && day >= 1 && day <= 31 && yearValue >= 1 && yearValue <= 2499 && hour < 24 &&
      minute < 60 && second < 60 && date.ok()) {
    params.TGA_Date =
        double((sys_days(date) - kDateEpoch).count()) + (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
  }
  params.TGA_Descriptor = FieldText(e + 379, 41);
  params.TGA_Background = TRGB{e[473], e[472], e[471]};
  const uint16_t an = GetLe16(e + 474), ad = GetLe16(e + 476), gn = GetLe16(e + 478), gd = GetLe16(e + 480);
  if (an && ad) params.TGA_AspectRatio = double(an) / ad;
  if (gn && gd) params.TGA_Gamma = double(gn) / gd;
}

// The footer and extension area from the end of the data, when the file
// has them; the reader is left where it was. True when the footer is
// there: the file is whole.
bool ReadFooter(TIEBoundedReader& in, TIOParamsVals& params) {
  if (in.Size() < kHeaderSize + kFooterSize || !in.SeekTo(in.Size() - kFooterSize)) return false;
  std::array<uint8_t, kFooterSize> footer{};
  if (!in.Read(footer.data(), kFooterSize) || FieldText(footer.data() + 8, 18) != kSignature) return false;
  const int64_t offset = GetLe32(footer.data());
  std::array<uint8_t, kExtensionSize> ext{};
  if (offset != 0 && offset + kExtensionSize <= in.Size() - kFooterSize && in.SeekTo(offset) &&
      in.Read(ext.data(), kExtensionSize))
    ReadExtensionArea(ext.data(), params);
  return true;
}

// What is wrong with a colour map's description, or empty. A colour-mapped
// picture needs a map of entries of a size the format defines that its
// indices can reach.
std::string ColorMapFault(uint8_t type, uint8_t mapType, uint16_t first, uint16_t length, uint8_t entryBits) {
  const bool mapped = (type & ~8) == 1;
  if (mapType == 0) return mapped ? "has no colour map" : "";
  if (length == 0) return "has an empty colour map";
  if (entryBits != 15 && entryBits != 16 && entryBits != 24 && entryBits != 32)
    return "has colour map entries of " + std::to_string(entryBits) + " bits";
  if (mapped && first > 255) return "has a colour map that no index reaches";
  return "";
}

// Reads the colour map into palette positions first..first+length-1;
// entries beyond position 255 are read and dropped.
bool ReadColorMap(TIEBoundedReader& in, uint16_t first, uint16_t length, uint8_t entryBits, TgaPalette& pal) {
  const int64_t entryBytes = (int64_t(entryBits) + 7) / 8;
  if (entryBits != 15 && entryBits != 16 && entryBits != 24 && entryBits != 32) {
    // Entries of another size cannot be shown; they are passed over so that
    // the pixels are found behind them.
    return in.Skip(entryBytes * length);
  }
  std::array<uint8_t, 4> e{};
  for (int64_t i = 0; i < length; ++i) {
    in.Read(e.data(), entryBytes);
    const int64_t at = int64_t(first) + i;
    if (at > 255) continue;
    TRGB& c = pal.colors[size_t(at)];
    if (entryBytes == 2) {
      c = Word555(GetLe16(e.data()));
    } else {
      c = TRGB{e[0], e[1], e[2]};
      if (entryBytes == 4) pal.alpha[size_t(at)] = e[3];
    }
  }
  pal.hasAlpha = entryBits == 32;
  return in.Ok();
}

// Converts one row of file pixels (depth 4 to 32) to blue, green, red and,
// when `alpha` is set, alpha bytes. 16-bit pixels of a gray picture are a
// gray byte and an alpha byte.
void ExpandRow(const uint8_t* src, uint8_t* dst, uint8_t* alpha, int32_t width, int32_t depth, bool gray,
               const TgaPalette& pal) {
  switch (depth) {
    case 4:
    case 8:
      for (int32_t x = 0; x < width; ++x) {
        const uint8_t i = depth == 8 ? src[x] : uint8_t((x & 1) ? src[x >> 1] & 0x0F : src[x >> 1] >> 4);
        std::memcpy(dst + 3 * size_t(x), &pal.colors[i], 3);
        if (alpha && pal.hasAlpha) alpha[x] = pal.alpha[i];
      }
      break;
    case 16:
      if (gray) {
        for (int32_t x = 0; x < width; ++x) {
          std::memset(dst + 3 * size_t(x), src[2 * size_t(x)], 3);
          if (alpha) alpha[x] = src[2 * size_t(x) + 1];
        }
        break;
      }
      for (int32_t x = 0; x < width; ++x) {
        const TRGB c = Word555(GetLe16(src + 2 * size_t(x)));
        std::memcpy(dst + 3 * size_t(x), &c, 3);
      }
      break;
    case 24:
      std::memcpy(dst, src, size_t(width) * 3);
      break;
    case 32:
      for (int32_t x = 0; x < width; ++x) {
        std::memcpy(dst + 3 * size_t(x), src + 4 * size_t(x), 3);
        if (alpha) alpha[x] = src[4 * size_t(x) + 3];
      }
      break;
  }
}

// The lowest and highest of the first `width` 4- or 8-bit indices of a
// file row, folded into lo and hi.
void IndexRange(const uint8_t* src, int32_t width, int32_t depth, uint8_t& lo, uint8_t& hi) {
  for (int32_t x = 0; x < width; ++x) {
    const uint8_t i = depth == 8 ? src[x] : uint8_t((x & 1) ? src[x >> 1] & 0x0F : src[x >> 1] >> 4);
    lo = std::min(lo, i);
    hi = std::max(hi, i);
  }
}

// What the header says against the format while the pixels are still
// read, or empty: a colour-mapped picture without its map (its indices
// are shown through the colour cube), a map beside gray pixels that index
// nothing (of 1 or 16 bits: gray and alpha).
std::string MapDamage(uint8_t type, uint8_t mapType, uint8_t depth) {
  const bool mapped = (type & ~8) == 1, gray = (type & ~8) == 3;
  if (mapped && mapType == 0) return "has no colour map";
  if (gray && mapType == 1 && depth != 4 && depth != 8) return "has a colour map, which its gray pixels do not index";
  return "";
}

// Run-length packets; a packet that passes the end of a row goes on in the
// next row.
class RleRows {
 public:
  RleRows(TIEBoundedReader& in, int32_t pixelBytes) : in_(in), pixelBytes_(pixelBytes) {}
  // Fills `count` pixels of file data; false when the data ended.
  bool Row(uint8_t* out, int32_t count) {
    int32_t done = 0;
    while (done < count) {
      if (left_ == 0) {
        const uint8_t h = in_.U8();
        run_ = (h & 0x80) != 0;
        left_ = (h & 0x7F) + 1;
        if (run_) in_.Read(value_.data(), pixelBytes_);
      }
      const int32_t n = std::min(left_, count - done);
      uint8_t* d = out + size_t(done) * size_t(pixelBytes_);
      if (run_) {
        for (int32_t k = 0; k < n; ++k)
          std::memcpy(d + size_t(k) * size_t(pixelBytes_), value_.data(), size_t(pixelBytes_));
      } else {
        in_.Read(d, int64_t(n) * pixelBytes_);
      }
      left_ -= n;
      done += n;
      if (!in_.Ok()) {
        // The rest of a cut row is zero, never the previous row's pixels.
        std::memset(out + size_t(done) * size_t(pixelBytes_), 0, size_t(count - done) * size_t(pixelBytes_));
        return false;
      }
    }
    return true;
  }

 private:
  TIEBoundedReader& in_;
  int32_t pixelBytes_;
  std::array<uint8_t, 4> value_{};
  bool run_ = false;
  int32_t left_ = 0;
};

void ReverseRow(uint8_t* row, uint8_t* alpha, int32_t width, int32_t depth) {
  if (depth == 1) {
    for (int32_t a = 0, b = width - 1; a < b; ++a, --b) {
      const bool va = row[a >> 3] & (0x80 >> (a & 7)), vb = row[b >> 3] & (0x80 >> (b & 7));
      if (va != vb) {
        row[a >> 3] ^= uint8_t(0x80 >> (a & 7));
        row[b >> 3] ^= uint8_t(0x80 >> (b & 7));
      }
    }
    return;
  }
  for (int32_t a = 0, b = width - 1; a < b; ++a, --b) {
    std::swap_ranges(row + 3 * size_t(a), row + 3 * size_t(a) + 3, row + 3 * size_t(b));
    if (alpha) std::swap(alpha[a], alpha[b]);
  }
}

}  // namespace

void ReadTga(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress, bool preview,
             std::unique_ptr<TIEMask>& alphaMask, bool ignoreAlpha) {
  TIEBoundedReader in(stream, -1, kReadAhead);
  params.TGA_Author.clear();
  params.TGA_Date = TIOParamsVals::CurrentDate();
  params.TGA_Descriptor.clear();
  params.TGA_Background = TRGB{};
  params.TGA_AspectRatio = 1.0;
  params.TGA_Gamma = 2.2;
  // With its footer the file is whole: data that end before the picture
  // does contradict the header instead of being cut.
  const bool whole = ReadFooter(in, params);
  constexpr const char* kShortPixelsText = "has too little pixel data for its size";

  std::array<uint8_t, kHeaderSize> h{};
  if (!in.SeekTo(0) || !in.Read(h.data(), kHeaderSize)) {
    progress.Abort(in.FailureKind());
    return;
  }
  const uint8_t idLength = h[0], mapType = h[1], type = h[2], entryBits = h[7], depth = h[16], descriptor = h[17];
  const uint16_t mapFirst = GetLe16(&h[3]), mapLength = GetLe16(&h[5]);
  const int32_t width = GetLe16(&h[12]), height = GetLe16(&h[14]);
  params.TGA_XPos = GetLe16(&h[8]);
  params.TGA_YPos = GetLe16(&h[10]);
  // Types 32 and 33 code colour-mapped pixels with Huffman, delta and
  // quadtree steps; 15-bit pixels are 16-bit ones without the attribute
  // bit. Other types, depths and map types the format does not define.
  if (type == 32 || type == 33) {
    progress.Abort(iearUnsupported, "uses Huffman-coded pixels");
    return;
  }
  if (TypeAccepted(type) && depth == 15) {
    progress.Abort(iearUnsupported, "uses 15-bit pixels");
    return;
  }
  if (!TypeAccepted(type) || !DepthAccepted(depth)) {
    progress.Abort(iearDamaged, !TypeAccepted(type) ? "has image type " + std::to_string(type)
                                                    : "has pixels of " + std::to_string(depth) + " bits");
    return;
  }
  if (mapType > 1) {
    progress.Abort(iearDamaged, "has a colour map of type " + std::to_string(mapType));
    return;
  }
  if (width == 0 || height == 0) {
    // A picture without pixels, often with a broken colour map: the map is
    // what went wrong first.
    const std::string mapFault = ColorMapFault(type, mapType, mapFirst, mapLength, entryBits);
    progress.Abort(iearDamaged, mapFault.empty() ? "has a picture of no pixels" : mapFault);
    return;
  }
  // Run-length packets count pixels; 1- and 4-bit pixels share bytes, so
  // such files have no defined coding.
  if (IsRle(type) && depth < 8) {
    progress.Abort(iearDamaged, "run-length codes pixels smaller than a byte");
    return;
  }
  std::vector<uint8_t> id(idLength);
  in.Read(id.data(), idLength);
  params.TGA_ImageName = FieldText(id.data(), id.size());

  TgaPalette pal;
  ColorCube(pal);
  if (mapType == 1) {
    if (!ReadColorMap(in, mapFirst, mapLength, entryBits, pal)) {
      AbortShortData(progress, whole, "has a colour map longer than its data");
      return;
    }
    params.ColorMap.assign(pal.colors.begin(), pal.colors.begin() + std::min<int32_t>(mapLength, 256));
    params.ColorMapCount = int32_t(params.ColorMap.size());
    params.TGA_GrayLevel = false;
  } else if (depth == 8) {
    for (int i = 0; i < 256; ++i) pal.colors[size_t(i)] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    params.TGA_GrayLevel = true;
  } else if (depth == 1) {
    pal.colors[0] = TRGB{};
    pal.colors[1] = TRGB{255, 255, 255};
  }
  // Gray pictures (types 3 and 11) of 16 bits: gray and alpha bytes.
  const bool grayAlpha = (type & ~8) == 3 && depth == 16;
  if (grayAlpha) params.TGA_GrayLevel = true;
  params.TGA_Compressed = IsRle(type);
  params.Width = width;
  params.Height = height;
  params.SetDpiX(DefaultDpiX);
  params.SetDpiY(DefaultDpiY);
  static constexpr std::array<std::pair<int32_t, int32_t>, 33> kSamples = [] {
    std::array<std::pair<int32_t, int32_t>, 33> t{};
    t[1] = {1, 1};
    t[4] = {4, 1};
    t[8] = {8, 1};
    t[16] = {5, 3};
    t[24] = {8, 3};
    t[32] = {8, 4};
    return t;
  }();
  params.BitsPerSample = grayAlpha ? 8 : kSamples[depth].first;
  params.SamplesPerPixel = grayAlpha ? 2 : kSamples[depth].second;
  if (preview) return;

  const int64_t fileRowLen = (int64_t(width) * depth + 7) / 8;
  const bool justified = IsRle(type) ? in.Justifies(int64_t(width) * height, kMaxRlePixelsPerByte)
                                     : in.Justifies(fileRowLen * height, kMinDataFraction);
  // Fresh storage is zero already; a picture reused is cleared, so that
  // rows the data never reach are black without a pass over them after.
  if (!justified) {
    AbortShortData(progress, whole, kShortPixelsText);
    return;
  }
  if (!bitmap.AllocateCleared(width, height, depth == 1 ? ie1g : ie24RGB)) {
    progress.Abort(iearTooLarge);
    return;
  }
  const bool wantAlpha = !ignoreAlpha && (depth == 32 || grayAlpha || (mapType == 1 && pal.hasAlpha && depth <= 8));
  if (wantAlpha && !PrepareAlphaMask(alphaMask, width, height)) {
    progress.Abort(iearTooLarge);
    return;
  }
  const bool topDown = descriptor & 0x20, rightToLeft = descriptor & 0x10;
  // Indices outside the colour map read the colour cube: damage, told once
  // the picture is read.
  const bool checkIndices =
      mapType == 1 && (depth == 4 || depth == 8) && (mapFirst > 0 || int32_t(mapFirst) + mapLength < (1 << depth));
  uint8_t lowest = 255, highest = 0;
  std::vector<uint8_t> fileRow(size_t(fileRowLen) + 4);
  std::vector<uint8_t> alphaRow(wantAlpha ? size_t(width) : 0, 255);
  RleRows rle(in, depth / 8);
  progress.PerUnit = 100.0 / height;
  bool stopped = false;  // by the owner, before the last row
  for (int32_t r = 0; r < height; ++r) {
    const int32_t y = topDown ? r : height - 1 - r;
    auto* row = static_cast<uint8_t*>(bitmap.GetScanline(y));
    const bool ok =
        IsRle(type) ? rle.Row(fileRow.data(), width) : in.ReadUpTo(fileRow.data(), fileRowLen) == fileRowLen;
    uint8_t* a = wantAlpha ? alphaRow.data() : nullptr;
    if (checkIndices) IndexRange(fileRow.data(), width, depth, lowest, highest);
    if (depth == 1)
      std::memcpy(row, fileRow.data(), size_t(fileRowLen));
    else
      ExpandRow(fileRow.data(), row, a, width, depth, grayAlpha, pal);
    if (rightToLeft) ReverseRow(row, a, width, depth);
    if (a) std::memcpy(alphaMask->Scanline(y), a, size_t(width));
    // A cut row keeps what it read (the rest reads as zero); the rows after
    // it are zero.
    if (!ok) {
      if (in.FailureKind() == iearTruncated)
        AbortShortData(progress, whole, kShortPixelsText);
      else
        progress.Abort(iearDamaged, "has damaged pixel data");
      break;
    }
    progress.ReportRow(r + 1);
    if (progress.IsAborting()) {
      stopped = r + 1 < height;
      break;
    }
  }
  bitmap.ReleaseMappedRows();
  if (!progress.IsAborting()) {
    if (const std::string damage = MapDamage(type, mapType, depth); !damage.empty())
      progress.Warn(iearDamaged, damage);
    else if (checkIndices && lowest <= highest && (lowest < mapFirst || highest >= int32_t(mapFirst) + mapLength))
      progress.Warn(iearDamaged, "has pixels whose colour index lies outside its colour map");
  }
  // A load its owner stopped keeps no alpha: no pass over a mask that
  // would not be shown.
  if (stopped) alphaMask.reset();
  if (alphaMask && wantAlpha) {
    alphaMask->SyncRect();
    if (alphaMask->IsEmpty()) alphaMask.reset();
  }
}

// --- writing ---

namespace {

// Run-length codes one row of pixels of `pixelBytes` bytes each.
void EncodeRleRow(const uint8_t* px, int32_t width, int32_t pixelBytes, std::vector<uint8_t>& out) {
  const size_t pb = size_t(pixelBytes);
  auto same = [&](int32_t a, int32_t b) { return std::memcmp(px + a * pb, px + b * pb, pb) == 0; };
  int32_t i = 0;
  while (i < width) {
    int32_t run = 1;
    while (i + run < width && run < 128 && same(i, i + run)) ++run;
    if (run >= 2) {
      out.push_back(uint8_t(0x80 | (run - 1)));
      out.insert(out.end(), px + i * pb, px + (i + 1) * pb);
      i += run;
      continue;
    }
    // A raw packet up to the next pair of equal pixels.
    int32_t n = 1;
    while (i + n < width && n < 128 && !(i + n + 1 < width && same(i + n, i + n + 1))) ++n;
    out.push_back(uint8_t(n - 1));
    out.insert(out.end(), px + i * pb, px + (i + n) * pb);
    i += n;
  }
}

// A ratio as a 16-bit numerator over a denominator: four decimals when
// they fit, fewer for large values, the largest ratio for larger ones.
std::pair<uint16_t, uint16_t> Ratio16(double v) {
  if (!(v > 0)) return {0, 0};
  uint16_t den = 10000;
  while (den > 1 && v * den > 65535.0) den = uint16_t(den / 10);
  return {uint16_t(std::min(65535.0, std::trunc(v * den))), den};
}

void PutText(uint8_t* field, const std::string& text, size_t maxChars) {
  std::memcpy(field, text.data(), std::min(text.size(), maxChars));
}

std::array<uint8_t, kExtensionSize> ExtensionArea(const TIOParamsVals& params) {
  std::array<uint8_t, kExtensionSize> e{};
  PutLe16(e.data(), uint16_t(kExtensionSize));
  PutText(e.data() + 2, params.TGA_Author, 40);
  using namespace std::chrono;
  const double date = std::isfinite(params.TGA_Date) ? std::clamp(params.TGA_Date, 0.0, 219000.0) : 0.0;
  const double whole = std::floor(date);
  const year_month_day ymd{kDateEpoch + days(int64_t(whole))};
  const int64_t seconds = std::min<int64_t>(86399, int64_t(std::llround((date - whole) * 86400.0)));
  PutLe16(e.data() + 367, uint16_t(unsigned(ymd.month())));
  PutLe16(e.data() + 369, uint16_t(unsigned(ymd.day())));
  PutLe16(e.data() + 371, uint16_t(int(ymd.year())));
  PutLe16(e.data() + 373, uint16_t(seconds / 3600));
  PutLe16(e.data() + 375, uint16_t(seconds / 60 % 60));
  PutLe16(e.data() + 377, uint16_t(seconds % 60));
  PutText(e.data() + 379, params.TGA_Descriptor, 40);
  e[471] = params.TGA_Background.r;
  e[472] = params.TGA_Background.g;
  e[473] = params.TGA_Background.b;
  const auto aspect = Ratio16(params.TGA_AspectRatio), gamma = Ratio16(params.TGA_Gamma);
  PutLe16(e.data() + 474, aspect.first);
  PutLe16(e.data() + 476, aspect.second);
  PutLe16(e.data() + 478, gamma.first);
  PutLe16(e.data() + 480, gamma.second);
  return e;
}

}  // namespace

void WriteTga(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress,
              const TIEMask* alphaMask) {
  if (bitmap.IsEmpty() || bitmap.Width > 65535 || bitmap.Height > 65535) {
    progress.Abort(bitmap.IsEmpty() ? iearDamaged : iearTooLarge);
    return;
  }
  const int64_t start = stream.Position();
  // The picture's depth: two colours, 16 colours, 256 colours (or gray
  // levels), true colour, true colour and alpha.
  int32_t depth = 24;
  if (params.SamplesPerPixel == 1 &&
      (params.BitsPerSample == 1 || params.BitsPerSample == 4 || params.BitsPerSample == 8))
    depth = params.BitsPerSample;
  else if (alphaMask && !alphaMask->Full && alphaMask->Width == bitmap.Width && alphaMask->Height == bitmap.Height)
    depth = 32;
  // The pixels' size in the file. The format defines 8, 15, 16, 24 and 32
  // bits a pixel; 1- and 4-bit pixels are read here but refused by other
  // readers, so two and 16 colours take a byte a pixel (black and white as
  // gray levels, 16 colours as indices into a map of 16) unless the caller
  // asks for the packed pixels.
  const bool packed = (depth == 1 || depth == 4) && params.TGA_PackedPixels;
  const int32_t bits = depth == 1 || depth == 4 ? (packed ? depth : 8) : depth;
  if (packed || depth == 32) params.TGA_Compressed = false;
  const bool gray = depth == 8 && params.TGA_GrayLevel;
  // Two colours are read as ie1g rows, the others as blue, green, red rows
  // (a 1-bit picture written with more colours is widened first so that
  // it gets a palette).
  std::unique_ptr<TIEBitmap> copy;
  TIEBitmap* src = BitmapInFormat(bitmap, depth == 1 ? ie1g : ie24RGB, copy);
  // A conversion fails only for want of memory.
  if (!src) {
    progress.Abort(iearTooLarge);
    return;
  }
  const int32_t width = src->Width, height = src->Height;

  std::array<TRGB, 256> palette{};
  std::unique_ptr<TIEQuantizer> quantizer;
  const bool mapped = depth == 4 || (depth == 8 && !gray);
  if (mapped) {
    const int32_t colors = 1 << depth;
    quantizer = std::make_unique<TIEQuantizer>(*src, std::span<TRGB>(palette.data(), size_t(colors)), colors);
    params.ColorMap.assign(palette.begin(), palette.begin() + colors);
    params.ColorMapCount = colors;
  }

  // The ID length is one byte and counts the closing zero.
  const std::string name = params.TGA_ImageName.substr(0, 254);
  std::array<uint8_t, kHeaderSize> h{};
  h[0] = uint8_t(name.size() + 1);
  h[1] = mapped ? 1 : 0;
  const bool rle = params.TGA_Compressed;
  h[2] = uint8_t((mapped ? 1 : depth == 1 || gray ? 3 : 2) + (rle ? 8 : 0));
  if (mapped) {
    PutLe16(&h[5], uint16_t(1 << depth));
    h[7] = 24;
  }
  PutLe16(&h[8], uint16_t(std::clamp(params.TGA_XPos, 0, 65535)));
  PutLe16(&h[10], uint16_t(std::clamp(params.TGA_YPos, 0, 65535)));
  PutLe16(&h[12], uint16_t(width));
  PutLe16(&h[14], uint16_t(height));
  h[16] = uint8_t(bits);
  h[17] = depth == 32 ? 0x28 : 0x20;
  WriteOrAbort(stream, progress, h.data(), kHeaderSize);
  WriteOrAbort(stream, progress, name.c_str(), int64_t(name.size()) + 1);
  if (mapped) {
    std::vector<uint8_t> map(size_t(3) << depth);
    std::memcpy(map.data(), palette.data(), map.size());
    WriteOrAbort(stream, progress, map.data(), int64_t(map.size()));
  }

  const int64_t rowBytes = (int64_t(width) * bits + 7) / 8;
  std::vector<uint8_t> row(size_t(rowBytes) + 8), coded;
  coded.reserve(size_t(rowBytes) * 2 + 8);
  progress.PerUnit = 100.0 / height;
  for (int32_t y = 0; y < height; ++y) {
    const auto* s = static_cast<const uint8_t*>(src->GetScanline(y));
    switch (depth) {
      case 1:
        if (packed) {
          std::memcpy(row.data(), s, size_t(rowBytes));
        } else {
          for (int32_t x = 0; x < width; ++x) row[size_t(x)] = (s[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
        }
        break;
      case 24:
        std::memcpy(row.data(), s, size_t(rowBytes));
        break;
      case 4:
        if (packed) {
          std::fill(row.begin(), row.end(), 0);
          ConvertRowBitDepth(s, row.data(), 24, *quantizer, palette.data(), width, 4);
        } else {
          quantizer->RGBIndexRow(s, row.data(), width);
        }
        break;
      case 8:
        if (gray) {
          for (int32_t x = 0; x < width; ++x) {
            TRGB c;
            std::memcpy(&c, s + 3 * size_t(x), 3);
            row[size_t(x)] = uint8_t(GrayLevel(c));
          }
        } else {
          quantizer->RGBIndexRow(s, row.data(), width);
        }
        break;
      case 32: {
        const uint8_t* a = alphaMask->Scanline(y);
        for (int32_t x = 0; x < width; ++x) {
          std::memcpy(row.data() + 4 * size_t(x), s + 3 * size_t(x), 3);
          row[4 * size_t(x) + 3] = a[x];
        }
        break;
      }
    }
    if (rle) {
      coded.clear();
      EncodeRleRow(row.data(), width, bits / 8, coded);
      WriteOrAbort(stream, progress, coded.data(), int64_t(coded.size()));
    } else {
      WriteOrAbort(stream, progress, row.data(), rowBytes);
    }
    progress.ReportRow(y + 1);
    if (progress.IsAborting()) break;
  }
  src->ReleaseMappedRows();

  const int64_t extensionAt = stream.Position() - start;
  const std::array<uint8_t, kExtensionSize> ext = ExtensionArea(params);
  WriteOrAbort(stream, progress, ext.data(), kExtensionSize);
  std::array<uint8_t, kFooterSize> footer{};
  PutLe32(footer.data(), uint32_t(extensionAt));
  std::memcpy(footer.data() + 8, kSignature, sizeof(kSignature));
  WriteOrAbort(stream, progress, footer.data(), kFooterSize);
}
