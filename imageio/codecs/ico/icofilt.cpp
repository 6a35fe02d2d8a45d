#include "imageio/codecs/ico/icofilt.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/boundedreader.h"
#include "imageio/byteorder.h"
#include "imageio/codecs/alphamask.h"
#include "imageio/codecs/bmp/bmpfilt.h"
#include "imageio/codecs/png/pngfilt.h"
#include "imageio/codecs/writercopy.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/iequantizer.h"
#include "imagemodel/ieresample_fast.h"
#include "imagemodel/iestreams.h"

namespace {

constexpr uint16_t kIconType = 1, kCursorType = 2;
constexpr int64_t kInfoHeaderSize = 40;
// A cut image still loads (its missing rows zero) when the data holds at
// least 1/kMinDataFraction of it.
constexpr int64_t kMinDataFraction = 8;
constexpr int32_t kMaxImages = 16;
constexpr int32_t kMaxSide = 256;

struct IcoEntry {
  uint8_t width = 0, height = 0, colors = 0;
  uint16_t planesOrHotX = 0, bitsOrHotY = 0;
  uint32_t bytes = 0, offset = 0;
};

// Directory entries read between two looks at the owner: 64 KB of the
// directory, a fraction of a millisecond of work. A directory may list
// 65,535 entries, and a thumbnail's cancel comes in through the progress
// handler.
constexpr int32_t kEntriesPerLook = 4096;
constexpr int64_t kEntryBytes = 16;

// Tells the owner the walk goes on and answers whether it should.
bool GoOn(const TIOProgressRecord& progress) {
  if (progress.fOnProgress) progress.fOnProgress(progress.Sender, progress.Value);
  return !progress.IsAborting();
}

// The directory of the given type; empty, with the reason in `why` (and
// `whyText`), when there is none or the owner stopped the walk (`why`
// then cancelled).
std::vector<IcoEntry> ReadDirectory(TIEBoundedReader& in, uint16_t type, const TIOProgressRecord& progress,
                                    TIEAbortKind& why, const char*& whyText) {
  const uint16_t reserved = in.Le16(), fileType = in.Le16(), count = in.Le16();
  why = in.FailureKind();
  whyText = "";
  if (!in.Ok()) return {};
  if (reserved != 0 || fileType != type) {
    whyText = type == kIconType ? "has no icon directory" : "has no cursor directory";
    return {};
  }
  if (count == 0) {
    whyText = "has an empty directory";
    return {};
  }
  if (!in.Justifies(int64_t(count) * kEntryBytes)) {
    why = iearTruncated;
    return {};
  }
  std::vector<IcoEntry> entries(count);
  std::array<uint8_t, kEntriesPerLook * kEntryBytes> raw;
  for (size_t first = 0; first < entries.size(); first += kEntriesPerLook) {
    if (!GoOn(progress)) {
      why = iearCancelled;
      return {};
    }
    const size_t n = std::min<size_t>(kEntriesPerLook, entries.size() - first);
    if (!in.Read(raw.data(), int64_t(n) * kEntryBytes)) break;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* d = raw.data() + i * kEntryBytes;
      IcoEntry& e = entries[first + i];
      e.width = d[0];
      e.height = d[1];
      e.colors = d[2];
      e.planesOrHotX = GetLe16(d + 4);
      e.bitsOrHotY = GetLe16(d + 6);
      e.bytes = GetLe32(d + 8);
      e.offset = GetLe32(d + 12);
    }
  }
  why = in.FailureKind();
  if (!in.Ok()) return {};
  return entries;
}

int32_t DpiFromPixelsPerMetre(int32_t ppm, int32_t def) {
  return ppm > 0 ? TruncToInt32(std::nearbyint(double(ppm) / 100.0 * 2.54)) : def;
}

