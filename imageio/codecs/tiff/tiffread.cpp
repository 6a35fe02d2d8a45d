// The TIFF reader: header and directory first, then the pixels of the
// strips or tiles, one block at a time, each decoded into rows of the
// file's sample layout and converted by a row kernel chosen once per page.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "imageio/boundedreader.h"
#include "imageio/byteorder.h"
#include "imageio/codecs/iezlib.h"
#include "imageio/codecs/tifccitt.h"
#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/codecs/picturetoolarge.h"
#include "imageio/codecs/tiff/tiffblockrows.h"
#include "imageio/codecs/tiff/tiffbounds.h"
#include "imageio/codecs/tiff/tiffdir.h"
#include "imageio/codecs/tiff/tifftags.h"
#include "imageio/codecs/tiff/tiffexif.h"
#include "imageio/codecs/tiff/tifffilt.h"
#include "imageio/ioparams.h"
#include "imageio/rowcolorconverter.h"
#include "imagemodel/ieaccessscope.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/ierotate.h"
#include "imagemodel/iestreams.h"

namespace {

struct TTIFFVars {
  int64_t ImageWidth = 0, ImageLength = 0;
  int32_t SamplesPerPixel = 1, BitsPerSample = 1;
  // The bits a sample has when the row kernels see it: samples of 9 to 15
  // and of 32 bits are scaled to 16 first.
  int32_t SampleBits = 1;
  int32_t SampleFormat = 1;  // 1 unsigned, 2 signed integers, 3 floating point
  // 32-bit samples: the stored range stretched onto 16 bits (none when
  // high is not above low: the type's range is).
  uint32_t Wide32Low = 0, Wide32High = 0;
  int64_t RowsPerStrip = 0;
  int64_t TileWidth = -1, TileLength = -1;
  uint16_t Photometric = 2, PlanarConfig = 1, Orientation = 1, Compression = 1;
  std::vector<uint32_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
  std::vector<TRGB> ColorMap;
  int32_t Predictor = 1;
  std::vector<uint8_t> JPEGTables;
  int32_t T4Options = 0, FillOrder = 1;
  int32_t YCbCrH = 2, YCbCrV = 2;
  uint32_t JPEGProc = 0, JPEGInterchangeFormat = 0, JPEGInterchangeFormatLength = 0;
  std::string Software;
  int64_t ResolutionUnit = 2;
  int32_t ExtraSamples = 0;
  bool LittleEndian = true;
  bool HasAlpha = false;
  TTiffLzwDecoder Lzw = nullptr;
  TIOParamsVals* Params = nullptr;
};

// ---- row kernels: one row of the file's samples into the bitmap ----

struct RowTarget {
  uint8_t* dst = nullptr;    // bitmap row at the block's first column
  uint8_t* alpha = nullptr;  // mask row at the block's first column, or null
  int32_t count = 0;         // pixels
};

using RowKernel = void (*)(const TTIFFVars& v, const uint8_t* src, const RowTarget& t);

// Samples of fewer than 8 bits become one byte each (most significant
// first); gray samples are stretched to 0..255.
void WidenSamples(const uint8_t* src, int32_t bits, int64_t samples, uint8_t* out, bool scaleGray) {
  const int32_t maxv = (1 << bits) - 1;
  int64_t bit = 0;
  for (int64_t i = 0; i < samples; ++i, bit += bits) {
    uint32_t val = 0;
    for (int32_t k = 0; k < bits; ++k) {
      const int64_t b = bit + k;
      val = (val << 1) | ((src[b >> 3] >> (7 - (b & 7))) & 1);
    }
    out[i] = scaleGray ? uint8_t(val * 255 / maxv) : uint8_t(val);
  }
}

// Signed samples (SampleFormat 2) are offset by half their range, so that
// the lowest value is 0 and zero is the middle: flipping the sign bit of a
// two's-complement number does that.
void FlipSignBits(std::vector<uint32_t>& vals, int32_t bits) {
  const uint32_t sign = uint32_t(1) << (bits - 1);
  for (uint32_t& val : vals) val ^= sign;
}

// The samples of a row of 9 to 15 bits (packed, most significant bit
// first) or of 32 bits (in the file's byte order) as numbers, a
// horizontal predictor undone on them; signed samples are offset so that
// the lowest value is 0.
void Read32Values(const TTIFFVars& v, const uint8_t* src, int64_t width, std::vector<uint32_t>& vals) {
  const int32_t bits = v.BitsPerSample, spp = v.SamplesPerPixel;
  const int64_t samples = width * spp;
  vals.resize(static_cast<size_t>(samples));
  if (bits == 32) {
    for (int64_t i = 0; i < samples; ++i)
      vals[size_t(i)] = v.LittleEndian ? GetLe32(src + 4 * i) : GetBe32(src + 4 * i);
  } else {
    int64_t bit = 0;
    for (int64_t i = 0; i < samples; ++i) {
      uint32_t val = 0;
      for (int32_t k = 0; k < bits; ++k, ++bit) val = (val << 1) | ((src[bit >> 3] >> (7 - (bit & 7))) & 1);
      vals[size_t(i)] = val;
    }
  }
  const uint32_t maxv = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  if (v.Predictor == 2)
    for (int64_t i = spp; i < samples; ++i) vals[size_t(i)] = (vals[size_t(i)] + vals[size_t(i - spp)]) & maxv;
  if (v.SampleFormat == 2) FlipSignBits(vals, bits);
}

// Samples of 9 to 15 or 32 bits become 16-bit words in host order: the
// type's range stretched or cut to 0..65535, or for 32 bits the stored
// range the page was found to use. `vals` is scratch.
void WidenTo16(const TTIFFVars& v, const uint8_t* src, int64_t width, uint8_t* out, std::vector<uint32_t>& vals) {
  Read32Values(v, src, width, vals);
  const int32_t bits = v.BitsPerSample;
  const uint64_t maxv = (uint64_t(1) << bits) - 1;
  const bool stretched = bits == 32 && v.Wide32High > v.Wide32Low;
  const uint64_t low = v.Wide32Low, span = uint64_t(v.Wide32High) - v.Wide32Low;
  for (size_t i = 0; i < vals.size(); ++i) {
    const uint64_t val = vals[i];
    uint16_t w;
    if (stretched)
      w = uint16_t((std::clamp(val, low, low + span) - low) * 65535 / span);
    else if (bits == 32)
      w = uint16_t(val >> 16);
    else
      w = uint16_t(val * 65535 / maxv);
    PutLe16(out + 2 * i, w);
  }
}

// The colour samples of a pixel (extra samples follow them).
int32_t ColourSamples(const TTIFFVars& v) {
  switch (v.Photometric) {
    case 2:
    case 6:
    case 8:
      return 3;
    case 5:
      return 4;
    default:
      return 1;
  }
}

uint16_t Sample16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }  // host order after the swap

void GrayRow(const TTIFFVars& v, const uint8_t* src, const RowTarget& t) {
  const int32_t spp = v.SamplesPerPixel;
  const bool invert = v.Photometric == 0;
  for (int32_t x = 0; x < t.count; ++x) {
    uint8_t g;
    if (v.SampleBits == 16) {
      uint16_t s = Sample16(src + 2 * int64_t(x) * spp);
      if (invert) s = uint16_t(65535 - s);
      const int shift = v.Software.compare(0, 15, "Look@Molli v1.1") == 0 ? 4 : 8;
      g = uint8_t(std::min<uint32_t>(255, s >> shift));
    } else {
      g = src[int64_t(x) * spp];
      if (invert) g = uint8_t(255 - g);
    }
    uint8_t* d = t.dst + 3 * int64_t(x);
    d[0] = d[1] = d[2] = g;
    if (t.alpha && spp >= 2 && v.SampleBits <= 8) t.alpha[x] = src[int64_t(x) * spp + 1];
  }
}

void Gray8NativeRow(const TTIFFVars& v, const uint8_t* src, const RowTarget& t) {
  const int32_t spp = v.SamplesPerPixel;
  for (int32_t x = 0; x < t.count; ++x) {
    const uint8_t g = src[int64_t(x) * spp];
    t.dst[x] = v.Photometric == 0 ? uint8_t(255 - g) : g;
    if (t.alpha && spp >= 2) t.alpha[x] = src[int64_t(x) * spp + 1];
  }
}

void Gray16NativeRow(const TTIFFVars& v, const uint8_t* src, const RowTarget& t) {
  const int32_t spp = v.SamplesPerPixel;
  for (int32_t x = 0; x < t.count; ++x) {
    uint16_t s = Sample16(src + 2 * int64_t(x) * spp);
    if (v.Photometric == 0) s = uint16_t(65535 - s);
    PutLe16(t.dst + 2 * int64_t(x), s);
  }
}

void PaletteRow(const TTIFFVars& v, const uint8_t* src, const RowTarget& t) {
  const int32_t spp = v.SamplesPerPixel;
  for (int32_t x = 0; x < t.count; ++x) {
    const uint8_t i = src[int64_t(x) * spp];
    const TRGB c = i < v.ColorMap.size() ? v.ColorMap[i] : TRGB{0, 0, 0};
    uint8_t* d = t.dst + 3 * int64_t(x);
    d[0] = c.b;
    d[1] = c.g;
    d[2] = c.r;
    if (t.alpha && spp >= 2) t.alpha[x] = src[int64_t(x) * spp + 1];
  }
}

void PaletteNativeRow(const TTIFFVars& v, const uint8_t* src, const RowTarget& t) {
  const int32_t spp = v.SamplesPerPixel;
  for (int32_t x = 0; x < t.count; ++x) t.dst[x] = src[int64_t(x) * spp];
}

void Rgb8Row(const TTIFFVars& v, const uint8_t* src, const RowTarget& t) {
  const int32_t spp = v.SamplesPerPixel;
  if (spp == 3 && !t.alpha) {
    ConvertRowColors(src, ierfRGB, t.dst, ierfBGR, t.count, v.Params);
    return;
  }
  for (int32_t x = 0; x < t.count; ++x) {
    const uint8_t* s = src + int64_t(x) * spp;
    uint8_t* d = t.dst + 3 * int64_t(x);
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
    if (t.alpha && spp >= 4) t.alpha[x] = s[3];
  }
}

void Rgb16Row(const TTIFFVars& v, const uint8_t* src, const RowTarget& t) {
  const int32_t spp = v.SamplesPerPixel;
  for (int32_t x = 0; x < t.count; ++x) {
    const uint8_t* s = src + 2 * int64_t(x) * spp;
    uint8_t* d = t.dst + 3 * int64_t(x);
    d[0] = s[5];  // high bytes of the host-order (little-endian) words
    d[1] = s[3];
    d[2] = s[1];
    if (t.alpha && spp >= 4) t.alpha[x] = s[7];
  }
}

// Each 16-bit sample holds one pixel, 5 bits each of blue (lowest), green
// and red; the top bit carries no colour and is dropped.
void Rgb555Row(const TTIFFVars&, const uint8_t* src, const RowTarget& t) {
  for (int32_t x = 0; x < t.count; ++x) {
    const uint16_t s = Sample16(src + 2 * int64_t(x));
    uint8_t* d = t.dst + 3 * int64_t(x);
    d[0] = uint8_t((s & 31) << 3);
    d[1] = uint8_t(((s >> 5) & 31) << 3);
    d[2] = uint8_t(((s >> 10) & 31) << 3);
  }
}

void Rgb48NativeRow(const TTIFFVars& v, const uint8_t* src, const RowTarget& t) {
  const int32_t spp = v.SamplesPerPixel;
  for (int32_t x = 0; x < t.count; ++x) {
    std::memcpy(t.dst + 6 * int64_t(x), src + 2 * int64_t(x) * spp, 6);
    if (t.alpha && spp >= 4) t.alpha[x] = src[2 * int64_t(x) * spp + 7];
  }
}

