// Pixel-format conversion of TIEBitmap: the old pixels move to a temporary
// buffer, the buffer is allocated anew in the target format, and the rows
// are filled through row kernels chosen once per conversion (see
// ieconvertrows.h). Conversions to ie1g and ie8p need the whole picture
// (a mean colour, a palette) and have their own passes here.

#include <cstring>
#include <new>
#include <vector>

#include "imagemodel/ieaccessscope.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/iebwconvert.h"
#include "imagemodel/ieconvertrows.h"
#include "imagemodel/ieprogress.h"
#include "imagemodel/iequantizer.h"

namespace {

inline uint8_t* Row(TIEBitmap& b, int32_t y) { return static_cast<uint8_t*>(b.GetScanline(y)); }

// Bytes of a row that hold pixels; the rest up to RowLen is padding.
inline size_t UsedRowBytes(const TIEBitmap& b) { return size_t(CalcRowLen64(b.Width, b.BitCount, 8)); }

// Padding is cleared so that rows written without reading (temporary
// files) carry no stale bytes.
inline void ClearPadding(const TIEBitmap& b, uint8_t* row) {
  const size_t used = UsedRowBytes(b);
  if (size_t(b.RowLen) > used) std::memset(row + used, 0, size_t(b.RowLen) - used);
}

// Rows between two looks at the owner of a conversion.
constexpr int32_t kConvertBandRows = 64;

// At a band's start: tells the owner the work goes on and answers whether
// it should.
bool GoOn(const TIOProgressRecord* progress, int32_t y) {
  if (!progress || y % kConvertBandRows != 0) return true;
  if (progress->fOnProgress) progress->fOnProgress(progress->Sender, progress->Value);
  return !progress->IsAborting();
}

// Rows of source into target through one prepared converter.
bool ConvertRows(TIEBitmap& source, TIEBitmap& target, TRowConverter& conv,
                 const TIOProgressRecord* progress = nullptr) {
  for (int32_t y = 0; y < target.Height; ++y) {
    if (!GoOn(progress, y)) return false;
    const uint8_t* s = Row(source, y);
    uint8_t* d = Row(target, y);
    if (!s || !d) return false;
    conv.Run(s, d, target.Width);
    ClearPadding(target, d);
  }
  return true;
}

// Rows of source into a new ie24RGB buffer placed like it, for the cells
// that need a whole ie24RGB picture. Source keeps its pixels.
std::unique_ptr<TIEBitmap> RGBCopy(TIEBitmap& source) {
  auto rgb = std::make_unique<TIEBitmap>();
  rgb->MemoryThreshold = source.MemoryThreshold;
  rgb->SetLocation(ScratchLike(source.Location));
  if (!rgb->Allocate(source.Width, source.Height, ie24RGB)) return nullptr;
  TRowConverter conv;
  if (!conv.Prepare(source.PixelFormat, ie24RGB, source.Palette.get())) return nullptr;
  TIEAccessScope write(*rgb, ieaWrite);
  if (!ConvertRows(source, *rgb, conv)) return nullptr;
  return rgb;
}

bool ConvertTo1Bit(TIEBitmap& source, TIEBitmap& target) {
  const uint8_t method = target.BWConversion;
  if (method == 1) {
    // The threshold at the mean colour, no progress. 48-bit pixels are
    // taken as ie24RGB first, so that the mean is that of their high bytes.
    TIOProgressRecord silent;
    if (source.PixelFormat == ieRGB48) {
      const auto rgb = RGBCopy(source);
      if (!rgb) return false;
      ThresholdTo1Bit(*rgb, target, kThresholdMeanColor, silent);
    } else {
      ThresholdTo1Bit(source, target, kThresholdMeanColor, silent);
    }
    return true;
  }
  if (method != 0) return true;  // any other method leaves the bits as allocated
  TRowConverter gray;
  if (!gray.PrepareGray(source.PixelFormat, source.Palette.get())) return false;
  std::vector<uint8_t> grayRow(size_t(target.Width));
  for (int32_t y = 0; y < target.Height; ++y) {
    const uint8_t* s = Row(source, y);
    uint8_t* d = Row(target, y);
    if (!s || !d) return false;
    gray.Run(s, grayRow.data(), target.Width);
    GrayRowTo1BitOrdered(grayRow.data(), d, target.Width, y);
    ClearPadding(target, d);
  }
  return true;
}

void SetGrayRamp(TIEBitmap& target) {
  for (int i = 0; i < 256 && i < target.PaletteLength; ++i)
    target.Palette[size_t(i)] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
}

// ie24RGB to ie8p through the quantizer; palette entries it leaves are 0.
bool QuantizeRows(TIEBitmap& source, TIEBitmap& target) {
  try {
    TRGB pal[256] = {};
    TIEQuantizer q(source, pal, target.QuantizerColors);
    for (int i = 0; i < 256 && i < target.PaletteLength; ++i) target.Palette[size_t(i)] = pal[i];
    TIEAccessScope read(source, ieaRead);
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
    case ie24RGB:
      return QuantizeRows(source, target);
    default: {
      // The quantizer works on a whole ie24RGB picture: make one aside, so
      // that the source keeps its pixels should anything fail.
      const auto rgb = RGBCopy(source);
      return rgb && QuantizeRows(*rgb, target);
    }
  }
}

}  // namespace