// Where the PNG file at `offset` ends (behind its IEND chunk), or -1 when
// its chunks run past the data first.
int64_t PngEnd(TIEBoundedReader& in, int64_t offset) {
  constexpr int64_t kSignatureBytes = 8, kChunkOverhead = 12;
  int64_t at = offset + kSignatureBytes;
  while (in.SeekTo(at) && in.Remaining() >= kChunkOverhead) {
    const int64_t length = in.Be32();
    const uint32_t type = in.Be32();
    at += kChunkOverhead + length;
    if (type == 0x49454E44u) return at <= in.Size() ? at : -1;  // IEND
  }
  return -1;
}

constexpr const char* kWrongLengthText = "has an image of another length than its directory entry states";

struct ImageRequest {
  bool cursor = false;
  TRGB background{255, 255, 255};
};

// Decodes one directory entry's image (the stream's start is `start`).
void ReadImage(TStream& stream, int64_t start, const IcoEntry& e, const ImageRequest& rq, TIEBitmap& bitmap,
               TIOParamsVals& params, TIOProgressRecord& progress, bool preview, std::unique_ptr<TIEMask>& alphaMask,
               bool ignoreAlpha) {
  stream.SetPosition(start);
  TIEBoundedReader in(stream);
  // An entry whose bytes lie inside the file has its image whole: data
  // that end before the image's header, colours or mask do contradict the
  // header (an entry running past the end is a cut file).
  const bool whole = e.bytes > 0 && int64_t(e.offset) + e.bytes <= in.Size();
  auto refuseShort = [&] { AbortShortData(progress, whole, "has an image larger than its data"); };
  std::array<uint8_t, kInfoHeaderSize> h{};
  if (!in.SeekTo(e.offset) || !in.Read(h.data(), 8)) {
    refuseShort();
    return;
  }
  // The image must lie within its directory entry, and the entry within
  // the file; an image read whole beyond either has its picture, with the
  // damaged warning.
  const int64_t entryEnd = int64_t(e.offset) + e.bytes;
  static constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (std::memcmp(h.data(), kPngSignature, 8) == 0) {
    // Large icons are stored as PNG files: the PNG codec reads them.
    const int64_t pngEnd = PngEnd(in, e.offset);
    in.Release();
    stream.SetPosition(start + e.offset);
    ReadPngStream(stream, bitmap, params, progress, preview);
    if (!preview && !progress.IsAborting() && pngEnd > 0 && (pngEnd > entryEnd || entryEnd > in.Size()))
      progress.Warn(iearDamaged, kWrongLengthText);
    return;
  }
  in.Read(h.data() + 8, kInfoHeaderSize - 8);
  const uint32_t headerSize = GetLe32(h.data());
  const int32_t hw = int32_t(GetLe32(h.data() + 4)), hh = int32_t(GetLe32(h.data() + 8));
  const uint32_t compression = GetLe32(h.data() + 16);
  // Headers longer than 40 bytes carry nothing an icon needs.
  if (!in.Ok() || headerSize < kInfoHeaderSize || !in.Skip(int64_t(headerSize) - kInfoHeaderSize)) {
    if (in.FailureKind() == iearTruncated)
      refuseShort();
    else
      progress.Abort(iearDamaged, "has an image header of " + std::to_string(headerSize) + " bytes");
    return;
  }
  if (compression != 0) {
    progress.Abort(iearUnsupported, "holds a compressed bitmap");
    return;
  }
  params.SetDpiX(DpiFromPixelsPerMetre(int32_t(GetLe32(h.data() + 24)), DefaultDpiX));
  params.SetDpiY(DpiFromPixelsPerMetre(int32_t(GetLe32(h.data() + 28)), DefaultDpiY));
  int32_t bits = GetLe16(h.data() + 14);
  if (bits == 0 && !rq.cursor) bits = e.bitsOrHotY;
  if (bits == 0 && e.colors > 0) bits = BitsNeeded(e.colors);
  // The rows are laid out by the header's size: the directory's bytes are
  // only a hint (and cannot say 256 or more).
  const int32_t width = hw, height = hh / 2;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) {
    // Bitmaps of 2 and 16 bits exist; other counts are not bitmaps.
    if (bits == 2 || bits == 16)
      progress.Abort(iearUnsupported, "uses " + std::to_string(bits) + "-bit pixels");
    else
      progress.Abort(iearDamaged, "has an image of a bit count of " + std::to_string(bits));
    return;
  }
  if (width < 1 || height < 1) {
    progress.Abort(iearDamaged, "has an image of no pixels");
    return;
  }
  params.BitsPerSample = bits <= 8 ? bits : 8;
  params.SamplesPerPixel = bits <= 8 ? 1 : bits == 32 ? 4 : 3;
  if (rq.cursor) params.SamplesPerPixel = 1;

  // Indices beyond the table read black.
  std::array<TRGB, 256> table{};
  params.ColorMap.clear();
  params.ColorMapCount = 0;
  if (bits <= 8) {
    int32_t count = 1 << bits;
    if (rq.cursor && e.colors != 0) count = e.colors == 255 ? 256 : std::min<int32_t>(e.colors, count);
    std::array<uint8_t, 256 * 4> raw{};
    in.Read(raw.data(), int64_t(count) * 4);
    for (int32_t i = 0; i < count; ++i) table[size_t(i)] = TRGB{raw[4 * i], raw[4 * i + 1], raw[4 * i + 2]};
    params.ColorMap.assign(table.begin(), table.begin() + count);
    params.ColorMapCount = count;
  }
  params.Width = width;
  params.Height = height;
  if (preview) return;

  const int64_t colorRowLen = CalcRowLen64(width, bits, 32), maskRowLen = CalcRowLen64(width, 1, 32);
  // A header of absurd sizes claims more than int64 holds: -1, never justified.
  const int64_t claimed = CheckedMul(colorRowLen + maskRowLen, height);
  // What the image takes from its entry's start: the mask is optional
  // after 32-bit rows.
  const int64_t imageEnd = in.Offset() + (bits == 32 ? CheckedMul(colorRowLen, height) : claimed);
  if (!in.Justifies(claimed, kMinDataFraction)) {
    refuseShort();
    return;
  }
  if (!bitmap.Allocate(width, height, bits == 1 ? ie1g : ie24RGB)) {
    progress.Abort(iearTooLarge);
    return;
  }
  std::vector<uint8_t> colorRows(size_t(colorRowLen * height)), maskRows(size_t(maskRowLen * height));
  const bool colorsComplete = in.ReadUpTo(colorRows.data(), int64_t(colorRows.size())) == int64_t(colorRows.size());
  const bool maskPresent = colorsComplete && in.Remaining() >= int64_t(maskRows.size());
  // The mask is optional after 32-bit rows; elsewhere the data end early without it.
  if (colorsComplete && (bits != 32 || maskPresent)) in.ReadUpTo(maskRows.data(), int64_t(maskRows.size()));
  if (!colorsComplete || (bits != 32 && !in.Ok())) refuseShort();

  TIEMask* mask = nullptr;
  if (!ignoreAlpha) {
    if (!PrepareAlphaMask(alphaMask, width, height)) {
      progress.Abort(iearTooLarge);
      return;
    }
    mask = alphaMask.get();
  }
  const bool whiteBackground = rq.background == TRGB{255, 255, 255};
  bool alphaZero = true;
  for (int32_t r = 0; r < height; ++r) {
    const int32_t y = height - 1 - r;
    const uint8_t* src = colorRows.data() + size_t(r) * size_t(colorRowLen);
    const uint8_t* andBits = maskRows.data() + size_t(r) * size_t(maskRowLen);
    auto* dst = static_cast<uint8_t*>(bitmap.GetScanline(y));
    uint8_t* a = mask ? mask->Scanline(y) : nullptr;
    auto transparent = [&](int32_t x) { return (andBits[x >> 3] & (0x80 >> (x & 7))) != 0; };
    switch (bits) {
      case 1:
        std::memcpy(dst, src, size_t((width + 7) / 8));
        for (int32_t x = 0; x < width; ++x) {
          if (!transparent(x)) continue;
          // On white a transparent pixel stored black shows white and one
          // stored white shows black (the screen's inverted pixels).
          if (whiteBackground) dst[x >> 3] ^= uint8_t(0x80 >> (x & 7));
          if (a) a[x] = 0;
        }
        break;
      case 4:
      case 8:
        for (int32_t x = 0; x < width; ++x) {
          const uint8_t i = bits == 8 ? src[x] : uint8_t((x & 1) ? src[x >> 1] & 0x0F : src[x >> 1] >> 4);
          const bool t = transparent(x);
          const TRGB c = t ? rq.background : table[i];
          std::memcpy(dst + 3 * size_t(x), &c, 3);
          if (a && t) a[x] = 0;
        }
        break;
      case 24:
        std::memcpy(dst, src, size_t(width) * 3);
        break;
      case 32:
        for (int32_t x = 0; x < width; ++x) {
          std::memcpy(dst + 3 * size_t(x), src + 4 * size_t(x), 3);
          const uint8_t alpha = src[4 * size_t(x) + 3];
          alphaZero = alphaZero && alpha == 0;
          if (a) a[x] = alpha;
        }
        break;
    }
  }
  bitmap.ReleaseMappedRows();
  if (bits == 32 && mask && alphaZero) {
    // No alpha in the pixels: the mask rows decide, or every pixel is
    // opaque when there are none.
    for (int32_t r = 0; r < height; ++r) {
      const uint8_t* andBits = maskRows.data() + size_t(r) * size_t(maskRowLen);
      uint8_t* a = mask->Scanline(height - 1 - r);
      for (int32_t x = 0; x < width; ++x) a[x] = (maskPresent && (andBits[x >> 3] & (0x80 >> (x & 7)))) ? 0 : 255;
    }
  }
  if (mask && !rq.cursor) {
    mask->SyncFull();
    if (mask->Full) alphaMask.reset();
  }
  if (!progress.IsAborting() && (imageEnd > entryEnd || entryEnd > in.Size()))
    progress.Warn(iearDamaged, kWrongLengthText);
}

}  // namespace

