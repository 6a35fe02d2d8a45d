/*
 * Converts between TIEBitmap pictures and packed DIBs, adds and removes the BMP file header, and
 * draws pictures on a canvas by way of DIBs. Reading runs through ParseHeader, which checks the
 * header and fills a DIBLayout, then ParseDIB, which checks that the rows fit, then FillRows,
 * which relies on both checks and writes ie1g or ie24RGB rows. YUV frames branch off in
 * CopyDIBToIEBitmap and are converted by FillYUV. Writing goes through _CopyBitmaptoDIBEx, whose
 * blocks PrintPict and RenderToCanvas pass on to _DIBDrawTo.
 */
#include "imagemodel/iedib.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "imagemodel/ieaccessscope.h"
#include "imagemodel/iedebuglog.h"
#include "imagemodel/iedibbitmap.h"
#include "imagemodel/iemask.h"
#include "imagemodel/ierender.h"
#include "imagemodel/ieresample_fast.h"
#include "platform/dibsection.h"

namespace {

constexpr int64_t kHeaderSize = 40;
// The compression code of uncompressed pixels whose channel masks are given in the block.
constexpr uint32_t kBiBitFields = 3;
// A BMP file is these 14 bytes followed by a packed DIB.
constexpr int64_t kFileHeaderSize = 14;

// The fields are put together byte by byte, so the pointer needs no alignment and the host's byte
// order plays no part.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// --- writing ---

int32_t PelsPerMeter(int32_t dpi) {
  // Clamped while still a double, because converting an out-of-range double to int32_t is
  // undefined. 300 dpi gives 11811.02, stored as 11811.
  return int32_t(std::clamp(std::trunc(dpi * 39.3700787), -2147483648.0, 2147483647.0));
}

// The header of a DIB written here.
void WriteHeader(uint8_t* p, int32_t width, int32_t height, int32_t bitCount, int32_t dpiX, int32_t dpiY) {
  Put32(p, 40);
  Put32(p + 4, uint32_t(width));
  // A positive height declares the rows bottom-up, the order in which _CopyBitmaptoDIBEx lays them
  // out.
  Put32(p + 8, uint32_t(height));
  Put16(p + 12, 1);
  Put16(p + 14, uint32_t(bitCount));
  Put32(p + 16, 0);  // uncompressed
  // The image size may stay 0 for uncompressed rows, since it follows from the dimensions.
  Put32(p + 20, 0);
  Put32(p + 24, uint32_t(PelsPerMeter(dpiX)));
  Put32(p + 28, uint32_t(PelsPerMeter(dpiY)));
  // No colour count means the full table of the depth: 2 entries for 1 bit and 256 for 8 bits,
  // just what _CopyBitmaptoDIBEx reserves.
  Put32(p + 32, 0);
  Put32(p + 36, 0);
}

// --- reading ---

// What a packed DIB's header says, checked against the data it came with.
struct DIBLayout {
  int32_t width = 0;
  int32_t height = 0;  // rows (positive)
  bool topDown = false;
  int32_t bitCount = 0;
  uint32_t compression = 0;
  uint32_t masks[3] = {0, 0, 0};    // red, green, blue for 16 and 32 bits
  const uint8_t* colors = nullptr;  // colour table: blue, green, red, reserved
  // Entries TableColor may look up; 0 above 8 bits even when the block carries a table.
  int64_t colorCount = 0;
  // Set by ParseDIB, not by ParseHeader. Like colors it points into the caller's data, so a layout
  // must not outlive the spans it was parsed from.
  const uint8_t* pixels = nullptr;
  int64_t rowLen = 0;
};

// The header part of a DIB: header, bit-field masks after a 40-byte header,
// colour table. Answers its byte length, or -1 when the block is not a DIB
// this reader takes.
int64_t ParseHeader(std::span<const uint8_t> dib, DIBLayout& l) {
  // Must come first: the fixed fields below are read without further length checks.
  if (int64_t(dib.size()) < kHeaderSize) return -1;
  const uint8_t* p = dib.data();
  // Held in 64 bits so that a huge unsigned size stays positive and fails the comparison below.
  const int64_t headerSize = Get32(p);
  if (headerSize < kHeaderSize || headerSize > int64_t(dib.size())) return -1;
  const int32_t w = int32_t(Get32(p + 4)), h = int32_t(Get32(p + 8));
  l.bitCount = Get16(p + 14);
  l.compression = Get32(p + 16);
  const uint32_t clrUsed = Get32(p + 32);
  // INT32_MIN is turned away before std::abs, which cannot represent its positive value. The bound
  // on both sides also keeps later size arithmetic within 64 bits.
  if (w <= 0 || w > kMaxImageSide || h == 0 || h == INT32_MIN || std::abs(h) > kMaxImageSide) return -1;
  l.width = w;
  l.height = std::abs(h);
  // A negative height marks a DIB whose first stored row is the top one.
  l.topDown = h < 0;
  switch (l.bitCount) {
    case 1:
    case 4:
    case 8:
    case 24:
      if (l.compression != 0) return -1;  // run-length data is declined
      break;
    case 16:
    case 32:
      if (l.compression != 0 && l.compression != kBiBitFields) return -1;
      break;
    default:
      return -1;
  }
  int64_t offset = headerSize;
  if (l.compression == kBiBitFields) {
    // The masks follow a 40-byte header; the later headers hold them at
    // the same place inside.
    if (int64_t(dib.size()) < kHeaderSize + 12) return -1;
    for (int i = 0; i < 3; ++i) l.masks[i] = Get32(p + 40 + 4 * i);
    if (headerSize == kHeaderSize) offset += 12;
  } else if (l.bitCount == 16) {
    // 16-bit pixels without masks are 5-5-5: red in bits 10-14, green in 5-9, blue in 0-4.
    l.masks[0] = 0x7C00;
    l.masks[1] = 0x03E0;
    l.masks[2] = 0x001F;
  }
  if (clrUsed > (uint32_t(1) << 24)) return -1;
  // The table holds biClrUsed entries (all 2^n of an n-bit depth when 0);
  // a depth above 8 bits indexes none of them.
  const int64_t tableEntries = l.bitCount <= 8 ? (clrUsed ? int64_t(clrUsed) : int64_t(1) << l.bitCount) : clrUsed;
  // The table may be longer than the depth can index. An 8-bit DIB that declares 300 colours has
  // 1200 table bytes to skip, but only 256 entries count for lookups.
  l.colorCount = l.bitCount <= 8 ? std::min<int64_t>(tableEntries, int64_t(1) << l.bitCount) : 0;
  const int64_t tableBytes = 4 * tableEntries;
  l.colors = p + offset;
  offset += tableBytes;
  // TableColor reads entries without looking at the block's end, so a table that runs past it has
  // to be declined here.
  if (offset > int64_t(dib.size())) return -1;
  l.rowLen = CalcRowLen64(l.width, l.bitCount, 32);
  return offset;
}

// Parses a whole DIB: header, and rows in `bits` or after the header.
bool ParseDIB(std::span<const uint8_t> dib, std::span<const uint8_t> bits, DIBLayout& l) {
  const int64_t offset = ParseHeader(dib, l);
  if (offset < 0) return false;
  // Rows passed separately win; otherwise they start right behind the colour table.
  std::span<const uint8_t> rows = bits.empty() ? dib.subspan(size_t(offset)) : bits;
  const int64_t need = CheckedMul(l.rowLen, l.height);
  // FillRows reads whole rows with no bounds checks of its own and depends on this test. A
  // negative product is refused like one that is too large.
  if (need < 0 || need > int64_t(rows.size())) return false;
  l.pixels = rows.data();
  return true;
}

const uint8_t* SourceRow(const DIBLayout& l, int64_t bufferRow) {
  // In a bottom-up DIB of 10 rows, buffer row 0 is stored row 9.
  const int64_t r = l.topDown ? bufferRow : l.height - 1 - bufferRow;
  return l.pixels + r * l.rowLen;
}

TRGB TableColor(const DIBLayout& l, int64_t index) {
  if (index >= l.colorCount) return TRGB{};  // indices past the table draw black
  const uint8_t* c = l.colors + 4 * index;
  return TRGB{c[0], c[1], c[2]};
}

// One channel of a bit-field pixel scaled to 8 bits (low bits zero).
struct Channel {
  uint32_t mask = 0;
  int shift = 0;  // of the mask's lowest bit
  int width = 0;
  uint8_t operator()(uint32_t p) const {
    // A channel without a mask reads as 0.
    if (!mask) return 0;
    const uint32_t v = (p & mask) >> shift;
    // Narrow channels are shifted up and wide ones lose their low bits: 5-bit 31 becomes 248,
    // 10-bit 1023 becomes 255.
    return uint8_t(width >= 8 ? v >> (width - 8) : v << (8 - width));
  }
};
Channel MakeChannel(uint32_t mask) {
  Channel c;
  c.mask = mask;
  // __builtin_ctz is undefined for 0, so an empty mask leaves here with shift and width 0.
  if (!mask) return c;
  c.shift = __builtin_ctz(mask);
  // The width of the mask's lowest run of set bits.
  c.width = BitFieldWidth(mask >> c.shift);
  // Bits above the lowest run are dropped, so a masked value fits in width bits. A 32-bit run is
  // handled apart because shifting a 32-bit value by 32 is undefined. For 0x7C00 the shift is 10,
  // the width 5 and the mask stays 0x7C00.
  c.mask = ((c.width >= 32 ? 0xFFFFFFFFu : ((uint32_t(1) << c.width) - 1))) << c.shift;
  return c;
}

// Expects `out` already allocated at the layout's size, as ie1g for 1-bit DIBs and ie24RGB for the
// other depths. Rows come out top-down whichever way the DIB stores them.
void FillRows(const DIBLayout& l, TIEBitmap& out) {
  TIEAccessScope scope(out, ieaWrite);
  const int32_t w = l.width;
  const Channel red = MakeChannel(l.masks[0]), green = MakeChannel(l.masks[1]), blue = MakeChannel(l.masks[2]);
  // A 1-bit DIB whose first colour is the brighter is stored inverted
  // against ie1g's 1 = white.
  bool invert = false;
  // A table with fewer than two entries gives nothing to compare, so such bits are taken as they
  // are.
  if (l.bitCount == 1 && l.colorCount == 2) {
    const TRGB c0 = TableColor(l, 0), c1 = TableColor(l, 1);
    invert = GrayLevel(c0) > GrayLevel(c1);
  }
  for (int64_t y = 0; y < l.height; ++y) {
    const uint8_t* s = SourceRow(l, y);
    uint8_t* d = static_cast<uint8_t*>(out.GetScanlineForWrite(int32_t(y)));
    if (!d) continue;
    switch (l.bitCount) {
      case 1: {
        // The bitmap's rows may be padded differently from the DIB's 32-bit rows, so only the
        // length common to both is copied.
        const int64_t n = std::min<int64_t>(out.RowLen, l.rowLen);
        std::memcpy(d, s, size_t(n));
        // This flips the padding bits too, so it has to come before they are cleared. For w = 10
        // the mask 0xFF00 >> 2 ends in the byte 0xC0, which keeps the two leftmost bits of byte 1.
        if (invert) InvertBytes(d, n);
        // Bits past the width stay clear.
        if (w & 7) d[w >> 3] &= uint8_t(0xFF00 >> (w & 7));
        break;
      }
      case 4:
        for (int32_t x = 0; x < w; ++x) {
          // Two pixels share a byte, the left one in the high four bits.
          const uint8_t b = s[x >> 1];
          const TRGB c = TableColor(l, (x & 1) ? (b & 15) : (b >> 4));
          std::memcpy(d + 3 * int64_t(x), &c, 3);
        }
        break;
      case 8:
        for (int32_t x = 0; x < w; ++x) {
          const TRGB c = TableColor(l, s[x]);
          std::memcpy(d + 3 * int64_t(x), &c, 3);
        }
        break;
      case 16:
        for (int32_t x = 0; x < w; ++x) {
          const uint32_t p = Get16(s + 2 * int64_t(x));
          uint8_t* q = d + 3 * int64_t(x);
          // ie24RGB stores blue first, so the channels are written in reverse of the mask order.
          q[0] = blue(p);
          q[1] = green(p);
          q[2] = red(p);
        }
        break;
      case 24:
        // Only the pixel bytes are copied; the padding of either row is left out.
        std::memcpy(d, s, size_t(3) * size_t(w));
        break;
      case 32:
        // Bit-field masks are not examined: blue, green, red, unused.
        for (int32_t x = 0; x < w; ++x) std::memcpy(d + 3 * int64_t(x), s + 4 * int64_t(x), 3);
        break;
    }
  }
}

// --- YUV frames (video capture DIBs) ---

constexpr uint32_t FourCC(const char (&c)[5]) {
  // The first character goes to the lowest byte, as Get32 reads it from the header: "YUY2" is
  // 0x32595559. The casts to uint8_t keep characters above 127 from spreading sign bits.
  return uint32_t(uint8_t(c[0])) | (uint32_t(uint8_t(c[1])) << 8) | (uint32_t(uint8_t(c[2])) << 16) |
         (uint32_t(uint8_t(c[3])) << 24);
}

// One packed YUV layout: the byte of each pixel's Y, U and V in its unit.
struct PackedYUV {
  uint32_t code;
  int unitPixels;
  int unitBytes;
  bool bottomUp;  // the first row is the picture's bottom row
  // Indexed by the pixel's place in the unit; entries from unitPixels on are unused. In UYVY
  // pixels 0 and 1 take their luma from bytes 1 and 3 and share U in byte 0 and V in byte 2.
  uint8_t y[8], u[8], v[8];
};

// IsYUVCode, YUVFrameBytes and FillYUV all search this table, so a further layout of whole-byte
// samples needs only an entry here, with at most 8 pixels per unit. Y211 repeats luma as well:
// four pixels share two Y bytes.
constexpr PackedYUV kPacked[] = {
    {FourCC("UYVY"), 2, 4, false, {1, 3}, {0, 0}, {2, 2}},
    {FourCC("UYNV"), 2, 4, false, {1, 3}, {0, 0}, {2, 2}},
    {FourCC("cyuv"), 2, 4, true, {1, 3}, {0, 0}, {2, 2}},
    {FourCC("YUY2"), 2, 4, false, {0, 2}, {1, 1}, {3, 3}},
    {FourCC("YUNV"), 2, 4, false, {0, 2}, {1, 1}, {3, 3}},
    {FourCC("YVYU"), 2, 4, false, {0, 2}, {3, 3}, {1, 1}},
    {FourCC("IYU1"), 4, 6, false, {1, 2, 4, 5}, {0, 0, 0, 0}, {3, 3, 3, 3}},
    {FourCC("IYU2"), 1, 3, false, {1}, {0}, {2}},
    {FourCC("Y41P"), 8, 12, true, {1, 3, 5, 7, 8, 9, 10, 11}, {0, 0, 0, 0, 4, 4, 4, 4}, {2, 2, 2, 2, 6, 6, 6, 6}},
    {FourCC("Y211"), 4, 4, false, {0, 0, 2, 2}, {1, 1, 1, 1}, {3, 3, 3, 3}},
};

// Planar layouts: a Y plane, then two chroma planes subsampled by `sub` on
// both axes, V first or U first.
struct PlanarYUV {
  uint32_t code;
  int sub;
  bool vFirst;
};
constexpr PlanarYUV kPlanar[] = {
    {FourCC("YV12"), 2, true}, {FourCC("I420"), 2, false}, {FourCC("IYUV"), 2, false}, {FourCC("YVU9"), 4, true}};
// Kept out of the tables because its samples are bit fields within a 32-bit word, not whole bytes.
constexpr uint32_t kCLJR = FourCC("CLJR");

// Clamped before the cast, since the formulas below leave 0..255 for many inputs and converting
// such a double to uint8_t is undefined.
uint8_t YUVChannel(double v) { return uint8_t(std::clamp(std::nearbyint(v), 0.0, 255.0)); }

void YUVToRGBPixel(int32_t y, int32_t u, int32_t v, uint8_t* bgr) {
  // Luma runs from 16 (black) to 235 (white) and chroma is neutral at 128. With u = v = 128, y =
  // 16 gives 0 and y = 235 gives 254.9, rounded to 255.
  const double l = 1.164 * (y - 16);
  bgr[0] = YUVChannel(l + 2.018 * (u - 128));
  bgr[1] = YUVChannel(l - 0.813 * (v - 128) - 0.391 * (u - 128));
  bgr[2] = YUVChannel(l + 1.596 * (v - 128));
}

bool IsYUVCode(uint32_t code) {
  if (code == kCLJR) return true;
  for (const PackedYUV& p : kPacked)
    if (p.code == code) return true;
  for (const PlanarYUV& p : kPlanar)
    if (p.code == code) return true;
  return false;
}

// The bytes a YUV frame of w x h pixels takes; -1 for an unknown code.
int64_t YUVFrameBytes(uint32_t code, int64_t w, int64_t h) {
  // A partial unit at the row's end takes a whole unit's bytes: YUY2 at width 5 needs 3 units, 12
  // bytes per row. The result must agree with the strides in FillYUV.
  for (const PackedYUV& p : kPacked)
    if (p.code == code) return CheckedMul((w + p.unitPixels - 1) / p.unitPixels * p.unitBytes, h);
  if (code == kCLJR) return CheckedMul((w + 3) / 4 * 4, h);
  // Chroma sizes round down, so a 5 x 5 YV12 frame takes 25 + 2 * 2 * 2 = 33 bytes. The caller has
  // already limited both sides to kMaxImageSide, which keeps this sum far below overflow.
  for (const PlanarYUV& p : kPlanar)
    if (p.code == code) return w * h + 2 * (w / p.sub) * (h / p.sub);
  return -1;
}

// Converts a YUV frame of w x h pixels from `data` into the allocated
// ie24RGB bitmap. False (nothing written) when `data` is shorter than the
// frame.
bool FillYUV(uint32_t code, int32_t w, int32_t h, std::span<const uint8_t> data, TIEBitmap& out) {
  const int64_t size = int64_t(data.size());
  const uint8_t* d = data.data();
  for (const PackedYUV& p : kPacked) {
    if (p.code != code) continue;
    const int64_t stride = (int64_t(w) + p.unitPixels - 1) / p.unitPixels * p.unitBytes;
    const int64_t need = CheckedMul(stride, h);
    // Tested before the rows are opened, so a short frame leaves the bitmap unwritten.
    if (need < 0 || need > size) return false;
    TIEAccessScope scope(out, ieaWrite);
    for (int64_t r = 0; r < h; ++r) {
      const uint8_t* row = d + r * stride;
      uint8_t* o = static_cast<uint8_t*>(out.GetScanline(int32_t(p.bottomUp ? h - 1 - r : r)));
      // Units are converted while their first pixel lies before the last
      // column (every pixel for one-pixel units).
      for (int64_t x = 0; p.unitPixels == 1 ? x < w : x < w - 1; x += p.unitPixels) {
        const uint8_t* unit = row + (x / p.unitPixels) * p.unitBytes;
        // The second condition clips the last unit to the width: IYU1 at w = 7 converts only
        // columns 4 to 6 of its second unit.
        for (int k = 0; k < p.unitPixels && x + k < w; ++k)
          YUVToRGBPixel(unit[p.y[k]], unit[p.u[k]], unit[p.v[k]], o + 3 * (x + k));
      }
    }
    return true;
  }
  if (code == kCLJR) {
    const int64_t stride = (int64_t(w) + 3) / 4 * 4;
    const int64_t need = CheckedMul(stride, h);
    if (need < 0 || need > size) return false;
    TIEAccessScope scope(out, ieaWrite);
    // 5-bit luma and 6-bit chroma widened to 8 bits by repeating their top
    // bits.
    const auto y5 = [](uint32_t v) { return int32_t((v << 3) | (v >> 2)); };
    const auto c6 = [](uint32_t v) { return int32_t((v << 2) | (v >> 4)); };
    for (int64_t r = 0; r < h; ++r) {
      uint8_t* o = static_cast<uint8_t*>(out.GetScanline(int32_t(r)));
      for (int64_t x = 0; x < w - 1; x += 4) {
        // Four pixels take four bytes, so the byte offset within the row equals x.
        const uint32_t word = Get32(d + r * stride + x);
        // V lies in bits 0-5 and U in bits 6-11. The four lumas follow from bit 12 in steps of 5,
        // the leftmost pixel lowest, and fill the word up to bit 31.
        const int32_t v = c6(word & 63), u = c6((word >> 6) & 63);
        for (int k = 0; k < 4 && x + k < w; ++k) YUVToRGBPixel(y5((word >> (12 + 5 * k)) & 31), u, v, o + 3 * (x + k));
      }
    }
    return true;
  }
  for (const PlanarYUV& p : kPlanar) {
    if (p.code != code) continue;
    const int64_t cw = w / p.sub, ch = h / p.sub;
    const int64_t ySize = int64_t(w) * h, cSize = cw * ch;
    if (ySize + 2 * cSize > size) return false;
    const uint8_t* yPlane = d;
    // The first chroma plane starts right after the luma plane, the second cSize bytes later;
    // vFirst decides which one is U.
    const uint8_t* uPlane = d + ySize + (p.vFirst ? cSize : 0);
    const uint8_t* vPlane = d + ySize + (p.vFirst ? 0 : cSize);
    TIEAccessScope scope(out, ieaWrite);
    // A row or column past the last whole chroma sample has none: left
    // unset, as the pixels of a partial unit.
    for (int64_t r = 0; r < std::min<int64_t>(h, ch * p.sub); ++r) {
      uint8_t* o = static_cast<uint8_t*>(out.GetScanline(int32_t(r)));
      const int64_t cr = r / p.sub;
      for (int64_t x = 0; x < std::min<int64_t>(w, cw * p.sub); ++x) {
        // Each chroma sample serves a block of sub x sub pixels. With sub = 2 and cw = 4, the
        // pixel at column 5 of row 3 uses sample 1 * 4 + 2 = 6.
        const int64_t c = cr * cw + x / p.sub;
        YUVToRGBPixel(yPlane[r * w + x], uPlane[c], vPlane[c], o + 3 * x);
      }
    }
    return true;
  }
  return false;
}

}  // namespace