// CMYK with 0 = no ink in the file; ieCMYK holds 255 = no ink.
void CmykNativeRow(const TTIFFVars& v, const uint8_t* src, const RowTarget& t) {
  const int32_t spp = v.SamplesPerPixel;
  const int32_t bytes = v.SampleBits / 8;
  for (int32_t x = 0; x < t.count; ++x)
    for (int c = 0; c < 4; ++c)
      t.dst[4 * int64_t(x) + c] = uint8_t(255 - src[(int64_t(x) * spp + c) * bytes + (bytes - 1)]);
}

void CmykRow(const TTIFFVars& v, const uint8_t* src, const RowTarget& t) {
  std::vector<uint8_t> cmyk(size_t(t.count) * 4);
  RowTarget inner = t;
  inner.dst = cmyk.data();
  CmykNativeRow(v, src, inner);
  ConvertRowColors(cmyk.data(), ierfCMYK, t.dst, ierfBGR, t.count, v.Params);
}

void LabRow(const TTIFFVars& v, const uint8_t* src, const RowTarget& t) {
  if (v.SamplesPerPixel == 3) {
    ConvertRowColors(src, ierfCIELab, t.dst, ierfBGR, t.count, v.Params);
    return;
  }
  std::vector<uint8_t> lab(size_t(t.count) * 3);
  for (int32_t x = 0; x < t.count; ++x) std::memcpy(&lab[3 * size_t(x)], src + int64_t(x) * v.SamplesPerPixel, 3);
  ConvertRowColors(lab.data(), ierfCIELab, t.dst, ierfBGR, t.count, v.Params);
}

void YCbCrRow(const TTIFFVars& v, const uint8_t* src, const RowTarget& t) {
  ConvertRowColors(src, ierfYCbCr, t.dst, ierfBGR, t.count, v.Params);
}

// Bilevel rows are copied packed; ie1g holds 1 for white.
void BilevelRow(const TTIFFVars& v, const uint8_t* src, const RowTarget& t) {
  const int64_t bytes = (int64_t(t.count) + 7) / 8;
  if (v.Photometric == 0) {
    for (int64_t i = 0; i < bytes; ++i) t.dst[i] = uint8_t(~src[i]);
  } else {
    std::memcpy(t.dst, src, size_t(bytes));
  }
}

// The kernel and the bytes each output pixel takes, decided once a page.
struct KernelChoice {
  RowKernel kernel = nullptr;
  int32_t dstBytesPerPixel = 3;  // 0: packed bits
};

KernelChoice ChooseKernel(const TTIFFVars& v, TIEPixelFormat pf) {
  const int32_t bits = v.SampleBits, spp = v.SamplesPerPixel;
  const uint16_t ph = v.Photometric;
  if (pf == ie1g) return {&BilevelRow, 0};
  if (ph == 3 && bits <= 8) return pf == ie8p ? KernelChoice{&PaletteNativeRow, 1} : KernelChoice{&PaletteRow, 3};
  if ((ph == 0 || ph == 1) && (bits <= 8 || bits == 16)) {
    if (pf == ie8g) return {&Gray8NativeRow, 1};
    if (pf == ieGray16) return {&Gray16NativeRow, 2};
    return {&GrayRow, 3};
  }
  if (ph == 2 && spp >= 3 && bits <= 8) return {&Rgb8Row, 3};
  if (ph == 2 && spp == 1 && v.BitsPerSample == 16) return {&Rgb555Row, 3};
  if (ph == 2 && spp >= 3 && bits == 16)
    return pf == ieRGB48 ? KernelChoice{&Rgb48NativeRow, 6} : KernelChoice{&Rgb16Row, 3};
  if (ph == 5 && spp >= 4 && (bits == 8 || bits == 16))
    return pf == ieCMYK ? KernelChoice{&CmykNativeRow, 4} : KernelChoice{&CmykRow, 3};
  if (ph == 8 && spp >= 3 && bits == 8) return {&LabRow, 3};
  if (ph == 6 && spp == 3 && bits == 8) return {&YCbCrRow, 3};
  return {};
}

TIEPixelFormat ChoosePixelFormat(const TTIFFVars& v, bool native) {
  const int32_t bits = v.SampleBits, spp = v.SamplesPerPixel;
  const uint16_t ph = v.Photometric;
  if (bits == 1 && spp == 1 && ph != 3) return ie1g;
  if (!native) return ie24RGB;
  if (bits == 8 && spp == 1 && ph == 3) return ie8p;
  if (bits == 8 && spp == 1 && (ph == 0 || ph == 1)) return ie8g;
  if (bits == 16 && spp == 1 && (ph == 0 || ph == 1)) return ieGray16;
  if (bits == 8 && spp >= 4 && ph == 5) return ieCMYK;
  if (bits == 16 && spp == 4 && ph == 5) return ieCMYK;
  if (bits == 16 && spp == 3 && ph == 2) return ieRGB48;
  return ie24RGB;
}

// True when the frame header of a JPEG stream names its three components
// 'R', 'G', 'B' (the library then decodes them as RGB by itself).
bool NamesRgbComponents(const std::vector<uint8_t>& jpeg) {
  for (size_t i = 0; i + 16 < jpeg.size(); ++i) {
    if (jpeg[i] != 0xFF || jpeg[i + 1] < 0xC0 || jpeg[i + 1] > 0xC2) continue;
    const uint8_t* f = jpeg.data() + i + 4;  // precision, height, width, count, components
    return f[5] == 3 && f[6] == 'R' && f[9] == 'G' && f[12] == 'B';
  }
  return false;
}

// Bytes [pos, pos + count) of the stream, cut at the stream's end; empty
// when pos lies outside it. A large block is read a megabyte at a time: a
// buffered stream would otherwise grow its buffer to the whole block, a
// second copy of it.
std::vector<uint8_t> ReadStreamBytes(TStream& stream, int64_t pos, int64_t count) {
  constexpr int64_t kPiece = int64_t(1) << 20;
  std::vector<uint8_t> data;
  const int64_t size = stream.Size();
  if (pos < 0 || pos >= size || count <= 0) return data;
  data.resize(size_t(std::min(count, size - pos)));
  stream.SetPosition(pos);
  int64_t got = 0;
  while (got < int64_t(data.size())) {
    const int64_t n = stream.Read(data.data() + got, std::min(kPiece, int64_t(data.size()) - got));
    if (n <= 0) break;
    got += n;
  }
  data.resize(size_t(got));
  return data;
}

// What the blocks of a page read from the file, all together: within
// kTiffFreeBlockReadBytes or kTiffBlockReadsPerDataByte times the file.
class TBlockReads {
 public:
  explicit TBlockReads(int64_t streamSize)
      : allowed_(std::max(kTiffFreeBlockReadBytes, streamSize > INT64_MAX / kTiffBlockReadsPerDataByte
                                                       ? INT64_MAX
                                                       : streamSize * kTiffBlockReadsPerDataByte)) {}
  // Counts a read of `bytes`; false once the reads went past what the file
  // justifies.
  bool Take(int64_t bytes) {
    read_ += std::max<int64_t>(bytes, 0);
    return read_ <= allowed_;
  }
  void Reset() { read_ = 0; }

 private:
  int64_t allowed_;
  int64_t read_ = 0;
};

// ---- the page ----

// 32-bit integer samples whose stored values span less than this part of
// the type's range are stretched from their smallest to their largest
// value; wider ones keep the type's range, as samples scaled up from fewer
// bits use it. (Counts, depths, labels and elevations use a small part of
// it: a picture of values 0..65535 came out as one gray.)
constexpr uint64_t kWide32Span = uint64_t(1) << 28;

constexpr const char* kTooLittleDataText = "has too little pixel data for its width and length";
constexpr const char* kSharedDataText = "uses the same data for several parts of its picture";
constexpr const char* kDamagedCodingText = "has damaged compressed data";
constexpr const char* kDamagedJpegText = "has damaged JPEG data";

// The page's data are whole: its directory read in full, and every strip
// or tile inside the file with the byte count its array states (a block
// without a count states no end). Data too short for such a page
// contradict its directory (AbortShortData).
bool PageDataWhole(const TIFDContext& ctx) {
  if (ctx.Truncated) return false;
  const bool tiled = TiffFindTag(TiffTag::TileOffsets, ctx) >= 0;
  const std::vector<uint32_t> offsets = TiffGetLongArray(ctx, tiled ? TiffTag::TileOffsets : TiffTag::StripOffsets);
  const std::vector<uint32_t> counts =
      TiffGetLongArray(ctx, tiled ? TiffTag::TileByteCounts : TiffTag::StripByteCounts);
  if (offsets.empty() || counts.size() < offsets.size()) return false;
  const int64_t size = ctx.Stream->Size();
  for (size_t i = 0; i < offsets.size(); ++i)
    if (counts[i] == 0 || ctx.Base + int64_t(offsets[i]) + int64_t(counts[i]) > size) return false;
  return true;
}

class TiffPageReader {
 public:
  TiffPageReader(TTIFFVars& v, TIFDContext& ctx, TIEPixelFormat pf, TIOProgressRecord& progress)
      : v_(v), ctx_(ctx), pf_(pf), progress_(progress), blockReads_(ctx.Stream->Size()) {}

  bool Prepare() {
    kernel_ = ChooseKernel(v_, pf_);
    coding_ = {v_.Compression, v_.FillOrder, v_.T4Options, v_.Lzw};
    // Samples below 8 bits (not bilevel) are widened to bytes first.
    widen_ = v_.BitsPerSample < 8 && kernel_.dstBytesPerPixel != 0;
    wide16_ = v_.SampleBits != v_.BitsPerSample;
    // Palette indices have no sign, and a JPEG strip decodes to unsigned
    // samples whatever the tag says.
    signed_ =
        v_.SampleFormat == 2 && v_.Photometric != 3 && v_.Compression != kTiffJpeg && v_.Compression != kTiffOldJpeg;
    subsampled_ = v_.Photometric == 6 && v_.Compression != kTiffJpeg && (v_.YCbCrH != 1 || v_.YCbCrV != 1);
    if (v_.Photometric == 6 && v_.Compression != kTiffJpeg) {
      const bool known = (v_.YCbCrH == 1 || v_.YCbCrH == 2) && (v_.YCbCrV == 1 || v_.YCbCrV == 2) &&
                         v_.SamplesPerPixel == 3 && v_.BitsPerSample == 8 && v_.PlanarConfig == 1;
      if (!known) return false;  // other subsamplings are refused
    }
    if (!kernel_.kernel && v_.Compression != kTiffJpeg) return false;
    return true;
  }

  bool Tiled() const { return v_.TileWidth > 0 || v_.TileLength > 0; }

  // Whether the blocks are surveyed before the picture is allocated: for
  // the range of 32-bit samples, and for a large picture whose data are
  // sparse for it.
  bool NeedsSurvey(int64_t pictureBytes) const {
    if (v_.Compression == kTiffJpeg) return false;
    if (v_.BitsPerSample == 32) return true;
    return pictureBytes > kTiffFreePictureBytes && PageBlockBytes() / kTiffSparseBytesPerDataByte > ctx_.Stream->Size();
  }

  // Decodes the blocks without a picture: the range of 32-bit samples is
  // taken, and the data of a large picture must fill at least half of the
  // page's blocks. False (with the abort flag set) when they fill less.
  bool Survey(int64_t pictureBytes) {
    const bool large = pictureBytes > kTiffFreePictureBytes;
    surveying_ = true;
    range_ = v_.BitsPerSample == 32;
    const int64_t half = PageBlockBytes() / 2;
    target_ = range_ ? INT64_MAX : half;
    ReadBlocks();
    surveying_ = false;
    target_ = INT64_MAX;
    const bool filled = delivered_ >= half;
    delivered_ = decoded_ = 0;
    blockReads_.Reset();
    cut_ = false;
    if (range_ && low_ <= high_ && high_ - low_ < kWide32Span) {
      v_.Wide32Low = low_;
      v_.Wide32High = high_;
    }
    if (progress_.IsAborting()) return false;
    if (large && !filled) {
      AbortShortData(progress_, PageDataWhole(ctx_), kTooLittleDataText);
      return false;
    }
    return true;
  }

