// The exchange of a TIEBitmap with the system bitmap: wrapping a caller's
// memory, copying pixels in both directions and the palette.

#include <algorithm>
#include <cstring>
#include <cmath>
#include <stdexcept>

#include "imagemodel/ieaccessscope.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/iesystem.h"

namespace {

// Bytes of a row both sides hold: min(buffer row, bitmap row).
int64_t CommonRowBytes(const TIEBitmap& b, const TBitmap& bitmap) {
  // The two row lengths may differ in padding, so copying the full length of either side could run
  // past the end of the shorter one.
  return std::min<int64_t>(b.RowLen, VclRowLen(bitmap.Width(), bitmap.PixelFormat()));
}

// Copies field by field because TRGB is filled blue first while the system table is read by name.
// The count is capped at PaletteLength, and a buffer without a palette is left alone, which covers
// a palette that could not be allocated.
void CopyPaletteFromVcl(const TBitmap& bitmap, TIEBitmap& b, int32_t count) {
  if (!b.Palette) return;
  const auto& table = bitmap.Palette();
  for (int32_t i = 0; i < std::min(count, b.PaletteLength); ++i)
    b.Palette[size_t(i)] = TRGB{table[size_t(i)].Blue, table[size_t(i)].Green, table[size_t(i)].Red};
}

}  // namespace

// Makes the bitmap a view of the caller's block: ExternalBits records that the memory is not its
// own, so the block must stay valid while it is in use. No stride is passed in; rows are taken to
// be CalcRowLen bytes apart for the current RowAlign, and the caller's layout has to match that.
void TIEBitmap::WrapMemory(void* bits, int32_t width, int32_t height, TIEPixelFormat pixelFormat, bool freePrevious) {
  // With freePrevious set, the old image is gone even if the arguments are then refused.
  if (freePrevious) FreeImage(true);
  if (!bits || width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide) return;
  if (pixelFormat == ieNoFormat || pixelFormat >= kPixelFormatCount) return;
  // Reached only after the arguments have passed, so a refused call with freePrevious false leaves
  // the present image untouched.
  if (!freePrevious) FreeImage(false);
  store_.Width = width;
  store_.Height = height;
  store_.PixelFormat = pixelFormat;
  store_.BitCount = PixelFormatBits(pixelFormat);
  store_.ChannelCount = PixelFormatChannels(pixelFormat);
  // Needs the bit count stored just above, so the format fields have to be set before the row
  // length.
  store_.RowLen = CalcRowLen(width, BitCount, RowAlign);
  store_.Location = ieInMemory;
  store_.ExternalBits = true;
  store_.Bits = static_cast<uint8_t*>(bits);
  store_.RawBlock = bits;
  if (pixelFormat == ie8p) {
    // The entries start out zeroed. If the allocation fails, the length becomes 0 to match the
    // null palette, and the palette code here tests for that instead of expecting an exception.
    Palette.reset(new (std::nothrow) TRGB[256]());
    paletteLength_ = Palette ? 256 : 0;
  }
  BuildRowTable();
}