bool TIEBitmap::SetPixelFormat(TIEPixelFormat pf, const TIOProgressRecord* progress) {
  if (pf == GetPixelFormat()) return true;
  return ConvertPixelFormat(pf, progress);
}

bool TIEBitmap::ConvertFrom(TIEBitmap& source, const TIOProgressRecord* progress) {
  if (&source == this || source.GetWidth() != Width || source.GetHeight() != Height || Location == ieTBitmap)
    return false;
  const TIEPixelFormat from = source.GetPixelFormat(), to = PixelFormat;
  if (from != to && from != ieNoFormat && to != ieNoFormat && !IsEmpty()) {
    TIEAccessScope read(source, ieaRead);
    TIEAccessScope write(*this, ieaWrite);
    bool ok;
    if (to == ie1g) {
      ok = ConvertTo1Bit(source, *this);
    } else if (to == ie8p) {
      ok = ConvertToPalette(source, *this);
    } else {
      TRowConverter conv;
      ok = conv.Prepare(from, to, source.Palette.get()) && ConvertRows(source, *this, conv, progress);
    }
    if (!ok) return false;
    // Set bits become 255: a full 1-bit picture gives a full gray one.
    if (from == ie1g && to == ie8g) store_.Full = source.Full;
  }
  alphaChannel_ = source.TakeAlphaChannel();
  return true;
}

bool TIEBitmap::ConvertPixelFormat(TIEPixelFormat pf, const TIOProgressRecord* progress) {
  if (static_cast<unsigned>(pf) >= kPixelFormatCount) return false;
  if (Location == ieTBitmap) return ConvertSystemBitmap(pf);
  if (IsEmpty()) {
    store_.PixelFormat = pf;
    return true;
  }
  TIEBitmap old;
  MoveStorageTo(old);
  store_.Width = old.Width;
  store_.Height = old.Height;
  store_.PixelFormat = pf;
  if (AllocateStorage() && (old.PixelFormat == ieNoFormat || ConvertFrom(old, progress))) return true;
  // Keep the picture as it was: storage, palette, alpha channel, location.
  FreeImage(true);
  old.MoveStorageTo(*this);
  return false;
}

// --- the system-bitmap location ---

bool TIEBitmap::ConvertSystemBitmap(TIEPixelFormat pf) {
  TBitmap* vb = VclBitmap;
  if (vb) {
    const int32_t w = vb->Width(), h = vb->Height();
    const int32_t bits = vb->BitCount();
    TIOProgressRecord silent;
    if (w != 0 && h != 0) {
      if (bits == 1 && pf == ie24RGB) {
        TBitmap copy(*vb);
        Convert1BitTBitmapTo24(copy, *vb, silent);
        if (vb->BitCount() != 24) return false;
      } else if (bits == 24 && (pf == ie8g || (pf == ie1g && BWConversion <= 1))) {
        // Converted in a memory copy, then copied back: AssignImage gives
        // the system bitmap the new format (and the gray table for ie8g).
        TIEBitmap work;
        work.SetLocation(ieInMemory);
        if (!work.AssignImage(*this)) return false;
        if (pf == ie8g) {
          if (!work.SetPixelFormat(ie8g)) return false;
        } else if (BWConversion == 0) {
          ConvertToBWOrdered(work, silent);
        } else {
          ConvertToBWThreshold(work, kThresholdMeanColor, silent);
        }
        if (work.PixelFormat != pf || !AssignImage(work)) return false;
      }
    } else if (pf == ie1g) {
      vb->SetPixelFormat(pf1bit);
    } else if (pf == ie24RGB) {
      vb->SetPixelFormat(pf24bit);
    }
  }
  store_.PixelFormat = pf;
  store_.BitCount = PixelFormatBits(pf);
  store_.ChannelCount = PixelFormatChannels(pf);
  store_.RowLen = CalcRowLen(Width, BitCount, RowAlign);
  BuildRowTable();
  // A label the bitmap does not hold (ieRGBA32 on 24-bit rows, ie8g on a
  // colour table that is no gray ramp) would describe rows of another
  // layout than the bitmap's: the bitmap's own format wins.
  SyncFromVclBitmap();
  return store_.PixelFormat == pf;
}
