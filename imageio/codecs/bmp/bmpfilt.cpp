#include "imageio/codecs/bmp/bmpfilt.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/boundedreader.h"
#include "imageio/byteorder.h"
#include "imageio/codecs/picturetoolarge.h"
#include "imageio/ioparams.h"
#include "imagemodel/iebwconvert.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/iequantizer.h"
#include "imagemodel/iestreams.h"

namespace {

constexpr uint16_t kBmpType = 0x4D42;  // "BM"
constexpr int64_t kFileHeaderSize = 14;
constexpr uint32_t kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3, kBiJpeg = 4, kBiPng = 5;
constexpr uint32_t kLargestInfoHeader = 124;  // BITMAPV5HEADER
// OS/2 2.x bitmaps (a 64-byte header) give compressions 3 and 4 other
// meanings: Huffman 1D coding of 1-bit pixels, and run lengths of 24-bit
// pixels.
constexpr uint32_t kOs2HeaderSize = 64, kOs2Huffman = 3, kOs2Rle24 = 4;

// What a bitmap may make the reader spend. A truncated uncompressed file
// still loads (its missing rows zero) when it holds at least
// 1/kMinDataFraction of its rows; below that the stated size is not
// believed. Pixels one byte of run-length data may stand for: a run pair
// gives at most 255 pixels, a delta skips up to 255 rows; more than this is
// taken as a hostile size. Run-length pairs walked between two looks at
// the owner (pairs that draw nothing still take their time). A large
// run-length picture is made only for what its runs draw, as every reader
// whose data may reach a part of its picture (DeliveryJustifies,
// imageio/boundedreader.h).
constexpr int64_t kMinDataFraction = 8;
constexpr int64_t kMaxRlePixelsPerByte = 1024;
constexpr int64_t kRlePairsPerLook = 1 << 16;
// Run-length data are read in pieces of this size, the owner asked between
// them (tens of megabytes are read before the first pair is walked).
constexpr int64_t kRleReadPiece = int64_t(1) << 20;

struct BmpInfo {
  int64_t width = 0;
  int64_t height = 0;
  bool topDown = false;
  int32_t bits = 0;
  uint32_t compression = kBiRgb;
  bool os2 = false;  // an OS/2 2.x header
  uint32_t imageSize = 0;
  std::array<uint32_t, 3> masks{};  // red, green, blue
  uint32_t alphaMask = 0;           // from headers that hold one
  // Always 256 entries: indices beyond the file's table read black.
  std::array<TRGB, 256> table{};
  int32_t tableCount = 0;
  // What the headers state against the format while the pixels can still
  // be read (a plane count, a palette size): the load gives the damaged
  // warning with it once the picture is read. Empty for none.
  std::string damage;
};

// Reads `count` table entries of `entrySize` bytes (blue, green, red, ...).
bool ReadColorTable(TIEBoundedReader& in, BmpInfo& info, int32_t count, int32_t entrySize) {
  std::array<uint8_t, 256 * 4> raw{};
  const int64_t bytes = int64_t(count) * entrySize;
  const bool ok = in.Read(raw.data(), bytes);
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* e = raw.data() + int64_t(i) * entrySize;
    info.table[size_t(i)] = TRGB{e[0], e[1], e[2]};
  }
  info.tableCount = count;
  return ok;
}

// The colour table of a 40-byte or longer header, of `stated` entries (0:
// as many as the pixels index; above 8 bits none). Pixels of up to 8 bits
// index at most 2^bits entries: a table stated longer, or one whose stated
// size runs past the end of the file, is damage (readers refuse such
// files), and the entries the pixels can index are read all the same; a
// table of pixels above 8 bits is a mere suggestion, read up to 256
// entries when it lies within the file. `pixelsFollow`: the pixels start
// right behind the table (no offset in a file header), so the whole stated
// table is passed over. False when the data end inside the table read.
bool ReadStatedTable(TIEBoundedReader& in, BmpInfo& info, uint32_t stated, bool pixelsFollow) {
  const bool indexed = info.bits >= 1 && info.bits <= 8;
  const int64_t indexable = indexed ? int64_t(1) << info.bits : 0;
  if (stated > 0 && info.damage.empty()) {
    if (indexed && stated > indexable)
      info.damage = "states a palette of " + std::to_string(stated) + " colours, more than its " +
                    std::to_string(info.bits) + "-bit pixels index";
    else if (int64_t(stated) * 4 > in.Remaining())
      info.damage = "states a palette of " + std::to_string(stated) + " colours, longer than the file";
  }
  const int64_t entries = stated == 0 ? indexable : stated;
  if (!indexed && (entries > 256 || entries * 4 > in.Remaining())) return true;
  const int64_t read = indexed ? std::min(entries, indexable) : entries;
  if (read > 0 && !ReadColorTable(in, info, int32_t(read), 4)) return false;
  // The rest of a table that fits is passed over; one that does not leaves
  // the pixels where the entries read end, as nothing better is known.
  if (pixelsFollow && entries > read && (entries - read) * 4 <= in.Remaining()) in.Skip((entries - read) * 4);
  return true;
}

int32_t DpiFromPixelsPerMetre(int32_t ppm, int32_t def) {
  const int32_t dpi = int32_t(std::nearbyint(double(ppm) / 100.0 * 2.54));
  return dpi == 0 ? def : dpi;
}

int32_t PixelsPerMetreFromDpi(int32_t dpi) { return TruncToInt32(std::nearbyint(double(dpi) / 2.54 * 100.0)); }

// One channel of a bit-field pixel as 8 bits: the channel's top bits land
// in the top of the byte, its missing low bits are 0 (5 bits of 31 give 248).
struct FieldShift {
  uint32_t mask = 0;
  int32_t shift = 0;  // > 0: right, < 0: left
};
FieldShift MakeFieldShift(uint32_t mask) {
  FieldShift f;
  f.mask = mask;
  if (mask == 0) return f;
  const int32_t low = __builtin_ctz(mask);
  f.shift = low + BitFieldWidth(mask) - 8;
  return f;
}
inline uint8_t ApplyField(uint32_t v, const FieldShift& f) {
  const uint32_t c = v & f.mask;
  return uint8_t(f.shift >= 0 ? (c >> f.shift) : (c << -f.shift));
}