void ReadIco(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress, bool preview,
             std::unique_ptr<TIEMask>& alphaMask, bool ignoreAlpha) {
  const int64_t start = stream.Position();
  std::vector<IcoEntry> entries;
  TIEAbortKind why = iearDamaged;
  const char* whyText = "";
  {
    TIEBoundedReader in(stream);
    std::array<uint8_t, 2> sig{};
    in.Read(sig.data(), 2);
    if (sig[0] == 'B' && sig[1] == 'M') {
      in.Release();
      stream.SetPosition(start);
      ReadBmp(stream, bitmap, 0, params, progress, preview, false, alphaMask, ignoreAlpha);
      return;
    }
    in.SeekTo(0);
    entries = ReadDirectory(in, kIconType, progress, why, whyText);
  }
  if (entries.empty()) {
    progress.Abort(why, whyText);
    return;
  }
  const int32_t index = params.ICO_ImageIndex;
  if (index < 0 || index >= int32_t(entries.size())) return;
  // Entries whose size bytes are 0 take no place in the size list and no
  // image number.
  params.ICO_Sizes = {};
  const IcoEntry* chosen = nullptr;
  int32_t slot = 0;
  for (const IcoEntry& e : entries) {
    if (e.width == 0 || e.height == 0) continue;
    if (slot == index) chosen = &e;
    if (slot < kMaxImages) {
      params.ICO_Sizes[size_t(slot)] = {e.width, e.height};
      params.ICO_BitCount[size_t(slot)] = e.bitsOrHotY > 0 ? e.bitsOrHotY : e.colors > 0 ? BitsNeeded(e.colors) : 24;
    }
    ++slot;
  }
  if (!chosen) chosen = &entries.back();
  ReadImage(stream, start, *chosen, ImageRequest{false, params.ICO_Background}, bitmap, params, progress, preview,
            alphaMask, ignoreAlpha);
}

