// The alpha channel of a buffer, its per-pixel accessors and the tests over
// the whole buffer (all 255, all zero, gray only).

#include <algorithm>
#include <cstring>

#include "imagemodel/ieaccessscope.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/iepixelrow.h"
#include "imagemodel/ieregion.h"

namespace {

inline uint8_t* RowPtr(TIEBitmap& b, int32_t y) { return static_cast<uint8_t*>(b.GetScanline(y)); }

// Composes one ie24RGB row over a background through its alpha row.
// A scale of a/256 with 255 taken as 256 keeps an opaque pixel exactly and
// a transparent one at the background; between them the result is
// bk + floor((c - bk) * a / 256).
void MergeRowOverBackground(uint8_t* row, const uint8_t* alpha, int32_t width, const TRGB& bk) {
  // Channels lie in b, g, r order. With c = 200, bk = 100 and a = 128 the result is 100 + (100 *
  // 128 >> 8) = 150. A negative difference rounds down as well: c = 0, bk = 255, a = 1 gives -255
  // >> 8 = -1, hence 254.
  for (int32_t x = 0; x < width; ++x) {
    const int32_t a = alpha[x] + (alpha[x] == 255);
    uint8_t* p = row + 3 * x;
    p[0] = uint8_t(bk.b + (((p[0] - bk.b) * a) >> 8));
    p[1] = uint8_t(bk.g + (((p[1] - bk.g) * a) >> 8));
    p[2] = uint8_t(bk.r + (((p[2] - bk.r) * a) >> 8));
  }
}

}  // namespace

// Starts opaque, so attaching a new channel does not change how the picture looks. When the
// allocation fails the object is still returned, but empty; callers have to test IsEmpty(), as
// GetAlphaChannel does.
std::unique_ptr<TIEBitmap> TIEBitmap::CreateAsAlphaChannel(int32_t width, int32_t height, TIELocation location) {
  auto alpha = std::make_unique<TIEBitmap>();
  alpha->IsAlphaChannel = true;
  alpha->SetLocation(ScratchLike(location));
  if (alpha->Allocate(width, height, ie8g)) alpha->Fill(255);
  return alpha;
}

// Creates the channel on first use, so even a caller that only reads may allocate a buffer here.
// An alpha buffer has no alpha of its own and answers nullptr, which callers must expect.
TIEBitmap* TIEBitmap::GetAlphaChannel() {
  if (IsAlphaChannel) return nullptr;
  if (!AlphaChannel) {
    auto alpha = CreateAsAlphaChannel(GetWidth(), GetHeight(), Location);
    // An empty channel means a failed allocation only if the picture itself has pixels; an empty
    // picture rightly gets an empty channel.
    if (alpha->IsEmpty() && !IsEmpty()) return nullptr;
    alphaChannel_ = std::move(alpha);
  }
  return AlphaChannel.get();
}

// Takes ownership and destroys the previous channel, so pointers obtained earlier from
// GetAlphaChannel dangle afterwards. A null argument just removes the channel.
void TIEBitmap::ReplaceAlphaChannel(std::unique_ptr<TIEBitmap> alpha) {
  if (alpha) alpha->IsAlphaChannel = true;
  alphaChannel_ = std::move(alpha);
}

void TIEBitmap::DropAlpha(bool merge, TColor background) {
  if (IsAlphaChannel || !AlphaChannel) return;
  TIEBitmap& alpha = *AlphaChannel;
  // Merging needs ie24RGB colour over an ie8g channel. For other formats the request is ignored
  // and the channel is still discarded.
  if (merge && GetPixelFormat() == ie24RGB && alpha.PixelFormat == ie8g) {
    const TRGB bk = TColor2TRGB(background);
    // The two buffers may differ in size; pixels outside the overlap keep their colour.
    const int32_t w = std::min(Width, alpha.Width);
    const int32_t h = std::min(Height, alpha.Height);
    for (int32_t y = 0; y < h; ++y) MergeRowOverBackground(RowPtr(*this, y), RowPtr(alpha, y), w, bk);
    ReleaseMappedRows();
  }
  alphaChannel_.reset();
}

// Goes through GetAlphaChannel, so reading a picture without alpha creates an opaque channel. If
// that cannot be made, the pixel still reads as opaque.
uint8_t TIEBitmap::GetAlphaPixel(int32_t x, int32_t y) {
  if (IsAlphaChannel) return GetPixel8(x, y);
  TIEBitmap* alpha = GetAlphaChannel();
  return alpha ? alpha->GetPixel8(x, y) : 255;
}

// Works on the alpha buffer itself or on a picture that owns one. When no channel can be created,
// no pixel is written.
void TIEBitmap::SetAlphaPixel(int32_t x, int32_t y, uint8_t value) {
  if (IsAlphaChannel) {
    SetPixel8(x, y, value);
  } else if (TIEBitmap* alpha = GetAlphaChannel()) {
    alpha->SetPixel8(x, y, value);
  }
  if (value < 255) store_.Full = false;
}