// Packs the part from (x1, y1) up to but excluding (x2, y2) into a bottom-up DIB. Edges outside
// the picture are clipped, and the result is empty when nothing remains or when a conversion or
// the allocation fails.
std::vector<uint8_t> _CopyBitmaptoDIBEx(TIEBitmap& bitmap, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t dpiX,
                                        int32_t dpiY) {
  DebugLog("_CopyBitmaptoDIBEx: begin");
  const TIEPixelFormat pf = bitmap.GetPixelFormat();
  if (pf != ie1g && pf != ie8p && pf != ie8g && pf != ie24RGB) {
    if (bitmap.IsEmpty()) {
      // An empty picture of another format: a header with bit count 0.
      std::vector<uint8_t> block(44, 0);
      WriteHeader(block.data(), 0, 0, 0, dpiX, dpiY);
      return block;
    }
    DebugLog("_CopyBitmaptoDIBEx: not supported pixel format, converting to 24bit and recurse");
    // The conversion works on a copy, so the caller's bitmap keeps its format. The copy is
    // ie24RGB, so the recursion goes one level deep.
    TIEBitmap copy;
    if (!copy.Assign(bitmap) || !copy.SetPixelFormat(ie24RGB)) return {};
    return _CopyBitmaptoDIBEx(copy, x1, y1, x2, y2, dpiX, dpiY);
  }
  const int32_t bw = bitmap.GetWidth(), bh = bitmap.GetHeight();
  // 0 stands for the full width or height and has to be replaced before the clipping below, which
  // would otherwise see an empty range.
  if (x2 == 0) x2 = bw;
  if (y2 == 0) y2 = bh;
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, bw);
  y2 = std::min(y2, bh);
  if (x1 >= x2 || y1 >= y2) return {};
  const int32_t w = x2 - x1, h = y2 - y1;
  const int32_t bitCount = pf == ie1g ? 1 : (pf == ie24RGB ? 24 : 8);
  // Table entries are 4 bytes: 2 of them for 1 bit, 256 for 8 bits, none for 24.
  const int64_t tableBytes = bitCount == 1 ? 8 : (bitCount == 8 ? 1024 : 0);
  const int64_t rowLen = CalcRowLen64(w, bitCount, 32);
  const int64_t rowsBytes = CheckedMul(rowLen, h);
  if (rowsBytes < 0) return {};
  // The rows start at 40 + tableBytes, so the block ends in four spare zero bytes.
  const int64_t size = 44 + tableBytes + rowsBytes;
  DebugLog("_CopyBitmaptoDIBEx: allocate " + std::to_string(size) + " bytes");
  std::vector<uint8_t> block;
  try {
    block.assign(size_t(size), 0);  // zero: the padding leaves the process as zeros
  } catch (const std::bad_alloc&) {
    return {};
  }
  uint8_t* p = block.data();
  WriteHeader(p, w, h, bitCount, dpiX, dpiY);
  uint8_t* table = p + 40;
  if (bitCount == 1) {
    std::memset(table + 4, 255, 4);  // black, then white with its fourth byte
  } else if (bitCount == 8) {
    for (int i = 0; i < 256; ++i) {
      TRGB c{uint8_t(i), uint8_t(i), uint8_t(i)};
      if (pf == ie8p) {
        // Indices beyond the palette's length get black.
        c = TRGB{};
        if (bitmap.Palette && i < bitmap.PaletteLength) c = bitmap.Palette[size_t(i)];
      }
      table[4 * i] = c.b;
      table[4 * i + 1] = c.g;
      table[4 * i + 2] = c.r;
    }
  }
  uint8_t* rows = table + tableBytes;
  TIEAccessScope scope(bitmap, ieaRead);
  const int64_t sourceRowLen = bitmap.GetRowLen();
  if (bitCount == 1)
    DebugLog("_CopyBitmaptoDIBEx: ie1g");
  else if (bitCount == 8)
    DebugLog("_CopyBitmaptoDIBEx: ie8g or ie8p");
  else
    DebugLog("_CopyBitmaptoDIBEx: ie24RGB");
  // Source rows are taken from the bottom up to match the positive height in the header: with y1 =
  // 2 and y2 = 5, rows 4, 3, 2 become stored rows 0, 1, 2.
  for (int32_t y = y2 - 1, r = 0; y >= y1; --y, ++r) {
    const uint8_t* s = static_cast<const uint8_t*>(bitmap.GetScanline(y));
    uint8_t* d = rows + int64_t(r) * rowLen;
    // A row that cannot be obtained stays all zeros in the block.
    if (!s) continue;
    // A 1-bit crop may begin in the middle of a byte and needs a copy by bits; the other depths
    // copy whole bytes.
    if (bitCount == 1)
      CopyBits(d, s, 0, x1, w, int32_t(sourceRowLen));
    else if (bitCount == 8)
      std::memcpy(d, s + x1, size_t(w));
    else
      std::memcpy(d, s + 3 * int64_t(x1), size_t(3) * size_t(w));
  }
  return block;
}