// --- row kernels: one file row into one bitmap row ---

// How a 1-bit file maps onto the bitmap.
enum class OneBitMode { Plain, Inverted, Colors };

void Row1To1(const uint8_t* src, uint8_t* dst, int64_t bytes, bool invert) {
  if (!invert) {
    std::memcpy(dst, src, size_t(bytes));
    return;
  }
  for (int64_t i = 0; i < bytes; ++i) dst[i] = uint8_t(~src[i]);
}

void Row1ToIndex(const uint8_t* src, uint8_t* dst, int64_t width) {
  for (int64_t x = 0; x < width; ++x) dst[x] = (src[x >> 3] >> (7 - (x & 7))) & 1;
}

void Row4ToIndex(const uint8_t* src, uint8_t* dst, int64_t width) {
  for (int64_t x = 0; x < width; ++x) dst[x] = (x & 1) ? (src[x >> 1] & 0x0F) : (src[x >> 1] >> 4);
}

// The largest colour index among the first `width` pixels of a file row of
// 1-, 4- or 8-bit indices.
uint8_t LargestIndex(const uint8_t* src, int64_t width, int32_t bits) {
  uint8_t largest = 0;
  if (bits == 8) {
    for (int64_t x = 0; x < width; ++x) largest = std::max(largest, src[x]);
  } else if (bits == 4) {
    for (int64_t i = 0; i < width / 2; ++i) largest = std::max({largest, uint8_t(src[i] >> 4), uint8_t(src[i] & 0x0F)});
    if (width & 1) largest = std::max(largest, uint8_t(src[width / 2] >> 4));
  } else {
    uint8_t any = 0;
    for (int64_t i = 0; i < width / 8; ++i) any |= src[i];
    if (width & 7) any |= src[width / 8] & uint8_t(0xFF00 >> (width & 7));
    largest = any ? 1 : 0;
  }
  return largest;
}

void IndexRowToRGB(const uint8_t* idx, uint8_t* dst, int64_t width, const std::array<TRGB, 256>& table) {
  for (int64_t x = 0; x < width; ++x) std::memcpy(dst + 3 * x, &table[idx[x]], 3);
}

void Row16ToRGB(const uint8_t* src, uint8_t* dst, int64_t width, const std::array<FieldShift, 3>& f) {
  for (int64_t x = 0; x < width; ++x) {
    const uint32_t v = GetLe16(src + 2 * x);
    dst[3 * x + 0] = ApplyField(v, f[2]);
    dst[3 * x + 1] = ApplyField(v, f[1]);
    dst[3 * x + 2] = ApplyField(v, f[0]);
  }
}

// 32-bit pixels through their bit fields (colour in any of the four bytes,
// as X8R8G8B8 and A8R8G8B8 writers lay it out); alpha through the alpha
// field when there is one.
void Row32FieldsToRGB(const uint8_t* src, uint8_t* dst, uint8_t* alpha, int64_t width,
                      const std::array<FieldShift, 3>& f, const FieldShift& a, bool& allZero, bool& allFull) {
  uint8_t orBits = 0, andBits = 0xFF;
  for (int64_t x = 0; x < width; ++x) {
    const uint32_t v = GetLe32(src + 4 * x);
    dst[3 * x + 0] = ApplyField(v, f[2]);
    dst[3 * x + 1] = ApplyField(v, f[1]);
    dst[3 * x + 2] = ApplyField(v, f[0]);
    if (alpha) {
      const uint8_t av = ApplyField(v, a);
      orBits |= av;
      andBits &= av;
      alpha[x] = av;
    }
  }
  allZero = allZero && orBits == 0;
  allFull = allFull && andBits == 0xFF;
}

// Splits blue, green, red, fourth byte; answers whether the fourth bytes
// were all 0 and all 255.
void Row32ToRGB(const uint8_t* src, uint8_t* dst, uint8_t* alpha, int64_t width, bool& allZero, bool& allFull) {
  uint8_t orBits = 0, andBits = 0xFF;
  for (int64_t x = 0; x < width; ++x) {
    dst[3 * x + 0] = src[4 * x + 0];
    dst[3 * x + 1] = src[4 * x + 1];
    dst[3 * x + 2] = src[4 * x + 2];
    const uint8_t a = src[4 * x + 3];
    orBits |= a;
    andBits &= a;
    if (alpha) alpha[x] = a;
  }
  allZero = allZero && orBits == 0;
  allFull = allFull && andBits == 0xFF;
}

// --- run-length data ---