// Combines by maximum instead of overwriting: 200 over 80 gives 200, 80 over 200 stays 200.
// Destination alpha never drops, so its Full flag needs no update. A destination channel created
// here starts at 255 and therefore stays opaque.
void TIEBitmap::CopyAlphaRegionTo(TIEBitmap& dest, int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY,
                                  int32_t width, int32_t height) {
  TIEBitmap* s = GetAlphaChannel();
  TIEBitmap* d = dest.GetAlphaChannel();
  if (!s || !d || s == d || s->PixelFormat != ie8g || d->PixelFormat != ie8g) return;
  if (!ClipCopyRegion(s->Width, s->Height, d->Width, d->Height, srcX, srcY, dstX, dstY, width, height)) return;
  for (int32_t i = 0; i < height; ++i) {
    // The source row stays locked while the destination row is fetched and written, and is
    // unlocked once the row is done.
    const uint8_t* sr = static_cast<const uint8_t*>(s->LockScanline(srcY + i)) + srcX;
    uint8_t* dr = RowPtr(*d, dstY + i) + dstX;
    for (int32_t j = 0; j < width; ++j) dr[j] = std::max(dr[j], sr[j]);
    s->UnlockScanline(srcY + i);
  }
  s->ReleaseMappedRows();
  d->ReleaseMappedRows();
}

void TIEBitmap::SyncFull() {
  const TIEPixelFormat pf = GetPixelFormat();
  // Cleared first, so that each early return below leaves the right answer; only a scan that
  // reaches the end sets it.
  store_.Full = false;
  if (IsEmpty()) return;
  TIEAccessScope readOnly(*this, ieaRead);
  if (pf == ie32f) {
    // A float sample is at its maximum at 1.0, not at the bytes 0xFF.
    for (int32_t y = 0; y < Height; ++y) {
      const uint8_t* row = RowPtr(*this, y);
      for (int32_t x = 0; x < Width; ++x) {
        float f;
        std::memcpy(&f, row + 4 * int64_t(x), 4);
        // Written as a negated comparison so that NaN also counts as not full.
        if (!(f >= 1.0f)) return;
      }
    }
    store_.Full = true;
    return;
  }
  const int64_t bits = int64_t(Width) * BitCount;
  const size_t whole = size_t(bits / 8);
  // For 10 pixels of 1 bit, whole is 1 and the remainder 2: 0xFF00 >> 2 is 0x3FC0, cut to 0xC0,
  // the top two bits. With no remainder the mask is 0, and the test below then skips row[whole],
  // which lies past the pixels.
  const uint8_t tailMask = uint8_t(0xFF00u >> (bits % 8));  // leading bits of a partial last byte
  for (int32_t y = 0; y < Height; ++y) {
    const uint8_t* row = RowPtr(*this, y);
    for (size_t i = 0; i < whole; ++i)
      if (row[i] != 255) return;
    if (tailMask && (row[whole] & tailMask) != tailMask) return;
  }
  store_.Full = true;
}

// Compares raw bytes up to RowLen, padding included, whatever the format. A buffer without rows
// counts as all zero.
bool TIEBitmap::IsAllZero() {
  TIEAccessScope readOnly(*this, ieaRead);
  for (int32_t y = 0; y < GetHeight(); ++y) {
    const uint8_t* row = RowPtr(*this, y);
    for (int32_t i = 0; i < RowLen; ++i)
      if (row[i] != 0) return false;
  }
  return true;
}

bool TIEBitmap::IsGrayScale() {
  TIEAccessScope readOnly(*this, ieaRead);
  switch (GetPixelFormat()) {
    case ie8p:
      // Judges the whole palette and no pixels, so a coloured entry gives false even if no pixel
      // uses it.
      for (int32_t i = 0; i < PaletteLength; ++i) {
        const TRGB& c = Palette[size_t(i)];
        if (c.r != c.g || c.g != c.b) return false;
      }
      return true;
    case ie24RGB:
    case ieRGBA32: {
      // The fourth byte of an ieRGBA32 pixel is stepped over and has no say.
      const int32_t step = PixelFormat == ie24RGB ? 3 : 4;
      for (int32_t y = 0; y < Height; ++y) {
        const uint8_t* p = RowPtr(*this, y);
        for (int32_t x = 0; x < Width; ++x, p += step)
          if (p[0] != p[1] || p[1] != p[2]) return false;
      }
      return true;
    }
    case ieRGB48:
      for (int32_t y = 0; y < Height; ++y) {
        const uint8_t* row = RowPtr(*this, y);
        for (int32_t x = 0; x < Width; ++x) {
          uint16_t w[3];
          std::memcpy(w, row + 6 * int64_t(x), 6);
          if (w[0] != w[1] || w[1] != w[2]) return false;
        }
      }
      return true;
    case ieCMYK:
      // Gray when the three inks are equal, or when K makes the pixel black.
      for (int32_t y = 0; y < Height; ++y) {
        const uint8_t* p = RowPtr(*this, y);
        // K is stored inverted here: 0 is full black, which hides whatever the other inks hold.
        for (int32_t x = 0; x < Width; ++x, p += 4)
          if (p[3] != 0 && (p[0] != p[1] || p[1] != p[2])) return false;
      }
      return true;
    case ieCIELab:
      // Gray when both colour axes are zero.
      for (int32_t y = 0; y < Height; ++y) {
        const uint8_t* p = RowPtr(*this, y);
        for (int32_t x = 0; x < Width; ++x, p += 3)
          if (p[1] != 0 || p[2] != 0) return false;
      }
      return true;
    // The remaining formats have no colour channels to compare.
    default:
      return true;
  }
}

