#include "processing/ielayercompose.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "imagemodel/ieblend.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/ieresample_fast.h"
#include "processing/ieview.h"

namespace {

// One layer as the composition reads it: a bitmap of the display size in
// ie24RGB or ie1g, its alpha channel (or none) and its placement.
struct LayerSource {
  TIEBitmap* bitmap = nullptr;
  TIEBitmap* alpha = nullptr;
  std::unique_ptr<TIEBitmap> scaled;  // the temporary copy, when one was needed
  int64_t w = 0, h = 0, x = 0, y = 0;
  int32_t opacity = 255;
};

// A copy of `src` at w x h in ie24RGB (or ie8g for ie8g sources), the
// alpha channel scaled alongside.
std::unique_ptr<TIEBitmap> ScaledCopy(TIEBitmap& src, int32_t w, int32_t h, TResampleFilter filter, bool gray) {
  auto work = std::make_unique<TIEBitmap>();
  TIEBitmap* from = &src;
  const TIEPixelFormat want = gray ? ie8g : ie24RGB;
  if (src.PixelFormat != want) {
    // Convert a copy first, so that every resampler sees one format.
    if (!work->Assign(src) || !work->SetPixelFormat(want)) return nullptr;
    from = work.get();
  }
  if (from->Width == w && from->Height == h) return from == work.get() ? std::move(work) : nullptr;
  auto out = std::make_unique<TIEBitmap>(w, h, want);
  if (out->IsEmpty()) return nullptr;
  const bool nearest = filter == rfNone || filter == rfNearest;
  bool ok = nearest ? _IEBmpStretchEx(*from, *out, nullptr, nullptr)
                    : (gray ? FastLinearResampleGray8(*from, *out, nullptr, nullptr)
                            : FastLinearResample(*from, *out, nullptr, nullptr));
  if (ok && from->AlphaChannel) {
    TIEBitmap* alpha = out->GetAlphaChannel();
    ok = alpha && (nearest ? _IEBmpStretchEx(*from->AlphaChannel, *alpha, nullptr, nullptr)
                           : FastLinearResampleGray8(*from->AlphaChannel, *alpha, nullptr, nullptr));
    if (alpha) alpha->Full = false;
  }
  return ok ? std::move(out) : nullptr;
}

bool PrepareLayer(TIELayer& layer, TResampleFilter filter, bool gray, LayerSource& s) {
  s.w = std::max(0, layer.GetWidth());
  s.h = std::max(0, layer.GetHeight());
  s.x = layer.PosX;
  s.y = layer.PosY;
  s.opacity = std::clamp(layer.Opacity, 0, 255);
  s.bitmap = layer.Bitmap;
  if (!s.bitmap || s.bitmap->IsEmpty() || s.w == 0 || s.h == 0) {
    // Nothing to show: the layer covers no column.
    s.bitmap = nullptr;
    s.w = s.h = 0;
    return true;
  }
  const bool formatOk = gray ? s.bitmap->PixelFormat == ie8g
                             : (s.bitmap->PixelFormat == ie24RGB || s.bitmap->PixelFormat == ie1g);
  // Layers of another format or size are read from a temporary copy; an
  // ie1g layer of its display size is expanded row by row instead.
  if (!formatOk || s.bitmap->Width != s.w || s.bitmap->Height != s.h) {
    s.scaled = ScaledCopy(*s.bitmap, int32_t(s.w), int32_t(s.h), filter, gray);
    if (!s.scaled) return false;
    s.bitmap = s.scaled.get();
  }
  s.alpha = s.bitmap->AlphaChannel.get();
  return true;
}

// The row of a 24-bit or 1-bit layer as B, G, R bytes.
const uint8_t* ColourRow(TIEBitmap& b, int32_t y, std::vector<uint8_t>& expand) {
  const auto* row = static_cast<const uint8_t*>(b.LockScanline(y));
  if (!row || b.PixelFormat == ie24RGB) return row;
  expand.resize(size_t(b.Width) * 3);
  for (int32_t x = 0; x < b.Width; ++x) std::memset(&expand[size_t(x) * 3], GetPixelBit(row, x) ? 255 : 0, 3);
  return expand.data();
}

inline uint8_t RoundByte(double v) {
  const double r = std::nearbyint(v);
  return uint8_t(r < 0 ? 0 : (r > 255 ? 255 : r));
}

}  // namespace

