#include "imageio/codecs/pcx/pcxfilt.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "imageio/boundedreader.h"
#include "imageio/byteorder.h"
#include "imageio/codecs/picturetoolarge.h"
#include "imageio/formatprobes.h"
#include "imageio/ioparams.h"
#include "imageio/probesource.h"
#include "imagemodel/iebwconvert.h"
#include "imagemodel/iedefs.h"
#include "imagemodel/iequantizer.h"
#include "imagemodel/iestreams.h"

namespace {

constexpr int64_t kHeaderSize = 128;
constexpr int64_t kTrailingPaletteSize = 768;
constexpr uint8_t kManufacturer = 10;
constexpr uint8_t kPaletteMarker = 12;
constexpr uint32_t kDcxSignature = 987654321;
// Decoded bytes one byte of run-length data can stand for (a pair of
// bytes makes at most 63); stored rows keep a cut file's rows as BMP does.
constexpr int64_t kMaxRunBytesPerByte = 32;
constexpr int64_t kMinStoredFraction = 8;

struct PcxHeader {
  uint8_t version = 0;
  uint8_t encoding = 0;
  int32_t bits = 0;
  int64_t width = 0;
  int64_t height = 0;
  int32_t dpiX = 0;
  int32_t dpiY = 0;
  int32_t planes = 0;
  int64_t bytesPerLine = 0;
  std::array<TRGB, 16> palette{};
};

std::array<TRGB, 16> HeaderPalette(const uint8_t* h) {
  std::array<TRGB, 16> p{};
  for (int i = 0; i < 16; ++i) p[size_t(i)] = TRGB{h[16 + 3 * i + 2], h[16 + 3 * i + 1], h[16 + 3 * i]};
  return p;
}

enum class Layout { Unsupported, Mono, Nibbles, Indexed, Rgb, FourPlanes };

Layout LayoutOf(const PcxHeader& h) {
  if (h.planes == 1 && h.bits == 1) return Layout::Mono;
  if (h.planes == 1 && h.bits == 4) return Layout::Nibbles;
  if (h.planes == 1 && h.bits == 8) return Layout::Indexed;
  if (h.planes == 3 && h.bits == 8) return Layout::Rgb;
  if (h.planes == 4 && h.bits == 1) return Layout::FourPlanes;
  return Layout::Unsupported;
}

// One plane row at a time out of the image data, read from the file a
// block at a time: the rest of a file is never held at once. A run may
// carry on into the next plane row.
class PcxRowDecoder {
 public:
  PcxRowDecoder(TIEBoundedReader& in, bool runLength) : in_(in), runLength_(runLength), block_(64u << 10) {}
  // Fills `row` with `count` bytes; false when the data end first (the
  // rest of the row is zero).
  bool Next(uint8_t* row, int64_t count) {
    int64_t x = 0;
    if (!runLength_) {
      while (x < count && (at_ < end_ || Refill())) {
        const size_t n = size_t(std::min<int64_t>(count - x, int64_t(end_ - at_)));
        std::memcpy(row + x, block_.data() + at_, n);
        at_ += n;
        x += int64_t(n);
      }
    }
    while (runLength_ && x < count) {
      if (pending_ > 0) {
        const int64_t n = std::min<int64_t>(pending_, count - x);
        std::memset(row + x, value_, size_t(n));
        x += n;
        pending_ -= int32_t(n);
        continue;
      }
      const int b = Byte();
      if (b < 0) break;
      if (b >= 0xC0) {
        const int v = Byte();
        if (v < 0) break;
        pending_ = b & 0x3F;
        value_ = uint8_t(v);
      } else {
        row[x++] = uint8_t(b);
      }
    }
    std::memset(row + x, 0, size_t(count - x));
    return x == count;
  }

 private:
  // The next byte of data, or -1 at their end.
  int Byte() { return at_ < end_ || Refill() ? block_[at_++] : -1; }
  bool Refill() {
    const int64_t want = std::min<int64_t>(int64_t(block_.size()), in_.Remaining());
    at_ = 0;
    end_ = want > 0 ? size_t(in_.ReadUpTo(block_.data(), want)) : 0;
    return end_ > 0;
  }