// --- per-pixel accessors ---

uint8_t TIEBitmap::GetPixel8(int32_t x, int32_t y) { return RowPtr(*this, y)[x]; }

// Like the other accessors, checks neither coordinates nor format; the caller must. Setters can
// only clear Full, since one pixel cannot prove the rest are at maximum; SyncFull finds that out
// by scanning.
void TIEBitmap::SetPixel8(int32_t x, int32_t y, uint8_t value) {
  RowPtr(*this, y)[x] = value;
  if (value < 255) store_.Full = false;
}

uint16_t TIEBitmap::GetPixelGray16(int32_t x, int32_t y) {
  uint16_t v;
  // memcpy instead of a cast pointer, as row bytes need not be aligned for the wider type.
  std::memcpy(&v, RowPtr(*this, y) + 2 * int64_t(x), 2);
  return v;
}

void TIEBitmap::SetPixelGray16(int32_t x, int32_t y, uint16_t value) {
  std::memcpy(RowPtr(*this, y) + 2 * int64_t(x), &value, 2);
  if (value < 65535) store_.Full = false;
}

float TIEBitmap::GetPixelFloat(int32_t x, int32_t y) {
  float v;
  std::memcpy(&v, RowPtr(*this, y) + 4 * int64_t(x), 4);
  return v;
}

void TIEBitmap::SetPixelFloat(int32_t x, int32_t y, float value) {
  std::memcpy(RowPtr(*this, y) + 4 * int64_t(x), &value, 4);
  // Negated so that storing NaN clears the flag too, matching SyncFull.
  if (!(value >= 1.0f)) store_.Full = false;
}

TCMYK TIEBitmap::GetPixelCMYK(int32_t x, int32_t y) {
  TCMYK v;
  std::memcpy(&v, RowPtr(*this, y) + 4 * int64_t(x), 4);
  return v;
}

void TIEBitmap::SetPixelCMYK(int32_t x, int32_t y, const TCMYK& value) {
  std::memcpy(RowPtr(*this, y) + 4 * int64_t(x), &value, 4);
}

TCIELab TIEBitmap::GetPixelLab(int32_t x, int32_t y) {
  TCIELab v;
  std::memcpy(&v, RowPtr(*this, y) + 3 * int64_t(x), 3);
  return v;
}

void TIEBitmap::SetPixelLab(int32_t x, int32_t y, const TCIELab& value) {
  std::memcpy(RowPtr(*this, y) + 3 * int64_t(x), &value, 3);
}

TRGB TIEBitmap::GetPixelRGB(int32_t x, int32_t y) { return *PixelRGBPtr(x, y); }

void TIEBitmap::SetPixelRGB(int32_t x, int32_t y, const TRGB& value) {
  *PixelRGBPtr(x, y) = value;
  if (value.r != 255 || value.g != 255 || value.b != 255) store_.Full = false;
}

// Points straight into the row, so writes through it bypass the Full update that SetPixelRGB
// makes.
TRGB* TIEBitmap::PixelRGBPtr(int32_t x, int32_t y) {
  return reinterpret_cast<TRGB*>(RowPtr(*this, y) + 3 * int64_t(x));
}

TIERGB48Words TIEBitmap::GetPixelRGB48(int32_t x, int32_t y) {
  TIERGB48Words v;
  std::memcpy(v.data(), RowPtr(*this, y) + 6 * int64_t(x), 6);
  return v;
}

void TIEBitmap::SetPixelRGB48(int32_t x, int32_t y, const TIERGB48Words& value) {
  std::memcpy(RowPtr(*this, y) + 6 * int64_t(x), value.data(), 6);
  if (value[0] != 65535 || value[1] != 65535 || value[2] != 65535) store_.Full = false;
}

TRGB TIEBitmap::GetPixelAsRGB(int32_t x, int32_t y) {
  const TIEPixelFormat pf = GetPixelFormat();
  TRGB c;
  if (pf == ieNoFormat) return c;
  // Converts a run of one pixel starting at x, with the palette at hand for indexed formats.
  RowToRGB(RowPtr(*this, y), pf, Palette.get(), x, 1, &c);
  return c;
}