  // Decodes the blocks into the picture (and its alpha samples into the
  // mask, when given).
  void Decode(TIEBitmap& bitmap, TIEMask* alpha) {
    bitmap_ = &bitmap;
    alpha_ = alpha;
    ReadBlocks();
  }

  // A block was missing, or its data held fewer rows than it covers.
  bool Cut() const { return cut_; }
  // The rows of a block were mended from damaged codes (fax data).
  bool Mended() const { return mended_; }

 private:
  bool Stopped() const { return progress_.IsAborting() || delivered_ >= target_; }

  void ReadBlocks() {
    if (Tiled())
      ReadTiles();
    else
      ReadStrips();
  }

  // Packed bytes of `width` pixels of one plane (planar) or all samples.
  int64_t RowBytes(int64_t width, bool plane) const {
    const int64_t samples = plane ? width : width * v_.SamplesPerPixel;
    return (samples * v_.BitsPerSample + 7) / 8;
  }
  bool Planar() const { return v_.PlanarConfig == 2 && v_.SamplesPerPixel > 1; }
  // Bytes of a data unit row of subsampled YCbCr: h x v luma samples and
  // one Cb, Cr pair a unit.
  int64_t UnitRowBytes(int64_t width) const {
    return ((width + v_.YCbCrH - 1) / v_.YCbCrH) * (int64_t(v_.YCbCrH) * v_.YCbCrV + 2);
  }
  // The decoded bytes of `rows` rows of a block `width` pixels wide, in
  // every plane (at most INT64_MAX: tile sizes are not checked yet).
  int64_t BlockBytes(int64_t width, int64_t rows) const {
    if (subsampled_) return SaturatedProduct(UnitRowBytes(width), (rows + v_.YCbCrV - 1) / v_.YCbCrV);
    if (Planar()) return SaturatedProduct(SaturatedProduct(RowBytes(width, true), rows), v_.SamplesPerPixel);
    return SaturatedProduct(RowBytes(width, false), rows);
  }
  // What the page's blocks decode to, whole.
  int64_t PageBlockBytes() const {
    if (!Tiled()) return BlockBytes(v_.ImageWidth, v_.ImageLength);
    const int64_t across = (v_.ImageWidth + v_.TileWidth - 1) / v_.TileWidth;
    const int64_t down = (v_.ImageLength + v_.TileLength - 1) / v_.TileLength;
    return SaturatedProduct(across * down, BlockBytes(v_.TileWidth, v_.TileLength));
  }
  static int64_t SaturatedProduct(int64_t a, int64_t b) { return a > 0 && b > INT64_MAX / a ? INT64_MAX : a * b; }
  void Delivered(int64_t bytes) { delivered_ += bytes; }

  // A row of the file's layout (all samples of `width` pixels) put into
  // host order, its predictor undone and its samples widened, ready for
  // the kernel.
  const uint8_t* PrepareRow(uint8_t* src, int64_t width) {
    if (wide16_) {
      wide_.resize(size_t(width * v_.SamplesPerPixel * 2));
      WidenTo16(v_, src, width, wide_.data(), values_);
      return wide_.data();
    }
    if (v_.BitsPerSample == 16) {
      if (!v_.LittleEndian)
        for (int64_t i = 0; i + 1 < width * v_.SamplesPerPixel * 2; i += 2) std::swap(src[i], src[i + 1]);
      UndoPredictor16(src, width);
      // Host order now: the sign bit is the high byte's top bit.
      if (signed_)
        for (int64_t i = 1; i < width * v_.SamplesPerPixel * 2; i += 2) src[i] ^= 0x80;
    } else if (widen_) {
      wide_.resize(size_t(width * v_.SamplesPerPixel));
      // Palette indices stay as they are; intensities are stretched.
      WidenSamples(src, v_.BitsPerSample, width * v_.SamplesPerPixel, wide_.data(), v_.Photometric != 3);
      return wide_.data();
    } else if (v_.BitsPerSample == 8) {
      if (v_.Predictor == 2) UndoPredictor8(src, width);
      if (signed_)
        for (int64_t i = 0; i < width * v_.SamplesPerPixel; ++i) src[i] ^= 0x80;
    }
    return src;
  }

  // One row of the file's layout at (x, y): into the picture, or, in the
  // survey, into the range of 32-bit samples.
  void EmitRow(uint8_t* src, int64_t x, int64_t y, int64_t width) {
    if (surveying_) {
      if (range_) TakeRange32(src, width);
      return;
    }
    PutOneRow(PrepareRow(src, width), x, y, std::min(width, v_.ImageWidth - x));
  }

  void TakeRange32(const uint8_t* src, int64_t width) {
    Read32Values(v_, src, width, values_);
    const int64_t spp = v_.SamplesPerPixel, colours = std::min<int64_t>(spp, ColourSamples(v_));
    for (int64_t i = 0; i < int64_t(values_.size()); i += spp)
      for (int64_t c = 0; c < colours; ++c) {
        low_ = std::min(low_, values_[size_t(i + c)]);
        high_ = std::max(high_, values_[size_t(i + c)]);
      }
  }

  void PutOneRow(const uint8_t* src, int64_t x, int64_t y, int64_t count) {
    RowTarget t;
    auto* row = static_cast<uint8_t*>(bitmap_->GetScanline(int32_t(y)));
    t.dst = row + (kernel_.dstBytesPerPixel == 0 ? x / 8 : x * kernel_.dstBytesPerPixel);
    t.alpha = alpha_ ? alpha_->Scanline(int32_t(y)) + x : nullptr;
    t.count = int32_t(count);
    kernel_.kernel(v_, src, t);
    ++progress_.Value;
    progress_.ReportRow(progress_.Value);
  }

  void UndoPredictor8(uint8_t* row, int64_t width) const {
    const int64_t spp = v_.SamplesPerPixel;
    if (spp == 3) {
      // RGB: the running sums stay in registers instead of being read back
      // from the bytes just stored.
      uint8_t r = row[0], g = row[1], b = row[2];
      for (int64_t x = 1; x < width; ++x) {
        uint8_t* p = row + 3 * x;
        p[0] = r = uint8_t(r + p[0]);
        p[1] = g = uint8_t(g + p[1]);
        p[2] = b = uint8_t(b + p[2]);
      }
      return;
    }
    for (int64_t i = spp; i < width * spp; ++i) row[i] = uint8_t(row[i] + row[i - spp]);
  }
  // 16-bit samples are added in host order, whatever the file's order.
  void UndoPredictor16(uint8_t* row, int64_t width) const {
    if (v_.Predictor != 2) return;
    const int64_t spp = v_.SamplesPerPixel;
    for (int64_t i = spp; i < width * spp; ++i)
      PutLe16(row + 2 * i, uint16_t(GetLe16(row + 2 * i) + GetLe16(row + 2 * (i - spp))));
  }

  // Up to `rows` rows of a block's data into rows [y, y + rows) of the
  // picture at columns [x, x + width). Rows past the data's end are rows
  // of zero samples, as they always were; the survey stops there.
  void PutBlockRows(TTiffBlockRows& source, int64_t rowBytes, int64_t x, int64_t y, int64_t width, int64_t rows) {
    for (int64_t r = 0; r < rows && y + r < v_.ImageLength && !Stopped(); ++r) {
      uint8_t* src = source.Next();
      if (!src) {
        progress_.Abort(iearDamaged, kDamagedCodingText);
        return;
      }
      if (surveying_) {
        if (source.Ended()) return;
        Delivered(rowBytes);
      }
      EmitRow(src, x, y + r, width);
    }
  }

  // Up to `rows` rows from rows of YCbCr data units of h x v luma samples
  // and one Cb, Cr pair.
  void PutSubsampledRows(TTiffBlockRows& source, int64_t x0, int64_t y0, int64_t width, int64_t rows,
                         int64_t unitRows) {
    const int32_t h = v_.YCbCrH, vv = v_.YCbCrV;
    const int64_t unitSize = int64_t(h) * vv + 2;
    const int64_t count = std::min(width, v_.ImageWidth - x0);
    std::vector<uint8_t> ycc(size_t(count) * 3);
    for (int64_t u = 0; u < unitRows && y0 + u * vv < v_.ImageLength && !Stopped(); ++u) {
      const uint8_t* units = source.Next();
      if (!units) {
        progress_.Abort(iearDamaged, kDamagedCodingText);
        return;
      }
      if (surveying_) {
        if (source.Ended()) return;
        Delivered(UnitRowBytes(width));
        continue;
      }
      for (int64_t dy = 0; dy < vv && u * vv + dy < rows && y0 + u * vv + dy < v_.ImageLength; ++dy) {
        for (int64_t x = 0; x < count; ++x) {
          const uint8_t* unit = units + (x / h) * unitSize;
          ycc[3 * size_t(x)] = unit[dy * h + x % h];
          ycc[3 * size_t(x) + 1] = unit[h * vv];
          ycc[3 * size_t(x) + 2] = unit[h * vv + 1];
        }
        PutOneRow(ycc.data(), x0, y0 + u * vv + dy, count);
      }
    }
  }

  // One chunky block (strip or tile) at (x, y) of width x rows pixels.
  void DecodeChunky(std::vector<uint8_t>& data, int64_t x, int64_t y, int64_t width, int64_t rows) {
    if (subsampled_) {
      const int64_t rowBytes = UnitRowBytes(width);
      const int64_t unitRows = JustifiedRows((rows + v_.YCbCrV - 1) / v_.YCbCrV, rowBytes, int64_t(data.size()));
      TTiffBlockRows source(coding_, data, rowBytes, int32_t(width));
      PutSubsampledRows(source, x, y, width, rows, unitRows);
      return;
    }
    const int64_t rowBytes = RowBytes(width, false);
    const int64_t decoded = JustifiedRows(rows, rowBytes, int64_t(data.size()));
    TTiffBlockRows source(coding_, data, rowBytes, int32_t(width));
    PutBlockRows(source, rowBytes, x, y, width, decoded);
    mended_ |= !surveying_ && source.Damaged();
  }

  // The allocation rule for the blocks of a page: of a block of `rows` rows
  // of rowBytes bytes, the rows that its `dataBytes` bytes of data can
  // justify under the page's compression are decoded (the others stay
  // empty, and the page counts as cut); and what the page's blocks decode
  // together must be justified by the whole file, so that blocks sharing
  // their data cannot multiply it (the page is aborted then).
  int64_t JustifiedRows(int64_t rows, int64_t rowBytes, int64_t dataBytes) {
    if (rows <= 0 || rowBytes <= 0) return 0;
    const int64_t n = TiffJustifiedRows(v_.Compression, rows, rowBytes, dataBytes);
    if (n < rows) cut_ = true;
    decoded_ += n * rowBytes;
    if (ClaimJustified(decoded_, ctx_.Stream->Size(), TiffBytesPerDataByte(v_.Compression, rowBytes))) return n;
    progress_.Abort(iearDamaged, kSharedDataText);
    return 0;
  }

