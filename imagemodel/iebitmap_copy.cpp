// Whole-buffer copies, region copies and moves, fills, size, alignment and
// location changes of TIEBitmap. Re-layouts build the new storage next to
// the old one and commit it only when it could be allocated, so that a
// failed allocation leaves the buffer as it was.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "imagemodel/ieaccessscope.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/iecolorspace.h"
#include "imagemodel/iedibbitmap.h"
#include "imagemodel/iemask.h"
#include "imagemodel/ieregion.h"

namespace {

inline uint8_t* RowPtr(TIEBitmap& b, int32_t y) { return static_cast<uint8_t*>(b.GetScanline(y)); }

// Copies the first `bytes` bytes of rows 0..rows-1 of src into dst (two
// different buffers). The source is only read and the target only written,
// so no row of the target's file is read and none of the source's is
// written back.
void CopyRowPrefixes(TIEBitmap& dst, TIEBitmap& src, int32_t rows, size_t bytes) {
  if (rows <= 0 || bytes == 0) return;
  TIEAccessScope readOnly(src, ieaRead);
  TIEAccessScope writeOnly(dst, ieaWrite);
  if (src.Location == ieInMemory && dst.Location == ieInMemory && rows == src.Height && rows == dst.Height &&
      src.RowLen == dst.RowLen && bytes == size_t(src.RowLen)) {
    std::memcpy(dst.Bits, src.Bits, size_t(src.StorageSize()));
    return;
  }
  if (src.Location == ieInTempFile && dst.Location == ieInTempFile && rows == src.Height && rows == dst.Height &&
      src.RowLen == dst.RowLen && bytes == size_t(src.RowLen)) {
    src.ReleaseMappedRows();
    dst.ReleaseMappedRows();
    if (src.FileBuffer->CopyTo(*dst.FileBuffer, 0, src.StorageSize())) return;
    // A failed block copy falls back to rows (each read reports its own
    // failure through the file buffer's Failed flag).
  }
  for (int32_t y = 0; y < rows; ++y) {
    const void* s = src.GetScanline(y);
    void* d = dst.GetScanline(y);
    if (s && d) std::memcpy(d, s, bytes);
  }
}

void CopyPalette(TIEBitmap& dst, const TIEBitmap& src) {
  if (!src.Palette || !dst.Palette) return;
  const int32_t n = std::min(dst.PaletteLength, src.PaletteLength);
  if (dst.Location == ieTBitmap) {
    for (int32_t i = 0; i < n; ++i) dst.SetPaletteEntry(i, src.Palette[size_t(i)]);
  } else {
    std::memcpy(dst.Palette.get(), src.Palette.get(), sizeof(TRGB) * size_t(std::max(n, 0)));
  }
}

// New storage of w x h in b's format at `location` with `rowAlign`, holding
// b's rows and columns that fit, and b's palette. nullptr when it cannot be
// allocated; b is not changed.
std::unique_ptr<TIEBitmap> NewLayout(TIEBitmap& b, int32_t w, int32_t h, int32_t rowAlign, TIELocation location) {
  auto fresh = std::make_unique<TIEBitmap>();
  fresh->MemoryThreshold = b.MemoryThreshold;
  fresh->RowAlign = rowAlign;
  fresh->AllocationKind = b.AllocationKind;
  fresh->SetLocation(location);
  fresh->IsAlphaChannel = b.IsAlphaChannel;
  fresh->BWConversion = b.BWConversion;
  if (!fresh->Allocate(w, h, b.PixelFormat)) return nullptr;
  CopyRowPrefixes(*fresh, b, std::min(h, b.Height), size_t(std::min(fresh->RowLen, b.RowLen)));
  CopyPalette(*fresh, b);
  return fresh;
}

// b takes fresh's storage; its alpha channel becomes `alpha`.
void CommitLayout(TIEBitmap& b, std::unique_ptr<TIEBitmap> fresh, std::unique_ptr<TIEBitmap> alpha) {
  fresh->MoveStorageTo(b);
  b.ReplaceAlphaChannel(std::move(alpha));
}

// Re-lays b's pixels with another row alignment or at another location; the
// alpha channel is taken over as it is and Full kept. False, with b
// unchanged, when the new storage cannot be allocated.
bool RelayKeepingAlpha(TIEBitmap& b, int32_t rowAlign, TIELocation location) {
  auto fresh = NewLayout(b, b.Width, b.Height, rowAlign, location);
  if (!fresh) return false;
  const bool full = b.Full;
  auto alpha = b.TakeAlphaChannel();
  CommitLayout(b, std::move(fresh), std::move(alpha));
  // The same pixels in another layout.
  b.SetFull(full);
  b.Reallocate = true;
  return true;
}

}  // namespace

