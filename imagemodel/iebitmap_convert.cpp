// Pixel-format conversion of TIEBitmap: the old pixels move to a temporary
// buffer, the buffer is allocated anew in the target format, and the rows
// are filled through row kernels chosen once per conversion (see
// ieconvertrows.h). Conversions to ie1g and ie8p need the whole picture
// (a mean colour, a palette) and have their own passes here.

#include <cstring>
#include <new>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieconvertrows.h"
#include "imagemodel/iequantizer.h"

namespace {

// Whole-buffer passes read the source and write the target only: at
// ieInTempFile a row is then never read from the target's file nor
// written back to the source's. Rows still mapped are released at the end.
class AccessScope {
 public:
  AccessScope(TIEBitmap& bitmap, TIEAccess access) : bitmap_(bitmap), old_(bitmap.Access) { bitmap.Access = access; }
  ~AccessScope() {
    bitmap_.ReleaseMappedRows();
    bitmap_.Access = old_;
  }
  AccessScope(const AccessScope&) = delete;
  AccessScope& operator=(const AccessScope&) = delete;

 private:
  TIEBitmap& bitmap_;
  TIEAccess old_;
};

inline uint8_t* Row(TIEBitmap& b, int32_t y) { return static_cast<uint8_t*>(b.GetScanline(y)); }

// Bytes of a row that hold pixels; the rest up to RowLen is padding.
inline size_t UsedRowBytes(const TIEBitmap& b) { return size_t(CalcRowLen64(b.Width, b.BitCount, 8)); }

// Padding is cleared so that rows written without reading (temporary
// files) carry no stale bytes.
inline void ClearPadding(const TIEBitmap& b, uint8_t* row) {
  const size_t used = UsedRowBytes(b);
  if (size_t(b.RowLen) > used) std::memset(row + used, 0, size_t(b.RowLen) - used);
}

bool IsSingleChannel(TIEPixelFormat pf) { return pf == ie8g || pf == ieGray16 || pf == ie32f; }

// Rows of source into target through one prepared converter.
bool ConvertRows(TIEBitmap& source, TIEBitmap& target, TRowConverter& conv) {
  for (int32_t y = 0; y < target.Height; ++y) {
    const uint8_t* s = Row(source, y);
    uint8_t* d = Row(target, y);
    if (!s || !d) return false;
    conv.Run(s, d, target.Width);
    ClearPadding(target, d);
  }
  return true;
}

// The mean colour of the threshold conversion: per row the channel sums
// divided by the width, these summed and divided by the height. Channel
// values as the pixel shows in ie24RGB, 16-bit gray as Trunc(w / 257).
bool MeanColor(TIEBitmap& source, int64_t& r, int64_t& g, int64_t& b) {
  r = g = b = 0;
  const int32_t w = source.Width, h = source.Height;
  if (w <= 0 || h <= 0) {
    r = g = b = 128;
    return true;
  }
  const TIEPixelFormat pf = source.PixelFormat;
  TRowConverter toRGB;
  const bool convert = pf != ie24RGB && pf != ieGray16;
  if (convert && !toRGB.Prepare(pf, ie24RGB, source.Palette.get())) return false;
  std::vector<uint8_t> rgb(convert ? size_t(w) * 3 : 0);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = Row(source, y);
    if (!s) return false;
    int64_t sr = 0, sg = 0, sb = 0;
    if (pf == ieGray16) {
      const auto* words = reinterpret_cast<const uint16_t*>(s);
      for (int32_t x = 0; x < w; ++x) sr += words[x] / 257;
      sg = sb = sr;
    } else {
      if (convert) {
        toRGB.Run(s, rgb.data(), w);
        s = rgb.data();
      }
      for (int32_t x = 0; x < w; ++x, s += 3) {
        sb += s[0];
        sg += s[1];
        sr += s[2];
      }
    }
    r += sr / w;
    g += sg / w;
    b += sb / w;
  }
  r /= h;
  g /= h;
  b /= h;
  return true;
}

bool ConvertTo1Bit(TIEBitmap& source, TIEBitmap& target) {
  const uint8_t method = target.BWConversion;
  if (method > 1) return true;  // any other method leaves the bits as allocated
  TRowConverter gray;
  if (!gray.PrepareGray(source.PixelFormat, source.Palette.get())) return false;
  bool white[256] = {};
  if (method == 1) {
    int64_t r, g, b;
    if (!MeanColor(source, r, g, b)) return false;
    const int32_t threshold = GrayLevel(TRGB{uint8_t(b), uint8_t(g), uint8_t(r)});
    const bool level = IsSingleChannel(source.PixelFormat);
    for (int v = 0; v < 256; ++v)
      white[v] = (level ? GrayLevel(TRGB{uint8_t(v), uint8_t(v), uint8_t(v)}) : v) >= threshold;
  }
  std::vector<uint8_t> grayRow(size_t(target.Width));
  for (int32_t y = 0; y < target.Height; ++y) {
    const uint8_t* s = Row(source, y);
    uint8_t* d = Row(target, y);
    if (!s || !d) return false;
    gray.Run(s, grayRow.data(), target.Width);
    if (method == 1)
      GrayRowTo1BitThreshold(grayRow.data(), d, target.Width, white);
    else
      GrayRowTo1BitOrdered(grayRow.data(), d, target.Width, y);
    ClearPadding(target, d);
  }
  return true;
}