  TIEBoundedReader& in_;
  bool runLength_;
  std::vector<uint8_t> block_;
  size_t at_ = 0;
  size_t end_ = 0;
  int32_t pending_ = 0;
  uint8_t value_ = 0;
};

// --- row kernels: decoded planes into one bitmap row (blue, green, red) ---

void NibblesToRgb(const uint8_t* src, uint8_t* dst, int32_t width, const std::array<TRGB, 16>& pal) {
  for (int32_t x = 0; x < width; ++x) {
    const uint8_t i = (x & 1) ? (src[x >> 1] & 0x0F) : (src[x >> 1] >> 4);
    std::memcpy(dst + 3 * x, &pal[i], 3);
  }
}

void IndicesToRgb(const uint8_t* src, uint8_t* dst, int32_t width, const std::array<TRGB, 256>& pal) {
  for (int32_t x = 0; x < width; ++x) std::memcpy(dst + 3 * x, &pal[src[x]], 3);
}

void PlanesToRgb(const uint8_t* planes, int64_t bytesPerLine, uint8_t* dst, int32_t width) {
  const uint8_t* r = planes;
  const uint8_t* g = planes + bytesPerLine;
  const uint8_t* b = planes + 2 * bytesPerLine;
  for (int32_t x = 0; x < width; ++x) {
    dst[3 * x] = b[x];
    dst[3 * x + 1] = g[x];
    dst[3 * x + 2] = r[x];
  }
}

void FourPlanesToRgb(const uint8_t* planes, int64_t bytesPerLine, uint8_t* dst, int32_t width,
                     const std::array<TRGB, 16>& pal) {
  for (int32_t x = 0; x < width; ++x) {
    const int shift = 7 - (x & 7);
    uint8_t i = 0;
    for (int p = 0; p < 4; ++p) i |= uint8_t(((planes[p * bytesPerLine + (x >> 3)] >> shift) & 1) << p);
    std::memcpy(dst + 3 * x, &pal[i], 3);
  }
}

// Reads the header; false when the data end inside it (`in` has failed)
// or it is no PCX header (`fault` says which field).
bool ReadHeader(TIEBoundedReader& in, PcxHeader& h, std::string& fault) {
  uint8_t raw[kHeaderSize];
  if (!in.Read(raw, kHeaderSize)) return false;
  if (raw[0] != kManufacturer)
    fault = "has no PCX signature";
  else if (raw[2] > 1)
    fault = "has encoding " + std::to_string(raw[2]) + ", where the format defines 0 and 1";
  else if (raw[3] == 0 || raw[3] > 8)
    fault = "has " + std::to_string(raw[3]) + "-bit samples, where the format has 1 to 8";
  if (!fault.empty()) return false;
  h.version = raw[1];
  h.encoding = raw[2];
  h.bits = raw[3];
  // A window whose end lies before its start has no pixels.
  h.width = int64_t(GetLe16(raw + 8)) - GetLe16(raw + 4) + 1;
  h.height = int64_t(GetLe16(raw + 10)) - GetLe16(raw + 6) + 1;
  h.dpiX = GetLe16(raw + 12);
  h.dpiY = GetLe16(raw + 14);
  h.palette = HeaderPalette(raw);
  h.planes = raw[65];
  h.bytesPerLine = GetLe16(raw + 66);
  return true;
}

}  // namespace