// Reshapes the system bitmap to w x h keeping the overlapping pixels.
bool TIEBitmap::ResizeSystemBitmap(int32_t w, int32_t h) {
  TIEBitmap& b = *this;
  if (!b.VclBitmap) {
    if (!b.AllocateStorage()) return false;
  }
  TBitmap& vcl = *b.VclBitmap;
  const TBitmap old(vcl);
  if (!vcl.SetSize(w, h)) {
    vcl = old;
    b.BuildRowTable();
    return false;
  }
  const int32_t rows = std::min(old.Height(), vcl.Height());
  const size_t bytes = size_t(std::min(old.RowLen(), vcl.RowLen()));
  for (int32_t y = 0; y < rows; ++y) std::memcpy(vcl.ScanLine(y), old.ScanLine(y), bytes);
  b.store_.Width = vcl.Width();
  b.store_.Height = vcl.Height();
  b.store_.RowLen = CalcRowLen(b.Width, b.BitCount, b.RowAlign);
  b.BuildRowTable();
  return true;
}

// Changes the size (and the alpha channel's) keeping the content.
bool TIEBitmap::ResizeKeepingContent(int32_t w, int32_t h) {
  TIEBitmap& b = *this;
  if (w < 0 || h < 0) return false;
  const bool storage = b.PixelFormat != ieNoFormat && b.Width > 0 && b.Height > 0;
  std::unique_ptr<TIEBitmap> freshAlpha;
  if (b.AlphaChannel && !b.AlphaChannel->IsEmpty() && (b.AlphaChannel->Width != w || b.AlphaChannel->Height != h)) {
    TIEBitmap& a = *b.AlphaChannel;
    freshAlpha = NewLayout(a, w, h, a.RowAlign, a.Location);
    if (!freshAlpha) return false;
  }
  if (b.Location == ieTBitmap) {
    if (!ResizeSystemBitmap(w, h)) return false;
  } else if (!storage) {
    b.store_.Width = w;
    b.store_.Height = h;
  } else {
    auto fresh = NewLayout(b, w, h, b.RowAlign, b.Location);
    if (!fresh) return false;
    auto alpha = b.TakeAlphaChannel();
    CommitLayout(b, std::move(fresh), std::move(alpha));
    b.Reallocate = false;
  }
  if (freshAlpha) {
    freshAlpha->MoveStorageTo(*b.AlphaChannel);
    b.AlphaChannel->Reallocate = false;
  }
  store_.Full = false;
  return true;
}