  // Decodes the JPEG data of one block of width x height pixels (with the
  // page's tables) into tmp; true when the decoder found no fault. A JPEG
  // larger than its block is refused before it is decoded; the decode
  // stops when the page is asked to, and a fault stops the page with the
  // decoder's reason.
  bool DecodeJpegData(const std::vector<uint8_t>& data, TIEBitmap& tmp, bool keepYCbCr, bool keepNative, int64_t width,
                      int64_t height) const {
    TIEMemStream block(data.data(), int64_t(data.size()));
    std::unique_ptr<TIEMemStream> tables;
    if (!v_.JPEGTables.empty()) {
      // The page's tables are parsed once: every block then reads the few
      // tables they define, however long the tag is.
      if (!jpegTablesCompacted_) {
        jpegTablesCompacted_ = true;
        jpegTables_ = CompactJpegTables(v_.JPEGTables.data(), int64_t(v_.JPEGTables.size()));
        if (jpegTables_.empty()) jpegTables_ = v_.JPEGTables;  // the library refused them: each block says so
      }
      tables = std::make_unique<TIEMemStream>(jpegTables_.data(), int64_t(jpegTables_.size()));
    }
    TIOParamsVals tmpParams;
    tmpParams.IsNativePixelFormat = keepNative;
    std::atomic<bool> ownFlag{false};
    TIEAbortReason reason;  // a cut block's warning stays the block's
    TIOProgressRecord inner;
    inner.Aborting = progress_.Aborting ? progress_.Aborting : &ownFlag;
    inner.Reason = &reason;
    // While a large block decodes, the owner hears that the page goes on
    // (at the page's own percent): its handler is where a thumbnail's
    // cancel comes in.
    inner.fOnProgress = [this](void*, int32_t) { progress_.ReportRow(progress_.Value); };
    const int32_t decoded = ReadJpegStream(block, tmp, tmpParams, inner,
                                           {.tablesStream = tables.get(),
                                            .keepYCbCr = keepYCbCr,
                                            .readMetadata = false,
                                            .invertCMYK = true,
                                            .keepNativeFormat = keepNative,
                                            .maxWidth = int32_t(std::min<int64_t>(width, INT32_MAX)),
                                            .maxHeight = int32_t(std::min<int64_t>(height, INT32_MAX))});
    // `tmp` may be the storage of an earlier block: rows this block's data
    // never reached show nothing of it.
    for (int32_t r = std::max(decoded, 0); r < tmp.GetHeight(); ++r)
      std::memset(tmp.GetScanline(r), 0, size_t(tmp.GetRowLen()));
    if (!inner.IsAborting()) return true;
    if (reason.Kind() != iearNone) progress_.Abort(reason.Kind(), reason.Text());
    return false;
  }

  // A chunky JPEG block (strip or tile) at (x, y) of width x rows pixels,
  // whose JPEG may be up to frameRows high. Blocks that share their JPEG
  // (the same offset: a JPEG ends at its own end of image, whatever the
  // byte counts say) decode it once, from the largest of their counts: it
  // is kept until the last of them took it, within kTiffSharedJpegBytes.
  void ReadJpegBlock(uint32_t offset, int64_t x, int64_t y, int64_t width, int64_t rows, int64_t frameRows) {
    const uint32_t key = offset;
    if (!jpegUsesCounted_) CountJpegUses();
    const uint32_t count = jpegCounts_[key];
    int64_t& uses = jpegUses_[key];
    --uses;
    auto kept = jpegKept_.find(key);
    if (kept == jpegKept_.end()) {
      std::vector<uint8_t> data = ReadBlock(offset, count, BlockBytes(width, frameRows), frameRows);
      if (data.empty()) return;
      // Blocks are decoded one after the other into the same storage (a
      // page of tiles would otherwise take fresh memory for every tile); a
      // block kept for the others that share it takes that storage along.
      TDecodedJpeg decoded;
      decoded.picture = std::move(jpegScratch_);
      jpegScratch_ = std::make_unique<TIEBitmap>();
      const auto giveBack = [&] { jpegScratch_ = std::move(decoded.picture); };
      decoded.dataBytes = int64_t(data.size());
      decoded.clean = DecodeJpegBlock(data, width, frameRows, *decoded.picture);
      if (decoded.picture->IsEmpty()) {
        giveBack();
        if (!progress_.IsAborting()) progress_.Abort(iearDamaged, kDamagedJpegText);
        return;
      }
      const int64_t bytes = decoded.Bytes();
      if (uses <= 0 || !decoded.clean || jpegKeptBytes_ + bytes > kTiffSharedJpegBytes) {
        PutJpegBlock(decoded, x, y, width, rows);
        giveBack();
        return;
      }
      jpegKeptBytes_ += bytes;
      kept = jpegKept_.emplace(key, std::move(decoded)).first;
    }
    PutJpegBlock(kept->second, x, y, width, rows);
    if (uses <= 0) {
      jpegKeptBytes_ -= kept->second.Bytes();
      jpegKept_.erase(kept);
    }
  }

  // How many blocks of the page use each JPEG.
  void CountJpegUses() {
    jpegUsesCounted_ = true;
    const bool tiled = Tiled();
    const std::vector<uint32_t>& offsets = tiled ? v_.TileOffsets : v_.StripOffsets;
    const std::vector<uint32_t>& counts = tiled ? v_.TileByteCounts : v_.StripByteCounts;
    for (size_t i = 0; i < offsets.size(); ++i) {
      ++jpegUses_[offsets[i]];
      uint32_t& count = jpegCounts_[offsets[i]];
      count = std::max(count, i < counts.size() ? counts[i] : 0);
    }
  }

  // A decoded JPEG block, in the page's pixel format.
  struct TDecodedJpeg {
    std::unique_ptr<TIEBitmap> picture = std::make_unique<TIEBitmap>();
    bool clean = false;
    int64_t dataBytes = 0;
    int64_t Bytes() const {
      return int64_t(picture->GetHeight()) * CalcRowLen64(picture->GetWidth(), picture->GetBitCount(), 8);
    }
  };

  // Decodes one chunky JPEG block of at most width x frameRows pixels into
  // picture, in the page's pixel format; true when the decoder found no
  // fault.
  bool DecodeJpegBlock(const std::vector<uint8_t>& data, int64_t width, int64_t frameRows, TIEBitmap& picture) {
    // Without a colour-transform marker the library takes three
    // components as YCbCr unless they are named R, G, B; an RGB page's
    // data are then taken as they stand.
    const bool rgb = v_.Photometric == 2 && !NamesRgbComponents(data);
    const bool clean = DecodeJpegData(data, picture, rgb, pf_ != ie24RGB, width, frameRows);
    if (picture.IsEmpty()) return false;
    if (rgb && picture.GetPixelFormat() == ie24RGB)
      for (int32_t r = 0; r < picture.GetHeight(); ++r)
        SwapRBRow(static_cast<uint8_t*>(picture.GetScanline(r)), picture.GetWidth());
    if (picture.GetPixelFormat() != pf_) picture.ConvertPixelFormat(pf_);
    return clean;
  }

  // A decoded JPEG block into the picture at (x, y).
  void PutJpegBlock(const TDecodedJpeg& decoded, int64_t x, int64_t y, int64_t width, int64_t rows) {
    // Rows are counted as 3 bytes a pixel, what the decoder gives at most.
    rows = JustifiedRows(rows, width * 3, decoded.dataBytes);
    if (rows == 0) return;
    TIEBitmap& tmp = *decoded.picture;
    const int64_t w = std::min<int64_t>({width, v_.ImageWidth - x, tmp.GetWidth()});
    const int64_t h = std::min<int64_t>({rows, v_.ImageLength - y, tmp.GetHeight()});
    tmp.CopyRegionTo(*bitmap_, 0, 0, int32_t(x), int32_t(y), int32_t(w), int32_t(h));
    progress_.Value += int32_t(h);
    progress_.ReportRow(progress_.Value);
    if (!decoded.clean) progress_.Abort(iearDamaged, kDamagedJpegText);
  }

  // One plane of a JPEG block: a one-component JPEG whose samples become
  // the plane's rows (zero where it holds fewer).
  bool DecodeJpegPlane(const std::vector<uint8_t>& data, int64_t width, int64_t rows, std::vector<uint8_t>& out) const {
    out.assign(size_t(width * rows), 0);
    TIEBitmap tmp;
    const bool clean = DecodeJpegData(data, tmp, false, true, width, rows);
    if (tmp.IsEmpty() || tmp.GetPixelFormat() != ie8g) return false;
    const int64_t w = std::min<int64_t>(width, tmp.GetWidth());
    const int64_t h = std::min<int64_t>(rows, tmp.GetHeight());
    for (int64_t r = 0; r < h; ++r) std::memcpy(out.data() + r * width, tmp.GetScanline(int32_t(r)), size_t(w));
    return clean;
  }

  // Reads the bytes of a block that decodes to `rows` rows of rawBytes
  // bytes in all: from Base + offset, its count (past the stream: up to the
  // stream's end), never more than the stream holds. Without a count the
  // block ends where the next block starts, or at the stream's end, and
  // takes no more than its rows can need coded; rows coded row by row take
  // no more than that whatever their count says (a JPEG's markers may hold
  // tables and profiles of any size). A page of many blocks without counts,
  // or with counts that each reach over the rest of the file, must not read
  // all of it for each of them: what the page's blocks read together must be
  // justified by the file (the page is refused then).
  std::vector<uint8_t> ReadBlock(uint32_t offset, uint32_t count, int64_t rawBytes, int64_t rows) {
    const int64_t size = ctx_.Stream->Size();
    const int64_t pos = ctx_.Base + int64_t(offset);
    if (pos < 0 || pos >= size) {
      cut_ = true;
      return {};
    }
    int64_t length = count;
    if (count == 0) {
      const std::vector<uint32_t>& starts = SortedBlockOffsets();
      const auto next = std::upper_bound(starts.begin(), starts.end(), offset);
      length = (next == starts.end() ? size : std::min(size, ctx_.Base + int64_t(*next))) - pos;
    }
    // A block the stream holds only in part is decoded as far as it goes.
    if (int64_t(count) > size - pos) cut_ = true;
    if (count == 0 || v_.Compression != kTiffJpeg)
      length = std::min(length, TiffMaxCodedBytes(v_.Compression, rawBytes, rows));
    length = std::min(length, size - pos);
    if (!blockReads_.Take(length)) {
      progress_.Abort(iearDamaged, kSharedDataText);
      return {};
    }
    return ReadStreamBytes(*ctx_.Stream, pos, length);
  }

  // The page's block offsets in order, made once when a block lacks its
  // count.
  const std::vector<uint32_t>& SortedBlockOffsets() {
    if (sortedOffsets_.empty()) {
      sortedOffsets_ = Tiled() ? v_.TileOffsets : v_.StripOffsets;
      std::sort(sortedOffsets_.begin(), sortedOffsets_.end());
    }
    return sortedOffsets_;
  }

  void ReadStrips() {
    const int64_t rps = v_.RowsPerStrip;
    const int64_t stripsPerPlane = (v_.ImageLength + rps - 1) / rps;
    progress_.PerUnit = 100.0 / double(v_.ImageLength);
    progress_.Value = 0;
    if (Planar()) {
      ReadPlanarStrips(stripsPerPlane);
      return;
    }
    if (v_.StripOffsets.empty()) cut_ = true;
    // Strips stop at the image's last row, whatever the arrays claim.
    const int64_t strips = std::min<int64_t>(int64_t(v_.StripOffsets.size()), stripsPerPlane);
    for (int64_t i = 0; i < strips && !Stopped(); ++i) {
      const uint32_t count = size_t(i) < v_.StripByteCounts.size() ? v_.StripByteCounts[size_t(i)] : 0;
      const int64_t y = i * rps;
      const int64_t rows = std::min(rps, v_.ImageLength - y);
      if (v_.Compression == kTiffNone && !subsampled_) {
        ReadStoredStrip(v_.StripOffsets[size_t(i)], count, y, rows);
        continue;
      }
      if (v_.Compression == kTiffJpeg) {
        ReadJpegBlock(v_.StripOffsets[size_t(i)], 0, y, v_.ImageWidth, rows, std::min(v_.RowsPerStrip, v_.ImageLength));
        continue;
      }
      std::vector<uint8_t> data = ReadBlock(v_.StripOffsets[size_t(i)], count, BlockBytes(v_.ImageWidth, rows), rows);
      if (data.empty()) continue;
      DecodeChunky(data, 0, y, v_.ImageWidth, rows);
    }
  }

  // A stored strip is read a megabyte of rows at a time, so that a large
  // one (a whole picture in one strip is common) is never held twice.
  // Rows past the strip's data stay zero.
  void ReadStoredStrip(uint32_t offset, uint32_t count, int64_t y, int64_t rows) {
    const int64_t size = ctx_.Stream->Size();
    const int64_t pos = ctx_.Base + int64_t(offset);
    if (pos < 0 || pos >= size) {
      cut_ = true;
      return;
    }
    if (count != 0 && size - pos < int64_t(count)) cut_ = true;
    const int64_t available = count == 0 ? size - pos : std::min<int64_t>(count, size - pos);
    const int64_t rowBytes = RowBytes(v_.ImageWidth, false);
    if (surveying_ && !range_) {
      // The bytes are there or not; they need not be read.
      Delivered(std::min(available, rows * rowBytes));
      return;
    }
    const int64_t piece = std::max<int64_t>(1, (int64_t(1) << 20) / rowBytes);
    for (int64_t r = 0; r < rows && r * rowBytes < available && !Stopped(); r += piece) {
      const int64_t n = std::min(piece, rows - r);
      std::vector<uint8_t> data =
          ReadStreamBytes(*ctx_.Stream, pos + r * rowBytes, std::min(n * rowBytes, available - r * rowBytes));
      DecodeChunky(data, 0, y + r, v_.ImageWidth, n);
    }
  }