std::vector<uint8_t> SelectionToDIB(TIEBitmap& bitmap, TIEMask& mask, TColor background, int32_t dpiX, int32_t dpiY) {
  if (mask.IsEmpty()) return {};
  TIEBitmap box;
  box.SetLocation(ieInMemory);
  // The mask's X2 and Y2 are inclusive, hence the + 1.
  const int32_t w = mask.X2 - mask.X1 + 1, h = mask.Y2 - mask.Y1 + 1;
  if (w <= 0 || h <= 0 || !box.Allocate(w, h, bitmap.GetPixelFormat())) return {};
  // The copied pixels are palette indices, which keep their colours only if the box has the same
  // palette.
  if (bitmap.PixelFormat == ie8p && bitmap.Palette && box.Palette)
    std::copy(bitmap.Palette.get(), bitmap.Palette.get() + std::min(bitmap.PaletteLength, box.PaletteLength),
              box.Palette.get());
  // Has to precede the masked copy, or it would paint over the selected pixels.
  box.Fill(background);
  mask.CopyBitmap(box, bitmap, true, false, false);
  // The four zeros select the whole box.
  return _CopyBitmaptoDIBEx(box, 0, 0, 0, 0, dpiX, dpiY);
}

// Answers the bit count from the DIB's header, or 0 on failure. Pictures of 4 to 32 bits all
// become ie24RGB; 1-bit ones become ie1g.
int32_t CopyDIBToIEBitmap(std::span<const uint8_t> dib, TIEBitmap& bitmap, std::span<const uint8_t> bits) {
  // A YUV frame: the header gives the size and the code, the samples lie
  // in `bits` (after the header when none are given).
  if (dib.size() >= size_t(kHeaderSize) && IsYUVCode(Get32(dib.data() + 16))) {
    const uint8_t* p = dib.data();
    // The sign of the height is ignored for YUV: the layout's code alone decides whether rows run
    // bottom-up.
    const int32_t w = int32_t(Get32(p + 4)), h = std::abs(int32_t(Get32(p + 8)));
    const int64_t headerSize = Get32(p);
    if (w <= 0 || w > kMaxImageSide || h <= 0 || h > kMaxImageSide) return 0;
    if (headerSize < kHeaderSize || headerSize > int64_t(dib.size())) return 0;
    const std::span<const uint8_t> samples = bits.empty() ? dib.subspan(size_t(headerSize)) : bits;
    // No picture larger than its samples can fill is allocated.
    const int64_t need = YUVFrameBytes(Get32(p + 16), w, h);
    if (need < 0 || need > int64_t(samples.size())) return 0;
    // The frame is built apart and assigned once it is complete, so a failed conversion does not
    // reach the target.
    TIEBitmap frame;
    frame.MemoryThreshold = bitmap.MemoryThreshold;
    if (!frame.Allocate(w, h, ie24RGB)) return 0;
    frame.Fill(0);  // pixels a partial unit leaves unset are black
    if (!FillYUV(Get32(p + 16), w, h, samples, frame)) return 0;
    if (!bitmap.Assign(frame)) return 0;
    return Get16(p + 14);
  }
  DIBLayout l;
  // Parsing comes before Allocate, so a declined DIB leaves the bitmap as it was.
  if (!ParseDIB(dib, bits, l)) return 0;
  if (!bitmap.Allocate(l.width, l.height, l.bitCount == 1 ? ie1g : ie24RGB)) return 0;
  FillRows(l, bitmap);
  return l.bitCount;
}