void ReadCur(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress, bool preview,
             std::unique_ptr<TIEMask>& alphaMask, bool ignoreAlpha) {
  const int64_t start = stream.Position();
  std::vector<IcoEntry> entries;
  TIEAbortKind why = iearDamaged;
  const char* whyText = "";
  {
    TIEBoundedReader in(stream);
    entries = ReadDirectory(in, kCursorType, progress, why, whyText);
  }
  if (entries.empty()) {
    progress.Abort(why, whyText);
    return;
  }
  const int32_t index = params.CUR_ImageIndex;
  if (index < 0 || index >= int32_t(entries.size())) return;
  const IcoEntry& e = entries[size_t(index)];
  params.CUR_XHotSpot = e.planesOrHotX;
  params.CUR_YHotSpot = e.bitsOrHotY;
  ReadImage(stream, start, e, ImageRequest{true, params.CUR_Background}, bitmap, params, progress, preview, alphaMask,
            ignoreAlpha);
}

int32_t IcoImageCount(TStream& stream) {
  TIEBoundedReader in(stream, 6);
  const uint16_t reserved = in.Le16(), type = in.Le16(), count = in.Le16();
  in.Release();
  stream.SetPosition(in.StartPosition());
  return in.Ok() && reserved == 0 && (type == kIconType || type == kCursorType) ? count : 0;
}