  // Separate planes are read for every sample size the chunky kernels
  // take, and for JPEG planes of 8 bits at full resolution (subsampled
  // YCbCr planes are refused).
  bool PlanarSupported() const {
    if (!kernel_.kernel) return false;  // JPEG pages pass Prepare without one
    if (v_.Compression == kTiffJpeg) return v_.BitsPerSample == 8 && v_.Photometric != 6;
    return !subsampled_;
  }
  std::string PlanarUnsupportedText() const {
    if (v_.Photometric == 6) return "keeps subsampled YCbCr samples in separate planes";
    return "keeps JPEG-coded samples of " + std::to_string(v_.BitsPerSample) + " bits in separate planes";
  }

  // PlanarConfiguration 2: each sample has its own run of strips.
  void ReadPlanarStrips(int64_t stripsPerPlane) {
    if (!PlanarSupported()) {
      progress_.Abort(iearUnsupported, PlanarUnsupportedText());
      return;
    }
    if (int64_t(v_.StripOffsets.size()) < stripsPerPlane * v_.SamplesPerPixel) {
      progress_.Abort(iearDamaged, "lacks strips of some of its planes");
      return;
    }
    for (int64_t i = 0; i < stripsPerPlane && !Stopped(); ++i) {
      const int64_t y = i * v_.RowsPerStrip;
      DecodePlanar(v_.StripOffsets, v_.StripByteCounts, i, stripsPerPlane, 0, y, v_.ImageWidth,
                   std::min(v_.RowsPerStrip, v_.ImageLength - y));
    }
  }

  // One plane of a block: its data, and its rows as they are decoded (a
  // JPEG plane is decoded whole).
  struct TPlane {
    std::vector<uint8_t> data;
    std::unique_ptr<TTiffBlockRows> rows;
    std::vector<uint8_t> jpegRows;
    int64_t count = 0;  // rows its data justify
  };

  // Block `index` of plane p is block p * perPlane + index of the arrays;
  // the planes of one block are decoded side by side and interleaved into
  // chunky rows (packed like a chunky file's rows when samples are below a
  // byte).
  void DecodePlanar(const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& counts, int64_t index,
                    int64_t perPlane, int64_t x, int64_t y, int64_t width, int64_t rows) {
    const int32_t spp = v_.SamplesPerPixel;
    const int64_t planeRowBytes = RowBytes(width, true);
    const int64_t chunkyRowBytes = RowBytes(width, false);
    std::vector<TPlane> planes(static_cast<size_t>(spp));
    int64_t chunkyRows = 0;
    for (int32_t p = 0; p < spp; ++p) {
      TPlane& plane = planes[size_t(p)];
      const size_t k = size_t(p * perPlane + index);
      plane.data = ReadBlock(offsets[k], k < counts.size() ? counts[k] : 0, planeRowBytes * rows, rows);
      plane.count = JustifiedRows(rows, planeRowBytes, int64_t(plane.data.size()));
      if (plane.count == 0) continue;
      if (v_.Compression == kTiffJpeg) {
        if (surveying_) {
          Delivered(plane.count * planeRowBytes);
        } else if (!DecodeJpegPlane(plane.data, width, plane.count, plane.jpegRows)) {
          progress_.Abort(iearDamaged, kDamagedJpegText);
        }
      } else {
        plane.rows = std::make_unique<TTiffBlockRows>(coding_, plane.data, planeRowBytes, int32_t(width));
      }
      chunkyRows = std::max(chunkyRows, plane.count);
    }
    std::vector<uint8_t> chunky(static_cast<size_t>(chunkyRowBytes));
    for (int64_t r = 0; r < chunkyRows && y + r < v_.ImageLength && !Stopped(); ++r) {
      std::fill(chunky.begin(), chunky.end(), 0);
      bool any = false;
      for (int32_t p = 0; p < spp; ++p) {
        TPlane& plane = planes[size_t(p)];
        if (r >= plane.count) continue;
        const uint8_t* planeRow = plane.jpegRows.empty() ? nullptr : plane.jpegRows.data() + r * width;
        if (plane.rows) {
          planeRow = plane.rows->Next();
          if (!planeRow) {
            progress_.Abort(iearDamaged, kDamagedCodingText);
            return;
          }
          if (surveying_ && plane.rows->Ended()) {
            plane.count = r;  // the survey takes no more of this plane
            continue;
          }
          if (surveying_) Delivered(planeRowBytes);
        }
        if (!planeRow) continue;
        any = true;
        InterleavePlaneRow(planeRow, width, p, chunky.data());
      }
      if (surveying_ && !any) return;
      EmitRow(chunky.data(), x, y + r, width);
    }
  }

  // Sample p of every pixel of a chunky row from one plane's row. Packed
  // samples are ORed into the row, which starts out zero.
  void InterleavePlaneRow(const uint8_t* plane, int64_t width, int32_t p, uint8_t* chunky) const {
    const int64_t spp = v_.SamplesPerPixel;
    const int32_t bits = v_.BitsPerSample;
    if (bits == 8) {
      for (int64_t x = 0; x < width; ++x) chunky[x * spp + p] = plane[x];
    } else if (bits == 16) {
      for (int64_t x = 0; x < width; ++x) std::memcpy(chunky + 2 * (x * spp + p), plane + 2 * x, 2);
    } else if (8 % bits == 0) {
      // 1, 2 and 4 bits: a sample never crosses a byte.
      const uint32_t mask = (1u << bits) - 1;
      for (int64_t x = 0; x < width; ++x) {
        const int64_t from = x * bits, to = (x * spp + p) * bits;
        const uint32_t s = (plane[from >> 3] >> (8 - bits - (from & 7))) & mask;
        chunky[to >> 3] = uint8_t(chunky[to >> 3] | (s << (8 - bits - (to & 7))));
      }
    } else {
      for (int64_t x = 0; x < width; ++x)
        for (int32_t k = 0; k < bits; ++k) {
          const int64_t from = x * bits + k, to = (x * spp + p) * bits + k;
          if ((plane[from >> 3] >> (7 - (from & 7))) & 1)
            chunky[to >> 3] = uint8_t(chunky[to >> 3] | (0x80 >> (to & 7)));
        }
    }
  }

  void ReadTiles() {
    const bool planar = Planar();
    const int64_t tw = v_.TileWidth, tl = v_.TileLength;
    const int64_t across = (v_.ImageWidth + tw - 1) / tw, down = (v_.ImageLength + tl - 1) / tl;
    const int64_t perPlane = across * down;
    // A tile block is sized from its row bytes and height; it must be one
    // the stream's data can fill.
    const int64_t tileRowBytes = RowBytes(tw, false);
    if (tileRowBytes > INT32_MAX / 4) {
      progress_.Abort(iearTooLarge);
      return;
    }
    if (!TiffDataJustifiesRows(v_.Compression, tl, tileRowBytes, ctx_.Stream->Size())) {
      AbortShortData(progress_, PageDataWhole(ctx_), kTooLittleDataText);
      return;
    }
    if (kernel_.dstBytesPerPixel == 0 && tw % 8 != 0) {
      progress_.Abort(iearDamaged, "has bilevel tiles of a width that is not a whole number of bytes");
      return;
    }
    if (planar && !PlanarSupported()) {
      progress_.Abort(iearUnsupported, PlanarUnsupportedText());
      return;
    }
    if (planar && int64_t(v_.TileOffsets.size()) < perPlane * v_.SamplesPerPixel) {
      progress_.Abort(iearDamaged, "lacks tiles of some of its planes");
      return;
    }
    progress_.PerUnit = 100.0 / double(v_.ImageLength * across);
    progress_.Value = 0;
    const int64_t tiles = std::min<int64_t>(int64_t(v_.TileOffsets.size()), perPlane);
    for (int64_t i = 0; i < tiles && !Stopped(); ++i) {
      const int64_t x = (i % across) * tw, y = (i / across) * tl;
      if (planar) {
        DecodePlanar(v_.TileOffsets, v_.TileByteCounts, i, perPlane, x, y, tw, tl);
        continue;
      }
      if (v_.Compression == kTiffJpeg) {
        ReadJpegBlock(v_.TileOffsets[size_t(i)], x, y, tw, tl, tl);
        continue;
      }
      const uint32_t count = size_t(i) < v_.TileByteCounts.size() ? v_.TileByteCounts[size_t(i)] : 0;
      std::vector<uint8_t> data = ReadBlock(v_.TileOffsets[size_t(i)], count, BlockBytes(tw, tl), tl);
      if (data.empty()) continue;
      DecodeChunky(data, x, y, tw, tl);
    }
  }

  TTIFFVars& v_;
  TIFDContext& ctx_;
  TIEPixelFormat pf_;
  TIOProgressRecord& progress_;
  TBlockReads blockReads_;
  TIEBitmap* bitmap_ = nullptr;
  TIEMask* alpha_ = nullptr;
  KernelChoice kernel_;
  TTiffBlockCoding coding_;
  bool widen_ = false;
  bool wide16_ = false;
  bool signed_ = false;  // 8- or 16-bit two's-complement samples
  bool subsampled_ = false;
  std::vector<uint8_t> wide_;  // a row widened for the kernel
  std::vector<uint32_t> sortedOffsets_;
  // JPEG blocks: the blocks left to use each JPEG, and the decoded JPEGs
  // kept for them.
  bool jpegUsesCounted_ = false;
  std::unordered_map<uint32_t, int64_t> jpegUses_;
  std::unordered_map<uint32_t, uint32_t> jpegCounts_;  // the largest count at each offset
  std::unordered_map<uint32_t, TDecodedJpeg> jpegKept_;
  // The page's JPEG tables as the library holds them once parsed.
  mutable bool jpegTablesCompacted_ = false;
  mutable std::vector<uint8_t> jpegTables_;
  int64_t jpegKeptBytes_ = 0;
  // The storage JPEG blocks are decoded into (see ReadJpegBlock).
  std::unique_ptr<TIEBitmap> jpegScratch_ = std::make_unique<TIEBitmap>();
  int64_t decoded_ = 0;  // bytes of rows the page's blocks decoded so far
  bool cut_ = false;
  bool mended_ = false;
  // The survey: bytes of rows the blocks' data delivered, and where it
  // stops; the range of 32-bit samples.
  bool surveying_ = false;
  int64_t delivered_ = 0;
  int64_t target_ = INT64_MAX;
  bool range_ = false;
  std::vector<uint32_t> values_;
  uint32_t low_ = UINT32_MAX, high_ = 0;
};

// What the marker segments of a JPEG header hold, walked from its start of
// image up to the first scan: where the frame header keeps the picture's
// height (0 when there is no frame header), and whether a scan starts
// within the bytes.
struct TJpegHeaderLayout {
  size_t heightAt = 0;
  bool hasScan = false;
};

TJpegHeaderLayout WalkJpegHeader(const uint8_t* p, size_t n) {
  TJpegHeaderLayout layout;
  if (n < 2 || p[0] != 0xFF || p[1] != 0xD8) return layout;
  size_t i = 2;
  while (i + 4 <= n && p[i] == 0xFF) {
    const uint8_t marker = p[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xDA) {
      layout.hasScan = true;
      break;
    }
    if (marker == 0xD9) break;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // segments without a length
      i += 2;
      continue;
    }
    const size_t length = GetBe16(p + i + 2);
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame && length >= 7 && i + 2 + length <= n) layout.heightAt = i + 5;
    i += 2 + length;
  }
  return layout;
}

