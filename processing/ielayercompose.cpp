#include "processing/ielayercompose.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "imagemodel/ieblend.h"
#include "imagemodel/iehelpers.h"
#include "processing/ieresampledispatch.h"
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

// A copy of `src` at w x h in ie24RGB (or ie8g for masks), the alpha
// channel scaled alongside.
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
  // A gray mask stays gray: the projections to 1 bit scale it linearly.
  if (gray && (filter == rfProjectBW || filter == rfProjectWB)) filter = rfFastLinear;
  if (!ResampleDispatch(*from, *out, filter, nullptr, nullptr)) return nullptr;
  return out;
}

// The layer's display size and place; a layer with nothing to show covers
// no column.
void PlaceLayer(TIELayer& layer, LayerSource& s) {
  s.w = std::max(0, layer.GetWidth());
  s.h = std::max(0, layer.GetHeight());
  s.x = layer.PosX;
  s.y = layer.PosY;
  s.opacity = std::clamp(layer.Opacity, 0, 255);
  s.bitmap = layer.Bitmap;
  if (!s.bitmap || s.bitmap->IsEmpty() || s.w == 0 || s.h == 0) {
    s.bitmap = nullptr;
    s.w = s.h = 0;
  }
}

// Points the source at pixels of its display size in a format the rows
// read; false when the copy this needs cannot be made.
bool PrepareLayer(TResampleFilter filter, bool gray, LayerSource& s) {
  if (!s.bitmap) return true;
  const bool formatOk =
      gray ? s.bitmap->PixelFormat == ie8g : (s.bitmap->PixelFormat == ie24RGB || s.bitmap->PixelFormat == ie1g);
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

// The source rows of one output row (nullptr: the layer has no row there).
struct TRowView {
  const uint8_t* lc = nullptr;
  const uint8_t* uc = nullptr;
  const uint8_t* la = nullptr;
  const uint8_t* ua = nullptr;
  const uint8_t* mr = nullptr;
};

// min(alpha, opacity) of the upper layer at column ux, and the mask's value
// at mx when there is a mask layer (0 outside it).
inline int32_t UpperAlpha(const TRowView& row, const LayerSource& u, const LayerSource& m, bool hasMask, int64_t ux,
                          int64_t mx) {
  int32_t a = row.uc ? (row.ua ? row.ua[ux] : 255) : 0;
  a = std::min(a, u.opacity);
  if (hasMask) a = mx >= 0 && mx < m.w && row.mr ? std::min<int32_t>(a, row.mr[mx]) : 0;
  return a;
}

// For an upper alpha q (1..254) over an opaque lower pixel: entry
// (b << 8 | c) = Round((b q + c (255 - q)) / 255). The value is never a
// half, so integer rounding gives what the floating-point formula gives.
class TMixTables {
 public:
  const uint8_t* For(int32_t q) {
    auto& t = tables_[size_t(q)];
    if (!t) {
      t = std::make_unique<uint8_t[]>(65536);
      for (int32_t b = 0; b < 256; ++b)
        for (int32_t c = 0; c < 256; ++c) t[size_t(b << 8 | c)] = uint8_t((2 * (b * q + c * (255 - q)) + 255) / 510);
    }
    return t.get();
  }

 private:
  std::array<std::unique_ptr<uint8_t[]>, 256> tables_;
};

inline uint8_t RoundByte(double v) {
  const double r = std::nearbyint(v);
  return uint8_t(r < 0 ? 0 : (r > 255 ? 255 : r));
}

}  // namespace