int32_t DrawDIBToIEBitmap(std::span<const uint8_t> dib, TIEDibbitmap& dest, std::span<const uint8_t> bits) {
  DIBLayout l;
  if (!ParseDIB(dib, bits, l)) return 0;
  if (!dest.AllocateBits(l.width, l.height, l.bitCount == 1 ? 1 : 24)) return 0;
  // The pixels go through a plain ie24RGB (or ie1g) buffer into the
  // section's rows: the same reading as CopyDIBToIEBitmap.
  TIEBitmap plain;
  plain.SetLocation(ieInMemory);
  if (!plain.Allocate(l.width, l.height, l.bitCount == 1 ? ie1g : ie24RGB)) return 0;
  FillRows(l, plain);
  // The two buffers may pad their rows differently, so the shorter length is copied.
  const int64_t n = std::min<int64_t>(plain.RowLen, dest.RowLen);
  for (int32_t y = 0; y < l.height; ++y) std::memcpy(dest.GetScanline(y), plain.GetScanline(y), size_t(n));
  return l.bitCount;
}

// Entry i is 255 * (i / 255)^(1 / gamma), rounded and limited to a byte: with gamma 2, 64 becomes
// 128. The callers here make sure gamma is above 0, as it is a divisor.
void IEGammaTable(double gamma, uint8_t (&table)[256]) {
  for (int i = 0; i < 256; ++i)
    table[i] = uint8_t(BLimit(int32_t(std::nearbyint(255 * double(IEPower(i / 255.0L, 1.0L / gamma))))));
}