// One whole JPEG stream at JPEGInterchangeFormat (EXIF thumbnails), or at
// the first strip when that is 0.
void ReadOldJpegStream(TTIFFVars& v, TIFDContext& ctx, TIEBitmap& bitmap, TIOProgressRecord& progress) {
  int64_t pos = v.JPEGInterchangeFormat;
  if (pos == 0 && !v.StripOffsets.empty()) pos = v.StripOffsets[0];
  pos += ctx.Base;
  const int64_t size = ctx.Stream->Size();
  if (pos <= 0 || pos >= size) {
    progress.Abort(pos >= size ? iearTruncated : iearDamaged, pos >= size ? "" : "points at no JPEG stream");
    return;
  }
  ctx.Stream->SetPosition(pos);
  const int64_t length =
      v.JPEGInterchangeFormatLength ? int64_t(v.JPEGInterchangeFormatLength) : int64_t(JpegStreamLength(*ctx.Stream));
  std::vector<uint8_t> data = ReadStreamBytes(*ctx.Stream, pos, length);
  TIEMemStream s(data.data(), int64_t(data.size()));
  TIOParamsVals tmpParams;
  ReadJpegStream(s, bitmap, tmpParams, progress, {.readMetadata = false, .readIccProfile = false});
}

// Old-style JPEG in strips, as scanners wrote it: JPEGInterchangeFormat
// holds the tables and the frame header, strip 0 opens with the scan
// header, and every later strip holds the entropy-coded data of its rows
// from a restart on. Each strip is decoded as a stream of its own: the
// header, the scan header of strip 0 (for the later strips), the strip.
// The frame header of that stream is given the strip's height, so that the
// decoder stops where the strip's data end.
void ReadOldJpegStrips(TTIFFVars& v, TIFDContext& ctx, TIEBitmap& bitmap, TIOProgressRecord& progress) {
  TStream& stream = *ctx.Stream;
  const int64_t streamSize = stream.Size();
  if (v.ImageWidth <= 0 || v.ImageLength <= 0 || v.ImageWidth > INT32_MAX || v.ImageLength > INT32_MAX ||
      !TiffDataJustifiesRows(kTiffOldJpeg, v.ImageLength, v.ImageWidth * 3, streamSize)) {
    AbortShortData(progress, PageDataWhole(ctx), kTooLittleDataText);
    return;
  }
  const std::vector<uint8_t> header =
      v.JPEGInterchangeFormatLength > 0
          ? ReadStreamBytes(stream, ctx.Base + v.JPEGInterchangeFormat, v.JPEGInterchangeFormatLength)
          : std::vector<uint8_t>();
  const TJpegHeaderLayout layout = WalkJpegHeader(header.data(), header.size());
  // A header that holds a scan of its own is the whole picture, with the
  // strips pointing into it: decoded once, not once per strip.
  if (layout.hasScan) {
    ReadOldJpegStream(v, ctx, bitmap, progress);
    return;
  }
  const int64_t rps = v.RowsPerStrip;
  const int64_t strips = std::min<int64_t>(int64_t(v.StripOffsets.size()), (v.ImageLength + rps - 1) / rps);
  const std::vector<uint8_t> strip0 = ReadStreamBytes(stream, ctx.Base + v.StripOffsets[0], v.StripByteCounts[0]);
  size_t scanHeader = 0;
  if (strip0.size() >= 4 && strip0[0] == 0xFF && strip0[1] != 0xD8)
    scanHeader = std::min<size_t>(size_t(GetBe16(strip0.data() + 2)) + 2, strip0.size());
  // Every strip parses the shared header again: a header far larger than
  // its strips make up (a hostile one) would make that work quadratic.
  if (strips > 1 && int64_t(header.size() + scanHeader) * strips >
                        std::max(kTiffOldJpegFreeHeaderBytes, kTiffOldJpegHeaderBytesPerDataByte * streamSize)) {
    progress.Abort(iearDamaged, "repeats a JPEG header far larger than its strips");
    return;
  }
  // Storage fresh from the system is zero already: not written once more.
  if (!bitmap.AllocateCleared(int32_t(v.ImageWidth), int32_t(v.ImageLength), ie24RGB)) {
    AbortPictureTooLarge(progress, v.ImageWidth, v.ImageLength);
    return;
  }
  progress.PerUnit = 100.0 / double(strips);
  // Frames padded to whole blocks of the widest sampling pass.
  const auto padded = [](int64_t side) {
    return int32_t(std::min<int64_t>(
        (side + kTiffOldJpegBlockRounding - 1) / kTiffOldJpegBlockRounding * kTiffOldJpegBlockRounding, INT32_MAX));
  };
  const int32_t maxWidth = padded(v.ImageWidth), maxHeight = padded(v.ImageLength);
  std::vector<uint8_t> data;
  // Each strip reads no more than its rows can need coded, and all of them
  // no more than the file justifies (see ReadBlock).
  TBlockReads reads(streamSize);
  for (int64_t i = 0; i < strips && !progress.IsAborting(); ++i) {
    const int64_t y = i * rps;
    const int64_t rows = std::min(rps, v.ImageLength - y);
    data.assign(header.begin(), header.end());
    if (i > 0) data.insert(data.end(), strip0.begin(), strip0.begin() + int64_t(scanHeader));
    const uint32_t count = size_t(i) < v.StripByteCounts.size() ? v.StripByteCounts[size_t(i)] : 0;
    if (i == 0) {
      data.insert(data.end(), strip0.begin(), strip0.end());
    } else {
      const int64_t length = std::min<int64_t>(count, TiffMaxCodedBytes(kTiffOldJpeg, rows * v.ImageWidth * 3, rows));
      if (!reads.Take(length)) {
        progress.Abort(iearDamaged, kSharedDataText);
        break;
      }
      const std::vector<uint8_t> strip = ReadStreamBytes(stream, ctx.Base + v.StripOffsets[size_t(i)], length);
      data.insert(data.end(), strip.begin(), strip.end());
    }
    if (layout.heightAt) PutBe16(data.data() + layout.heightAt, uint16_t(std::min<int64_t>(rows, 0xFFFF)));
    TIEMemStream s(data.data(), int64_t(data.size()));
    TIEBitmap tmp;
    TIOParamsVals tmpParams;
    std::atomic<bool> aborting{false};
    TIEAbortReason reason;
    TIOProgressRecord inner;
    inner.Aborting = &aborting;
    inner.Reason = &reason;
    // The owner hears that the page goes on while a large strip decodes.
    inner.fOnProgress = [&progress, i](void*, int32_t) { progress.ReportRow(i); };
    // A strip decodes at most the page's width (its frame header shared by
    // all strips could claim any): a wider JPEG is refused undecoded.
    const int32_t decoded = ReadJpegStream(s, tmp, tmpParams, inner,
                                           {.readMetadata = false,
                                            .readIccProfile = false,
                                            .linesToRead = int32_t(rows),
                                            .maxWidth = maxWidth,
                                            .maxHeight = maxHeight,
                                            .ownerAborting = progress.Aborting});
    if (progress.IsAborting()) break;  // the page was asked to stop
    // A strip that gave more than half its rows counts as read; the
    // decoder's complaint about the rest (often only a missing end of
    // image) is dropped.
    if (aborting && decoded <= rows / 2)
      progress.Abort(iearDamaged,
                     reason.Kind() == iearDamaged && !reason.Text().empty() ? reason.Text() : kDamagedJpegText);
    if (tmp.IsEmpty()) continue;
    if (tmp.GetPixelFormat() != ie24RGB) tmp.ConvertPixelFormat(ie24RGB);
    const int64_t w = std::min<int64_t>(v.ImageWidth, tmp.GetWidth());
    const int64_t h = std::min<int64_t>({rows, tmp.GetHeight(), int64_t(decoded)});
    tmp.CopyRegionTo(bitmap, 0, 0, 0, int32_t(y), int32_t(w), int32_t(h));
    progress.ReportRow(i + 1);
  }
}

// Old-style JPEG: in strips when the file counts their bytes, else one
// whole stream.
void ReadOldJpeg(TTIFFVars& v, TIFDContext& ctx, TIEBitmap& bitmap, TIOProgressRecord& progress) {
  v.StripOffsets = TiffGetLongArray(ctx, TiffTag::StripOffsets);
  v.StripByteCounts = TiffGetLongArray(ctx, TiffTag::StripByteCounts);
  if (v.StripOffsets.empty() || v.StripByteCounts.empty())
    ReadOldJpegStream(v, ctx, bitmap, progress);
  else
    ReadOldJpegStrips(v, ctx, bitmap, progress);
}

int32_t ReadBitsPerSample(const TIFDContext& ctx, bool& allEqual) {
  allEqual = true;
  const TIFDEntry* e = TiffEntry(ctx, TiffTag::BitsPerSample);
  if (!e || e->Count == 0) return 1;
  const uint32_t n = std::min<uint32_t>(e->Count, 64);
  const uint32_t first = TiffGetIndexedValue(ctx, TiffTag::BitsPerSample, 0);
  uint32_t last = first;
  for (uint32_t i = 1; i < n; ++i) {
    last = TiffGetIndexedValue(ctx, TiffTag::BitsPerSample, i);
    if (last != first) allEqual = false;
  }
  return int32_t(std::min<uint32_t>(last, 64));
}

std::vector<TRGB> ReadColorMap(const TIFDContext& ctx, int32_t bits) {
  std::vector<TRGB> map;
  if (bits < 1 || bits > 8) return map;
  const std::vector<uint32_t> values = TiffGetLongArray(ctx, TiffTag::ColorMap);
  const size_t n = size_t(1) << bits;
  // The map must hold three curves of 2^bits entries.
  if (values.size() < 3 * n) return map;
  const bool wide = std::any_of(values.begin(), values.begin() + 3 * n, [](uint32_t x) { return x > 255; });
  map.resize(n);
  for (size_t i = 0; i < n; ++i) {
    auto c = [&](size_t k) { return uint8_t(wide ? values[k] >> 8 : values[k]); };
    map[i] = TRGB{c(2 * n + i), c(n + i), c(i)};
  }
  return map;
}

// What a page the kernels cannot read uses, as "it ..." goes on.
std::string UnsupportedLayoutText(const TTIFFVars& v) {
  const int32_t bits = v.BitsPerSample;
  const std::string size = bits == 8 ? std::string() : std::to_string(bits) + "-bit ";
  switch (v.Photometric) {
    case 5:
      return "uses " + size + "CMYK samples";
    case 8:
    case 9:
    case 10:
      return "uses " + size + "Lab samples";
    case 6:
      return "uses " + size + "YCbCr samples in a layout of their own";
    default:
      break;
  }
  if (bits > 8 && bits != 16) return "uses " + size + "samples";
  return "uses photometric interpretation " + std::to_string(v.Photometric);
}

void ReadMetadata(const TIFDContext& ctx, TIOParamsVals& params) {
  const std::vector<uint8_t> iptc = TiffGetRawData(ctx, TiffTag::IPTC);
  if (!iptc.empty())
    params.IPTC_Info.LoadFromBuffer(iptc.data(), iptc.size());
  else
    params.IPTC_Info.Clear();
  params.XMP_Info.clear();
  if (const TIFDEntry* e = TiffEntry(ctx, TiffTag::XMP); e && (e->Type == ttByte || e->Type == ttUndefined)) {
    const std::vector<uint8_t> xmp = TiffGetRawData(ctx, TiffTag::XMP);
    params.XMP_Info.assign(xmp.begin(), xmp.end());
  }
  const std::vector<uint8_t> annot = TiffGetRawData(ctx, TiffTag::ImagingAnnot);
  if (!annot.empty()) params.GetImagingAnnot()->LoadFromBuffer(annot.data(), annot.size());
  const std::vector<uint8_t> icc = TiffGetRawData(ctx, TiffTag::ICCProfile);
  if (!icc.empty()) params.GetInputICCProfile()->LoadFromBuffer(icc.data(), int64_t(icc.size()));
}