void SetGrayRamp(TIEBitmap& target) {
  for (int i = 0; i < 256 && i < target.PaletteLength; ++i) target.Palette[size_t(i)] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
}

// ie24RGB to ie8p through the quantizer; palette entries it leaves are 0.
bool QuantizeRows(TIEBitmap& source, TIEBitmap& target) {
  try {
    TRGB pal[256] = {};
    TIEQuantizer q(source, pal, target.QuantizerColors);
    for (int i = 0; i < 256 && i < target.PaletteLength; ++i) target.Palette[size_t(i)] = pal[i];
    AccessScope read(source, ieaRead);
    for (int32_t y = 0; y < target.Height; ++y) {
      const uint8_t* s = Row(source, y);
      uint8_t* d = Row(target, y);
      if (!s || !d) return false;
      q.RGBIndexRow(s, d, target.Width);
      ClearPadding(target, d);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool ConvertToPalette(TIEBitmap& source, TIEBitmap& target) {
  const int32_t w = target.Width;
  switch (source.PixelFormat) {
    case ie1g:
      target.Palette[0] = TRGB{0, 0, 0};
      target.Palette[1] = TRGB{255, 255, 255};
      for (int32_t y = 0; y < target.Height; ++y) {
        const uint8_t* s = Row(source, y);
        uint8_t* d = Row(target, y);
        if (!s || !d) return false;
        for (int32_t x = 0; x < w; ++x) d[x] = GetPixelBit(s, x) ? 1 : 0;
        ClearPadding(target, d);
      }
      return true;
    case ie8g:
    case ieGray16:
    case ie32f: {
      SetGrayRamp(target);
      TRowConverter conv;
      if (source.PixelFormat == ie8g) {
        conv.PrepareGray(ie8g, nullptr);
      } else if (!conv.Prepare(source.PixelFormat, ie8g, nullptr)) {
        return false;
      }
      return ConvertRows(source, target, conv);
    }
    case ie24RGB: return QuantizeRows(source, target);
    default: {
      // The quantizer works on a whole ie24RGB picture: make one aside, so
      // that the source keeps its pixels should anything fail.
      TIEBitmap rgb;
      rgb.Location = source.Location == ieTBitmap ? ieInMemory : source.Location;
      if (!rgb.Allocate(source.Width, source.Height, ie24RGB)) return false;
      TRowConverter conv;
      if (!conv.Prepare(source.PixelFormat, ie24RGB, source.Palette.get())) return false;
      {
        AccessScope write(rgb, ieaWrite);
        if (!ConvertRows(source, rgb, conv)) return false;
      }
      return QuantizeRows(rgb, target);
    }
  }
}

}  // namespace

bool TIEBitmap::SetPixelFormat(TIEPixelFormat pf) {
  if (pf == GetPixelFormat()) return true;
  return ConvertPixelFormat(pf);
}

bool TIEBitmap::ConvertFrom(TIEBitmap& source) {
  if (&source == this || source.GetWidth() != Width || source.GetHeight() != Height || Location == ieTBitmap)
    return false;
  const TIEPixelFormat from = source.GetPixelFormat(), to = PixelFormat;
  if (from != to && from != ieNoFormat && to != ieNoFormat && !IsEmpty()) {
    AccessScope read(source, ieaRead);
    AccessScope write(*this, ieaWrite);
    bool ok;
    if (to == ie1g) {
      ok = ConvertTo1Bit(source, *this);
    } else if (to == ie8p) {
      ok = ConvertToPalette(source, *this);
    } else {
      TRowConverter conv;
      ok = conv.Prepare(from, to, source.Palette.get()) && ConvertRows(source, *this, conv);
    }
    if (!ok) return false;
  }
  AlphaChannel = std::move(source.AlphaChannel);
  return true;
}

bool TIEBitmap::ConvertPixelFormat(TIEPixelFormat pf) {
  if (static_cast<unsigned>(pf) >= kPixelFormatCount) return false;
  if (Location == ieTBitmap) return ConvertSystemBitmap(pf);
  if (IsEmpty()) {
    PixelFormat = pf;
    return true;
  }
  TIEBitmap old;
  MoveStorageTo(old);
  Width = old.Width;
  Height = old.Height;
  PixelFormat = pf;
  if (AllocateStorage() && (old.PixelFormat == ieNoFormat || ConvertFrom(old))) return true;
  // Keep the picture as it was: storage, palette, alpha channel, location.
  FreeImage(true);
  old.MoveStorageTo(*this);
  return false;
}

// --- the system-bitmap location ---

namespace {

// The black-and-white conversions of a 24-bit system bitmap: ordered
// dither with near-white (every channel above 250) always white, or the
// mean-colour threshold.
void SystemRowTo1Bit(const uint8_t* bgr, uint8_t* bits, int32_t width, int32_t y, int method, int32_t threshold) {
  std::memset(bits, 0, size_t((width + 7) / 8));
  for (int32_t x = 0; x < width; ++x, bgr += 3) {
    const TRGB c{bgr[0], bgr[1], bgr[2]};
    bool set;
    if (method == 0) {
      const int32_t v = (c.r > 250 && c.g > 250 && c.b > 250) ? 64 : GrayLevel(c) >> 2;
      set = v > kOrderedDitherMatrix[x & 7][y & 7];
    } else {
      set = GrayLevel(c) >= threshold;
    }
    if (set) bits[x >> 3] |= uint8_t(0x80u >> (x & 7));
  }
}

}  // namespace

bool TIEBitmap::ConvertSystemBitmap(TIEPixelFormat pf) {
  TBitmap* vb = VclBitmap;
  if (vb) {
    const int32_t w = vb->Width(), h = vb->Height();
    const int32_t bits = vb->BitCount();
    if (w != 0 && h != 0) {
      if (bits == 1 && pf == ie24RGB) {
        const TBitmap copy(*vb);
        if (copy.Width() != w || !vb->SetSize(1, 1) || !vb->SetPixelFormat(pf24bit) || !vb->SetSize(w, h)) {
          *vb = copy;
          BuildRowTable();
          return false;
        }
        for (int32_t y = 0; y < h; ++y) {
          const uint8_t* s = copy.ScanLine(y);
          uint8_t* d = vb->ScanLine(y);
          for (int32_t x = 0; x < w; ++x, d += 3) d[0] = d[1] = d[2] = GetPixelBit(s, x) ? 255 : 0;
        }
      } else if (bits == 24 && (pf == ie1g || pf == ie8g) && (pf == ie8g || BWConversion <= 1)) {
        // The new rows are made aside first: the system bitmap clears its
        // pixels when its format changes.
        const int32_t outLen = pf == ie1g ? (w + 7) / 8 : w;
        std::vector<uint8_t> out;
        try {
          out.resize(size_t(outLen) * size_t(h));
        } catch (const std::bad_alloc&) {
          return false;
        }
        int32_t threshold = 0;
        if (pf == ie1g && BWConversion == 1) {
          int64_t r = 0, g = 0, b = 0;
          for (int32_t y = 0; y < h; ++y) {
            const uint8_t* s = vb->ScanLine(y);
            int64_t sr = 0, sg = 0, sb = 0;
            for (int32_t x = 0; x < w; ++x, s += 3) {
              sb += s[0];
              sg += s[1];
              sr += s[2];
            }
            r += sr / w;
            g += sg / w;
            b += sb / w;
          }
          threshold = GrayLevel(TRGB{uint8_t(b / h), uint8_t(g / h), uint8_t(r / h)});
        }
        TRowConverter gray;
        gray.PrepareGray(ie24RGB, nullptr);
        for (int32_t y = 0; y < h; ++y) {
          uint8_t* d = out.data() + size_t(y) * size_t(outLen);
          if (pf == ie1g)
            SystemRowTo1Bit(vb->ScanLine(y), d, w, y, BWConversion, threshold);
          else
            gray.Run(vb->ScanLine(y), d, w);
        }
        if (!vb->SetPixelFormat(pf == ie1g ? pf1bit : pf8bit)) {
          BuildRowTable();
          return false;
        }
        if (pf == ie1g) {
          const TPaletteEntry bw[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
          vb->SetPaletteEntries(0, 2, bw);
        } else {
          vb->SetGrayColorTable();
        }
        for (int32_t y = 0; y < h; ++y) std::memcpy(vb->ScanLine(y), out.data() + size_t(y) * size_t(outLen), size_t(outLen));
      }
    } else if (pf == ie1g) {
      vb->SetPixelFormat(pf1bit);
    } else if (pf == ie24RGB) {
      vb->SetPixelFormat(pf24bit);
    }
  }
  PixelFormat = pf;
  BitCount = PixelFormatBits(pf);
  ChannelCount = PixelFormatChannels(pf);
  RowLen = CalcRowLen(Width, BitCount, RowAlign);
  BuildRowTable();
  return true;
}