void ReadPcx(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, int64_t size, TIOProgressRecord& progress,
             bool preview) {
  TIEBoundedReader in(stream, size > 0 ? size : -1);
  PcxHeader h;
  std::string fault;
  if (!ReadHeader(in, h, fault)) {
    progress.Abort(in.FailureKind(), fault);
    return;
  }
  const Layout layout = LayoutOf(h);
  params.BitsPerSample = h.bits;
  params.SamplesPerPixel = h.planes;
  params.Width = int32_t(std::clamp<int64_t>(h.width, 0, INT32_MAX));
  params.Height = int32_t(std::clamp<int64_t>(h.height, 0, INT32_MAX));
  params.SetDpiX(h.dpiX);
  params.SetDpiY(h.dpiY);
  if (params.DpiX == 0) {
    params.SetDpiX(DefaultDpiX);
    params.SetDpiY(DefaultDpiY);
  }
  params.PCX_Version = h.version;

  // The 256-colour palette is the last 768 bytes of the image; a file too
  // small to hold it after its header has none. Behind its marker it shows
  // that the file is whole: picture data that end early then contradict
  // the header instead of being cut.
  std::array<TRGB, 256> palette{};
  const int64_t dataSize = in.Remaining();
  bool hasTrailingPalette = false, whole = false;
  if (layout == Layout::Indexed && dataSize >= kTrailingPaletteSize + 1) {
    uint8_t raw[kTrailingPaletteSize + 1];
    if (in.SeekTo(in.Size() - kTrailingPaletteSize - 1) && in.Read(raw, kTrailingPaletteSize + 1) &&
        in.SeekTo(kHeaderSize)) {
      const uint8_t* rgb = raw + 1;
      for (int i = 0; i < 256; ++i) palette[size_t(i)] = TRGB{rgb[3 * i + 2], rgb[3 * i + 1], rgb[3 * i]};
      hasTrailingPalette = true;
      whole = raw[0] == kPaletteMarker;
    }
  }
  constexpr const char* kShortDataText = "has too little picture data for its window";
  params.ColorMap.clear();
  params.ColorMapCount = 0;
  if (layout == Layout::Indexed && hasTrailingPalette) {
    params.ColorMap.assign(palette.begin(), palette.end());
  } else if (layout == Layout::FourPlanes) {
    params.ColorMap.assign(h.palette.begin(), h.palette.end());
    params.BitsPerSample = 4;
    params.SamplesPerPixel = 1;
  } else if (h.bits < 8) {
    params.ColorMap.assign(h.palette.begin(), h.palette.begin() + (1 << std::min(h.bits, 4)));
  }
  params.ColorMapCount = int32_t(params.ColorMap.size());

  // Each plane row must hold the width's pixels; rows are decoded as the
  // header lays them out, so an 8-bit file without its palette, a layout
  // this reader does not decode or an empty window is refused.
  const int64_t planeBytes = (h.width * h.bits + 7) / 8;
  if (layout == Layout::Unsupported) {
    progress.Abort(iearUnsupported, "uses " + std::to_string(h.planes) +
                                        (h.planes == 1 ? " plane of " : " planes of ") + std::to_string(h.bits) +
                                        "-bit samples");
    return;
  }
  if (h.width > kMaxImageSide || h.height > kMaxImageSide) {
    AbortPictureTooLarge(progress, h.width, h.height);
    return;
  }
  if (h.width <= 0 || h.height <= 0) {
    progress.Abort(iearDamaged, "has a window of no pixels");
    return;
  }
  if (h.bytesPerLine < planeBytes) {
    progress.Abort(iearDamaged, "has rows shorter than its width");
    return;
  }
  if (layout == Layout::Indexed && !hasTrailingPalette) {
    // Only a file too short to hold the palette after its header has none.
    progress.Abort(iearTruncated, "lacks its palette");
    return;
  }
  if (preview) return;

  const int32_t width = int32_t(h.width), height = int32_t(h.height);
  const int64_t rowBytes = h.bytesPerLine * h.planes;
  if (!in.Justifies(rowBytes * height, h.encoding ? kMaxRunBytesPerByte : kMinStoredFraction)) {
    AbortShortData(progress, whole, kShortDataText);
    return;
  }
  if (!bitmap.AllocateCleared(width, height, layout == Layout::Mono ? ie1g : ie24RGB)) {
    AbortPictureTooLarge(progress, width, height);
    return;
  }
  PcxRowDecoder decoder(in, h.encoding == 1);
  std::vector<uint8_t> planes(static_cast<size_t>(rowBytes));
  progress.PerUnit = 100.0 / height;
  int32_t r = 0;
  bool complete = true;
  for (; r < height && complete; ++r) {
    progress.ReportRow(r);
    if (progress.IsAborting()) break;
    for (int32_t p = 0; p < h.planes; ++p)
      complete = decoder.Next(planes.data() + p * h.bytesPerLine, h.bytesPerLine) && complete;
    auto* dst = static_cast<uint8_t*>(bitmap.GetScanline(r));
    switch (layout) {
      case Layout::Mono:
        std::memcpy(dst, planes.data(), size_t(planeBytes));
        break;
      case Layout::Nibbles:
        NibblesToRgb(planes.data(), dst, width, h.palette);
        break;
      case Layout::Indexed:
        IndicesToRgb(planes.data(), dst, width, palette);
        break;
      case Layout::Rgb:
        PlanesToRgb(planes.data(), h.bytesPerLine, dst, width);
        break;
      case Layout::FourPlanes:
        FourPlanesToRgb(planes.data(), h.bytesPerLine, dst, width, h.palette);
        break;
      case Layout::Unsupported:
        break;
    }
  }
  // The data ended before the last row: what was decoded stays, the rest
  // is zero (the picture came cleared), and the load fails.
  if (!complete) AbortShortData(progress, whole, kShortDataText);
  bitmap.ReleaseMappedRows();
}