// Walks RLE4 (bits 4), RLE8 (bits 8) or RLE24 (bits 24) data of a width x
// height picture pair by pair, handing each stretch of indices (RLE24:
// blue, green, red bytes) that lands inside the picture to
// draw(fileRow, column, indices, count); pixels at or beyond the width are
// dropped. goOn(rowsDone) after each end of line and every
// kRlePairsPerLook pairs; false from it stops the walk. Answers false when
// the data ends before the end-of-bitmap pair and before the last row is
// done. Sets `outside` when a run or a delta reaches past the picture's
// edge: the data are damaged, and what they held there was dropped. The
// padding of a stored row is no damage: writers fill an odd row's last
// byte or word with a run into it.
template <typename Draw, typename GoOn>
bool WalkRle(const uint8_t* d, size_t n, int32_t bits, int64_t width, int64_t height, Draw&& draw, GoOn&& goOn,
             bool& outside) {
  int64_t row = 0, col = 0;
  const size_t pixelBytes = bits == 24 ? 3 : 1;
  const int64_t paddedWidth = CalcRowLen64(width, bits, 32) * 8 / bits;
  uint8_t stretch[255 * 3];
  size_t p = 0;
  for (int64_t pairs = 1;; ++pairs) {
    if (pairs % kRlePairsPerLook == 0 && !goOn(row)) return true;
    if (p + 2 > n) return false;
    const uint8_t a = d[p], b = d[p + 1];
    if (a != 0) {
      // A run; once past the width the rest of it is dropped. An RLE24
      // run's pixel is three bytes behind its count.
      const uint8_t* colour = d + p + 1;
      if (p + 1 + pixelBytes > n) return false;
      p += 1 + pixelBytes;
      const int64_t count = col < width ? std::min<int64_t>(a, width - col) : 0;
      outside |= col + a > paddedWidth;
      if (count == 0) continue;
      if (bits == 8)
        std::memset(stretch, b, size_t(count));
      else if (bits == 24)
        for (int64_t k = 0; k < count; ++k) std::memcpy(stretch + 3 * k, colour, 3);
      else
        for (int64_t k = 0; k < count; ++k) stretch[k] = (k & 1) ? (b & 0x0F) : (b >> 4);
      draw(row, col, stretch, count);
      col += count;
      continue;
    }
    p += 2;
    if (b == 0) {  // end of line
      ++row;
      col = 0;
      const bool more = goOn(row);
      if (row >= height || !more) return true;
    } else if (b == 1) {  // end of bitmap
      return true;
    } else if (b == 2) {  // delta
      if (p + 2 > n) return false;
      col += d[p];
      row += d[p + 1];
      p += 2;
      outside |= col > paddedWidth || row >= height;
      if (row >= height) return true;
    } else {  // absolute run of b pixels, padded to a whole word
      const size_t bytes = bits == 4 ? (size_t(b) + 1) / 2 : size_t(b) * pixelBytes;
      if (p + bytes > n) return false;
      const int64_t count = col < width ? std::min<int64_t>(b, width - col) : 0;
      outside |= col + b > paddedWidth;
      if (count > 0) {
        const uint8_t* v = d + p;
        if (bits != 4)
          std::memcpy(stretch, v, size_t(count) * pixelBytes);
        else
          for (int64_t k = 0; k < count; ++k) stretch[k] = (k & 1) ? (v[k / 2] & 0x0F) : (v[k / 2] >> 4);
        draw(row, col, stretch, count);
        col += count;
      }
      p += bytes + (bytes & 1);
    }
  }
}

// The pixels run-length data draws inside the picture (those drawn until
// the owner stopped the walk).
int64_t RlePixelsDrawn(const uint8_t* d, size_t n, int32_t bits, int64_t width, int64_t height,
                       const TIOProgressRecord& progress) {
  int64_t drawn = 0;
  bool outside = false;
  WalkRle(
      d, n, bits, width, height, [&](int64_t, int64_t, const uint8_t*, int64_t count) { drawn += count; },
      [&](int64_t) { return !progress.IsAborting(); }, outside);
  return drawn;
}

// The run-length data, `size` bytes the reader holds (not zeroed first),
// read in pieces of kRleReadPiece; null when the owner stopped the read.
std::unique_ptr<uint8_t[]> ReadRleData(TIEBoundedReader& in, int64_t size, const TIOProgressRecord& progress) {
  auto data = std::make_unique_for_overwrite<uint8_t[]>(size_t(std::max<int64_t>(size, 1)));
  for (int64_t at = 0; at < size; at += kRleReadPiece) {
    if (progress.IsAborting()) return nullptr;
    in.Read(data.get() + at, std::min(kRleReadPiece, size - at));
  }
  return data;
}

// Decodes RLE4 or RLE8 data into ie8p indices or, through the table,
// ie24RGB colours, and RLE24 data into ie24RGB. The bitmap was zeroed
// before. Answers and sets `outside` as WalkRle; `largest` gets the
// largest index drawn.
bool DecodeRle(const uint8_t* d, size_t n, int32_t bits, TIEBitmap& bitmap, bool topDown, bool toPalette,
               const std::array<TRGB, 256>& table, TIOProgressRecord& progress, bool& outside, uint8_t& largest) {
  const int64_t height = bitmap.Height;
  auto draw = [&](int64_t row, int64_t col, const uint8_t* indices, int64_t count) {
    if (bits != 24) largest = std::max(largest, LargestIndex(indices, count, 8));
    auto* line = static_cast<uint8_t*>(bitmap.GetScanline(int32_t(topDown ? row : height - 1 - row)));
    if (bits == 24)
      std::memcpy(line + 3 * col, indices, size_t(count) * 3);
    else if (toPalette)
      std::memcpy(line + col, indices, size_t(count));
    else
      IndexRowToRGB(indices, line + 3 * col, count, table);
  };
  auto goOn = [&](int64_t rowsDone) {
    progress.ReportRow(rowsDone);
    return !progress.IsAborting();
  };
  return WalkRle(d, n, bits, bitmap.Width, height, draw, goOn, outside);
}