namespace {

// The integer part of a fill value, as an int32 (values beyond its range
// and NaN are clamped rather than left undefined).
int32_t FillInteger(double value) {
  if (!(value == value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return int32_t(std::trunc(value));
}

// Whether the `size` pixel bytes px are the format's maximum, as SyncFull
// reads a pixel: 1.0 or more for ie32f, every byte 255 otherwise.
bool PixelIsMax(TIEPixelFormat pf, const uint8_t* px, size_t size) {
  if (pf == ie32f) {
    float f;
    std::memcpy(&f, px, 4);
    return f >= 1.0f;
  }
  return std::all_of(px, px + size, [](uint8_t b) { return b == 255; });
}

// The bytes of one pixel of `value` in format pf (formats of 8 bits or more).
int32_t PixelBytesOf(TIEPixelFormat pf, double value, uint8_t* out) {
  const int32_t v = FillInteger(value);
  switch (pf) {
    case ie8p:
    case ie8g:
      out[0] = uint8_t(v);
      return 1;
    case ieGray16: {
      const uint16_t w = uint16_t(v);
      std::memcpy(out, &w, 2);
      return 2;
    }
    case ie32f: {
      const float f = float(value);
      std::memcpy(out, &f, 4);
      return 4;
    }
    case ie24RGB:
    case ieRGBA32: {
      const TRGB c = TColor2TRGB(v);
      out[0] = c.b;
      out[1] = c.g;
      out[2] = c.r;
      out[3] = 0;
      return pf == ie24RGB ? 3 : 4;
    }
    case ieCMYK: {
      const TCMYK k = RGBToCMYK(TColor2TRGB(v));
      std::memcpy(out, &k, 4);
      return 4;
    }
    case ieCIELab: {
      TCIELab lab;
      RGB2CIELab(lab, TColor2TRGB(v));
      std::memcpy(out, &lab, 3);
      return 3;
    }
    case ieRGB48: {
      const TRGB c = TColor2TRGB(v);
      // Up: a byte spread over a word (0xAB -> 0xABAB).
      const uint16_t w[3] = {uint16_t(c.r * 257), uint16_t(c.g * 257), uint16_t(c.b * 257)};
      std::memcpy(out, w, 6);
      return 6;
    }
    default:
      return 0;
  }
}

// Writes `count` pixels from `x0` of a row with the pixel bytes `px` of
// `size` bytes; ieRGBA32 keeps each pixel's alpha byte.
void FillRowPixels(uint8_t* row, TIEPixelFormat pf, const uint8_t* px, int32_t size, int32_t x0, int32_t count) {
  uint8_t* p = row + int64_t(x0) * size;
  if (size == 1) {
    std::memset(p, px[0], size_t(count));
    return;
  }
  const int32_t written = pf == ieRGBA32 ? 3 : size;
  for (int32_t i = 0; i < count; ++i, p += size) std::memcpy(p, px, size_t(written));
}

}  // namespace

// --- whole-buffer copies ---

void TIEBitmap::Assign(TIEBaseBitmap* source) {
  if (auto* src = dynamic_cast<TIEBitmap*>(source)) Assign(*src);
}

bool TIEBitmap::Assign(TIEBitmap& source) {
  if (&source == this) return true;
  Reallocate = true;
  const int32_t w = source.GetWidth(), h = source.GetHeight();
  const TIEPixelFormat pf = source.GetPixelFormat();
  if (Location == ieTBitmap && source.IsEmpty()) return true;
  // A memory block of the same geometry is overwritten in place: the
  // threshold rule would put the new storage where it already is, and
  // freeing and zero-filling a new block costs more than the copy.
  const bool reuse = Location == ieInMemory && Bits && !store_.ExternalBits && w == Width && h == Height &&
                     pf == PixelFormat && source.RowAlign == RowAlign && w > 0 && h > 0;
  RowAlign = source.RowAlign;
  if (reuse) alphaChannel_.reset();
  bool ok = reuse || Allocate(w, h, pf);
  if (ok) {
    CopyRowPrefixes(*this, source, Height, size_t(std::min(RowLen, source.RowLen)));
    store_.Full = source.Full;
    CopyPalette(*this, source);
  }
  if (!IsAlphaChannel) {
    if (source.AlphaChannel && ok) {
      auto alpha = std::make_unique<TIEBitmap>();
      alpha->IsAlphaChannel = true;
      alpha->MemoryThreshold = MemoryThreshold;
      alpha->SetLocation(ScratchLike(Location));
      ok = alpha->Assign(*source.AlphaChannel) && ok;
      alphaChannel_ = std::move(alpha);
    } else {
      DropAlpha(false, 0);
    }
  }
  BWConversion = source.BWConversion;
  Reallocate = true;
  // An empty source copies to an empty buffer, which is the exact copy.
  return ok || source.IsEmpty();
}

bool TIEBitmap::AssignImage(TIEBitmap& source) {
  if (&source == this) return true;
  if (source.IsEmpty()) return true;
  Reallocate = true;
  auto alpha = std::move(alphaChannel_);
  const int32_t rowAlign = RowAlign;
  const bool ok = Allocate(source.GetWidth(), source.GetHeight(), source.GetPixelFormat());
  alphaChannel_ = std::move(alpha);
  RowAlign = rowAlign;
  store_.Full = false;
  if (ok) {
    CopyRowPrefixes(*this, source, Height, size_t(std::min(RowLen, source.RowLen)));
    store_.Full = source.Full;
    CopyPalette(*this, source);
  }
  Reallocate = true;
  return ok;
}

// --- regions ---

void TIEBitmap::CopyRegionTo(TIEBitmap& dest, int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY, int32_t width,
                             int32_t height) {
  const TIEPixelFormat spf = GetPixelFormat(), dpf = dest.GetPixelFormat();
  if (!ClipCopyRegion(Width, Height, dest.Width, dest.Height, srcX, srcY, dstX, dstY, width, height)) return;
  enum { kBits, kBitsToRGB, kBytes } kind;
  if (spf == ie1g && dpf == ie1g)
    kind = kBits;
  else if (spf == ie1g && dpf == ie24RGB)
    kind = kBitsToRGB;
  else if (spf == dpf && spf != ieNoFormat)
    kind = kBytes;
  else
    return;
  const int64_t bpp = BitCount / 8;
  const bool self = &dest == this;
  // Copied pixels of a full source are at the maximum; a copy that covers
  // the whole destination leaves it exactly as full as the source.
  const bool whole = dstX == 0 && dstY == 0 && width == dest.Width && height == dest.Height;
  dest.store_.Full = (whole || dest.Full) && Full;
  // Within one buffer a copy downwards runs from the last row up, so that no
  // source row is overwritten before it is read.
  const bool reverse = self && dstY > srcY;
  for (int32_t k = 0; k < height; ++k) {
    const int32_t i = reverse ? height - 1 - k : k;
    const uint8_t* s = static_cast<const uint8_t*>(LockScanline(srcY + i));
    uint8_t* d = RowPtr(dest, dstY + i);
    if (s && d) {
      switch (kind) {
        case kBits:
          CopyBits(d, s, dstX, srcX, width, RowLen);
          break;
        case kBitsToRGB:
          for (int32_t x = 0; x < width; ++x) {
            const uint8_t v = GetPixelBit(s, srcX + x) ? 255 : 0;
            uint8_t* p = d + 3 * int64_t(dstX + x);
            p[0] = p[1] = p[2] = v;
          }
          break;
        case kBytes:
          std::memmove(d + dstX * bpp, s + srcX * bpp, size_t(width * bpp));
          break;
      }
    }
    UnlockScanline(srcY + i);
  }
  if (!self) dest.ReleaseMappedRows();
  ReleaseMappedRows();
}

void TIEBitmap::MoveRegion(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t dstX, int32_t dstY, double value) {
  TIEBitmap tmp;
  tmp.MemoryThreshold = MemoryThreshold;
  tmp.SetLocation(ScratchLike(Location));
  const int64_t w = int64_t(x2) - x1 + 1, h = int64_t(y2) - y1 + 1;
  if (w > 0 && h > 0 && w <= INT32_MAX && h <= INT32_MAX) tmp.Allocate(int32_t(w), int32_t(h), GetPixelFormat());
  CopyRegionTo(tmp, x1, y1, 0, 0, tmp.Width, tmp.Height);
  FillRect(x1, y1, x2, y2, value);
  tmp.CopyRegionTo(*this, 0, 0, dstX, dstY, tmp.Width, tmp.Height);
}

// --- size changes ---

bool TIEBitmap::SetWidth(int32_t width) {
  if (width == GetWidth()) return true;
  return ResizeKeepingContent(width, Height);
}

bool TIEBitmap::SetHeight(int32_t height) {
  if (height == GetHeight()) return true;
  return ResizeKeepingContent(Width, height);
}

bool TIEBitmap::SetRowAlign(int32_t bits) {
  if (bits == RowAlign) return true;
  // Rows are whole bytes: an alignment below 8 bits or not a multiple of 8
  // would give rows of no length.
  if (bits < 8 || bits % 8 != 0) return false;
  Reallocate = true;
  if (Location != ieInMemory) return true;
  if (IsEmpty()) {
    RowAlign = bits;
    return true;
  }
  return RelayKeepingAlpha(*this, bits, ieInMemory);
}

bool TIEBitmap::SetCanvasSize(int32_t newWidth, int32_t newHeight, double value, int32_t alphaValue, uint8_t horizAlign,
                              uint8_t vertAlign) {
  const int32_t oldWidth = GetWidth(), oldHeight = GetHeight();
  if (newWidth <= 0 || newHeight <= 0 || newWidth > kMaxImageSide || newHeight > kMaxImageSide) return false;
  MoveForShrink(newWidth, newHeight, value, horizAlign, vertAlign);
  if (AlphaChannel) AlphaChannel->MoveForShrink(newWidth, newHeight, alphaValue, horizAlign, vertAlign);
  if (!SetWidth(newWidth) || !SetHeight(newHeight)) return false;
  FillNewArea(oldWidth, oldHeight, value, horizAlign, vertAlign);
  if (AlphaChannel) AlphaChannel->FillNewArea(oldWidth, oldHeight, alphaValue, horizAlign, vertAlign);
  return true;
}

void TIEBitmap::MoveForShrink(int32_t newWidth, int32_t newHeight, double value, uint8_t horizAlign,
                              uint8_t vertAlign) {
  const int32_t w = GetWidth(), h = GetHeight();
  if (newWidth < w) {
    const int32_t d = (w - newWidth) / 2;
    if (horizAlign == 1)
      MoveRegion(d, 0, newWidth + d - 1, h - 1, 0, 0, value);
    else if (horizAlign == 2)
      MoveRegion(w - newWidth, 0, w - 1, h - 1, 0, 0, value);
  }
  if (newHeight < h) {
    const int32_t d = (h - newHeight) / 2;
    if (vertAlign == 1)
      MoveRegion(0, d, w - 1, newHeight + d - 1, 0, 0, value);
    else if (vertAlign == 2)
      MoveRegion(0, h - newHeight, w - 1, h - 1, 0, 0, value);
  }
}

void TIEBitmap::FillNewArea(int32_t oldWidth, int32_t oldHeight, double value, uint8_t horizAlign, uint8_t vertAlign) {
  const int32_t w = GetWidth(), h = GetHeight();
  if (oldWidth < w) {
    FillRect(oldWidth, 0, w - 1, h - 1, value);
    if (horizAlign == 1)
      MoveRegion(0, 0, oldWidth - 1, oldHeight - 1, (w - oldWidth) / 2, 0, value);
    else if (horizAlign == 2)
      MoveRegion(0, 0, oldWidth - 1, oldHeight - 1, w - oldWidth, 0, value);
  }
  if (oldHeight < h) {
    FillRect(0, oldHeight, w - 1, h - 1, value);
    if (vertAlign == 1)
      MoveRegion(0, 0, w - 1, oldHeight - 1, 0, (h - oldHeight) / 2, value);
    else if (vertAlign == 2)
      MoveRegion(0, 0, w - 1, oldHeight - 1, 0, h - oldHeight, value);
  }
}

// --- fills ---

void TIEBitmap::Fill(double value) {
  const TIEPixelFormat pf = GetPixelFormat();
  if (pf == ieNoFormat || IsEmpty()) return;
  const int32_t v = FillInteger(value);
  std::vector<uint8_t> pattern(size_t(RowLen), 0);
  switch (pf) {
    case ie1g:
      std::memset(pattern.data(), v != 0 ? 0xFF : 0, pattern.size());
      store_.Full = v != 0;
      break;
    case ie8p:
    case ie8g:
      std::memset(pattern.data(), uint8_t(v), pattern.size());
      store_.Full = v == 255;
      break;
    default: {
      uint8_t px[8];
      const int32_t size = PixelBytesOf(pf, value, px);
      if (pf == ieRGBA32) {
        // Row 0's alpha bytes are kept and repeated in every row.
        const void* row0 = LockScanline(0);
        if (row0) std::memcpy(pattern.data(), row0, pattern.size());
        UnlockScanline(0);
      }
      FillRowPixels(pattern.data(), pf, px, size, 0, Width);
      // Judged on the row itself: ieRGBA32 keeps row 0's alpha bytes.
      store_.Full = pf == ie32f ? PixelIsMax(pf, px, size_t(size))
                                : PixelIsMax(pf, pattern.data(), size_t(int64_t(Width) * size));
      break;
    }
  }
  if (Location == ieInMemory && Bits) {
    if (pf == ie1g || pf == ie8p || pf == ie8g) {
      std::memset(Bits, pattern[0], size_t(StorageSize()));
    } else {
      for (int32_t y = 0; y < Height; ++y) std::memcpy(Bits + int64_t(y) * RowLen, pattern.data(), pattern.size());
    }
    return;
  }
  TIEAccessScope writeOnly(*this, ieaWrite);
  for (int32_t y = 0; y < Height; ++y) {
    void* d = GetScanline(y);
    if (d) std::memcpy(d, pattern.data(), pattern.size());
  }
}

bool TIEBitmap::AllocateCleared(int32_t width, int32_t height, TIEPixelFormat pixelFormat) {
  freshZeroBlock_ = false;
  if (!Allocate(width, height, pixelFormat)) return false;
  uint8_t px[8] = {};
  const int32_t size = PixelBytesOf(pixelFormat, 0, px);
  if (freshZeroBlock_ && Location == ieInMemory && std::all_of(px, px + size, [](uint8_t b) { return b == 0; })) {
    store_.Full = false;  // as Fill(0) leaves it
    return true;
  }
  Fill(0);
  return true;
}

void TIEBitmap::FillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double value) {
  const TIEPixelFormat pf = GetPixelFormat();
  if (pf == ieNoFormat) return;
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, Width - 1);
  y2 = std::min(y2, Height - 1);
  if (x1 > x2 || y1 > y2) return;
  const int32_t count = x2 - x1 + 1;
  if (pf == ie1g) {
    const bool set = FillInteger(value) != 0;
    if (!set) store_.Full = false;
    for (int32_t y = y1; y <= y2; ++y) {
      uint8_t* row = RowPtr(*this, y);
      for (int32_t x = x1; x <= x2; ++x) SetPixelBit(row, x, set);
    }
  } else {
    uint8_t px[8];
    const int32_t size = PixelBytesOf(pf, value, px);
    // ieRGBA32 keeps its alpha bytes: the colour bytes alone are judged.
    if (!PixelIsMax(pf, px, size_t(pf == ieRGBA32 ? 3 : size))) store_.Full = false;
    for (int32_t y = y1; y <= y2; ++y) FillRowPixels(RowPtr(*this, y), pf, px, size, x1, count);
  }
  ReleaseMappedRows();
}