void GammaCorrectDIB(std::span<uint8_t> dib, double gamma) {
  // Written as a negation so that NaN is turned away along with 0 and negative values.
  if (dib.size() < size_t(kHeaderSize) || !(gamma > 0)) return;
  const uint8_t* p = dib.data();
  const int32_t w = int32_t(Get32(p + 4)), h = int32_t(Get32(p + 8));
  // Only uncompressed 24-bit, bottom-up DIBs with a 40-byte header are corrected; any other block
  // is left unchanged. The rows are then taken to start right after the header.
  if (Get32(p) != 40 || Get16(p + 14) != 24 || Get32(p + 16) != 0 || w <= 0 || h <= 0) return;
  const int64_t rowLen = CalcRowLen64(w, 24, 32);
  const int64_t need = CheckedMul(rowLen, h);
  if (need < 0 || need > int64_t(dib.size()) - kHeaderSize) return;
  uint8_t table[256];
  IEGammaTable(gamma, table);
  uint8_t* rows = dib.data() + kHeaderSize;
  for (int64_t y = 0; y < h; ++y) {
    uint8_t* r = rows + y * rowLen;
    // All three channels share one table, so their order does not matter, and the row padding is
    // not touched.
    for (int64_t i = 0; i < int64_t(w) * 3; ++i) r[i] = table[r[i]];
  }
}