// --- writing ---

void PcxEncodeRow(std::vector<uint8_t>& out, const uint8_t* src, int32_t count, int32_t first, int32_t step) {
  int32_t i = 0;
  while (i < count) {
    const uint8_t v = src[first + int64_t(i) * step];
    int32_t n = 1;
    while (n < 63 && i + n < count && src[first + int64_t(i + n) * step] == v) ++n;
    if (n > 1 || v >= 0xC0) out.push_back(uint8_t(0xC0 + n));
    out.push_back(v);
    i += n;
  }
  if (count & 1) out.push_back(0);
}

void WritePcx(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress) {
  const int32_t width = bitmap.Width, height = bitmap.Height;
  // The window is stored in 16 bits.
  if (bitmap.IsEmpty() || width > 0x10000 || height > 0x10000) {
    progress.Abort(bitmap.IsEmpty() ? iearDamaged : iearTooLarge);
    return;
  }
  int32_t bits = 24;
  if (params.BitsPerSample == 1) {
    bits = 1;
  } else {
    const int32_t asked = params.BitsPerSample * params.SamplesPerPixel;
    // Depths PCX cannot store (16-bit samples, alpha) are written as 24 bits.
    if (asked == 4 || asked == 8) bits = asked;
  }
  const bool coded = params.PCX_Compression != 0;

  std::unique_ptr<TIEBitmap> copy;
  TIEBitmap* src = &bitmap;
  TRGB colors[2] = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
  if (bits == 1 && bitmap.PixelFormat != ie1g) {
    copy = ConvertTwoColorsTo1Bit(bitmap, colors[0], colors[1]);
    if (!copy) {
      copy = std::make_unique<TIEBitmap>();
      if (!copy->Assign(bitmap) || !copy->SetPixelFormat(ie1g)) copy.reset();
    }
    src = copy.get();
  } else if (bits != 1 && bitmap.PixelFormat != ie24RGB) {
    copy = std::make_unique<TIEBitmap>();
    if (!copy->Assign(bitmap) || !copy->SetPixelFormat(ie24RGB)) copy.reset();
    src = copy.get();
  }
  // A conversion fails only for want of memory.
  if (!src) {
    progress.Abort(iearTooLarge);
    return;
  }

  uint8_t header[kHeaderSize] = {};
  header[0] = kManufacturer;
  header[1] = uint8_t(params.PCX_Version);
  header[2] = coded ? 1 : 0;
  header[3] = bits == 24 ? 8 : uint8_t(bits);
  PutLe16(header + 8, uint16_t(width - 1));
  PutLe16(header + 10, uint16_t(height - 1));
  PutLe16(header + 12, uint16_t(params.DpiX));
  PutLe16(header + 14, uint16_t(params.DpiY));
  header[65] = bits == 24 ? 3 : 1;
  const int64_t samples = bits == 1 ? (int64_t(width) + 7) / 8 : bits == 4 ? (int64_t(width) + 1) / 2 : width;
  const int64_t bytesPerLine = samples + (samples & 1);
  PutLe16(header + 66, uint16_t(bytesPerLine));
  PutLe16(header + 68, bits == 24 ? 0 : 1);

  std::array<TRGB, 256> palette{};
  std::unique_ptr<TIEQuantizer> quantizer;
  if (bits == 4 || bits == 8) {
    try {
      quantizer = std::make_unique<TIEQuantizer>(*src, std::span<TRGB>(palette.data(), size_t(1) << bits), 1 << bits);
    } catch (const std::bad_alloc&) {
      progress.Abort(iearTooLarge);
      return;
    }
  }
  auto putHeaderColor = [&](int i, const TRGB& c) {
    header[16 + 3 * i] = c.r;
    header[16 + 3 * i + 1] = c.g;
    header[16 + 3 * i + 2] = c.b;
  };
  if (bits == 1) {
    putHeaderColor(0, colors[0]);
    putHeaderColor(1, colors[1]);
  } else if (bits == 4) {
    for (int i = 0; i < 16; ++i) putHeaderColor(i, palette[size_t(i)]);
  }
  WriteOrAbort(stream, progress, header, kHeaderSize);

  progress.PerUnit = 100.0 / height;
  std::vector<uint8_t> line(size_t(bytesPerLine) * 3, 0);
  std::vector<uint8_t> idx(bits == 4 || bits == 8 ? size_t(width) : 0);
  std::vector<uint8_t> out;
  out.reserve(size_t(width) * 6 + 16);
  for (int32_t y = 0; y < height; ++y) {
    progress.ReportRow(y);
    if (progress.IsAborting()) break;
    const auto* s = static_cast<const uint8_t*>(src->GetScanline(y));
    out.clear();
    if (bits == 24) {
      for (int plane = 0; plane < 3; ++plane) {
        const int32_t first = 2 - plane;  // red, green, blue out of blue, green, red
        if (coded) {
          PcxEncodeRow(out, s, width, first, 3);
        } else {
          const size_t at = out.size();
          out.resize(at + size_t(bytesPerLine), 0);
          for (int32_t x = 0; x < width; ++x) out[at + size_t(x)] = s[3 * int64_t(x) + first];
        }
      }
    } else {
      std::fill(line.begin(), line.end(), 0);
      if (bits == 1) {
        std::memcpy(line.data(), s, size_t(samples));
      } else {
        quantizer->RGBIndexRow(s, idx.data(), width);
        if (bits == 8)
          std::memcpy(line.data(), idx.data(), size_t(width));
        else
          for (int32_t x = 0; x < width; ++x)
            line[size_t(x) >> 1] |= uint8_t((idx[size_t(x)] & 0x0F) << ((x & 1) ? 0 : 4));
      }
      if (coded)
        PcxEncodeRow(out, line.data(), int32_t(samples), 0, 1);
      else
        out.assign(line.begin(), line.begin() + bytesPerLine);
    }
    WriteOrAbort(stream, progress, out.data(), int64_t(out.size()));
  }
  if (bits == 8 && !progress.IsAborting()) {
    uint8_t tail[1 + kTrailingPaletteSize];
    tail[0] = kPaletteMarker;
    for (int i = 0; i < 256; ++i) {
      tail[1 + 3 * i] = palette[size_t(i)].r;
      tail[2 + 3 * i] = palette[size_t(i)].g;
      tail[3 + 3 * i] = palette[size_t(i)].b;
    }
    WriteOrAbort(stream, progress, tail, sizeof tail);
  }
  bitmap.ReleaseMappedRows();
}