// Reads the headers; false (abort) for a file that is not a bitmap or whose
// header cannot be read: `in` has failed then, or `fault` names the field
// that is wrong.
bool ReadHeaders(TIEBoundedReader& in, int64_t& blockSize, bool noFileHeader, TIOParamsVals& params, BmpInfo& info,
                 int64_t& dataOffset, std::string& fault) {
  uint16_t type = kBmpType;
  int64_t fileSize = 0;
  dataOffset = 0;
  if (!noFileHeader) {
    uint8_t fh[kFileHeaderSize];
    if (!in.Read(fh, kFileHeaderSize)) return false;
    type = GetLe16(fh);
    fileSize = GetLe32(fh + 2);
    dataOffset = GetLe32(fh + 10);
  } else {
    fileSize = in.Size();
  }
  if (fileSize > 0 && blockSize <= 0) blockSize = fileSize;
  if (type != kBmpType) {
    fault = "has no BMP signature";
    return false;
  }

  const int64_t headerStart = in.Offset();
  const uint32_t headerSize = in.Le32();
  uint16_t planes = 1;
  if (!in.SeekTo(headerStart)) return false;
  params.ColorMap.clear();
  params.ColorMapCount = 0;

  if (headerSize == 12) {
    uint8_t h[12];
    if (!in.Read(h, 12)) return false;
    params.BMP_Version = 2;
    info.width = GetLe16(h + 4);
    info.height = GetLe16(h + 6);
    planes = GetLe16(h + 8);
    info.bits = GetLe16(h + 10);
    params.SetDpiX(DefaultDpiX);
    params.SetDpiY(DefaultDpiY);
    if (info.bits >= 1 && info.bits <= 8 && !ReadColorTable(in, info, 1 << info.bits, 3)) return false;
  } else {
    // Sizes below 16 cannot hold the fields read here; beyond the data the
    // header cannot be either: a cut file when the format knows that size.
    if (headerSize < 16 || headerSize > kLargestInfoHeader) {
      fault = "an info header of " + std::to_string(headerSize) + " bytes";
      return false;
    }
    if (int64_t(headerSize) > in.Remaining()) {
      in.Skip(headerSize);  // fails as the end of the data
      return false;
    }
    uint8_t h[64] = {};
    if (!in.Read(h, std::min<int64_t>(64, headerSize)) || !in.SeekTo(headerStart + headerSize)) return false;
    params.BMP_Version = headerSize == 64 ? 3 : headerSize == 40 ? 1 : 0;
    info.os2 = headerSize == kOs2HeaderSize;
    info.width = int32_t(GetLe32(h + 4));
    info.height = int32_t(GetLe32(h + 8));
    if (info.height < 0) {
      info.topDown = true;
      info.height = -info.height;  // 64-bit: the most negative value is safe
    }
    planes = GetLe16(h + 12);
    info.bits = GetLe16(h + 14);
    info.compression = GetLe32(h + 16);
    info.imageSize = GetLe32(h + 20);
    params.SetDpiX(DpiFromPixelsPerMetre(int32_t(GetLe32(h + 24)), DefaultDpiX));
    params.SetDpiY(DpiFromPixelsPerMetre(int32_t(GetLe32(h + 28)), DefaultDpiY));
    const uint32_t stated = GetLe32(h + 32);
    if (info.compression == kBiBitfields) {
      // The masks follow a 40-byte header directly (before any colour
      // table, as the format lays them out); longer headers hold them.
      if (headerSize > 40) {
        info.masks = {GetLe32(h + 40), GetLe32(h + 44), GetLe32(h + 48)};
        if (headerSize >= 56) info.alphaMask = GetLe32(h + 52);
      } else {
        uint8_t m[12];
        if (!in.Read(m, 12)) return false;
        info.masks = {GetLe32(m), GetLe32(m + 4), GetLe32(m + 8)};
      }
    }
    if (!ReadStatedTable(in, info, stated, dataOffset == 0)) return false;
  }
  // Every variant of the format has one plane; a bitmap stating another
  // count is damaged, though its rows are laid out as ever.
  if (planes != 1 && info.damage.empty())
    info.damage = "states " + std::to_string(planes) + " colour planes, where a bitmap has 1";
  params.ColorMap.assign(info.table.begin(), info.table.begin() + info.tableCount);
  params.ColorMapCount = info.tableCount;
  params.BMP_Compression = (info.compression == kBiRle8 || info.compression == kBiRle4) ? 1 : 0;
  return true;
}

bool CompressionSupported(const BmpInfo& info) {
  switch (info.bits) {
    case 1:
      return info.compression == kBiRgb;
    case 4:
      return info.compression == kBiRgb || info.compression == kBiRle4;
    case 8:
      return info.compression == kBiRgb || info.compression == kBiRle8;
    case 16:
      return info.compression == kBiRgb || info.compression == kBiBitfields;
    case 24:
      return info.compression == kBiRgb || (info.os2 && info.compression == kOs2Rle24);
    case 32:
      return info.compression == kBiRgb || info.compression == kBiBitfields;
    default:
      return false;
  }
}

// 32-bit pixels whose bit fields put blue, green, red in bytes 0..2 (or
// that have none) take the byte kernel; the fourth byte is the alpha
// candidate there, as most writers of such files mean it.
bool PlainByteOrder32(const BmpInfo& info) {
  return info.compression == kBiRgb || (info.masks[0] == 0xFF0000 && info.masks[1] == 0xFF00 && info.masks[2] == 0xFF &&
                                        (info.alphaMask == 0 || info.alphaMask == 0xFF000000u));
}

// Whether some variant of the format has this bit count, or this
// compression: the bit counts of Windows (2 of Windows CE, 64 of the
// wide-gamut layout) and the compressions up to alpha bit fields and the
// three CMYK ones. Anything else is no variant but damage.
bool BitCountExists(int32_t bits) {
  switch (bits) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
    case 64:
      return true;
    default:
      return false;
  }
}
bool CompressionExists(uint32_t compression) { return compression <= 6 || (compression >= 11 && compression <= 13); }

// Why a file whose layout this reader does not decode is refused: a
// phrase completing "it ..." for a variant of the format, and a bit
// count or compression that no variant has as damage.
std::string UnreadLayoutText(const BmpInfo& info, TIEAbortKind& kind) {
  // A JPEG or PNG inside the bitmap gives its own depth: the format sets
  // the bit count 0 for them (OS/2's compression 4 is run lengths).
  kind = iearUnsupported;
  if (info.compression == kBiJpeg && !info.os2) return "holds a JPEG inside the bitmap";
  if (info.compression == kBiPng) return "holds a PNG inside the bitmap";
  kind = iearDamaged;
  if (!BitCountExists(info.bits)) return "a bit count of " + std::to_string(info.bits);
  if (!CompressionExists(info.compression)) return "a compression of " + std::to_string(info.compression);
  kind = iearUnsupported;
  if (info.os2 && info.compression == kOs2Huffman && info.bits == 1) return "uses OS/2 Huffman 1D compression";
  if (info.os2 && info.compression == kOs2Rle24)
    return "uses OS/2 RLE24 compression with " + std::to_string(info.bits) + " bits per pixel";
  const std::string bits = std::to_string(info.bits) + " bits per pixel";
  switch (info.bits) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      return "uses compression " + std::to_string(info.compression) + " with " + bits;
    default:
      return "has " + bits;
  }
}

