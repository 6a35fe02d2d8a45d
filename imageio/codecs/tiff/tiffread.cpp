// The TIFF reader: header and directory first, then the pixels of the
// strips or tiles, one block at a time, each decoded into rows of the
// file's sample layout and converted by a row kernel chosen once per page.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/boundedreader.h"
#include "imageio/byteorder.h"
#include "imageio/codecs/iezlib.h"
#include "imageio/codecs/tifccitt.h"
#include "imageio/codecs/jpeg/jpegfilt.h"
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

constexpr int32_t kMaxThumbnailSide = 400;

// Compression tag values.
enum : uint16_t {
  kNone = 1, kCcittRle = 2, kCcittG3 = 3, kCcittG4 = 4, kLzw = 5, kOldJpeg = 6, kJpeg = 7, kDeflate = 8,
  kPackBits = 32773, kDeflateOld = 32946,
};

// The widest fax row that is paid for by its rows' bits alone (16384
// pixels: an A3 page scanned at 1200 dpi is 14032). Two-dimensional fax
// codes a row like the one above it in a single bit, whatever its width; a
// wider row must bring more data per row. (At 65536 pixels, 2.8 KB of
// such rows stood for a 134 MB page: seconds of decoding, twice the page's
// memory with its strip.)
constexpr int64_t kMaxFaxRowBytes = 2048;

// Bytes of picture one byte of coded data may stand for, per compression
// (the allocation rule's ratio). Stored data keep a cut file's rows.
int64_t BytesPerDataByte(uint16_t compression, int64_t rowBytes) {
  switch (compression) {
    case kNone: return 8;
    case kPackBits: return 128;
    case kLzw: return 4096;
    case kDeflate: case kDeflateOld: return 1032;
    case kJpeg: case kOldJpeg: return 3 * 1024;
    // A blank fax row costs a single bit.
    case kCcittRle: case kCcittG3: case kCcittG4:
      return std::max<int64_t>(1032, std::min(rowBytes, kMaxFaxRowBytes) * 8);
    default: return 8;
  }
}