// --- DCX ---

namespace {

// The page offsets of the table at the reader's start (after the
// signature): up to the ending zero or kMaxDcxPages + 1 entries.
std::vector<uint32_t> ReadDcxTable(TIEBoundedReader& in) {
  std::vector<uint32_t> table;
  for (int32_t i = 0; i <= kMaxDcxPages; ++i) {
    const uint32_t offset = in.Le32();
    if (!in.Ok() || offset == 0) break;
    table.push_back(offset);
  }
  return table;
}

// Each page runs to the nearest larger offset of another page, the last
// one to the end of the data.
std::vector<int64_t> DcxPageSizes(const std::vector<uint32_t>& table, int64_t streamSize) {
  std::vector<int64_t> sizes(table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    int64_t end = streamSize;
    for (uint32_t other : table)
      if (other > table[i] && int64_t(other) < end) end = other;
    sizes[i] = std::max<int64_t>(end - int64_t(table[i]), 0);
  }
  return sizes;
}

}  // namespace

bool IsDcxStream(TStream& stream) {
  TIEStreamProbeSource src(stream);
  return IsDcxStream(static_cast<const TIEProbeSource&>(src));
}

int32_t DcxImageCount(TStream& stream) {
  const int64_t start = stream.Position();
  TIEBoundedReader in(stream);
  in.Skip(4);
  const int32_t count = int32_t(ReadDcxTable(in).size());
  in.Release();
  stream.SetPosition(start);
  return count;
}