OneBitMode OneBitModeOf(const BmpInfo& info) {
  const TRGB black{0, 0, 0}, white{255, 255, 255};
  if (info.table[0] == black && info.table[1] == white) return OneBitMode::Plain;
  if (info.table[0] == white && info.table[1] == black) return OneBitMode::Inverted;
  return OneBitMode::Colors;
}

}  // namespace

void ReadBmp(TStream& stream, TIEBitmap& bitmap, int64_t blockSize, TIOParamsVals& params, TIOProgressRecord& progress,
             bool preview, bool noFileHeader, std::unique_ptr<TIEMask>& alphaMask, bool ignoreAlpha) {
  TIEBoundedReader in(stream);
  BmpInfo info;
  int64_t dataOffset = 0;
  std::string fault;
  if (!ReadHeaders(in, blockSize, noFileHeader, params, info, dataOffset, fault) ||
      (dataOffset > 0 && !in.SeekTo(dataOffset))) {
    progress.Abort(in.FailureKind(), in.Ok() ? fault : "");
    return;
  }
  const int64_t dataStart = in.Offset();
  // Run-length data size: what the block leaves, else the header's field,
  // never more than the stream holds.
  int64_t rleSize = blockSize > 0 ? blockSize - dataStart : int64_t(info.imageSize);
  const int64_t available = in.Remaining();
  if (rleSize <= 0 || rleSize > available) rleSize = available;

  params.Width = int32_t(std::clamp<int64_t>(info.width, INT32_MIN, INT32_MAX));
  params.Height = int32_t(std::min<int64_t>(info.height, INT32_MAX));
  const bool native = params.IsNativePixelFormat;
  switch (info.bits) {
    case 1:
      params.BitsPerSample = 1;
      params.SamplesPerPixel = 1;
      break;
    case 4:
      params.BitsPerSample = 4;
      params.SamplesPerPixel = 1;
      break;
    case 8:
      params.BitsPerSample = 8;
      params.SamplesPerPixel = 1;
      break;
    case 16:
      params.BitsPerSample = 5;
      params.SamplesPerPixel = 3;
      break;
    case 24:
      params.BitsPerSample = 8;
      params.SamplesPerPixel = 3;
      break;
    case 32:
      params.BitsPerSample = 8;
      params.SamplesPerPixel = 4;
      break;
    default:
      break;
  }
  if (!CompressionSupported(info)) {
    TIEAbortKind kind;
    const std::string text = UnreadLayoutText(info, kind);
    progress.Abort(kind, text);
    return;
  }
  if (info.width <= 0 || info.height <= 0) {
    progress.Abort(iearDamaged, "a size of " + std::to_string(info.width) + " x " + std::to_string(info.height) +
                                    " pixels in its header");
    return;
  }
  if (info.width > kMaxImageSide || info.height > kMaxImageSide) {
    AbortPictureTooLarge(progress, info.width, info.height);
    return;
  }
  if (preview) return;

  const int32_t width = int32_t(info.width), height = int32_t(info.height);
  const OneBitMode oneBit = info.bits == 1 ? OneBitModeOf(info) : OneBitMode::Plain;
  TIEPixelFormat pf = ie24RGB;
  if (info.bits == 1 && oneBit != OneBitMode::Colors) pf = ie1g;
  if ((info.bits == 1 || info.bits == 4 || info.bits == 8) && native && pf != ie1g) pf = ie8p;

  const bool rle = info.compression == kBiRle4 || info.compression == kBiRle8 ||
                   (info.os2 && info.compression == kOs2Rle24 && info.bits == 24);
  const int64_t fileRowLen = CalcRowLen64(width, info.bits, 32);
  // The rows a file claims must be backed by its data: run-length data by
  // its bytes at most kMaxRlePixelsPerByte pixels each, stored rows by at
  // least 1/kMinDataFraction of them (a cut file keeps what it holds).
  const int64_t pixels = int64_t(width) * height;
  const bool justified = rle ? ClaimJustified(pixels, rleSize, kMaxRlePixelsPerByte)
                             : ClaimJustified(fileRowLen * height, available, kMinDataFraction);
  if (!justified) {
    progress.Abort(iearTruncated);
    return;
  }
  std::unique_ptr<uint8_t[]> rleData;
  if (rle) {
    rleData = ReadRleData(in, rleSize, progress);
    if (!rleData) return;
    // A large picture is made only when its runs draw a fair part of it,
    // and leave at most kMaxUnreachedBytes of it undrawn (the rule of every
    // reader whose data may reach only a part of its picture): a few
    // kilobytes of end-of-line pairs under 10000 x 10000 pixels draw none,
    // and runs over a 64th of 16000 x 16000 pixels leave 750 MB unreached.
    const int64_t bits = PixelFormatBits(pf);
    if (!DeliveryJustifies(pixels, 0, bits)) {
      const int64_t drawn = RlePixelsDrawn(rleData.get(), size_t(rleSize), info.bits, width, height, progress);
      if (progress.IsAborting()) return;
      if (!DeliveryJustifies(pixels, drawn, bits)) {
        progress.Abort(iearTooLarge, "it is " + std::to_string(width) + " x " + std::to_string(height) +
                                         " pixels, of which its runs draw only " + std::to_string(drawn));
        return;
      }
    }
  }
  // Run-length data leave the pixels they skip zero, and a cut file or a
  // stopped load the rows it never reached: a fresh picture is zero
  // already and is not cleared again.
  if (!bitmap.AllocateCleared(width, height, pf)) {
    progress.Abort(iearTooLarge);
    return;
  }
  if (pf == ie8p) {
    for (int32_t i = 0; i < 256; ++i) bitmap.SetPaletteEntry(i, info.table[size_t(i)]);
    bitmap.QuantizerColors = info.bits == 4 ? 16 : info.bits == 1 ? 2 : 256;
  }
  progress.PerUnit = 100.0 / height;
  auto bitmapRow = [&](int32_t r) { return info.topDown ? r : height - 1 - r; };

  // Indices past a short table are damage (they read black).
  const bool shortTable = info.bits <= 8 && info.tableCount < (1 << info.bits);
  uint8_t largest = 0;
  auto warnDamage = [&] {
    if (progress.IsAborting()) return;
    if (!info.damage.empty())
      progress.Warn(iearDamaged, info.damage);
    else if (shortTable && largest >= info.tableCount)
      progress.Warn(iearDamaged, "has pixels whose colour index lies past its palette");
  };
  if (rle) {
    bool outside = false;
    const bool complete = DecodeRle(rleData.get(), size_t(rleSize), info.bits, bitmap, info.topDown, pf == ie8p,
                                    info.table, progress, outside, largest);
    // The data ends before its end-of-bitmap pair and its last row.
    if (!complete || !in.Ok())
      progress.Abort(iearTruncated);
    else if (outside && !progress.IsAborting())
      progress.Warn(iearDamaged, "has runs past the edge of its picture, which were left out");
    warnDamage();
    bitmap.ReleaseMappedRows();
    return;
  }

  const bool plain32 = info.bits == 32 && PlainByteOrder32(info);
  const bool wantAlpha = info.bits == 32 && !ignoreAlpha && (plain32 || info.alphaMask != 0);
  if (wantAlpha) {
    if (!alphaMask) alphaMask = std::make_unique<TIEMask>();
    if (!alphaMask->AllocateBits(width, height, 8)) {
      alphaMask.reset();
      progress.Abort(iearTooLarge);
      return;
    }
  }
  const FieldShift alphaField = MakeFieldShift(info.alphaMask);
  const std::array<FieldShift, 3> fields =
      info.compression == kBiBitfields
          ? std::array<FieldShift, 3>{MakeFieldShift(info.masks[0]), MakeFieldShift(info.masks[1]),
                                      MakeFieldShift(info.masks[2])}
          : std::array<FieldShift, 3>{MakeFieldShift(0x7C00), MakeFieldShift(0x3E0), MakeFieldShift(0x1F)};
  // File rows are read into `row`, plus slack so that the kernels may read
  // a little past the row's end; 24-bit rows go straight into the bitmap.
  std::vector<uint8_t> row(size_t(fileRowLen) + 32);
  std::vector<uint8_t> indices(info.bits <= 4 ? size_t(width) : 0);
  bool alphaZero = true, alphaFull = true;
  int32_t r = 0;
  for (; r < height; ++r) {
    progress.ReportRow(r);
    if (progress.IsAborting()) break;
    uint8_t* dst = static_cast<uint8_t*>(bitmap.GetScanline(bitmapRow(r)));
    uint8_t* src = (info.bits == 24 && bitmap.RowLen >= fileRowLen) ? dst : row.data();
    // A short read zero-fills the rest of the row; the later rows are zero.
    const int64_t got = in.ReadUpTo(src, fileRowLen);
    if (got < fileRowLen) progress.Abort(iearTruncated);
    if (shortTable) largest = std::max(largest, LargestIndex(src, width, info.bits));
    switch (info.bits) {
      case 1:
        if (pf == ie1g) {
          Row1To1(src, dst, (width + 7) / 8, oneBit == OneBitMode::Inverted);
        } else {
          Row1ToIndex(src, pf == ie8p ? dst : indices.data(), width);
          if (pf == ie24RGB) IndexRowToRGB(indices.data(), dst, width, info.table);
        }
        break;
      case 4:
        Row4ToIndex(src, pf == ie8p ? dst : indices.data(), width);
        if (pf == ie24RGB) IndexRowToRGB(indices.data(), dst, width, info.table);
        break;
      case 8:
        if (pf == ie8p)
          std::memcpy(dst, src, size_t(width));
        else
          IndexRowToRGB(src, dst, width, info.table);
        break;
      case 16:
        Row16ToRGB(src, dst, width, fields);
        break;
      case 24:
        if (src != dst) std::memcpy(dst, src, size_t(width) * 3);
        break;
      case 32: {
        uint8_t* a = wantAlpha ? alphaMask->Scanline(bitmapRow(r)) : nullptr;
        if (plain32)
          Row32ToRGB(src, dst, a, width, alphaZero, alphaFull);
        else
          Row32FieldsToRGB(src, dst, a, width, fields, alphaField, alphaZero, alphaFull);
        break;
      }
    }
    if (got < fileRowLen) {
      ++r;
      break;
    }
  }
  bitmap.ReleaseMappedRows();
  if (wantAlpha && (alphaZero || alphaFull)) alphaMask.reset();
  warnDamage();
}