// The header and the chain of directories up to the page asked for (and
// on into its sub-image when one is asked for). False when there is no
// page to read; the abort flag is set when the file is damaged.
bool FindPageDirectory(TStream& stream, TIFDContext& ctx, const TIOParamsVals* params, int32_t& imageCount,
                       TIOProgressRecord& progress) {
  uint8_t header[8];
  if (stream.Read(header, 8) != 8 ||
      !((header[0] == 'I' && header[1] == 'I') || (header[0] == 'M' && header[1] == 'M'))) {
    const bool cut = stream.Size() - ctx.Base < 8;
    progress.Abort(cut ? iearTruncated : iearDamaged, cut ? "" : "has no TIFF header");
    return false;
  }
  ctx.LittleEndian = header[0] == 'I';
  // BigTIFF (version 43) has 64-bit offsets and entries of 20 bytes.
  if (TiffGet16(ctx, header + 2) == 43) {
    progress.Abort(iearUnsupported, "is a BigTIFF file");
    return false;
  }
  const uint32_t first = TiffGet32(ctx, header + 4);
  const int32_t page = params ? params->TIFF_ImageIndex : -1;
  if (!TiffWalkIFDs(page, first, ctx, imageCount)) {
    // A page beyond the chain is no damage; a file without a single
    // readable directory (cut short, or pointing nowhere) is.
    if (imageCount == 0 && page >= 0) {
      const bool cut = ctx.Base + first >= stream.Size();
      progress.Abort(cut ? iearTruncated : iearDamaged, cut ? "" : "has no directory that can be read");
    }
    return false;
  }
  if (params && params->TIFF_SubIndex >= 0) {
    const uint32_t off = TiffGetIndexedValue(ctx, TiffTag::SubIFDs, params->TIFF_SubIndex);
    int32_t unused = 0;
    if (off > 0) TiffWalkIFDs(0, off, ctx, unused);
  }
  return true;
}

// The EXIF and GPS directories a page points to.
struct TTiffSubDirectories {
  TIFDContext Exif, Gps;
  bool HasExif = false;
};

void ReadSubDirectories(const TIFDContext& ctx, TTiffSubDirectories& dirs) {
  // The EXIF and GPS directories count from the same base as the main
  // one: the TIFF header's own position.
  dirs.Exif = TIFDContext{ctx.LittleEndian, ctx.Stream, {}, ctx.Base};
  dirs.Gps = TIFDContext{ctx.LittleEndian, ctx.Stream, {}, ctx.Base};
  int32_t unused = 0;
  if (const uint32_t off = TiffGetOffset(ctx, TiffTag::ExifIFD); off > 0)
    dirs.HasExif = TiffWalkIFDs(0, off, dirs.Exif, unused);
  if (const uint32_t off = TiffGetOffset(ctx, TiffTag::GpsIFD); off > 0) TiffWalkIFDs(0, off, dirs.Gps, unused);
}

// What is wrong with a width or length entry, or empty. The format gives
// them as one SHORT or LONG; like libtiff, the other integer types are
// taken too, when not negative. A size of another type (a text, a
// fraction) or count holds no width the reader could trust.
std::string SizeEntryFault(const TIFDContext& ctx, uint16_t tag, const char* name) {
  const TIFDEntry* e = TiffEntry(ctx, tag);
  if (!e) return "";
  static const char* const kTypeNames[] = {"",          "BYTE",   "ASCII", "SHORT",     "LONG",  "RATIONAL", "SBYTE",
                                           "UNDEFINED", "SSHORT", "SLONG", "SRATIONAL", "FLOAT", "DOUBLE"};
  const bool integer = e->Type == ttByte || e->Type == ttShort || e->Type == ttLong || e->Type == ttSByte ||
                       e->Type == ttSShort || e->Type == ttSLong;
  if (!integer) {
    const std::string type =
        e->Type < std::size(kTypeNames) && e->Type > 0 ? kTypeNames[e->Type] : "type " + std::to_string(e->Type);
    return std::string("has its ") + name + " as " + type + ", where the format asks for SHORT or LONG";
  }
  if (e->Count != 1) return std::string("has ") + std::to_string(e->Count) + " values for its " + name;
  if (TiffGetValue(ctx, tag, 0) < 0) return std::string("has a negative ") + name;
  return "";
}

// The page's description from its tags; false (with the abort flag set)
// for a width or length of a type the format does not allow and for
// samples of different sizes.
bool ReadPageTags(const TIFDContext& ctx, TTIFFVars& v, TIOProgressRecord& progress) {
  v.LittleEndian = ctx.LittleEndian;
  for (const auto& [tag, name] :
       {std::pair{TiffTag::ImageWidth, "ImageWidth"}, {TiffTag::ImageLength, "ImageLength"}}) {
    if (const std::string fault = SizeEntryFault(ctx, tag, name); !fault.empty()) {
      progress.Abort(iearDamaged, fault);
      return false;
    }
  }
  v.ImageWidth = TiffGetValue(ctx, TiffTag::ImageWidth, 0);
  v.ImageLength = TiffGetValue(ctx, TiffTag::ImageLength, 0);
  v.SamplesPerPixel = int32_t(std::clamp<int64_t>(TiffGetValue(ctx, TiffTag::SamplesPerPixel, 1), 0, 64));
  bool equal = true;
  v.BitsPerSample = ReadBitsPerSample(ctx, equal);
  if (!equal) {
    progress.Abort(iearUnsupported, "uses samples of different sizes");
    return false;
  }
  v.SampleBits = (v.BitsPerSample > 8 && v.BitsPerSample < 16) || v.BitsPerSample == 32 ? 16 : v.BitsPerSample;
  v.SampleFormat = int32_t(TiffGetIndexedValue(ctx, TiffTag::SampleFormat, 0));
  if (v.SampleFormat == 0) v.SampleFormat = 1;
  v.RowsPerStrip = TiffGetValue(ctx, TiffTag::RowsPerStrip, v.ImageLength);
  if (v.RowsPerStrip <= 0 || v.RowsPerStrip > v.ImageLength) v.RowsPerStrip = v.ImageLength;
  v.TileWidth = TiffEntry(ctx, TiffTag::TileWidth) ? TiffGetValue(ctx, TiffTag::TileWidth, -1) : -1;
  v.TileLength = TiffEntry(ctx, TiffTag::TileLength) ? TiffGetValue(ctx, TiffTag::TileLength, -1) : -1;
  v.Photometric = uint16_t(TiffGetValue(ctx, TiffTag::Photometric, 2));
  v.PlanarConfig = uint16_t(TiffGetValue(ctx, TiffTag::PlanarConfig, 1));
  v.Orientation = uint16_t(TiffGetValue(ctx, TiffTag::Orientation, 1));
  v.Compression = uint16_t(TiffGetValue(ctx, TiffTag::Compression, 1));
  v.Predictor = int32_t(TiffGetValue(ctx, TiffTag::Predictor, 1));
  v.T4Options = int32_t(TiffGetValue(ctx, TiffTag::T4Options, 0));
  v.FillOrder = int32_t(TiffGetValue(ctx, TiffTag::FillOrder, 1));
  v.ExtraSamples = int32_t(TiffGetIndexedValue(ctx, TiffTag::ExtraSamples, 0));
  v.YCbCrH = int32_t(TiffGetIndexedValue(ctx, TiffTag::YCbCrSubSampling, 0));
  v.YCbCrV = int32_t(TiffGetIndexedValue(ctx, TiffTag::YCbCrSubSampling, 1));
  if (v.YCbCrH == 0) v.YCbCrH = 2;
  if (v.YCbCrV == 0) v.YCbCrV = 2;
  v.JPEGProc = uint32_t(TiffGetValue(ctx, TiffTag::JPEGProc, 0));
  v.JPEGInterchangeFormat = TiffGetOffset(ctx, TiffTag::JPEGInterchangeFormat);
  v.JPEGInterchangeFormatLength = TiffGetOffset(ctx, TiffTag::JPEGInterchangeFormatLength);
  v.Software = TiffGetString(ctx, TiffTag::Software);
  v.ResolutionUnit = TiffGetValue(ctx, TiffTag::ResolutionUnit, 2);
  // A bilevel page, stored or fax-coded, that says RGB (or nothing) is
  // WhiteIsZero.
  if (v.BitsPerSample == 1 && v.SamplesPerPixel == 1 && v.Compression >= kTiffNone && v.Compression <= kTiffCcittG4 &&
      v.Photometric == 2)
    v.Photometric = 0;
  v.JPEGTables = TiffGetRawData(ctx, TiffTag::JPEGTables);
  v.ColorMap = ReadColorMap(ctx, v.BitsPerSample);
  return true;
}

// The TIFF_Compression value of a Compression tag.
uint8_t CompressionField(const TTIFFVars& v) {
  switch (v.Compression) {
    case kTiffNone:
      return 0;
    case kTiffCcittRle:
      return 1;
    case kTiffCcittG3:
      return (v.T4Options & 1) ? 3 : 2;
    case kTiffCcittG4:
      return 4;
    case kTiffLzw:
      return 5;
    case kTiffOldJpeg:
      return 6;
    case kTiffJpeg:
      return 7;
    case kTiffPackBits:
      return 8;
    case kTiffDeflateOld:
      return 9;
    case kTiffDeflate:
      return 10;
    default:
      return 11;
  }
}

// What the parameters tell of the page: its layout, texts, resolution,
// metadata and EXIF data.
void StorePageParams(const TIFDContext& ctx, const TTiffSubDirectories& dirs, const TTIFFVars& v, int32_t imageCount,
                     TIOParamsVals& params) {
  ReadMetadata(ctx, params);
  params.BitsPerSample = v.BitsPerSample;
  params.SamplesPerPixel = v.SamplesPerPixel;
  params.Width = int32_t(std::clamp<int64_t>(v.ImageWidth, 0, INT32_MAX));
  params.Height = int32_t(std::clamp<int64_t>(v.ImageLength, 0, INT32_MAX));
  params.TIFF_ByteOrder = ctx.LittleEndian ? 1 : 0;
  params.SetImageCount(imageCount);
  params.SetTIFF_Orientation(v.Orientation);
  params.TIFF_Compression = CompressionField(v);
  if (v.Photometric <= 6)
    params.TIFF_PhotometInterpret = uint8_t(v.Photometric);
  else if (v.Photometric == 8)
    params.TIFF_PhotometInterpret = 7;
  params.TIFF_PlanarConf = v.PlanarConfig;
  params.TIFF_DocumentName = TiffGetString(ctx, TiffTag::DocumentName);
  params.TIFF_ImageDescription = TiffGetString(ctx, TiffTag::ImageDescription);
  params.TIFF_PageName = TiffGetString(ctx, TiffTag::PageName);
  params.TIFF_PageNumber = int32_t(TiffGetIndexedValue(ctx, TiffTag::PageNumber, 0));
  params.TIFF_PageCount = int32_t(TiffGetIndexedValue(ctx, TiffTag::PageNumber, 1));
  params.TIFF_FillOrder = v.FillOrder;
  TiffReadEXIF(ctx, dirs.HasExif ? &dirs.Exif : nullptr, dirs.Gps.Entries.empty() ? nullptr : &dirs.Gps, params);
  if (dirs.HasExif) params.EXIF_HasEXIFData = true;
  params.ColorMap = v.ColorMap;
  params.ColorMapCount = int32_t(v.ColorMap.size());
  const double f = v.ResolutionUnit == 3 ? 2.54 : 1.0;
  const double xr = TiffGetRational(ctx, TiffTag::XResolution) * f, yr = TiffGetRational(ctx, TiffTag::YResolution) * f;
  params.SetDpiX(TruncToInt32(std::nearbyint(xr)));
  params.SetDpiY(TruncToInt32(std::nearbyint(yr)));
  params.EXIF_XResolution = xr;
  params.EXIF_YResolution = yr;
  params.TIFF_XPos = TruncToInt32(TiffGetRational(ctx, TiffTag::XPosition) * f);
  params.TIFF_YPos = TruncToInt32(TiffGetRational(ctx, TiffTag::YPosition) * f);
}

