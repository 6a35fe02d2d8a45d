/*
 * Supports operations that build their result in a second buffer and then give it back to the
 * original bitmap. RandomAccessRows and StableRowTable supply row pointers for reading in any
 * order, going through an in-memory copy when the source lives in a temporary file. TakeContents
 * finishes the job by moving the new storage over, or by copying rows where a system bitmap must
 * stay in place.
 */
#include "imagemodel/ierebuild.h"

#include <algorithm>
#include <cstring>

#include "imagemodel/ieaccessscope.h"

std::vector<uint8_t*> StableRowTable(TIEBitmap& bitmap) {
  std::vector<uint8_t*> rows(size_t(std::max(bitmap.Height, 0)));
  for (int32_t y = 0; y < bitmap.Height; ++y) rows[size_t(y)] = static_cast<uint8_t*>(bitmap.GetScanline(y));
  return rows;
}

void CopyPalette(const TIEBitmap& src, TIEBitmap& dst) {
  if (src.Palette && dst.Palette && src.PaletteLength > 0 && dst.PaletteLength > 0)
    std::memcpy(dst.Palette.get(), src.Palette.get(),
                sizeof(TRGB) * size_t(std::min(src.PaletteLength, dst.PaletteLength)));
}

void TakeContents(TIEBitmap& bitmap, TIEBitmap& built) {
  // The alpha channel and its flag are set aside here and put back at the end, so the replacement
  // of the pixels in between leaves them alone.
  std::unique_ptr<TIEBitmap> alpha = bitmap.TakeAlphaChannel();
  const bool isAlpha = bitmap.IsAlphaChannel;
  if (bitmap.Location == ieTBitmap) {
    // The system bitmap is reshaped and the rows copied into it.
    bitmap.Reallocate = true;
    if (bitmap.Allocate(built.Width, built.Height, built.PixelFormat)) {
      CopyPalette(built, bitmap);
      for (int32_t i = 0; i < bitmap.PaletteLength; ++i) bitmap.SetPaletteEntry(i, bitmap.Palette[size_t(i)]);
      TIEAccessScope readOnly(built, ieaRead);
      TIEAccessScope writeOnly(bitmap, ieaWrite);
      // Rows of the two buffers may be padded differently, so the shorter length bounds the copy.
      const size_t n = size_t(std::min(built.RowLen, bitmap.RowLen));
      for (int32_t y = 0; y < built.Height; ++y) {
        const void* s = built.GetScanline(y);
        void* d = bitmap.GetScanline(y);
        if (s && d) std::memcpy(d, s, n);
      }
      // Every row of built copied whole: the same pixels.
      bitmap.SetFull(built.Full);
    }
    built.FreeImage(true);
  } else {
    built.MoveStorageTo(bitmap);
  }
  bitmap.ReplaceAlphaChannel(std::move(alpha));
  bitmap.IsAlphaChannel = isAlpha;
  bitmap.Reallocate = true;
}

std::vector<uint8_t*> RandomAccessRows(TIEBitmap& src, TIEBitmap& holder) {
  if (src.Location != ieInTempFile) return StableRowTable(src);
  holder.SetLocation(ieInMemory);
  holder.MemoryThreshold = INT64_MAX;
  holder.RowAlign = src.RowAlign;
  holder.Reallocate = true;
  if (!holder.Allocate(src.Width, src.Height, src.PixelFormat)) return {};
  CopyPalette(src, holder);
  {
    TIEAccessScope readOnly(src, ieaRead);
    TIEAccessScope writeOnly(holder, ieaWrite);
    for (int32_t y = 0; y < src.Height; ++y) {
      const void* s = src.GetScanline(y);
      // Width, format and RowAlign match src, so holder's row length fits both.
      if (s) std::memcpy(holder.GetScanline(y), s, size_t(holder.RowLen));
    }
  }
  return StableRowTable(holder);
}