// --- writing ---

void BmpEncodeRleRow(std::span<const uint8_t> idx, int32_t bits, std::vector<uint8_t>& out) {
  const int32_t width = int32_t(idx.size());
  auto flushLiteral = [&](int32_t from, int32_t to) {
    while (from < to) {
      const int32_t n = std::min(255, to - from);
      if (n == 1) {
        out.push_back(1);
        out.push_back(bits == 8 ? idx[size_t(from)] : uint8_t(idx[size_t(from)] << 4));
      } else if (n == 2) {
        if (bits == 8) {
          out.insert(out.end(), {1, idx[size_t(from)], 1, idx[size_t(from) + 1]});
        } else {
          out.push_back(2);
          out.push_back(uint8_t((idx[size_t(from)] << 4) | (idx[size_t(from) + 1] & 0x0F)));
        }
      } else {
        out.push_back(0);
        out.push_back(uint8_t(n));
        size_t bytes = 0;
        if (bits == 8) {
          out.insert(out.end(), idx.begin() + from, idx.begin() + from + n);
          bytes = size_t(n);
        } else {
          for (int32_t k = 0; k < n; k += 2) {
            const uint8_t hi = uint8_t(idx[size_t(from + k)] << 4);
            const uint8_t lo = k + 1 < n ? (idx[size_t(from + k + 1)] & 0x0F) : 0;
            out.push_back(hi | lo);
          }
          bytes = size_t(n + 1) / 2;
        }
        if (bytes & 1) out.push_back(0);
      }
      from += n;
    }
  };
  int32_t literal = 0, i = 0;
  while (i < width) {
    if (i - literal > 255) {
      flushLiteral(literal, i);
      literal = i;
    }
    if (i + 1 < width && idx[size_t(i)] == idx[size_t(i) + 1]) {
      flushLiteral(literal, i);
      int32_t j = i + 2;
      while (j < width && idx[size_t(j)] == idx[size_t(i)] && j - i < 255) ++j;
      const uint8_t c = idx[size_t(i)];
      out.push_back(uint8_t(j - i));
      out.push_back(bits == 8 ? c : uint8_t((c << 4) | (c & 0x0F)));
      literal = i = j;
    } else {
      ++i;
    }
  }
  flushLiteral(literal, width);
  out.push_back(0);
  out.push_back(0);
}