void CopyTBitmap(const TBitmap& source, TBitmap& dest) {
  // memcpy must not be given overlapping memory, which copying a bitmap onto itself would do.
  if (&source == &dest) return;
  if (dest.Width() != source.Width() || dest.Height() != source.Height() ||
      dest.PixelFormat() != source.PixelFormat()) {
    // Shrunk first so that the change of format has a single pixel to deal with. An empty source
    // leaves a target of another size or format at 1 x 1.
    dest.SetSize(1, 1);
    dest.SetPixelFormat(source.PixelFormat());
    if (source.Width() > 0 && source.Height() > 0) dest.SetSize(source.Width(), source.Height());
  }
  if (source.Width() <= 0 || source.Height() <= 0) return;
  const int64_t n = std::min(dest.RowLen(), source.RowLen());
  for (int32_t y = 0; y < std::min(dest.Height(), source.Height()); ++y)
    std::memcpy(dest.ScanLine(y), source.ScanLine(y), size_t(n));
}

std::unique_ptr<TBitmap> CloneTBitmap(const TBitmap& source) {
  auto b = std::make_unique<TBitmap>();
  CopyTBitmap(source, *b);
  return b;
}

// Puts a file header in front of the DIB, after checking that header part and rows fit in the
// block. Answers an empty vector when they do not.
std::vector<uint8_t> DIBToBMPFile(std::span<const uint8_t> dib) {
  DIBLayout l;
  const int64_t offset = ParseHeader(dib, l);
  if (offset < 0) return {};
  const int64_t need = CheckedMul(l.rowLen, l.height);
  if (need < 0 || need > int64_t(dib.size()) - offset) return {};
  const int64_t total = kFileHeaderSize + int64_t(dib.size());
  if (total > INT32_MAX) return {};
  std::vector<uint8_t> file(size_t(kFileHeaderSize), 0);
  file[0] = 'B';
  file[1] = 'M';
  Put32(&file[2], uint32_t(total));
  // The position of the rows counted from the start of the file: 14 + 40 + 1024 = 1078 for an
  // 8-bit DIB with a full table.
  Put32(&file[10], uint32_t(kFileHeaderSize + offset));
  file.insert(file.end(), dib.begin(), dib.end());
  return file;
}