// Takes over a copy of the system bitmap. A buffer that already lives in a TBitmap assigns it
// whole; otherwise the rows are converted to the nearest buffer format, with 1-bit colour and
// 4-bit images widened to ie8p and 15/16-bit ones to ie24RGB. When Allocate fails, or the format
// is pfDevice or pfCustom, no pixels are copied and only Full is cleared.
void TIEBitmap::ImportFromTBitmap(const TBitmap& bitmap) {
  if (Location == ieTBitmap) {
    if (!VclBitmap) {
      store_.OwnedVclBitmap = std::make_unique<TBitmap>();
      store_.VclBitmap = store_.OwnedVclBitmap.get();
      store_.ExternalVclBitmap = false;
    }
    *VclBitmap = bitmap;
    store_.Width = store_.Height = 0;  // forces SyncFromVclBitmap to take the new geometry
    SyncFromVclBitmap();
    store_.Full = false;
    return;
  }
  const int32_t w = bitmap.Width(), h = bitmap.Height();
  // The row length is worked out when the lambda runs, not here, because RowLen describes the new
  // image only after Allocate.
  const auto copyRows = [&]() {
    const int64_t n = CommonRowBytes(*this, bitmap);
    for (int32_t r = 0; r < h; ++r) std::memcpy(GetScanline(r), bitmap.ScanLine(r), size_t(n));
  };
  TIEAccessScope scope(*this, ieaWrite);
  switch (bitmap.PixelFormat()) {
    case pf1bit:
      if (bitmap.Monochrome) {
        if (!Allocate(w, h, ie1g)) break;
        copyRows();
      } else {
        if (!Allocate(w, h, ie8p)) break;
        CopyPaletteFromVcl(bitmap, *this, 2);
        for (int32_t r = 0; r < h; ++r) {
          const uint8_t* s = bitmap.ScanLine(r);
          uint8_t* d = static_cast<uint8_t*>(GetScanline(r));
          // Each bit becomes a whole byte, 0 or 1, that indexes the two palette entries copied
          // above.
          for (int32_t x = 0; x < w; ++x) d[x] = GetPixelBit(s, x) ? 1 : 0;
        }
      }
      break;
    case pf4bit:
      if (!Allocate(w, h, ie8p)) break;
      CopyPaletteFromVcl(bitmap, *this, 16);
      for (int32_t r = 0; r < h; ++r) {
        const uint8_t* s = bitmap.ScanLine(r);
        uint8_t* d = static_cast<uint8_t*>(GetScanline(r));
        // Two pixels share a byte with the left one in the high half: 0xA3 gives index 10 at even
        // x and 3 at odd x.
        for (int32_t x = 0; x < w; ++x) d[x] = (x & 1) ? (s[x >> 1] & 15) : (s[x >> 1] >> 4);
      }
      break;
    case pf8bit:
      if (!Allocate(w, h, ie8p)) break;
      CopyPaletteFromVcl(bitmap, *this, 256);
      copyRows();
      break;
    case pf15bit:
    case pf16bit: {
      if (!Allocate(w, h, ie24RGB)) break;
      const bool is565 = bitmap.PixelFormat() == pf16bit;
      for (int32_t r = 0; r < h; ++r) {
        const uint8_t* s = bitmap.ScanLine(r);
        uint8_t* d = static_cast<uint8_t*>(GetScanline(r));
        for (int32_t x = 0; x < w; ++x) {
          // The word is put together from its bytes, low byte first, so the result does not depend
          // on the alignment of the row or the byte order of the machine.
          const uint32_t v = uint32_t(s[2 * x]) | (uint32_t(s[2 * x + 1]) << 8);
          uint8_t* p = d + 3 * int64_t(x);
          // Each field is shifted up to the top of its byte and the low bits stay zero, so the 565
          // word 0xFFFF becomes red 248, green 252, blue 248.
          if (is565) {
            p[2] = uint8_t(((v & 0xF800) >> 11) << 3);
            p[1] = uint8_t(((v & 0x7E0) >> 5) << 2);
          } else {
            p[2] = uint8_t(((v & 0x7C00) >> 10) << 3);
            p[1] = uint8_t(((v & 0x3E0) >> 5) << 3);
          }
          p[0] = uint8_t((v & 0x1F) << 3);
        }
      }
      break;
    }
    case pf24bit:
      if (Allocate(w, h, ie24RGB)) copyRows();
      break;
    case pf32bit:
      if (Allocate(w, h, ieRGBA32)) copyRows();
      break;
    case pfDevice:
    case pfCustom:
      break;
  }
  store_.Full = false;
}