namespace {

// Collects rows and hands them to the stream in large writes.
class ChunkWriter {
 public:
  ChunkWriter(TStream& s, TIOProgressRecord& p) : stream_(s), progress_(p) { buf_.reserve(kChunk); }
  void Put(const void* data, size_t n) {
    const auto* b = static_cast<const uint8_t*>(data);
    if (buf_.size() + n > kChunk) Flush();
    if (n >= kChunk) {
      WriteOrAbort(stream_, progress_, b, int64_t(n));
      return;
    }
    buf_.insert(buf_.end(), b, b + n);
  }
  void Flush() {
    if (!buf_.empty()) WriteOrAbort(stream_, progress_, buf_.data(), int64_t(buf_.size()));
    buf_.clear();
  }

 private:
  static constexpr size_t kChunk = 1 << 18;
  TStream& stream_;
  TIOProgressRecord& progress_;
  std::vector<uint8_t> buf_;
};

void PutHeaders(uint8_t* fh, uint8_t* ih, int32_t headerSize, int32_t width, int32_t height, int32_t bits,
                uint32_t compression, const TIOParamsVals& params, int64_t fileSize, int64_t dataOffset,
                int64_t imageSize) {
  PutLe16(fh, kBmpType);
  PutLe32(fh + 2, uint32_t(fileSize));
  PutLe32(fh + 10, uint32_t(dataOffset));
  PutLe32(ih, uint32_t(headerSize));
  if (headerSize == 12) {
    PutLe16(ih + 4, uint16_t(width));
    PutLe16(ih + 6, uint16_t(height));
    PutLe16(ih + 8, 1);
    PutLe16(ih + 10, uint16_t(bits));
    return;
  }
  PutLe32(ih + 4, uint32_t(width));
  PutLe32(ih + 8, uint32_t(height));
  PutLe16(ih + 12, 1);
  PutLe16(ih + 14, uint16_t(bits));
  PutLe32(ih + 16, compression);
  PutLe32(ih + 20, uint32_t(imageSize));
  PutLe32(ih + 24, uint32_t(PixelsPerMetreFromDpi(params.DpiX)));
  PutLe32(ih + 28, uint32_t(PixelsPerMetreFromDpi(params.DpiY)));
  const int32_t tableBits = std::min(bits, 24);
  PutLe32(ih + 32, bits <= 8 ? (1u << bits) : 0);
  PutLe32(ih + 36, bits == 32 ? 1u : (1u << tableBits));
}

}  // namespace