bool ComposeLayerPair(TIELayer& lower, TIELayer& upper, TIELayer* maskLayer, TIEBitmap& dest, TResampleFilter filter,
                      TColor background, bool originAtLayers, TIEComposeResult* result) {
  auto fail = [result](TIEComposeResult why) {
    if (result) *result = why;
    return false;
  };
  if (result) *result = iecrDone;
  const TIEBlendOperation op = upper.BlendOperation;
  LayerSource L, U, M;
  PlaceLayer(lower, L);
  PlaceLayer(upper, U);
  const bool hasMask = maskLayer != nullptr;
  if (hasMask)
    PlaceLayer(*maskLayer, M);
  else
    M.x = M.y = 0;

  // Shift to non-negative coordinates; the mask never moves the others.
  if (L.x < 0) {
    U.x -= L.x;
    M.x -= L.x;
    L.x = 0;
  }
  if (L.y < 0) {
    U.y -= L.y;
    M.y -= L.y;
    L.y = 0;
  }
  if (U.x < 0) {
    L.x -= U.x;
    M.x -= U.x;
    U.x = 0;
  }
  if (U.y < 0) {
    L.y -= U.y;
    M.y -= U.y;
    U.y = 0;
  }
  const int64_t right = std::max(L.x + L.w, U.x + U.w);
  const int64_t bottom = std::max(L.y + L.h, U.y + U.h);
  const int64_t ox = originAtLayers ? std::min(L.x, U.x) : 0;
  const int64_t oy = originAtLayers ? std::min(L.y, U.y) : 0;
  const int64_t outW = right - ox, outH = bottom - oy;
  if (outW <= 0 || outH <= 0) return fail(iecrEmpty);
  // Checked before any layer is scaled, so that the answer says what is
  // wrong rather than which buffer could not be had.
  if (outW > kMaxImageSide || outH > kMaxImageSide || M.w > kMaxImageSide || M.h > kMaxImageSide)
    return fail(iecrTooLarge);
  if (!PrepareLayer(filter, false, L) || !PrepareLayer(filter, false, U) || (hasMask && !PrepareLayer(filter, true, M)))
    return fail(iecrNoMemory);

  if (dest.Width != outW || dest.Height != outH || dest.PixelFormat != ie24RGB) {
    if (!dest.Allocate(int32_t(outW), int32_t(outH), ie24RGB)) return fail(iecrNoMemory);
  }
  // The alpha channel is written as the rows come; a destination without
  // one gets it at the first row that is not opaque (all 255 above it), so
  // that a composite that comes out opaque never allocates it only to drop
  // it again.
  TIEBitmap* destAlpha = dest.AlphaChannel.get();
  if (destAlpha && (destAlpha->Width != outW || destAlpha->Height != outH)) {
    dest.RemoveAlphaChannel();
    destAlpha = nullptr;
  }
  std::vector<uint8_t> alphaRow(static_cast<size_t>(outW));

  const TRGB bg = TColor2TRGB(background);
  std::vector<uint8_t> expandL, expandU;
  std::vector<TRGB> bgRow(static_cast<size_t>(outW), bg), blended(static_cast<size_t>(outW));
  TMixTables mix;
  // The columns both layers cover: one interval of the output.
  const int64_t both0 = std::max(L.x, U.x) - ox, both1 = std::min(L.x + L.w, U.x + U.w) - ox;
  for (int64_t y = oy; y < oy + outH; ++y) {
    const int32_t ly = int32_t(y - L.y), uy = int32_t(y - U.y), my = int32_t(y - M.y);
    const bool lRow = L.bitmap && ly >= 0 && ly < L.bitmap->Height;
    const bool uRow = U.bitmap && uy >= 0 && uy < U.bitmap->Height;
    const bool mRow = hasMask && M.bitmap && my >= 0 && my < M.h;
    TRowView row;
    row.lc = lRow ? ColourRow(*L.bitmap, ly, expandL) : nullptr;
    row.uc = uRow ? ColourRow(*U.bitmap, uy, expandU) : nullptr;
    row.la = lRow && L.alpha ? static_cast<const uint8_t*>(L.alpha->LockScanline(ly)) : nullptr;
    row.ua = uRow && U.alpha ? static_cast<const uint8_t*>(U.alpha->LockScanline(uy)) : nullptr;
    row.mr = mRow ? static_cast<const uint8_t*>(M.bitmap->LockScanline(my)) : nullptr;
    auto* d = static_cast<uint8_t*>(dest.GetScanline(int32_t(y - oy)));
    uint8_t* da = alphaRow.data();
    if (d) {
      // Columns covered by one layer or none.
      for (int64_t i = 0; i < outW; ++i) {
        if (i >= both0 && i < both1) {
          i = both1 - 1;
          continue;
        }
        const int64_t x = ox + i, lx = x - L.x, ux = x - U.x;
        TRGB c = bg;
        uint8_t alpha = 0;
        if (lx >= 0 && lx < L.w) {
          if (row.lc) {
            c = TRGB{row.lc[3 * lx], row.lc[3 * lx + 1], row.lc[3 * lx + 2]};
            alpha = uint8_t(std::min<int32_t>(row.la ? row.la[lx] : 255, L.opacity));
          }
        } else if (ux >= 0 && ux < U.w) {
          if (row.uc) c = TRGB{row.uc[3 * ux], row.uc[3 * ux + 1], row.uc[3 * ux + 2]};
          alpha = uint8_t(UpperAlpha(row, U, M, hasMask, ux, x - M.x));
        }
        std::memcpy(d + 3 * i, &c, 3);
        da[i] = alpha;
      }
      // Columns both layers cover: the blend operation over the run, then
      // the weighting pixel by pixel.
      if (both0 < both1) {
        int64_t n = both1 - both0;
        const int64_t lx0 = both0 + ox - L.x, ux0 = both0 + ox - U.x;
        TRGB* b = blended.data();
        const TRGB* cl = row.lc ? reinterpret_cast<const TRGB*>(row.lc) + lx0 : bgRow.data();
        const TRGB* cu = row.uc ? reinterpret_cast<const TRGB*>(row.uc) + ux0 : bgRow.data();
        std::memcpy(b, cl, size_t(n) * 3);
        BlendRow(cu, b, n, op);
        TRGB* out = reinterpret_cast<TRGB*>(d) + both0;
        uint8_t* outA = da + both0;
        // Rows where neither alpha varies: one weighting for the whole run.
        const bool flatL = row.lc && !row.la && L.opacity == 255;
        const bool flatU = row.uc && !row.ua && !hasMask;
        if (flatL && flatU) {
          const int32_t qU = U.opacity;
          if (qU == 255) {
            std::memcpy(out, b, size_t(n) * 3);
          } else if (qU == 0) {
            std::memcpy(out, cl, size_t(n) * 3);
          } else {
            const uint8_t* t = mix.For(qU);
            const auto* bb = reinterpret_cast<const uint8_t*>(b);
            const auto* cb = reinterpret_cast<const uint8_t*>(cl);
            auto* ob = reinterpret_cast<uint8_t*>(out);
            for (int64_t j = 0; j < 3 * n; ++j) ob[j] = t[size_t(bb[j]) << 8 | cb[j]];
          }
          std::memset(outA, 255, size_t(n));
          n = 0;  // done
        }
        for (int64_t i = 0; i < n; ++i) {
          const int64_t lx = lx0 + i, ux = ux0 + i;
          const int32_t qL = row.lc ? std::min<int32_t>(row.la ? row.la[lx] : 255, L.opacity) : 0;
          const int32_t qU = UpperAlpha(row, U, M, hasMask, ux, both0 + ox + i - M.x);
          if (qU == 255) {
            out[i] = b[i];
            outA[i] = 255;
          } else if (qU == 0) {
            out[i] = qL == 0 ? b[i] : cl[i];
            outA[i] = uint8_t(qL);
          } else if (qL == 255) {
            // a = 1: Round(B aU + CL (1 - aU)), never a tie, from a table.
            const uint8_t* t = mix.For(qU);
            out[i] = TRGB{t[b[i].b << 8 | cl[i].b], t[b[i].g << 8 | cl[i].g], t[b[i].r << 8 | cl[i].r]};
            outA[i] = 255;
          } else {
            const double aL = qL / 255.0, aU = qU / 255.0;
            const double k = (1 - aU) * aL, a = aU + k;
            out[i] = TRGB{RoundByte((b[i].b * aU + cl[i].b * k) / a), RoundByte((b[i].g * aU + cl[i].g * k) / a),
                          RoundByte((b[i].r * aU + cl[i].r * k) / a)};
            outA[i] = RoundByte(a * 255);
          }
        }
      }
    }
    if (!destAlpha && std::any_of(alphaRow.begin(), alphaRow.end(), [](uint8_t a) { return a != 255; })) {
      destAlpha = dest.GetAlphaChannel();
      if (!destAlpha) return fail(iecrNoMemory);
    }
    if (destAlpha) {
      if (auto* a = static_cast<uint8_t*>(destAlpha->GetScanlineForWrite(int32_t(y - oy))))
        std::memcpy(a, alphaRow.data(), alphaRow.size());
    }
    if (lRow) L.bitmap->UnlockScanline(ly);
    if (uRow) U.bitmap->UnlockScanline(uy);
    if (row.la) L.alpha->UnlockScanline(ly);
    if (row.ua) U.alpha->UnlockScanline(uy);
    if (row.mr) M.bitmap->UnlockScanline(my);
  }
  for (LayerSource* s : {&L, &U, &M})
    if (s->bitmap) {
      s->bitmap->ReleaseMappedRows();
      if (s->alpha) s->alpha->ReleaseMappedRows();
    }
  dest.ReleaseMappedRows();
  if (destAlpha) {
    destAlpha->ReleaseMappedRows();
    destAlpha->SyncFull();
    if (destAlpha->Full) dest.RemoveAlphaChannel();
  }
  return true;
}