bool ComposeLayerPair(TIELayer& lower, TIELayer& upper, TIELayer* maskLayer, TIEBitmap& dest, TResampleFilter filter,
                      TColor background, bool originAtLayers) {
  const TIEBlendOperation op = upper.BlendOperation;
  LayerSource L, U, M;
  if (!PrepareLayer(lower, filter, false, L) || !PrepareLayer(upper, filter, false, U)) return false;
  const bool hasMask = maskLayer != nullptr;
  if (hasMask && !PrepareLayer(*maskLayer, filter, true, M)) return false;
  if (!hasMask) M.x = M.y = 0;

  // Shift to non-negative coordinates; the mask never moves the others.
  if (L.x < 0) { U.x -= L.x; M.x -= L.x; L.x = 0; }
  if (L.y < 0) { U.y -= L.y; M.y -= L.y; L.y = 0; }
  if (U.x < 0) { L.x -= U.x; M.x -= U.x; U.x = 0; }
  if (U.y < 0) { L.y -= U.y; M.y -= U.y; U.y = 0; }
  const int64_t right = std::max(L.x + L.w, U.x + U.w);
  const int64_t bottom = std::max(L.y + L.h, U.y + U.h);
  const int64_t ox = originAtLayers ? std::min(L.x, U.x) : 0;
  const int64_t oy = originAtLayers ? std::min(L.y, U.y) : 0;
  const int64_t outW = right - ox, outH = bottom - oy;
  if (outW <= 0 || outH <= 0 || outW > kMaxImageSide || outH > kMaxImageSide) return false;

  if (dest.Width != outW || dest.Height != outH || dest.PixelFormat != ie24RGB) {
    if (!dest.Allocate(int32_t(outW), int32_t(outH), ie24RGB)) return false;
  }
  TIEBitmap* destAlpha = dest.GetAlphaChannel();
  if (!destAlpha) return false;
  destAlpha->Full = false;

  const TRGB bg = TColor2TRGB(background);
  std::vector<uint8_t> expandL, expandU;
  for (int64_t y = oy; y < oy + outH; ++y) {
    const int32_t ly = int32_t(y - L.y), uy = int32_t(y - U.y), my = int32_t(y - M.y);
    const bool lRow = L.bitmap && ly >= 0 && ly < L.bitmap->Height;
    const bool uRow = U.bitmap && uy >= 0 && uy < U.bitmap->Height;
    const bool mRow = hasMask && M.bitmap && my >= 0 && my < M.h;
    const uint8_t* lc = lRow ? ColourRow(*L.bitmap, ly, expandL) : nullptr;
    const uint8_t* uc = uRow ? ColourRow(*U.bitmap, uy, expandU) : nullptr;
    const auto* la = lRow && L.alpha ? static_cast<const uint8_t*>(L.alpha->LockScanline(ly)) : nullptr;
    const auto* ua = uRow && U.alpha ? static_cast<const uint8_t*>(U.alpha->LockScanline(uy)) : nullptr;
    const auto* mr = mRow ? static_cast<const uint8_t*>(M.bitmap->LockScanline(my)) : nullptr;
    auto* d = static_cast<uint8_t*>(dest.GetScanline(int32_t(y - oy)));
    auto* da = static_cast<uint8_t*>(destAlpha->GetScanline(int32_t(y - oy)));
    if (d && da) {
      for (int64_t x = ox; x < ox + outW; ++x) {
        const int64_t lx = x - L.x, ux = x - U.x, mx = x - M.x;
        const bool inL = lx >= 0 && lx < L.w, inU = ux >= 0 && ux < U.w;
        uint8_t* out = d + 3 * (x - ox);
        uint8_t& outA = da[x - ox];
        // A layer's rows outside its height read as background, alpha 0.
        const TRGB cl = inL && lc ? TRGB{lc[3 * lx], lc[3 * lx + 1], lc[3 * lx + 2]} : bg;
        const TRGB cu = inU && uc ? TRGB{uc[3 * ux], uc[3 * ux + 1], uc[3 * ux + 2]} : bg;
        const int32_t al = inL ? (lc ? (la ? la[lx] : 255) : 0) : 0;
        int32_t au = inU ? (uc ? (ua ? ua[ux] : 255) : 0) : 0;
        au = std::min(au, U.opacity);
        if (hasMask) au = mx >= 0 && mx < M.w ? std::min(au, mr ? int32_t(mr[mx]) : 0) : 0;
        if (inL && inU) {
          const double aL = std::min(al, L.opacity) / 255.0;
          const double aU = au / 255.0;
          const double k = (1 - aU) * aL;
          const double a = aU + k;
          TRGB b = cl;
          BlendPixel(&cu, &b, op);
          if (a == 0) {
            out[0] = b.b;
            out[1] = b.g;
            out[2] = b.r;
          } else {
            out[0] = RoundByte((b.b * aU + cl.b * k) / a);
            out[1] = RoundByte((b.g * aU + cl.g * k) / a);
            out[2] = RoundByte((b.r * aU + cl.r * k) / a);
          }
          outA = RoundByte(a * 255);
        } else if (inL) {
          out[0] = cl.b;
          out[1] = cl.g;
          out[2] = cl.r;
          outA = uint8_t(std::min(al, L.opacity));
        } else if (inU) {
          out[0] = cu.b;
          out[1] = cu.g;
          out[2] = cu.r;
          outA = uint8_t(au);
        } else {
          out[0] = bg.b;
          out[1] = bg.g;
          out[2] = bg.r;
          outA = 0;
        }
      }
    }
    if (lRow) L.bitmap->UnlockScanline(ly);
    if (uRow) U.bitmap->UnlockScanline(uy);
    if (la) L.alpha->UnlockScanline(ly);
    if (ua) U.alpha->UnlockScanline(uy);
    if (mr) M.bitmap->UnlockScanline(my);
  }
  for (LayerSource* s : {&L, &U, &M})
    if (s->bitmap) {
      s->bitmap->ReleaseMappedRows();
      if (s->alpha) s->alpha->ReleaseMappedRows();
    }
  dest.ReleaseMappedRows();
  destAlpha->ReleaseMappedRows();
  destAlpha->SyncFull();
  if (destAlpha->Full) dest.RemoveAlphaChannel();
  return true;
}