void WriteBmp(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool useAlpha, TIOProgressRecord& progress) {
  if (bitmap.IsEmpty()) {
    progress.Abort(iearDamaged);
    return;
  }
  int32_t bits = 24;
  if (params.BitsPerSample == 1 || params.BitsPerSample == 4)
    bits = params.BitsPerSample;
  else if (params.SamplesPerPixel == 1)
    bits = 8;
  else if (bitmap.HasAlphaChannel())
    bits = 32;
  const int32_t width = bitmap.Width, height = bitmap.Height;
  const bool core = params.BMP_Version == 2;
  // The 12-byte header stores 16-bit sizes; a larger picture would be cut.
  if (core && (width > 0xFFFF || height > 0xFFFF)) {
    progress.Abort(iearTooLarge);
    return;
  }
  const int32_t headerSize = core ? 12 : params.BMP_Version == 3 ? 64 : 40;
  const bool rle = !core && params.BMP_Compression == 1 && (bits == 4 || bits == 8);
  const uint32_t compression = rle ? (bits == 4 ? kBiRle4 : kBiRle8) : kBiRgb;

  const int64_t start = stream.Position();
  std::vector<uint8_t> fh(kFileHeaderSize, 0), ih(size_t(headerSize), 0);
  PutHeaders(fh.data(), ih.data(), headerSize, width, height, 0, compression, params, 0, 0, 0);
  ChunkWriter out(stream, progress);
  out.Put(fh.data(), fh.size());
  out.Put(ih.data(), ih.size());

  progress.PerUnit = 100.0 / height;
  const int64_t rowLen = CalcRowLen64(width, bits, 32);
  std::vector<uint8_t> line(size_t(rowLen), 0);
  std::unique_ptr<TIEBitmap> copy;
  auto convertedCopy = [&](TIEPixelFormat pf) -> TIEBitmap* {
    copy = std::make_unique<TIEBitmap>();
    if (!copy->Assign(bitmap) || !copy->SetPixelFormat(pf)) return nullptr;
    return copy.get();
  };
  auto putTable = [&](const TRGB* colors, int32_t count) {
    params.ColorMap.assign(colors, colors + count);
    params.ColorMapCount = count;
    for (int32_t i = 0; i < count; ++i) {
      const uint8_t e[4] = {colors[i].b, colors[i].g, colors[i].r, 0};
      out.Put(e, core ? 3 : 4);
    }
  };
  int64_t pixelStart = 0;

  if (bits == 4 || bits == 8) {
    TIEBitmap* src = &bitmap;
    const bool ownIndices = bitmap.PixelFormat == ie8p && (bits == 8 || bitmap.GetPaletteLength() <= 16);
    if (!ownIndices && bitmap.PixelFormat != ie24RGB) src = convertedCopy(ie24RGB);
    if (!src) {
      progress.Abort(iearTooLarge);
      return;
    }
    std::array<TRGB, 256> palette{};
    const int32_t ncol = 1 << bits;
    std::unique_ptr<TIEQuantizer> quantizer;
    try {
      quantizer = std::make_unique<TIEQuantizer>(*src, std::span<TRGB>(palette.data(), size_t(ncol)), ncol);
    } catch (const std::bad_alloc&) {
      progress.Abort(iearTooLarge);
      return;
    }
    putTable(palette.data(), ncol);
    out.Flush();
    pixelStart = stream.Position();
    std::vector<uint8_t> idx(static_cast<size_t>(width));
    std::vector<uint8_t> coded;
    for (int32_t y = height - 1; y >= 0; --y) {
      progress.ReportRow(height - 1 - y);
      if (progress.IsAborting()) break;
      const uint8_t* s = static_cast<const uint8_t*>(src->GetScanline(y));
      if (ownIndices)
        std::memcpy(idx.data(), s, size_t(width));
      else
        quantizer->RGBIndexRow(s, idx.data(), width);
      if (bits == 4)
        for (auto& v : idx) v &= 0x0F;
      if (rle) {
        coded.clear();
        BmpEncodeRleRow(idx, bits, coded);
        out.Put(coded.data(), coded.size());
      } else {
        std::fill(line.begin(), line.end(), 0);
        if (bits == 8)
          std::memcpy(line.data(), idx.data(), size_t(width));
        else
          for (int32_t x = 0; x < width; ++x) line[size_t(x) >> 1] |= uint8_t(idx[size_t(x)] << ((x & 1) ? 0 : 4));
        out.Put(line.data(), line.size());
      }
    }
    if (rle) {
      const uint8_t eob[2] = {0, 1};
      out.Put(eob, 2);
    }
  } else if (bits == 1) {
    TIEBitmap* src = &bitmap;
    TRGB colors[2] = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
    if (bitmap.PixelFormat != ie1g) {
      copy = ConvertTwoColorsTo1Bit(bitmap, colors[0], colors[1]);
      if (copy) {
        src = copy.get();
      } else {
        colors[0] = TRGB{0, 0, 0};
        colors[1] = TRGB{255, 255, 255};
        src = convertedCopy(ie1g);
      }
    }
    if (!src) {
      progress.Abort(iearTooLarge);
      return;
    }
    putTable(colors, 2);
    out.Flush();
    pixelStart = stream.Position();
    const size_t used = size_t((width + 7) / 8);
    for (int32_t y = height - 1; y >= 0; --y) {
      progress.ReportRow(height - 1 - y);
      if (progress.IsAborting()) break;
      std::memcpy(line.data(), src->GetScanline(y), used);
      out.Put(line.data(), line.size());
    }
  } else {
    TIEBitmap* src = bitmap.PixelFormat == ie24RGB ? &bitmap : convertedCopy(ie24RGB);
    if (!src) {
      progress.Abort(iearTooLarge);
      return;
    }
    out.Flush();
    pixelStart = stream.Position();
    TIEBitmap* alpha = (bits == 32 && useAlpha) ? bitmap.AlphaChannel.get() : nullptr;
    for (int32_t y = height - 1; y >= 0; --y) {
      progress.ReportRow(height - 1 - y);
      if (progress.IsAborting()) break;
      const uint8_t* s = static_cast<const uint8_t*>(src->GetScanline(y));
      if (bits == 24) {
        out.Put(s, size_t(rowLen));  // the buffer's rows are padded to 32 bits too
        continue;
      }
      const uint8_t* a = alpha ? static_cast<const uint8_t*>(alpha->GetScanline(y)) : nullptr;
      for (int32_t x = 0; x < width; ++x) {
        uint8_t* d = line.data() + 4 * int64_t(x);
        d[0] = s[3 * x];
        d[1] = s[3 * x + 1];
        d[2] = s[3 * x + 2];
        d[3] = a ? a[x] : 255;
      }
      out.Put(line.data(), line.size());
    }
  }
  out.Flush();
  bitmap.ReleaseMappedRows();
  if (progress.IsAborting()) return;

  const int64_t end = stream.Position();
  PutHeaders(fh.data(), ih.data(), headerSize, width, height, bits, compression, params, end - start,
             pixelStart - start, end - pixelStart);
  stream.SetPosition(start);
  WriteOrAbort(stream, progress, fh.data(), int64_t(fh.size()));
  WriteOrAbort(stream, progress, ih.data(), int64_t(ih.size()));
  stream.SetPosition(end);
}

bool ReadPackedDib(const uint8_t* dib, size_t size, TIEBitmap& bitmap) {
  TIEMemStream stream(dib, int64_t(size));
  TIOParamsVals params;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TIEMask> alpha;
  ReadBmp(stream, bitmap, int64_t(size), params, progress, false, true, alpha, true);
  return !aborting;
}

std::vector<uint8_t> WritePackedDib(TIEBitmap& bitmap, TIOParamsVals& params) {
  TMemoryStream out;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  WriteBmp(out, bitmap, params, false, progress);
  constexpr int64_t kFileHeaderSize = 14;
  if (aborting || out.GetSize() <= kFileHeaderSize) return {};
  return std::vector<uint8_t>(out.Memory() + kFileHeaderSize, out.Memory() + out.GetSize());
}