// --- writing ---

namespace {

// The source at one size: blue, green, red (or ie1g for 1 bit) with the
// alpha channel resampled too.
std::unique_ptr<TIEBitmap> Resampled(TIEBitmap& src, int32_t width, int32_t height, bool oneBit) {
  auto out = std::make_unique<TIEBitmap>();
  std::unique_ptr<TIEBitmap> converted;
  TIEBitmap* s = BitmapInFormat(src, oneBit ? ie1g : ie24RGB, converted);
  if (!s || !out->Allocate(width, height, s->PixelFormat)) return nullptr;
  const bool ok = oneBit ? _IEBmpStretchEx(*s, *out, nullptr, {}) : FastLinearResample(*s, *out, nullptr, {});
  if (!ok) return nullptr;
  if (src.HasAlphaChannel()) {
    TIEBitmap* a = out->GetAlphaChannel();
    if (!a || !FastLinearResampleGray8(*src.GetAlphaChannel(), *a, nullptr, {})) return nullptr;
  }
  return out;
}

int32_t BitCountFor(int32_t requested, const TIOParamsVals& params) {
  if (requested == 0) {
    const int32_t spp = params.SamplesPerPixel, bps = params.BitsPerSample;
    if (spp == 3 && bps == 8) return 24;
    if (spp == 4 && bps == 8) return 32;
    if (spp == 1 && bps == 1) return 1;
    if (spp == 1 && bps == 4) return 4;
    return 8;
  }
  return requested == 1 || requested == 4 || requested == 8 || requested == 32 ? requested : 24;
}

// One image: info header, table, colour rows, mask rows.
void WriteImage(TStream& stream, TIEBitmap& img, int32_t bits, const TIOParamsVals& params, TIOProgressRecord& progress,
                std::vector<TRGB>& lastMap) {
  const int32_t w = img.Width, h = img.Height;
  TIEBitmap* alpha = img.HasAlphaChannel() ? img.GetAlphaChannel() : nullptr;
  const int64_t colorRowLen = CalcRowLen64(w, bits, 32), maskRowLen = CalcRowLen64(w, 1, 32);
  std::array<uint8_t, kInfoHeaderSize> hd{};
  PutLe32(hd.data(), kInfoHeaderSize);
  PutLe32(hd.data() + 4, uint32_t(w));
  PutLe32(hd.data() + 8, uint32_t(2 * h));
  PutLe16(hd.data() + 12, 1);
  PutLe16(hd.data() + 14, uint16_t(bits));
  PutLe32(hd.data() + 20, uint32_t((colorRowLen + maskRowLen) * h));
  PutLe32(hd.data() + 24, uint32_t(TruncToInt32(std::nearbyint(params.DpiX / 2.54 * 100))));
  PutLe32(hd.data() + 28, uint32_t(TruncToInt32(std::nearbyint(params.DpiY / 2.54 * 100))));
  WriteOrAbort(stream, progress, hd.data(), kInfoHeaderSize);

  std::array<TRGB, 256> palette{};
  std::unique_ptr<TIEQuantizer> quantizer;
  if (bits == 1) {
    palette[1] = TRGB{255, 255, 255};
  } else if (bits == 4 || bits == 8) {
    // Entry 0 is black, for the pixels the mask makes transparent.
    const int32_t colors = (1 << bits) - 1;
    quantizer = std::make_unique<TIEQuantizer>(img, std::span<TRGB>(palette.data() + 1, size_t(colors)), colors);
    lastMap.assign(palette.begin(), palette.begin() + (1 << bits));
  }
  if (bits <= 8) {
    std::vector<uint8_t> table(size_t(4) << bits);
    for (size_t i = 0; i < (size_t(1) << bits); ++i) std::memcpy(table.data() + 4 * i, &palette[i], 3);
    WriteOrAbort(stream, progress, table.data(), int64_t(table.size()));
  }
  std::vector<uint8_t> row(size_t(colorRowLen) + 4), indices(static_cast<size_t>(w));
  for (int32_t y = h - 1; y >= 0; --y) {
    std::fill(row.begin(), row.end(), 0);
    const auto* s = static_cast<const uint8_t*>(img.GetScanline(y));
    const uint8_t* a = alpha ? static_cast<const uint8_t*>(alpha->GetScanline(y)) : nullptr;
    switch (bits) {
      case 1:
        std::memcpy(row.data(), s, size_t((w + 7) / 8));
        break;
      case 4:
      case 8:
        quantizer->RGBIndexRow(s, indices.data(), w);
        for (int32_t x = 0; x < w; ++x) {
          const uint8_t i = (a && a[x] < 255) ? 0 : uint8_t(indices[size_t(x)] + 1);
          if (bits == 8)
            row[size_t(x)] = i;
          else
            row[size_t(x >> 1)] |= uint8_t((x & 1) ? i & 0x0F : i << 4);
        }
        break;
      case 24:
        std::memcpy(row.data(), s, size_t(w) * 3);
        break;
      case 32:
        for (int32_t x = 0; x < w; ++x) {
          std::memcpy(row.data() + 4 * size_t(x), s + 3 * size_t(x), 3);
          row[4 * size_t(x) + 3] = a ? a[x] : 255;
        }
        break;
    }
    WriteOrAbort(stream, progress, row.data(), colorRowLen);
  }
  for (int32_t y = h - 1; y >= 0; --y) {
    std::fill(row.begin(), row.end(), 0);
    const uint8_t* a = alpha && bits != 24 ? static_cast<const uint8_t*>(alpha->GetScanline(y)) : nullptr;
    for (int32_t x = 0; a && x < w; ++x)
      if (a[x] < 255) row[size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7));
    WriteOrAbort(stream, progress, row.data(), maskRowLen);
  }
}

