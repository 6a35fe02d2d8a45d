#include "processing/ieresampledispatch.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "imagemodel/ieaccessscope.h"
#include "imagemodel/ieconvertrows.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/ierebuild.h"
#include "imagemodel/ieresample_fast.h"
#include "imagemodel/ieresample_filtered.h"
#include "processing/ieproc_geometry.h"

namespace {

bool IsProjection(TResampleFilter f) { return f == rfProjectBW || f == rfProjectWB; }

bool HasTransparentPixel(TIEBitmap& alpha) {
  TIEAccessScope readOnly(alpha, ieaRead);
  for (int32_t y = 0; y < alpha.Height; ++y) {
    const void* row = alpha.GetScanline(y);
    if (row && std::memchr(row, 0, size_t(alpha.Width))) return true;
  }
  return false;
}

// True when _ResampleEx takes the format with the filter.
bool ResampleExTakes(TIEPixelFormat pf, TResampleFilter f) {
  if (f == rfBilinear || f == rfBicubic) return pf == ie24RGB || pf == ie8g || pf == ieRGB48 || pf == ieGray16;
  return pf == ie24RGB;
}

// Makes the pixels of a row whose alpha is 0 the colour.
void ColorTransparentRow(TRGB* pixels, const uint8_t* alpha, int32_t width, TRGB color) {
  for (int32_t x = 0; x < width; ++x)
    if (alpha[x] == 0) pixels[x] = color;
}

// src by a kernel filter into the ie24RGB dst, one source row at a time as
// the resampler reads it: src's own rows where they need nothing, else each
// converted to ie24RGB, and with grayTransparent its fully transparent
// pixels made neutral gray. No copy of the whole picture is made, whatever
// its layout.
bool KernelResampleTo24(TIEBitmap& src, TIEBitmap& dst, TResampleFilter filter, bool grayTransparent,
                        const TIEProgressEvent& onProgress, void* sender, const std::atomic<bool>* aborting) {
  if (dst.PixelFormat != ie24RGB) return false;
  const int32_t w = src.Width;
  const bool convert = src.PixelFormat != ie24RGB;
  TRowConverter toRGB;
  if (convert && !toRGB.Prepare(src.PixelFormat, ie24RGB, src.Palette.get())) return false;
  TIEBitmap* alpha = grayTransparent ? src.AlphaChannel.get() : nullptr;
  if (alpha && (alpha->Width != w || alpha->Height != src.Height || alpha->BitCount != 8)) alpha = nullptr;
  std::vector<uint8_t> made;
  try {
    made.resize(size_t(w) * 3);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const TRGB gray = CreateRGB(128, 128, 128);
  TIEAccessScope readSrc(src, ieaRead);
  std::optional<TIEAccessScope> readAlpha;
  if (alpha) readAlpha.emplace(*alpha, ieaRead);
  const auto source = [&](int32_t y) -> const uint8_t* {
    const auto* row = static_cast<const uint8_t*>(src.GetScanline(y));
    if (!row) {
      std::fill(made.begin(), made.end(), uint8_t(0));
      return made.data();
    }
    const auto* a = alpha ? static_cast<const uint8_t*>(alpha->GetScanline(y)) : nullptr;
    const bool grayed = a && std::memchr(a, 0, size_t(w));
    if (!convert && !grayed) return row;
    if (convert)
      toRGB.Run(row, made.data(), w);
    else
      std::memcpy(made.data(), row, made.size());
    if (grayed) ColorTransparentRow(reinterpret_cast<TRGB*>(made.data()), a, w, gray);
    return made.data();
  };
  const size_t rowBytes = size_t(dst.Width) * 3;
  TIEAccessScope writeDst(dst, ieaWrite);
  const auto sink = [&](int32_t k, const uint8_t* pixels) {
    if (auto* d = static_cast<uint8_t*>(dst.GetScanline(k))) std::memcpy(d, pixels, rowBytes);
    return true;
  };
  return FilteredResampleSourceRows(w, src.Height, 3, source, dst.Width, dst.Height, filter, sink, onProgress, sender,
                                    aborting);
}

// The colour pixels of src into dst by a filter whose resampler does not
// take src's format: through 24 bits, converted back to dst's format (left
// ie1g by the projections). The kernel filters convert a row at a time;
// the others scale a whole 24-bit copy.
bool ResampleThrough24(TIEBitmap& src, TIEBitmap& dst, TResampleFilter filter, const TIEProgressEvent& onProgress,
                       void* sender, const std::atomic<bool>* aborting) {
  TIEBitmap out;
  PlaceBeside(out, src);
  if (!out.Allocate(dst.Width, dst.Height, ie24RGB)) return false;
  if (IsKernelFilter(filter)) {
    if (!KernelResampleTo24(src, out, filter, false, onProgress, sender, aborting)) return false;
  } else {
    TIEBitmap rgb;
    PlaceBeside(rgb, src);
    if (!rgb.Assign(src)) return false;
    rgb.RemoveAlphaChannel();
    if (!rgb.SetPixelFormat(ie24RGB) || rgb.PixelFormat != ie24RGB) return false;
    if (!_ResampleEx(rgb, out, filter, onProgress, sender, aborting)) return false;
  }
  if (!IsProjection(filter) && !out.SetPixelFormat(dst.PixelFormat)) return false;
  TakeContents(dst, out);
  return !dst.IsEmpty();
}

// Nearest neighbour; a dst of another format than src's takes a converted
// copy of the result, made at dst's size.
bool StretchColour(TIEBitmap& src, TIEBitmap& dst, const TIEProgressEvent& onProgress, void* sender) {
  if (dst.PixelFormat == src.PixelFormat) {
    if (!_IEBmpStretchEx(src, dst, sender, onProgress)) return false;
    CopyPalette(src, dst);
    return true;
  }
  TIEBitmap same;
  PlaceBeside(same, src);
  if (!same.Allocate(dst.Width, dst.Height, src.PixelFormat) || !_IEBmpStretchEx(src, same, sender, onProgress))
    return false;
  CopyPalette(src, same);
  if (!same.SetPixelFormat(dst.PixelFormat)) return false;
  TakeContents(dst, same);
  return !dst.IsEmpty();
}

bool ResampleColour(TIEBitmap& src, TIEBitmap& dst, TResampleFilter filter, const TIEProgressEvent& onProgress,
                    void* sender, const std::atomic<bool>* aborting) {
  const TIEPixelFormat pf = src.PixelFormat;
  if (filter == rfNone) return StretchColour(src, dst, onProgress, sender);
  if (pf == ie1g) {
    const TIEPixelFormat want = IsProjection(filter) ? ie1g : ie24RGB;
    if (dst.PixelFormat != want && !dst.Allocate(dst.Width, dst.Height, want)) return false;
    return _Resample1BitEx(src, dst, filter, aborting);
  }
  // Into colour by a kernel: transparent pixels are grayed row by row.
  if (IsKernelFilter(filter) && dst.PixelFormat == ie24RGB)
    return KernelResampleTo24(src, dst, filter, true, onProgress, sender, aborting);
  if (ResampleExTakes(pf, filter)) return _ResampleEx(src, dst, filter, onProgress, sender, aborting);
  // A gray picture stays gray under the kernels and the fast linear method.
  if (pf == ie8g && dst.PixelFormat == ie8g && !IsProjection(filter)) return ResampleGray8(src, dst, filter, aborting);
  return ResampleThrough24(src, dst, filter, onProgress, sender, aborting);
}

}  // namespace

void SetTransparentPixelsColor(TIEBitmap& bitmap, TRGB color) {
  if (bitmap.PixelFormat != ie24RGB || !bitmap.HasAlphaChannel()) return;
  TIEBitmap& alpha = *bitmap.AlphaChannel;
  if (alpha.Width != bitmap.Width || alpha.Height != bitmap.Height) return;
  for (int32_t y = 0; y < bitmap.Height; ++y) {
    const auto* a = static_cast<const uint8_t*>(alpha.LockScanline(y));
    auto* p = static_cast<TRGB*>(bitmap.GetScanline(y));
    if (a && p) ColorTransparentRow(p, a, bitmap.Width, color);
    alpha.UnlockScanline(y);
  }
  alpha.ReleaseMappedRows();
  bitmap.ReleaseMappedRows();
}

bool ResampleDispatch(TIEBitmap& src, TIEBitmap& dst, TResampleFilter filter, const TIEProgressEvent& onProgress,
                      void* sender, const std::atomic<bool>* aborting) {
  if (&src == &dst || src.IsEmpty() || dst.IsEmpty() || filter > rfProjectWB) return false;
  // One source pixel is the whole picture whatever the kernel.
  if (src.Width < 2 && src.Height < 2 && IsKernelFilter(filter)) filter = rfNone;
  TIEBitmap* from = &src;
  // Fully transparent pixels carry whatever colour was last there; a
  // filter that mixes neighbours would bleed it into the visible edge, so
  // they are made neutral gray in a copy (the source stays as it is). The
  // kernel filters gray them row by row as they read them instead.
  TIEBitmap grayed;
  if (filter != rfNone && !IsKernelFilter(filter) && src.PixelFormat == ie24RGB && src.HasAlphaChannel() &&
      HasTransparentPixel(*src.AlphaChannel)) {
    PlaceBeside(grayed, src);
    if (!grayed.Assign(src)) return false;
    SetTransparentPixelsColor(grayed, CreateRGB(128, 128, 128));
    grayed.RemoveAlphaChannel();
    from = &grayed;
  }
  if (!ResampleColour(*from, dst, filter, onProgress, sender, aborting)) return false;
  if (aborting && aborting->load(std::memory_order_relaxed)) return false;
  if (!src.HasAlphaChannel()) {
    dst.RemoveAlphaChannel();
    return true;
  }
  TIEBitmap& sa = *src.AlphaChannel;
  TIEBitmap* da = dst.GetAlphaChannel();
  if (!da) return false;
  return filter == rfNone ? _IEBmpStretchEx(sa, *da, nullptr, nullptr) : ResampleGray8(sa, *da, filter, aborting);
}