std::vector<uint8_t> BMPFileToDIB(std::span<const uint8_t> file) {
  if (int64_t(file.size()) < kFileHeaderSize || file[0] != 'B' || file[1] != 'M') return {};
  const std::span<const uint8_t> dib = file.subspan(size_t(kFileHeaderSize));
  DIBLayout l;
  const int64_t offset = ParseHeader(dib, l);
  if (offset < 0) return {};
  const int64_t bfOffBits = Get32(&file[10]);
  // The file's offset includes the file header, while `dib` starts after it: 1078 in the file is
  // 1064 here.
  const int64_t rows = bfOffBits - kFileHeaderSize;
  const int64_t need = CheckedMul(l.rowLen, l.height);
  // Rows may start later than the header part ends, but not inside it. The test against the
  // block's size comes before the subtraction that depends on it.
  if (rows < offset || rows > int64_t(dib.size()) || need < 0 || need > int64_t(dib.size()) - rows) return {};
  // A gap between table and rows is left out, so the rows follow the header part directly, where
  // ParseDIB looks for them.
  std::vector<uint8_t> out(dib.begin(), dib.begin() + offset);
  out.insert(out.end(), dib.begin() + rows, dib.begin() + rows + need);
  return out;
}

bool _DIBDrawTo(TMemoryDC& canvas, std::span<const uint8_t> dib, int32_t xSrc, int32_t ySrc, int32_t srcWidth,
                int32_t srcHeight, int32_t xDst, int32_t yDst, int32_t dstWidth, int32_t dstHeight) {
  DIBLayout l;
  // Bit-field DIBs are declined because the header built below passes no masks on.
  if (!ParseDIB(dib, {}, l) || l.compression != 0) return false;
  TBitmapInfoHeader h;
  h.biWidth = l.width;
  // The sign carries the row order on to the drawing call, since the rows are handed over as
  // stored.
  h.biHeight = l.topDown ? -l.height : l.height;
  h.biBitCount = uint16_t(l.bitCount);
  std::vector<TRGBQuad> colors(size_t(l.colorCount));
  // Guarded because an empty vector may have a null data pointer, which memcpy does not accept.
  if (!colors.empty()) std::memcpy(colors.data(), l.colors, colors.size() * sizeof(TRGBQuad));
  const std::span<const uint8_t> bits(l.pixels, size_t(l.rowLen * l.height));
  auto context = IEDrawDibOpen();
  const bool ok = IEDrawDibDraw(context.get(), &canvas, xDst, yDst, dstWidth, dstHeight, h, colors, bits, xSrc, ySrc,
                                srcWidth, srcHeight, 0);
  IEDrawDibClose(context);
  return ok;
}