// "an icon of 64 x 64 pixels at 8 bits a pixel", or for several images
// "icons of 64 x 64 pixels at 8 bits a pixel and 32 x 32 pixels at 4 bits
// a pixel".
std::string WrittenIconsText(std::span<const TIEIcoSize> sizes, const std::vector<int32_t>& bits) {
  std::string text = sizes.size() == 1 ? "an icon of " : "icons of ";
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i > 0) text += i + 1 == sizes.size() ? " and " : ", ";
    text += std::to_string(sizes[i].Width) + " x " + std::to_string(sizes[i].Height) + " pixels at " +
            std::to_string(bits[i]) + " bits a pixel";
  }
  return text;
}

}  // namespace

bool IcoKeepsAlpha(const TIOParamsVals& params, size_t images) {
  for (size_t i = 0; i < images && i < params.ICO_BitCount.size(); ++i)
    if (BitCountFor(params.ICO_BitCount[i], params) != 24) return true;
  return false;
}

void WriteIco(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress,
              std::span<const TIEIcoSize> sizes, std::span<const int32_t> bitCounts) {
  const size_t n = sizes.size();
  if (bitmap.IsEmpty() || n < 1 || n > size_t(kMaxImages) || bitCounts.size() < n) {
    progress.Abort(iearDamaged);
    return;
  }
  // A directory byte holds 1 to 256 (as 0): larger sizes cannot be named.
  for (size_t i = 0; i < n; ++i) {
    const bool none = sizes[i].Width < 1 || sizes[i].Height < 1;
    if (none || sizes[i].Width > kMaxSide || sizes[i].Height > kMaxSide) {
      if (none)
        progress.Abort(iearDamaged);
      else
        progress.Abort(iearTooLarge, "asks for an icon size beyond 256 pixels");
      return;
    }
  }
  const int64_t start = stream.Position();
  std::vector<uint8_t> directory(6 + 16 * n);
  PutLe16(directory.data() + 2, kIconType);
  PutLe16(directory.data() + 4, uint16_t(n));
  WriteOrAbort(stream, progress, directory.data(), int64_t(directory.size()));
  params.ColorMap.clear();
  params.ColorMapCount = 0;
  // A two-colour picture is written at 1 bit when no bit count is given;
  // other pixel formats are widened like 24-bit pictures.
  if (bitmap.PixelFormat == ie1g) {
    params.BitsPerSample = 1;
    params.SamplesPerPixel = 1;
  }
  std::vector<TRGB> lastMap;
  std::vector<int32_t> written(n);
  const double step = 100.0 / double(n);
  for (size_t i = 0; i < n; ++i) {
    if (progress.fOnProgress) progress.fOnProgress(progress.Sender, int32_t(step * double(i)));
    if (progress.IsAborting()) return;
    const int32_t bits = written[i] = BitCountFor(bitCounts[i], params);
    auto img = Resampled(bitmap, sizes[i].Width, sizes[i].Height, bits == 1);
    // Resampling fails only for want of memory.
    if (!img) {
      progress.Abort(iearTooLarge);
      return;
    }
    const int64_t imageStart = stream.Position();
    WriteImage(stream, *img, bits, params, progress, lastMap);
    uint8_t* e = directory.data() + 6 + 16 * i;
    e[0] = uint8_t(sizes[i].Width & 0xFF);  // 256 is written as 0
    e[1] = uint8_t(sizes[i].Height & 0xFF);
    // Every entry names its image the way the format's readers pick one:
    // the colour count (0 for 256 and more), one plane and the bit count.
    // Entries of 8 bits and below with a colour count of 255, no plane and
    // no bit count would claim one colour less than the table holds and
    // leave a reader only that count to go by.
    e[2] = bits < 8 ? uint8_t(1 << bits) : 0;
    PutLe16(e + 4, 1);
    PutLe16(e + 6, uint16_t(bits));
    PutLe32(e + 8, uint32_t(stream.Position() - imageStart));
    PutLe32(e + 12, uint32_t(imageStart - start));
  }
  if (!lastMap.empty()) {
    params.ColorMap = lastMap;
    params.ColorMapCount = int32_t(lastMap.size());
  }
  const int64_t end = stream.Position();
  stream.SetPosition(start);
  WriteOrAbort(stream, progress, directory.data(), int64_t(directory.size()));
  stream.SetPosition(end);
  // The sizes come from the parameters (one of 64 x 64 unless set): a
  // picture larger than every image written was scaled down, which the
  // save tells, naming what the file holds.
  const bool heldWhole = std::any_of(sizes.begin(), sizes.end(), [&](const TIEIcoSize& s) {
    return s.Width >= bitmap.Width && s.Height >= bitmap.Height;
  });
  if (!heldWhole && !progress.IsAborting())
    progress.Warn(iearTooLarge, "written as " + WrittenIconsText(sizes, written));
}