// Whether the pixels are to be read: false when only the parameters are
// wanted, and (with the abort flag set) for a page without size, an LZW
// page without a decoder and a thumbnail too large for one.
bool ReadyToDecode(TTIFFVars& v, const TIEBitmap* bitmap, const TIOParamsVals* params, const TTiffReadOptions& options,
                   TIOProgressRecord& progress) {
  if ((v.ImageWidth <= 0 || v.ImageLength <= 0) && !options.thumbnailMode) {
    progress.Abort(iearDamaged, "has a width or height of 0");
    return false;
  }
  if (v.Compression == kTiffLzw) {
    v.Lzw = params && params->TIFF_LZWDecompress ? params->TIFF_LZWDecompress : TiffLzwDecoder;
    if (!v.Lzw) {
      progress.Abort(iearUnsupported, "uses LZW compression");
      return false;
    }
  }
  if (options.paramsOnly || !bitmap) return false;
  if (options.thumbnailMode && (v.ImageWidth > kTiffMaxThumbnailSide || v.ImageLength > kTiffMaxThumbnailSide)) {
    progress.Abort(iearTooLarge, "has a thumbnail of " + std::to_string(v.ImageWidth) + " x " +
                                     std::to_string(v.ImageLength) + " pixels, a side longer than the " +
                                     std::to_string(kTiffMaxThumbnailSide) + " pixels a thumbnail may have");
    return false;
  }
  return true;
}

// What a compression the blocks are not decoded from is called, as "it
// uses ..." goes on.
std::string CompressionName(uint16_t compression) {
  switch (compression) {
    case kTiffOldJpeg:
      return "lossless old-style JPEG compression";
    case 33003:
    case 33005:
    case 34712:
      return "JPEG 2000 compression";
    case 34676:
    case 34677:
      return "SGI LogLuv compression";
    case 34887:
      return "LERC compression";
    case 34925:
      return "LZMA compression";
    case 50000:
      return "Zstandard compression";
    case 50001:
      return "WebP compression";
    case 50002:
      return "JPEG XL compression";
    default:
      return "compression " + std::to_string(compression);
  }
}

bool KnownBlockCompression(uint16_t c) {
  return c == kTiffNone || c == kTiffPackBits || c == kTiffLzw || c == kTiffDeflate || c == kTiffDeflateOld ||
         c == kTiffJpeg || IsTiffFax(c);
}

// Checks the page's layout and size against what the kernels read and
// what the file's data can fill; false (with the abort flag set) when the
// page is refused.
bool CheckPage(const TTIFFVars& v, const TIFDContext& ctx, TIOProgressRecord& progress) {
  const int32_t bits = v.BitsPerSample;
  if (v.ImageWidth <= 0 || v.ImageLength <= 0 || bits < 1 || v.SamplesPerPixel < 1) {
    progress.Abort(iearDamaged, "states no width, length, bits or samples");
    return false;
  }
  if (v.ImageWidth > INT32_MAX || v.ImageLength > INT32_MAX) {
    AbortPictureTooLarge(progress, v.ImageWidth, v.ImageLength);
    return false;
  }
  if (v.SampleFormat == 3) {
    progress.Abort(iearUnsupported, "uses " + std::to_string(bits) + "-bit floating-point samples");
    return false;
  }
  if (v.SampleFormat == 5 || v.SampleFormat == 6) {
    progress.Abort(iearUnsupported, "uses complex-valued samples");
    return false;
  }
  if (bits > 16 && bits != 32) {
    progress.Abort(iearUnsupported, "uses " + std::to_string(bits) + "-bit samples");
    return false;
  }
  if (!KnownBlockCompression(v.Compression)) {
    progress.Abort(iearUnsupported, "uses " + CompressionName(v.Compression));
    return false;
  }
  // The JPEG library codes samples of 8 bits.
  if (v.Compression == kTiffJpeg && bits != 8) {
    progress.Abort(iearUnsupported, "uses JPEG compression of " + std::to_string(bits) + "-bit samples");
    return false;
  }
  // Fax coding exists for bilevel pictures only: a blank fax row costs a
  // bit whatever its width, so any other layout would let a few bytes
  // claim gigabytes of pixels.
  if (IsTiffFax(v.Compression) && (bits != 1 || v.SamplesPerPixel != 1)) {
    progress.Abort(iearDamaged, "has fax-coded samples of more than one bit");
    return false;
  }
  // The picture must be one the file's data can fill.
  const int64_t rowBytes = (v.ImageWidth * v.SamplesPerPixel * bits + 7) / 8;
  if (!TiffDataJustifiesRows(v.Compression, v.ImageLength, rowBytes, ctx.Stream->Size())) {
    AbortShortData(progress, PageDataWhole(ctx), kTooLittleDataText);
    return false;
  }
  return true;
}

// The bitmap in the pixel format chosen for the page; false (with the
// abort flag set) when it cannot be allocated.
bool AllocatePage(const TTIFFVars& v, TIEBitmap& bitmap, TIEPixelFormat pf, TIOProgressRecord& progress) {
  if (!bitmap.AllocateCleared(int32_t(v.ImageWidth), int32_t(v.ImageLength), pf)) {
    AbortPictureTooLarge(progress, v.ImageWidth, v.ImageLength);
    return false;
  }
  if (pf == ie8p)
    for (size_t i = 0; i < v.ColorMap.size(); ++i) bitmap.SetPaletteEntry(int32_t(i), v.ColorMap[i]);
  return true;
}

// The bytes a bitmap of the page takes in pixel format pf.
int64_t PictureBytes(const TTIFFVars& v, TIEPixelFormat pf) {
  return (v.ImageWidth * PixelFormatBits(pf) + 31) / 32 * 4 * v.ImageLength;
}

// The mask an alpha sample goes to (created when null, all opaque); null
// when the page has none, it is ignored, or the mask cannot be allocated.
TIEMask* AllocateAlphaMask(const TTIFFVars& v, const TTiffReadOptions& options, std::unique_ptr<TIEMask>& alphaMask) {
  const bool alpha = !options.ignoreAlpha && ((v.SamplesPerPixel == 4 && v.ExtraSamples >= 1 && v.ExtraSamples <= 2) ||
                                              (v.SamplesPerPixel == 2 && v.BitsPerSample == 8) ||
                                              (v.SamplesPerPixel == 4 && v.Photometric == 2));
  if (!alpha) return nullptr;
  if (!alphaMask) alphaMask = std::make_unique<TIEMask>();
  if (!alphaMask->AllocateBits(int32_t(v.ImageWidth), int32_t(v.ImageLength), 8)) return nullptr;
  alphaMask->Fill(255);
  return alphaMask.get();
}

// The offsets and byte counts of the page's strips or tiles (tiles that
// name none are the strip arrays); false (with the abort flag set) for
// tiles without a size.
bool ReadBlockArrays(TTIFFVars& v, const TIFDContext& ctx, TIOProgressRecord& progress) {
  if (v.TileWidth > 0 || v.TileLength > 0) {
    if (v.TileWidth <= 0 || v.TileLength <= 0) {
      progress.Abort(iearDamaged, "has tiles without a width or length");
      return false;
    }
    // A tile wider or longer than any picture is no tile of a real page,
    // and its row alone would set up decoder scratch (eight bytes a pixel
    // of a fax row) far beyond what its data stand for.
    if (v.TileWidth > kMaxImageSide || v.TileLength > kMaxImageSide) {
      progress.Abort(iearDamaged, "has tiles of " + std::to_string(v.TileWidth) + " x " + std::to_string(v.TileLength) +
                                      " pixels, larger than any picture");
      return false;
    }
    v.TileOffsets = TiffGetLongArray(ctx, TiffTag::TileOffsets);
    v.TileByteCounts = TiffGetLongArray(ctx, TiffTag::TileByteCounts);
    if (v.TileOffsets.empty()) {
      v.TileOffsets = TiffGetLongArray(ctx, TiffTag::StripOffsets);
      v.TileByteCounts = TiffGetLongArray(ctx, TiffTag::StripByteCounts);
    }
  } else {
    v.StripOffsets = TiffGetLongArray(ctx, TiffTag::StripOffsets);
    v.StripByteCounts = TiffGetLongArray(ctx, TiffTag::StripByteCounts);
  }
  return true;
}

// The pixels of a page in strips or tiles; false when the page was
// refused (the abort flag set). A large picture whose data are sparse is
// allocated only once its blocks were found to fill it well.
bool ReadPagePixels(TTIFFVars& v, TIFDContext& ctx, TIEBitmap& bitmap, std::unique_ptr<TIEMask>& alphaMask,
                    const TTiffReadOptions& options, TIOProgressRecord& progress) {
  if (!CheckPage(v, ctx, progress)) return false;
  const TIEPixelFormat pf = ChoosePixelFormat(v, v.Params && v.Params->IsNativePixelFormat);
  TiffPageReader reader(v, ctx, pf, progress);
  if (!reader.Prepare()) {
    if (ctx.Truncated) progress.Abort(iearTruncated);  // a cut directory, not a layout of its own
    progress.Abort(iearUnsupported, UnsupportedLayoutText(v));
    return false;
  }
  if (!ReadBlockArrays(v, ctx, progress)) return false;
  const int64_t pictureBytes = PictureBytes(v, pf);
  if (reader.NeedsSurvey(pictureBytes) && !reader.Survey(pictureBytes)) return false;
  if (!AllocatePage(v, bitmap, pf, progress)) return false;
  TIEMask* mask = AllocateAlphaMask(v, options, alphaMask);
  v.HasAlpha = mask != nullptr;
  TIEAccessScope access(bitmap, ieaWrite);
  reader.Decode(bitmap, mask);
  if (reader.Cut())
    AbortShortData(progress, PageDataWhole(ctx), kTooLittleDataText);
  else if (reader.Mended() && !progress.IsAborting())
    progress.Warn(iearDamaged, "has bad code words in its fax data");
  return true;
}

// What every read page ends with: a cut directory still gives what it
// holds, but the file is damaged; the picture is turned upright when
// asked; the input profile's transform is let go.
void FinishPage(const TIFDContext& ctx, const TTIFFVars& v, TIEBitmap& bitmap, TIOParamsVals* params,
                TIOProgressRecord& progress) {
  if (ctx.Truncated) progress.Abort(iearTruncated);
  if (params && params->TIFF_EnableAdjustOrientation && !bitmap.IsEmpty()) ApplyExifOrientation(bitmap, v.Orientation);
  if (params && params->InputICCProfile && params->InputICCProfile->HasTransform())
    params->InputICCProfile->FreeTransform();
}

}  // namespace

void ReadTiffPage(TIEBitmap* bitmap, TStream& stream, int32_t& imageCount, TIOParamsVals* params,
                  TIOProgressRecord& progress, std::unique_ptr<TIEMask>& alphaMask, const TTiffReadOptions& options) {
  imageCount = 0;
  TIFDContext ctx;
  ctx.Stream = &stream;
  ctx.Base = options.baseAtPosition ? stream.Position() : 0;
  if (!FindPageDirectory(stream, ctx, params, imageCount, progress)) return;
  TTiffSubDirectories dirs;
  ReadSubDirectories(ctx, dirs);
  TTIFFVars v;
  v.Params = params;
  if (!ReadPageTags(ctx, v, progress)) return;
  if (params) StorePageParams(ctx, dirs, v, imageCount, *params);
  if (!ReadyToDecode(v, bitmap, params, options, progress)) return;
  if ((v.Compression == kTiffOldJpeg || v.JPEGInterchangeFormat != 0) && v.JPEGProc < 2)
    ReadOldJpeg(v, ctx, *bitmap, progress);
  else if (!ReadPagePixels(v, ctx, *bitmap, alphaMask, options, progress))
    return;
  FinishPage(ctx, v, *bitmap, params, progress);
}

int32_t TiffImageCount(TStream& stream) {
  int32_t count = 0;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TIEMask> mask;
  const int64_t pos = stream.Position();
  ReadTiffPage(nullptr, stream, count, nullptr, progress, mask, {.ignoreAlpha = true});
  stream.SetPosition(pos);
  return count;
}