struct TTIFFVars {
  int64_t ImageWidth = 0, ImageLength = 0;
  int32_t SamplesPerPixel = 1, BitsPerSample = 1;
  // The bits a sample has when the row kernels see it: samples of 9 to 15
  // and of 32 bits are scaled to 16 first.
  int32_t SampleBits = 1;
  int32_t SampleFormat = 1;  // 1 unsigned, 2 signed integers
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

// ---- decoding one block into rows of the file's layout ----

// PackBits over the whole block; returns the bytes produced.
int64_t UnpackBits(const uint8_t* in, int64_t inSize, uint8_t* out, int64_t outSize) {
  int64_t i = 0, o = 0;
  while (i < inSize && o < outSize) {
    const int8_t n = int8_t(in[i++]);
    if (n >= 0) {
      const int64_t c = std::min<int64_t>({int64_t(n) + 1, inSize - i, outSize - o});
      std::memcpy(out + o, in + i, size_t(c));
      i += int64_t(n) + 1;
      o += c;
    } else if (n != -128) {
      if (i >= inSize) break;
      const int64_t c = std::min<int64_t>(1 - int64_t(n), outSize - o);
      std::memset(out + o, in[i++], size_t(c));
      o += c;
    }
  }
  return o;
}

// Inflates until `outSize` bytes are there: a block that would give more
// (a bomb) stops at the size its rows need; damage keeps what came before.
int64_t InflateBounded(const uint8_t* in, int64_t inSize, uint8_t* out, int64_t outSize) {
  TIEMemStream src(in, inSize);
  int64_t got = 0;
  try {
    TZDecompressionStream z(src);
    while (got < outSize) {
      const int64_t n = z.Read(out + got, std::min<int64_t>(outSize - got, 1 << 20));
      if (n <= 0) break;
      got += n;
    }
  } catch (const std::exception&) {
  }
  return got;
}

// Decodes a block of `rows` rows of rowBytes bytes each into out (zero
// where the data ends early). Returns false when the data are damaged.
// Fax rows: the coder marks white runs with set bits; the file's sample
// bits mark black runs with them (what the photometric tag then reads).
bool DecodeFaxBlock(const TTIFFVars& v, const std::vector<uint8_t>& data, int64_t rows, int64_t rowBytes,
                    int32_t width, std::vector<uint8_t>& out) {
  const int64_t n = int64_t(data.size());
  if (rows <= 0) return true;
  std::vector<uint8_t> ref(size_t(rowBytes), 0xFF);
  int64_t pos = 0;  // bytes (MH) or bits (the others)
  for (int64_t r = 0; r < rows; ++r) {
    uint8_t* row = out.data() + r * rowBytes;
    switch (v.Compression) {
      case kCcittRle:
        if (pos >= n) return true;
        pos += std::max<int64_t>(1, CcittDecodeRowMH(row, data.data() + pos, n - pos, v.FillOrder, width));
        break;
      case kCcittG3:
        if (pos >= n * 8) return true;
        pos = (v.T4Options & 1)
                  ? CcittDecodeRow2D(row, data.data(), n, true, v.FillOrder, pos, ref.data(), width)
                  : CcittDecodeRow1D(row, data.data(), n, v.FillOrder, pos, width);
        break;
      default:
        if (pos >= n * 8) return true;
        pos = CcittDecodeRow2D(row, data.data(), n, false, v.FillOrder, pos, ref.data(), width);
        break;
    }
    for (int64_t i = 0; i < rowBytes; ++i) row[i] = uint8_t(~row[i]);
  }
  return true;
}

// Decodes the block `data` (its bytes may be taken over) into `rows` rows
// of rowBytes bytes in out; false when the data are damaged.
bool DecodeBlock(const TTIFFVars& v, std::vector<uint8_t>& data, int64_t rows, int64_t rowBytes, int32_t width,
                 std::vector<uint8_t>& out) {
  const int64_t total = rows * rowBytes;
  const bool fax = v.Compression == kCcittRle || v.Compression == kCcittG3 || v.Compression == kCcittG4;
  if (fax) {
    out.assign(size_t(total), 0);
    return v.BitsPerSample == 1 && v.SamplesPerPixel == 1 && DecodeFaxBlock(v, data, rows, rowBytes, width, out);
  }
  // Fill order 2 reverses the bits of stored 1-bit rows and of PackBits
  // data; the other codings' bytes are not bit streams of samples.
  if (v.FillOrder == 2 && ((v.Compression == kNone && v.BitsPerSample == 1) || v.Compression == kPackBits))
    for (uint8_t& b : data) ReverseBitsByte(b);
  if (v.Compression == kNone) {
    // Stored rows are the block as read (zero past a cut block's end).
    out.swap(data);
    out.resize(size_t(total), 0);
    return true;
  }
  out.assign(size_t(total), 0);
  const int64_t n = int64_t(data.size());
  switch (v.Compression) {
    case kPackBits:
      UnpackBits(data.data(), n, out.data(), total);
      return true;
    case kDeflate:
    case kDeflateOld:
      InflateBounded(data.data(), n, out.data(), total);
      return true;
    case kLzw: {
      void* state = nullptr;
      bool ok = true;
      for (int64_t r = 0; r < rows; ++r) {
        const uint8_t* row = v.Lzw(data.data(), n, int32_t(rowBytes), &state);
        if (!row) {
          ok = false;
          break;
        }
        std::memcpy(out.data() + r * rowBytes, row, size_t(rowBytes));
      }
      v.Lzw(nullptr, 0, 0, &state);
      return ok;
    }
    default:
      return false;
  }
}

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

// Samples of 9 to 15 bits (packed, most significant bit first) or of 32
// bits (in the file's byte order) become 16-bit words in host order,
// stretched or cut to 0..65535; a horizontal predictor is undone on the
// file's own values first.
void WidenTo16(const TTIFFVars& v, const uint8_t* src, int64_t width, uint8_t* out) {
  const int32_t bits = v.BitsPerSample, spp = v.SamplesPerPixel;
  const int64_t samples = width * spp;
  std::vector<uint32_t> vals(static_cast<size_t>(samples));
  if (bits == 32) {
    for (int64_t i = 0; i < samples; ++i) vals[size_t(i)] = v.LittleEndian ? GetLe32(src + 4 * i) : GetBe32(src + 4 * i);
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
  for (int64_t i = 0; i < samples; ++i) {
    uint32_t val = vals[size_t(i)];
    if (bits == 32 && v.SampleFormat == 2) val ^= 0x80000000u;  // signed: the lowest value is black
    PutLe16(out + 2 * i, uint16_t(bits == 32 ? val >> 16 : uint64_t(val) * 65535 / maxv));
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
  if (ph == 2 && spp >= 3 && bits == 16) return pf == ieRGB48 ? KernelChoice{&Rgb48NativeRow, 6} : KernelChoice{&Rgb16Row, 3};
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

// ---- the page ----

class TiffPageReader {
 public:
  TiffPageReader(TTIFFVars& v, TIFDContext& ctx, TIEBitmap& bitmap, TIEMask* alpha, TIOProgressRecord& progress)
      : v_(v), ctx_(ctx), bitmap_(bitmap), alpha_(alpha), progress_(progress) {}

  bool Prepare() {
    kernel_ = ChooseKernel(v_, bitmap_.GetPixelFormat());
    // Samples below 8 bits (not bilevel) are widened to bytes first.
    widen_ = v_.BitsPerSample < 8 && kernel_.dstBytesPerPixel != 0;
    wide16_ = v_.SampleBits != v_.BitsPerSample;
    subsampled_ = v_.Photometric == 6 && v_.Compression != kJpeg && (v_.YCbCrH != 1 || v_.YCbCrV != 1);
    if (v_.Photometric == 6 && v_.Compression != kJpeg) {
      const bool known = (v_.YCbCrH == 1 || v_.YCbCrH == 2) && (v_.YCbCrV == 1 || v_.YCbCrV == 2) &&
                         v_.SamplesPerPixel == 3 && v_.BitsPerSample == 8 && v_.PlanarConfig == 1;
      if (!known) return false;  // other subsamplings are refused
    }
    if (!kernel_.kernel && v_.Compression != kJpeg) return false;
    return true;
  }

  // Packed bytes of `width` pixels of one plane (planar) or all samples.
  int64_t RowBytes(int64_t width, bool plane) const {
    const int64_t samples = plane ? width : width * v_.SamplesPerPixel;
    return (samples * v_.BitsPerSample + 7) / 8;
  }

  // Decodes the rows of one block (file layout, all samples interleaved)
  // covering columns [x, x + width) and rows [y, y + rows) of the image.
  // The rows are put into host order and their predictor undone in place.
  void PutRows(std::vector<uint8_t>& rowsData, int64_t rowBytes, int64_t x, int64_t y, int64_t width, int64_t rows) {
    const int64_t count = std::min(width, v_.ImageWidth - x);
    std::vector<uint8_t> wide;
    for (int64_t r = 0; r < rows && y + r < v_.ImageLength && !progress_.IsAborting(); ++r) {
      uint8_t* src = rowsData.data() + r * rowBytes;
      if (wide16_) {
        wide.resize(size_t(width * v_.SamplesPerPixel * 2));
        WidenTo16(v_, src, width, wide.data());
        src = wide.data();
      } else if (v_.BitsPerSample == 16) {
        if (!v_.LittleEndian)
          for (int64_t i = 0; i + 1 < rowBytes; i += 2) std::swap(src[i], src[i + 1]);
        UndoPredictor16(src, width);
      } else if (widen_) {
        wide.resize(size_t(width * v_.SamplesPerPixel));
        // Palette indices stay as they are; intensities are stretched.
        WidenSamples(src, v_.BitsPerSample, width * v_.SamplesPerPixel, wide.data(), v_.Photometric != 3);
        src = wide.data();
      } else if (v_.BitsPerSample == 8 && v_.Predictor == 2) {
        UndoPredictor8(src, width);
      }
      PutOneRow(src, x, y + r, count);
    }
  }

  void PutOneRow(const uint8_t* src, int64_t x, int64_t y, int64_t count) {
    RowTarget t;
    auto* row = static_cast<uint8_t*>(bitmap_.GetScanline(int32_t(y)));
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

  // YCbCr data units of h x v luma samples and one Cb, Cr pair.
  void PutSubsampledRows(const std::vector<uint8_t>& data, int64_t x0, int64_t y0, int64_t width, int64_t rows) {
    const int32_t h = v_.YCbCrH, vv = v_.YCbCrV;
    const int64_t unitsPerRow = (width + h - 1) / h;
    const int64_t unitSize = int64_t(h) * vv + 2;
    const int64_t count = std::min(width, v_.ImageWidth - x0);
    std::vector<uint8_t> ycc(size_t(count) * 3);
    for (int64_t r = 0; r < rows && y0 + r < v_.ImageLength && !progress_.IsAborting(); ++r) {
      const int64_t unitRow = r / vv, dy = r % vv;
      for (int64_t x = 0; x < count; ++x) {
        const uint8_t* u = data.data() + (unitRow * unitsPerRow + x / h) * unitSize;
        ycc[3 * size_t(x)] = u[dy * h + x % h];
        ycc[3 * size_t(x) + 1] = u[h * vv];
        ycc[3 * size_t(x) + 2] = u[h * vv + 1];
      }
      PutOneRow(ycc.data(), x0, y0 + r, count);
    }
  }

  // One chunky block (strip or tile) at (x, y) of width x rows pixels.
  void DecodeChunky(std::vector<uint8_t>& data, int64_t x, int64_t y, int64_t width, int64_t rows) {
    if (v_.Compression == kJpeg) {
      DecodeJpegBlock(data, x, y, width, rows);
      return;
    }
    std::vector<uint8_t> out;
    if (subsampled_) {
      const int64_t rowBytes = ((width + v_.YCbCrH - 1) / v_.YCbCrH) * (int64_t(v_.YCbCrH) * v_.YCbCrV + 2);
      const int64_t unitRows = JustifiedRows((rows + v_.YCbCrV - 1) / v_.YCbCrV, rowBytes, int64_t(data.size()));
      if (!DecodeBlock(v_, data, unitRows, rowBytes, int32_t(width), out)) progress_.Abort();
      PutSubsampledRows(out, x, y, width, std::min(rows, unitRows * v_.YCbCrV));
      return;
    }
    const int64_t rowBytes = RowBytes(width, false);
    const int64_t decoded = JustifiedRows(rows, rowBytes, int64_t(data.size()));
    if (!DecodeBlock(v_, data, decoded, rowBytes, int32_t(width), out)) progress_.Abort();
    PutRows(out, rowBytes, x, y, width, decoded);
  }

  // The allocation rule for the blocks of a page: of a block of `rows` rows
  // of rowBytes bytes, the rows that its `dataBytes` bytes of data can
  // justify under the page's compression are decoded (the others stay
  // empty, and the page counts as cut); and what the page's blocks decode
  // together must be justified by the whole file, so that blocks sharing
  // their data cannot multiply it (the page is aborted then).
  int64_t JustifiedRows(int64_t rows, int64_t rowBytes, int64_t dataBytes) {
    if (rows <= 0 || rowBytes <= 0) return 0;
    const int64_t ratio = BytesPerDataByte(v_.Compression, rowBytes);
    int64_t n = rows;
    if (!ClaimJustified(rows * rowBytes, dataBytes, ratio)) {
      n = std::min(rows, dataBytes * ratio / rowBytes);
      cut_ = true;
    }
    return CountDecoded(n * rowBytes, ratio) ? n : 0;
  }
  bool CountDecoded(int64_t bytes, int64_t ratio) {
    decoded_ += bytes;
    if (ClaimJustified(decoded_, ctx_.Stream->Size(), ratio)) return true;
    progress_.Abort();
    return false;
  }

  // Decodes the JPEG data of one block (with the page's tables) into tmp;
  // true when the decoder found no fault.
  bool DecodeJpegData(const std::vector<uint8_t>& data, TIEBitmap& tmp, bool keepYCbCr, bool keepNative) const {
    TIEMemStream block(data.data(), int64_t(data.size()));
    std::unique_ptr<TIEMemStream> tables;
    if (!v_.JPEGTables.empty())
      tables = std::make_unique<TIEMemStream>(v_.JPEGTables.data(), int64_t(v_.JPEGTables.size()));
    TIOParamsVals tmpParams;
    tmpParams.IsNativePixelFormat = keepNative;
    std::atomic<bool> aborting{false};
    TIOProgressRecord inner;
    inner.Aborting = &aborting;
    ReadJpegStream(block, tmp, tmpParams, inner,
                   {.tablesStream = tables.get(), .keepYCbCr = keepYCbCr, .readMetadata = false, .invertCMYK = true,
                    .keepNativeFormat = keepNative});
    return !aborting;
  }

  void DecodeJpegBlock(std::vector<uint8_t>& data, int64_t x, int64_t y, int64_t width, int64_t rows) {
    // Rows are counted as 3 bytes a pixel, what the decoder gives at most.
    rows = JustifiedRows(rows, width * 3, int64_t(data.size()));
    if (rows == 0) return;
    TIEBitmap tmp;
    // Without a colour-transform marker the library takes three
    // components as YCbCr unless they are named R, G, B; an RGB page's
    // data are then taken as they stand.
    const bool rgb = v_.Photometric == 2 && !NamesRgbComponents(data);
    const bool clean = DecodeJpegData(data, tmp, rgb, bitmap_.GetPixelFormat() != ie24RGB);
    if (tmp.IsEmpty()) {
      progress_.Abort();
      return;
    }
    if (rgb && tmp.GetPixelFormat() == ie24RGB)
      for (int32_t r = 0; r < tmp.GetHeight(); ++r) SwapRBRow(static_cast<uint8_t*>(tmp.GetScanline(r)), tmp.GetWidth());
    if (tmp.GetPixelFormat() != bitmap_.GetPixelFormat()) tmp.ConvertPixelFormat(bitmap_.GetPixelFormat());
    const int64_t w = std::min<int64_t>({width, v_.ImageWidth - x, tmp.GetWidth()});
    const int64_t h = std::min<int64_t>({rows, v_.ImageLength - y, tmp.GetHeight()});
    tmp.CopyRegionTo(bitmap_, 0, 0, int32_t(x), int32_t(y), int32_t(w), int32_t(h));
    progress_.Value += int32_t(h);
    progress_.ReportRow(progress_.Value);
    if (!clean) progress_.Abort();
  }

  // One plane of a JPEG block: a one-component JPEG whose samples become
  // the plane's rows (zero where it holds fewer).
  bool DecodeJpegPlane(const std::vector<uint8_t>& data, int64_t width, int64_t rows, std::vector<uint8_t>& out) const {
    out.assign(size_t(width * rows), 0);
    TIEBitmap tmp;
    const bool clean = DecodeJpegData(data, tmp, false, true);
    if (tmp.IsEmpty() || tmp.GetPixelFormat() != ie8g) return false;
    const int64_t w = std::min<int64_t>(width, tmp.GetWidth());
    const int64_t h = std::min<int64_t>(rows, tmp.GetHeight());
    for (int64_t r = 0; r < h; ++r) std::memcpy(out.data() + r * width, tmp.GetScanline(int32_t(r)), size_t(w));
    return clean;
  }

  // Reads the bytes of a block: from Base + offset, its count (0 or past
  // the stream: up to the stream's end), never more than the stream holds.
  std::vector<uint8_t> ReadBlock(uint32_t offset, uint32_t count) {
    const int64_t size = ctx_.Stream->Size();
    const int64_t pos = ctx_.Base + int64_t(offset);
    if (pos < 0 || pos >= size) {
      cut_ = true;
      return {};
    }
    std::vector<uint8_t> data = ReadStreamBytes(*ctx_.Stream, pos, count == 0 ? size - pos : int64_t(count));
    // A block the stream holds only in part is decoded as far as it goes.
    if (int64_t(data.size()) < int64_t(count)) cut_ = true;
    return data;
  }

  void ReadStrips() {
    const int64_t rps = v_.RowsPerStrip;
    const int64_t stripsPerPlane = (v_.ImageLength + rps - 1) / rps;
    progress_.PerUnit = 100.0 / double(v_.ImageLength);
    progress_.Value = 0;
    if (v_.PlanarConfig == 2 && v_.SamplesPerPixel > 1) {
      ReadPlanarStrips(stripsPerPlane);
      return;
    }
    if (v_.StripOffsets.empty()) cut_ = true;
    // Strips stop at the image's last row, whatever the arrays claim.
    const int64_t strips = std::min<int64_t>(int64_t(v_.StripOffsets.size()), stripsPerPlane);
    for (int64_t i = 0; i < strips && !progress_.IsAborting(); ++i) {
      const uint32_t count = size_t(i) < v_.StripByteCounts.size() ? v_.StripByteCounts[size_t(i)] : 0;
      const int64_t y = i * rps;
      const int64_t rows = std::min(rps, v_.ImageLength - y);
      if (v_.Compression == kNone && !subsampled_) {
        ReadStoredStrip(v_.StripOffsets[size_t(i)], count, y, rows);
        continue;
      }
      std::vector<uint8_t> data = ReadBlock(v_.StripOffsets[size_t(i)], count);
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
    const int64_t piece = std::max<int64_t>(1, (int64_t(1) << 20) / rowBytes);
    for (int64_t r = 0; r < rows && r * rowBytes < available && !progress_.IsAborting(); r += piece) {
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
    if (v_.Compression == kJpeg) return v_.BitsPerSample == 8 && v_.Photometric != 6;
    return !subsampled_;
  }

  // PlanarConfiguration 2: each sample has its own run of strips.
  void ReadPlanarStrips(int64_t stripsPerPlane) {
    if (!PlanarSupported() || int64_t(v_.StripOffsets.size()) < stripsPerPlane * v_.SamplesPerPixel) {
      progress_.Abort();
      return;
    }
    for (int64_t i = 0; i < stripsPerPlane && !progress_.IsAborting(); ++i) {
      const int64_t y = i * v_.RowsPerStrip;
      DecodePlanar(v_.StripOffsets, v_.StripByteCounts, i, stripsPerPlane, 0, y, v_.ImageWidth,
                   std::min(v_.RowsPerStrip, v_.ImageLength - y));
    }
  }

  // Block `index` of plane p is block p * perPlane + index of the arrays;
  // the planes of one block are decoded and interleaved into chunky rows
  // (packed like a chunky file's rows when samples are below a byte).
  void DecodePlanar(const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& counts, int64_t index,
                    int64_t perPlane, int64_t x, int64_t y, int64_t width, int64_t rows) {
    const int32_t spp = v_.SamplesPerPixel;
    const int64_t planeRowBytes = RowBytes(width, true);
    const int64_t chunkyRowBytes = RowBytes(width, false);
    // The chunky rows grow with the rows the planes' data justify.
    std::vector<uint8_t> chunky;
    std::vector<uint8_t> plane;
    int64_t chunkyRows = 0;
    for (int32_t p = 0; p < spp; ++p) {
      const size_t k = size_t(p * perPlane + index);
      std::vector<uint8_t> data = ReadBlock(offsets[k], k < counts.size() ? counts[k] : 0);
      const int64_t decoded = JustifiedRows(rows, planeRowBytes, int64_t(data.size()));
      if (decoded == 0) continue;
      const bool ok = v_.Compression == kJpeg ? DecodeJpegPlane(data, width, decoded, plane)
                                              : DecodeBlock(v_, data, decoded, planeRowBytes, int32_t(width), plane);
      if (!ok) progress_.Abort();
      if (decoded > chunkyRows) {
        chunky.resize(size_t(decoded * chunkyRowBytes), 0);
        chunkyRows = decoded;
      }
      for (int64_t r = 0; r < decoded; ++r)
        InterleavePlaneRow(plane.data() + r * planeRowBytes, width, p, chunky.data() + r * chunkyRowBytes);
    }
    PutRows(chunky, chunkyRowBytes, x, y, width, chunkyRows);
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
    const bool planar = v_.PlanarConfig == 2 && v_.SamplesPerPixel > 1;
    const int64_t tw = v_.TileWidth, tl = v_.TileLength;
    const int64_t across = (v_.ImageWidth + tw - 1) / tw, down = (v_.ImageLength + tl - 1) / tl;
    const int64_t perPlane = across * down;
    // A tile block is sized from its row bytes and height; it must be one
    // the stream's data can fill.
    const int64_t tileRowBytes = RowBytes(tw, false);
    if (tileRowBytes > INT32_MAX / 4 ||
        !ClaimJustified(tileRowBytes * tl, ctx_.Stream->Size(), BytesPerDataByte(v_.Compression, tileRowBytes)) ||
        (kernel_.dstBytesPerPixel == 0 && tw % 8 != 0) ||
        (planar && (!PlanarSupported() || int64_t(v_.TileOffsets.size()) < perPlane * v_.SamplesPerPixel))) {
      progress_.Abort();
      return;
    }
    progress_.PerUnit = 100.0 / double(v_.ImageLength * across);
    progress_.Value = 0;
    const int64_t tiles = std::min<int64_t>(int64_t(v_.TileOffsets.size()), perPlane);
    for (int64_t i = 0; i < tiles && !progress_.IsAborting(); ++i) {
      const int64_t x = (i % across) * tw, y = (i / across) * tl;
      if (planar) {
        DecodePlanar(v_.TileOffsets, v_.TileByteCounts, i, perPlane, x, y, tw, tl);
        continue;
      }
      const uint32_t count = size_t(i) < v_.TileByteCounts.size() ? v_.TileByteCounts[size_t(i)] : 0;
      std::vector<uint8_t> data = ReadBlock(v_.TileOffsets[size_t(i)], count);
      if (data.empty()) continue;
      DecodeChunky(data, x, y, tw, tl);
    }
  }

 private:
  TTIFFVars& v_;
  TIFDContext& ctx_;
  TIEBitmap& bitmap_;
  TIEMask* alpha_;
  TIOProgressRecord& progress_;
  KernelChoice kernel_;
  bool widen_ = false;
  bool wide16_ = false;
  bool subsampled_ = false;
  int64_t decoded_ = 0;  // bytes of rows the page's blocks decoded so far

 public:
  // A block was missing or cut short (the file is damaged).
  bool cut_ = false;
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
    progress.Abort();
    return;
  }
  ctx.Stream->SetPosition(pos);
  const int64_t length = v.JPEGInterchangeFormatLength ? int64_t(v.JPEGInterchangeFormatLength)
                                                       : int64_t(JpegStreamLength(*ctx.Stream));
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
      !ClaimJustified(v.ImageWidth * 3 * v.ImageLength, streamSize, BytesPerDataByte(kOldJpeg, 0))) {
    progress.Abort(iearTruncated);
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
  if (strips > 1 && int64_t(header.size() + scanHeader) * strips > std::max<int64_t>(int64_t(1) << 28, 16 * streamSize)) {
    progress.Abort();
    return;
  }
  if (!bitmap.Allocate(int32_t(v.ImageWidth), int32_t(v.ImageLength), ie24RGB)) {
    progress.Abort();
    return;
  }
  bitmap.Fill(0);
  progress.PerUnit = 100.0 / double(strips);
  std::vector<uint8_t> data;
  for (int64_t i = 0; i < strips && !progress.IsAborting(); ++i) {
    const int64_t y = i * rps;
    const int64_t rows = std::min(rps, v.ImageLength - y);
    data.assign(header.begin(), header.end());
    if (i > 0) data.insert(data.end(), strip0.begin(), strip0.begin() + int64_t(scanHeader));
    const uint32_t count = size_t(i) < v.StripByteCounts.size() ? v.StripByteCounts[size_t(i)] : 0;
    if (i == 0) {
      data.insert(data.end(), strip0.begin(), strip0.end());
    } else {
      const std::vector<uint8_t> strip = ReadStreamBytes(stream, ctx.Base + v.StripOffsets[size_t(i)], count);
      data.insert(data.end(), strip.begin(), strip.end());
    }
    if (layout.heightAt) PutBe16(data.data() + layout.heightAt, uint16_t(std::min<int64_t>(rows, 0xFFFF)));
    TIEMemStream s(data.data(), int64_t(data.size()));
    TIEBitmap tmp;
    TIOParamsVals tmpParams;
    std::atomic<bool> aborting{false};
    TIOProgressRecord inner;
    inner.Aborting = &aborting;
    const int32_t decoded = ReadJpegStream(s, tmp, tmpParams, inner,
                                           {.readMetadata = false, .readIccProfile = false, .linesToRead = int32_t(rows)});
    // A strip that gave more than half its rows counts as read; the
    // decoder's complaint about the rest (often only a missing end of
    // image) is dropped.
    if (aborting && decoded <= rows / 2) progress.Abort();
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
    case 5: return "uses " + size + "CMYK samples";
    case 8: case 9: case 10: return "uses " + size + "Lab samples";
    case 6: return "uses " + size + "YCbCr samples in a layout of their own";
    default: break;
  }
  if (bits > 8 && bits != 16) return "uses " + size + "samples";
  return "uses photometric interpretation " + std::to_string(v.Photometric);
}

void ReadMetadata(const TIFDContext& ctx, TIOParamsVals& params) {
  const std::vector<uint8_t> iptc = TiffGetRawData(ctx, TiffTag::IPTC);
  if (!iptc.empty()) params.IPTC_Info.LoadFromBuffer(iptc.data(), iptc.size());
  else params.IPTC_Info.Clear();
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
  if (stream.Read(header, 8) != 8 || !((header[0] == 'I' && header[1] == 'I') || (header[0] == 'M' && header[1] == 'M'))) {
    progress.Abort(stream.Size() - ctx.Base < 8 ? iearTruncated : iearDamaged);
    return false;
  }
  ctx.LittleEndian = header[0] == 'I';
  const uint32_t first = TiffGet32(ctx, header + 4);
  const int32_t page = params ? params->TIFF_ImageIndex : -1;
  if (!TiffWalkIFDs(page, first, ctx, imageCount)) {
    // A page beyond the chain is no damage; a file without a single
    // readable directory (cut short, or pointing nowhere) is.
    if (imageCount == 0 && page >= 0) progress.Abort(ctx.Base + first >= stream.Size() ? iearTruncated : iearDamaged);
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

// The page's description from its tags; false (with the abort flag set)
// for samples of different sizes.
bool ReadPageTags(const TIFDContext& ctx, TTIFFVars& v, TIOProgressRecord& progress) {
  v.LittleEndian = ctx.LittleEndian;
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
  if (v.BitsPerSample == 1 && v.SamplesPerPixel == 1 && v.Compression >= kNone && v.Compression <= kCcittG4 &&
      v.Photometric == 2)
    v.Photometric = 0;
  v.JPEGTables = TiffGetRawData(ctx, TiffTag::JPEGTables);
  v.ColorMap = ReadColorMap(ctx, v.BitsPerSample);
  return true;
}

// The TIFF_Compression value of a Compression tag.
uint8_t CompressionField(const TTIFFVars& v) {
  switch (v.Compression) {
    case kNone: return 0;
    case kCcittRle: return 1;
    case kCcittG3: return (v.T4Options & 1) ? 3 : 2;
    case kCcittG4: return 4;
    case kLzw: return 5;
    case kOldJpeg: return 6;
    case kJpeg: return 7;
    case kPackBits: return 8;
    case kDeflateOld: return 9;
    case kDeflate: return 10;
    default: return 11;
  }
}

// What the parameters tell of the page: its layout, texts, resolution,
// metadata and EXIF data.
void StorePageParams(const TIFDContext& ctx, const TTiffSubDirectories& dirs, const TTIFFVars& v,
                     int32_t imageCount, TIOParamsVals& params) {
  ReadMetadata(ctx, params);
  params.BitsPerSample = v.BitsPerSample;
  params.SamplesPerPixel = v.SamplesPerPixel;
  params.Width = int32_t(std::clamp<int64_t>(v.ImageWidth, 0, INT32_MAX));
  params.Height = int32_t(std::clamp<int64_t>(v.ImageLength, 0, INT32_MAX));
  params.TIFF_ByteOrder = ctx.LittleEndian ? 1 : 0;
  params.SetImageCount(imageCount);
  params.SetTIFF_Orientation(v.Orientation);
  params.TIFF_Compression = CompressionField(v);
  if (v.Photometric <= 6) params.TIFF_PhotometInterpret = uint8_t(v.Photometric);
  else if (v.Photometric == 8) params.TIFF_PhotometInterpret = 7;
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
bool ReadyToDecode(TTIFFVars& v, const TIEBitmap* bitmap, const TIOParamsVals* params,
                   const TTiffReadOptions& options, TIOProgressRecord& progress) {
  if ((v.ImageWidth <= 0 || v.ImageLength <= 0) && !options.thumbnailMode) {
    progress.Abort();
    return false;
  }
  if (v.Compression == kLzw) {
    v.Lzw = params && params->TIFF_LZWDecompress ? params->TIFF_LZWDecompress : TiffLzwDecoder;
    if (!v.Lzw) {
      progress.Abort();
      return false;
    }
  }
  if (options.paramsOnly || !bitmap) return false;
  if (options.thumbnailMode && (v.ImageWidth > kMaxThumbnailSide || v.ImageLength > kMaxThumbnailSide)) {
    progress.Abort();
    return false;
  }
  return true;
}

// Checks the page's layout and size against what the kernels read and
// the file's data can fill, then allocates the bitmap in the pixel format
// chosen for it; false (with the abort flag set) when the page is refused.
bool AllocatePage(const TTIFFVars& v, TStream& stream, TIEBitmap& bitmap, bool native, TIOProgressRecord& progress) {
  // Fax coding exists for bilevel pictures only: a blank fax row costs a
  // bit whatever its width, so any other layout would let a few bytes
  // claim gigabytes of pixels.
  const bool fax = v.Compression == kCcittRle || v.Compression == kCcittG3 || v.Compression == kCcittG4;
  if (v.ImageWidth <= 0 || v.ImageLength <= 0 || v.ImageWidth > INT32_MAX || v.ImageLength > INT32_MAX ||
      v.BitsPerSample < 1 || (v.BitsPerSample > 16 && v.BitsPerSample != 32) || v.SamplesPerPixel < 1 ||
      // 32-bit samples are read as integers; floating point is not.
      (v.BitsPerSample == 32 && v.SampleFormat != 1 && v.SampleFormat != 2) ||
      (fax && (v.BitsPerSample != 1 || v.SamplesPerPixel != 1))) {
    progress.Abort();
    return false;
  }
  // The picture must be one the file's data can fill.
  const int64_t rowBytes = (v.ImageWidth * v.SamplesPerPixel * v.BitsPerSample + 7) / 8;
  if (rowBytes > INT64_MAX / v.ImageLength ||
      !ClaimJustified(rowBytes * v.ImageLength, stream.Size(), BytesPerDataByte(v.Compression, rowBytes))) {
    progress.Abort(iearTruncated);
    return false;
  }
  const TIEPixelFormat pf = ChoosePixelFormat(v, native);
  if (!bitmap.AllocateCleared(int32_t(v.ImageWidth), int32_t(v.ImageLength), pf)) {
    progress.Abort(iearTooLarge);
    return false;
  }
  if (pf == ie8p)
    for (size_t i = 0; i < v.ColorMap.size(); ++i) bitmap.SetPaletteEntry(int32_t(i), v.ColorMap[i]);
  return true;
}

// The mask an alpha sample goes to (created when null, all opaque); null
// when the page has none, it is ignored, or the mask cannot be allocated.
TIEMask* AllocateAlphaMask(const TTIFFVars& v, const TTiffReadOptions& options, std::unique_ptr<TIEMask>& alphaMask) {
  const bool alpha = !options.ignoreAlpha &&
                     ((v.SamplesPerPixel == 4 && v.ExtraSamples >= 1 && v.ExtraSamples <= 2) ||
                      (v.SamplesPerPixel == 2 && v.BitsPerSample == 8) ||
                      (v.SamplesPerPixel == 4 && v.Photometric == 2));
  if (!alpha) return nullptr;
  if (!alphaMask) alphaMask = std::make_unique<TIEMask>();
  if (!alphaMask->AllocateBits(int32_t(v.ImageWidth), int32_t(v.ImageLength), 8)) return nullptr;
  alphaMask->Fill(255);
  return alphaMask.get();
}

// Decodes the page's strips or tiles; false (with the abort flag set)
// when the page is refused before any block is read.
bool DecodePageBlocks(TTIFFVars& v, TIFDContext& ctx, TiffPageReader& reader, TIOProgressRecord& progress) {
  if (!reader.Prepare()) {
    if (ctx.Truncated) progress.Abort(iearTruncated);  // a cut directory, not a layout of its own
    progress.Abort(iearUnsupported, UnsupportedLayoutText(v));
    return false;
  }
  const bool tiled = v.TileWidth > 0 || v.TileLength > 0;
  if (tiled) {
    if (v.TileWidth <= 0 || v.TileLength <= 0) {
      progress.Abort();
      return false;
    }
    v.TileOffsets = TiffGetLongArray(ctx, TiffTag::TileOffsets);
    v.TileByteCounts = TiffGetLongArray(ctx, TiffTag::TileByteCounts);
    if (v.TileOffsets.empty()) {
      v.TileOffsets = TiffGetLongArray(ctx, TiffTag::StripOffsets);
      v.TileByteCounts = TiffGetLongArray(ctx, TiffTag::StripByteCounts);
    }
    reader.ReadTiles();
  } else {
    v.StripOffsets = TiffGetLongArray(ctx, TiffTag::StripOffsets);
    v.StripByteCounts = TiffGetLongArray(ctx, TiffTag::StripByteCounts);
    reader.ReadStrips();
  }
  if (reader.cut_) progress.Abort(iearTruncated);
  return true;
}

// The pixels of a page in strips or tiles; false when the page was
// refused (the abort flag set).
bool ReadPagePixels(TTIFFVars& v, TIFDContext& ctx, TIEBitmap& bitmap, std::unique_ptr<TIEMask>& alphaMask,
                    const TTiffReadOptions& options, TIOProgressRecord& progress) {
  if (!AllocatePage(v, *ctx.Stream, bitmap, v.Params && v.Params->IsNativePixelFormat, progress)) return false;
  TIEMask* mask = AllocateAlphaMask(v, options, alphaMask);
  v.HasAlpha = mask != nullptr;
  TIEAccessScope access(bitmap, ieaWrite);
  TiffPageReader reader(v, ctx, bitmap, mask, progress);
  return DecodePageBlocks(v, ctx, reader, progress);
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
  if ((v.Compression == kOldJpeg || v.JPEGInterchangeFormat != 0) && v.JPEGProc < 2)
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