// --- the view's composition and merge ---

void TViruzIvView::ComposeLayersInto(int32_t index1, int32_t index2, TIEBitmap& dest) {
  StoreCurrentBuffer();
  const int32_t lo = std::min(index1, index2), hi = std::max(index1, index2);
  TIELayer& lower = GetLayer(lo);
  TIELayer& upper = GetLayer(hi);
  TIELayer* mask = hi + 1 < GetLayersCount() && GetLayer(hi + 1).ActsAsMask ? &GetLayer(hi + 1) : nullptr;
  ComposeLayerPair(lower, upper, mask, dest, ZoomFilter, Background, lo > 0);
}

void TViruzIvView::MergeTwoLayers(int32_t index1, int32_t index2, bool removeUpper) {
  const int32_t lo = std::min(index1, index2), hi = std::max(index1, index2);
  TIELayer& first = GetLayer(index1);
  GetLayer(index2);  // both indices are checked before anything changes
  auto merged = std::make_unique<TIELayer>(this, first.Bitmap, false);
  ComposeLayersInto(index1, index2, *merged->Bitmap);
  if (lo > 0) {
    merged->PosX = std::min(GetLayer(lo).PosX, GetLayer(hi).PosX);
    merged->PosY = std::min(GetLayer(lo).PosY, GetLayer(hi).PosY);
  }
  merged->ResizeLocked = GetLayer(lo).ResizeLocked;
  merged->ShowBox = GetLayer(lo).ShowBox;
  merged->Selectable = GetLayer(lo).Selectable;
  StoreCurrentBuffer();
  if (removeUpper) {
    if (hi + 1 < GetLayersCount() && GetLayer(hi + 1).ActsAsMask) DeleteLayer(hi + 1);
    DeleteLayer(hi);
  }
  DeleteLayer(lo);
  layersCurrent_ = -1;
  layers_.insert(layers_.begin() + lo, std::move(merged));
  SetLayersCurrent(lo);
}