void PrintPict(TMemoryDC& canvas, int32_t xDst, int32_t yDst, TIEBitmap& bitmap, int32_t xSrc, int32_t ySrc,
               int32_t width, int32_t height) {
  DebugLog("PrintPict: calling _CopyBitmaptoDIBEx");
  // The crop happens here, so the DIB drawn below starts at (0, 0) and is drawn at its own size,
  // without scaling.
  const std::vector<uint8_t> dib = _CopyBitmaptoDIBEx(bitmap, xSrc, ySrc, xSrc + width, ySrc + height, 200, 200);
  if (dib.empty()) return;
  DebugLog("PrintPict: calling _DIBDrawTo");
  _DIBDrawTo(canvas, dib, 0, 0, width, height, xDst, yDst, width, height);
  DebugLog("PrintPict: calling GlobalFree");
}

// With rfNone the whole picture becomes one DIB and the drawing call does the stretching. Other
// filters scale into a second bitmap first, which PrintPict then draws strip by strip.
void RenderToCanvas(TIEBitmap& bitmap, TMemoryDC& canvas, int32_t xDst, int32_t yDst, int32_t dstWidth,
                    int32_t dstHeight, TResampleFilter filter, double gamma) {
  DebugLog("TIEBitmap.RenderToCanvas: begin");
  if (bitmap.IsEmpty() || dstWidth <= 0 || dstHeight <= 0) return;
  if (filter == rfNone) {
    DebugLog("TIEBitmap.RenderToCanvas: filter=none, gamma=1, gamma=0");
    std::vector<uint8_t> dib = _CopyBitmaptoDIBEx(bitmap, 0, 0, 0, 0, 200, 200);
    if (dib.empty()) return;
    // This affects only pictures that became a 24-bit DIB; 1-bit and 8-bit ones keep their values.
    if (gamma != 1 && gamma != 0) GammaCorrectDIB(dib, gamma);
    DebugLog("TIEBitmap.RenderToCanvas: calling _DIBDrawTo");
    _DIBDrawTo(canvas, dib, 0, 0, bitmap.GetWidth(), bitmap.GetHeight(), xDst, yDst, dstWidth, dstHeight);
    DebugLog("TIEBitmap.RenderToCanvas: end");
    return;
  }
  // Strips: a quarter of the memory threshold, at most 40 MiB.
  const int64_t rowLen = CalcRowLen64(dstWidth, 24, bitmap.RowAlign);
  // The clamp needs dstHeight of at least 1, which the check at the top ensures. With a threshold
  // of 64 MiB and rows of 3000 bytes, 16777216 / 3000 gives strips of 5592 rows, or dstHeight if
  // that is less.
  int64_t strip = std::clamp<int64_t>((bitmap.MemoryThreshold / 4) / std::max<int64_t>(rowLen, 1), 1, dstHeight);
  while (strip > 1 && rowLen * strip > 40 * 1024 * 1024) --strip;
  DebugLog("TIEBitmap.RenderToCanvas: stripHeight=" + std::to_string(strip));
  DebugLog("TIEBitmap.RenderToCanvas: allocating " + std::to_string(dstWidth) + "x" + std::to_string(dstHeight));
  TIEBitmap scaled;
  const TIEPixelFormat pf = bitmap.GetPixelFormat();
  bool ok;
  if (pf == ie1g) {
    DebugLog("TIEBitmap.RenderToCanvas: _Resample1BitEx");
    // These two filters keep the result at 1 bit; the others produce 24-bit colour from the 1-bit
    // source.
    const bool project = filter == rfProjectBW || filter == rfProjectWB;
    ok = scaled.Allocate(dstWidth, dstHeight, project ? ie1g : ie24RGB) && IEResampleForDisplay(bitmap, scaled, filter);
  } else if (pf == ie24RGB) {
    DebugLog("TIEBitmap.RenderToCanvas: _ResampleEx");
    ok = scaled.Allocate(dstWidth, dstHeight, ie24RGB) && IEResampleForDisplay(bitmap, scaled, filter);
  } else {
    DebugLog("TIEBitmap.RenderToCanvas: _IEBmpStretchEx");
    // Formats other than ie1g and ie24RGB are stretched in their own format, and the filter is not
    // passed on.
    ok = scaled.Allocate(dstWidth, dstHeight, pf) && _IEBmpStretchEx(bitmap, scaled, nullptr, nullptr);
    if (ok && pf == ie8p && bitmap.Palette && scaled.Palette)
      std::copy_n(bitmap.Palette.get(), std::min(bitmap.PaletteLength, scaled.PaletteLength), scaled.Palette.get());
  }
  if (ok) {
    // The table applies to colour bytes, so results in other formats, such as palette indices, are
    // left alone.
    if (scaled.PixelFormat == ie24RGB && gamma != 1 && gamma > 0) {
      DebugLog("TIEBitmap.RenderToCanvas: gamma");
      uint8_t table[256];
      IEGammaTable(gamma, table);
      TIEAccessScope scope(scaled, ieaRead | ieaWrite);
      for (int32_t y = 0; y < dstHeight; ++y) {
        uint8_t* r = static_cast<uint8_t*>(scaled.GetScanline(y));
        for (int64_t i = 0; i < int64_t(dstWidth) * 3; ++i) r[i] = table[r[i]];
      }
    }
    for (int64_t y = 0; y < dstHeight; y += strip) {
      DebugLog("TIEBitmap.RenderToCanvas: PrintPict y=" + std::to_string(y));
      // The last strip takes what is left: a height of 100 in strips of 40 is drawn as 40, 40 and
      // 20 rows.
      PrintPict(canvas, xDst, int32_t(yDst + y), scaled, 0, int32_t(y), dstWidth,
                int32_t(std::min<int64_t>(strip, dstHeight - y)));
    }
  }
  DebugLog("TIEBitmap.RenderToCanvas: end");
}
