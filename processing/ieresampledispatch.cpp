#include "processing/ieresampledispatch.h"

#include <algorithm>
#include <cstring>

#include "imagemodel/ieaccessscope.h"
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

// The colour pixels of src into dst by a filter whose resampler does not
// take src's format: through a 24-bit copy, converted back to dst's format
// (left ie1g by the projections).
bool ResampleThrough24(TIEBitmap& src, TIEBitmap& dst, TResampleFilter filter, const TIEProgressEvent& onProgress,
                       void* sender, const std::atomic<bool>* aborting) {
  TIEBitmap rgb, out;
  PlaceBeside(rgb, src);
  PlaceBeside(out, src);
  if (!rgb.Assign(src)) return false;
  rgb.RemoveAlphaChannel();
  if (!rgb.SetPixelFormat(ie24RGB) || rgb.PixelFormat != ie24RGB) return false;
  if (!out.Allocate(dst.Width, dst.Height, ie24RGB) || !_ResampleEx(rgb, out, filter, onProgress, sender, aborting))
    return false;
  if (!IsProjection(filter) && !out.SetPixelFormat(dst.PixelFormat)) return false;
  TakeContents(dst, out);
  return !dst.IsEmpty();
}

bool ResampleColour(TIEBitmap& src, TIEBitmap& dst, TResampleFilter filter, const TIEProgressEvent& onProgress,
                    void* sender, const std::atomic<bool>* aborting) {
  const TIEPixelFormat pf = src.PixelFormat;
  if (filter == rfNone) {
    if (!_IEBmpStretchEx(src, dst, sender, onProgress)) return false;
    CopyPalette(src, dst);
    return true;
  }
  if (pf == ie1g) {
    const TIEPixelFormat want = IsProjection(filter) ? ie1g : ie24RGB;
    if (dst.PixelFormat != want && !dst.Allocate(dst.Width, dst.Height, want)) return false;
    return _Resample1BitEx(src, dst, filter);
  }
  if (ResampleExTakes(pf, filter)) return _ResampleEx(src, dst, filter, onProgress, sender, aborting);
  // A gray picture stays gray under the kernels and the fast linear method.
  if (pf == ie8g && dst.PixelFormat == ie8g && !IsProjection(filter)) return ResampleGray8(src, dst, filter);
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
    if (a && p)
      for (int32_t x = 0; x < bitmap.Width; ++x)
        if (a[x] == 0) p[x] = color;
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
  // they are made neutral gray in a copy (the source stays as it is).
  TIEBitmap grayed;
  if (filter != rfNone && src.PixelFormat == ie24RGB && src.HasAlphaChannel() &&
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
  return filter == rfNone ? _IEBmpStretchEx(sa, *da, nullptr, nullptr) : ResampleGray8(sa, *da, filter);
}