// --- the view's composition and merge ---

TIEComposeResult TViruzIvView::ComposeLayersInto(int32_t index1, int32_t index2, TIEBitmap& dest) {
  StoreCurrentBuffer();
  const int32_t lo = std::min(index1, index2), hi = std::max(index1, index2);
  TIELayer& lower = GetLayer(lo);
  TIELayer& upper = GetLayer(hi);
  TIELayer* mask = hi + 1 < GetLayersCount() && GetLayer(hi + 1).ActsAsMask ? &GetLayer(hi + 1) : nullptr;
  TIEComposeResult result = iecrDone;
  ComposeLayerPair(lower, upper, mask, dest, ZoomFilter, Background, lo > 0, &result);
  return result;
}

TIEComposeResult TViruzIvView::MergeTwoLayers(int32_t index1, int32_t index2, bool removeUpper) {
  const int32_t lo = std::min(index1, index2), hi = std::max(index1, index2);
  TIELayer& first = GetLayer(index1);
  GetLayer(index2);  // both indices are checked before anything changes
  auto merged = std::make_unique<TIELayer>(this, first.Bitmap, false);
  // Nothing is removed before the merged picture is whole: a merge that
  // cannot be made leaves both layers as they were.
  const TIEComposeResult result = ComposeLayersInto(index1, index2, *merged->Bitmap);
  if (result != iecrDone) return result;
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
  return iecrDone;
}