void ReadDcx(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress, bool preview) {
  const int64_t start = stream.Position();
  if (!IsDcxStream(stream)) {
    // With its signature in place (or as much of it as the data hold), a
    // table cut short or a page past the end of the data: a cut file.
    uint8_t sig[4] = {}, want[4] = {};
    PutLe32(want, kDcxSignature);
    const int64_t got = stream.Read(sig, 4);
    const bool hasSignature = got >= 0 && std::memcmp(sig, want, size_t(got)) == 0;
    stream.SetPosition(start);
    if (hasSignature)
      progress.Abort(iearTruncated);
    else
      progress.Abort(iearDamaged, "has no multi-page PCX signature");
    return;
  }
  std::vector<uint32_t> table;
  int64_t size = 0;
  {
    TIEBoundedReader in(stream);
    size = in.Size();
    in.Skip(4);
    table = ReadDcxTable(in);
  }
  if (table.empty()) {
    progress.Abort(iearDamaged, "lists no pages");
    return;
  }
  const int32_t index = std::clamp(params.DCX_ImageIndex, 0, int32_t(table.size()) - 1);
  params.SetImageIndex(index);
  const std::vector<int64_t> sizes = DcxPageSizes(table, size);
  stream.SetPosition(start + table[size_t(index)]);
  // Only a page at or past the end of the data has no bytes.
  if (sizes[size_t(index)] <= 0) {
    progress.Abort(iearTruncated);
    return;
  }
  ReadPcx(stream, bitmap, params, sizes[size_t(index)], progress, preview);
}

void WriteDcx(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress) {
  const int64_t start = stream.Position();
  const int64_t existing = stream.Size() - start;
  std::vector<uint32_t> table;
  if (existing > 0) {
    if (!IsDcxStream(stream)) {
      progress.Abort(iearDamaged, "holds something other than a multi-page PaintBrush file");
      return;
    }
    TIEBoundedReader in(stream);
    in.Skip(4);
    table = ReadDcxTable(in);
  }
  const int32_t count = int32_t(table.size());
  const int32_t insertAt = params.DCX_ImageIndex;
  if (count + 1 > kMaxDcxPages) {
    progress.Abort(iearTooLarge, "has as many pages as the format holds");
    return;
  }
  // A page can go before any page of the file or after the last.
  if (insertAt < 0 || insertAt > count) {
    progress.Abort(iearDamaged);
    return;
  }
  const std::vector<int64_t> sizes = DcxPageSizes(table, existing);

  TMemoryStream out;
  std::vector<uint8_t> newTable(size_t(count + 2) * 4, 0);
  uint8_t sig[4];
  PutLe32(sig, kDcxSignature);
  WriteOrAbort(out, progress, sig, 4);
  WriteOrAbort(out, progress, newTable.data(), int64_t(newTable.size()));
  std::vector<uint8_t> page;
  for (int32_t i = 0, slot = 0; !progress.IsAborting(); ++i) {
    if (i == insertAt) {
      PutLe32(newTable.data() + 4 * slot++, uint32_t(out.Position()));
      WritePcx(out, bitmap, params, progress);
    }
    if (i >= count) break;
    // Copying an old page: it must be there whole.
    PutLe32(newTable.data() + 4 * slot++, uint32_t(out.Position()));
    stream.SetPosition(start + table[size_t(i)]);
    TIEBoundedReader in(stream, sizes[size_t(i)]);
    page = in.ReadBytes(sizes[size_t(i)]);
    if (int64_t(page.size()) != sizes[size_t(i)]) progress.Abort(iearTruncated);
    WriteOrAbort(out, progress, page.data(), int64_t(page.size()));
  }
  // Offsets are 32-bit.
  if (!progress.IsAborting() && out.Size() > int64_t(UINT32_MAX)) progress.Abort(iearTooLarge);
  if (progress.IsAborting()) {
    stream.SetPosition(start);
    return;
  }
  std::memcpy(out.Memory() + 4, newTable.data(), newTable.size());
  stream.SetPosition(start);
  WriteOrAbort(stream, progress, out.Memory(), out.Size());
  if (!progress.IsAborting()) stream.SetSize(start + out.Size());
}

int32_t DcxImageCountOfFile(const std::string& fileName) {
  TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  return IsDcxStream(file) ? DcxImageCount(file) : 0;
}