// --- location ---

bool TIEBitmap::SetLocation(TIELocation location) {
  if (location == Location) return true;
  Reallocate = true;
  if (IsEmpty()) {
    store_.Location = location;
    return true;
  }
  return RelayKeepingAlpha(*this, RowAlign, location);
}

// --- masks ---

void TIEBitmap::CopyFromMask(const TIEMask* mask) {
  if (!mask) {
    Fill(255);
    return;
  }
  TIEPixelFormat pf;
  if (mask->BitsPerPixel == 1)
    pf = ie1g;
  else if (mask->BitsPerPixel == 8)
    pf = ie8g;
  else
    return;
  if (!Allocate(mask->Width, mask->Height, pf)) return;
  const size_t n = size_t(std::min(RowLen, mask->RowLen));
  {
    TIEAccessScope writeOnly(*this, ieaWrite);
    for (int32_t y = 0; y < Height; ++y) std::memcpy(GetScanline(y), mask->Scanline(y), n);
  }
  // The mask's own flag is not taken: readers hand back masks filled
  // opaque and then written row by row, whose flag still says full.
  SyncFull();
}

bool TIEBitmap::CopyFromDib(const TIEDibbitmap* dib) {
  if (!dib) return false;
  const int32_t w = dib->Width, h = dib->Height, bits = dib->BitCount;
  TIEPixelFormat pf;
  switch (bits) {
    case 1:
      pf = ie1g;
      break;
    case 8:
      pf = ie8g;
      break;
    case 24:
      pf = ie24RGB;
      break;
    default:
      return false;
  }
  if (!Allocate(w, h, pf)) return false;
  const size_t n = size_t(std::min(RowLen, dib->RowLen));
  TIEAccessScope writeOnly(*this, ieaWrite);
  for (int32_t y = 0; y < Height; ++y) {
    const void* s = const_cast<TIEDibbitmap*>(dib)->GetScanline(y);
    void* d = GetScanline(y);
    if (s && d) std::memcpy(d, s, n);
  }
  return true;
}

void TIEBitmap::CopyToMask(TIEMask& mask) {
  const TIEPixelFormat pf = GetPixelFormat();
  if (pf != ie1g && pf != ie8g && pf != ie24RGB) return;
  if (!mask.AllocateBits(Width, Height, pf == ie1g ? 1 : 8)) return;
  TIEAccessScope readOnly(*this, ieaRead);
  if (pf == ie24RGB) {
    for (int32_t y = 0; y < Height; ++y) {
      const TRGB* s = static_cast<const TRGB*>(GetScanline(y));
      uint8_t* d = mask.Scanline(y);
      for (int32_t x = 0; x < Width; ++x) d[x] = uint8_t(GrayLevel(s[x]));
    }
    return;
  }
  const size_t n = size_t(std::min(RowLen, mask.RowLen));
  for (int32_t y = 0; y < Height; ++y) std::memcpy(mask.Scanline(y), GetScanline(y), n);
  mask.Full = Full;
}