// The target is cut to 1 x 1 first, gets its format and colour table next and its real size last.
// A format that throws or ends in the default case therefore leaves the caller's bitmap at 1 x 1,
// its former content lost.
void TIEBitmap::ExportToTBitmap(TBitmap& bitmap) {
  bitmap.SetSize(1, 1);
  const TIEPixelFormat pf = GetPixelFormat();
  const int32_t w = GetWidth(), h = GetHeight();
  std::array<TPaletteEntry, 256> table{};
  TIEAccessScope scope(*this, ieaRead);
  switch (pf) {
    case ie1g:
      bitmap.SetPixelFormat(pf1bit);
      // Entry 0 stays black from the zeroed table, so a set bit shows as white.
      table[1] = TPaletteEntry{255, 255, 255, 0};
      bitmap.SetPaletteEntries(0, 2, table.data());
      bitmap.Monochrome = true;
      break;
    case ie8p:
      bitmap.SetPixelFormat(pf8bit);
      // Entries beyond PaletteLength, or all of them without a palette, stay black; the full 256
      // are still written.
      for (int32_t i = 0; i < 256 && Palette && i < PaletteLength; ++i)
        table[size_t(i)] = TPaletteEntry{Palette[size_t(i)].r, Palette[size_t(i)].g, Palette[size_t(i)].b, 0};
      bitmap.SetPaletteEntries(0, 256, table.data());
      break;
    case ie8g:
    case ieGray16:
    case ie32f:
      bitmap.SetPixelFormat(pf8bit);
      SetGrayColorTable(bitmap);
      break;
    case ie24RGB:
      bitmap.SetPixelFormat(pf24bit);
      break;
    case ieRGBA32:
      bitmap.SetPixelFormat(pf32bit);
      break;
    case ieCMYK:
      throw std::runtime_error("CMYK to TBitmap not supported");
    case ieRGB48:
      throw std::runtime_error("RGB48 to TBitmap not supported");
    case ieCIELab:
      throw std::runtime_error("CIELab to TBitmap not supported");
    default:
      return;
  }
  if (w < 1 || h < 1 || !bitmap.SetSize(w, h)) return;
  // Used only by the formats copied byte for byte; the 16-bit gray and float rows shrink to one
  // byte per pixel and are converted over w instead.
  const int64_t n = CommonRowBytes(*this, bitmap);
  for (int32_t r = 0; r < h; ++r) {
    const uint8_t* s = static_cast<const uint8_t*>(GetScanline(r));
    uint8_t* d = bitmap.ScanLine(r);
    if (pf == ieGray16) {
      for (int32_t x = 0; x < w; ++x) d[x] = s[2 * x + 1];  // the high byte of the little-endian word
    } else if (pf == ie32f) {
      for (int32_t x = 0; x < w; ++x) {
        float f;
        std::memcpy(&f, s + 4 * int64_t(x), 4);
        // 0.5 gives 127 and 1.0 gives 255. Larger values wrap rather than saturate: 1.5 gives 382,
        // stored as 126. A NaN fails both comparisons below and is stored as 0.
        const float v = std::trunc(f * 255);
        // The low byte of Trunc(f x 255); a value outside int range is 0.
        d[x] = (v > -2147483648.0f && v < 2147483647.0f) ? uint8_t(int64_t(v) & 0xFF) : 0;
      }
    } else {
      std::memcpy(d, s, size_t(n));
    }
  }
}

// Pushes the buffer's palette into the system bitmap that holds its pixels. Unlike the export, it
// sends only the first n entries.
void TIEBitmap::SyncVclPalette() {
  if (Location != ieTBitmap || !VclBitmap || !Palette || PaletteLength <= 0) return;
  std::array<TPaletteEntry, 256> table{};
  const int32_t n = std::min(PaletteLength, 256);
  for (int32_t i = 0; i < n; ++i)
    table[size_t(i)] = TPaletteEntry{Palette[size_t(i)].r, Palette[size_t(i)].g, Palette[size_t(i)].b, 0};
  VclBitmap->SetPaletteEntries(0, n, table.data());
}

// Asking for the canvas can move the image: pixels in memory or in a temp file are first
// transferred to a TBitmap, and nullptr is returned if that fails. The bitmap keeps charge of the
// returned object, so the caller must not delete it.
TBitmap* TIEBitmap::GetCanvas() {
  if ((Location == ieInMemory || Location == ieInTempFile) && !SetLocation(ieTBitmap)) return nullptr;
  return VclBitmap;
}
