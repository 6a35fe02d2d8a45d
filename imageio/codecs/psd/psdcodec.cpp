// Photoshop PSD through the IO component: the glue between the component
// (and the layer stack of an attached view) and ReadPsd / WritePsd, and the
// codec record. The view's layers are touched only here: the reader fills a
// list of its own, which goes into the view on the view's thread (from a
// background load, through the context's CallView); the writer works on
// copies taken before it starts (a background save reads them on the
// worker, while the caller leaves the document alone as it leaves the
// working bitmap).

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "imageio/byteorder.h"
#include "imageio/codecs/codec.h"
#include "imageio/codecs/psd/psdfilt.h"
#include "imageio/formatprobes.h"
#include "imageio/iocodeccontext.h"
#include "imageio/ioview.h"
#include "processing/ielayercompose.h"
#include "processing/ieview.h"

namespace {

// Files of the format's family that IsPsdStream turns down (the large
// document format, 32-bit samples, more than 24 channels): recognised all
// the same, so that the reader says what it does not read instead of the
// file passing for no picture at all.
bool IsPsdFamilyStream(const TIEProbeSource& src) {
  std::array<uint8_t, 6> h{};
  if (!src.ReadExact(0, h) || std::memcmp(h.data(), "8BPS", 4) != 0) return false;
  const uint16_t version = GetBe16(h.data() + 4);
  return version == 1 || version == 2;
}

TViruzIvView* LayerViewOf(TIOCodecContext& io) {
  TIEIOView* v = io.View;
  return v ? v->GetLayerView() : nullptr;
}

// The read layers into the view: the first replaces layer 0 (or a new top
// layer); a first layer that does not start at the origin gets a locked,
// fully transparent background of the picture's size under it.
void PutLayersIntoView(TViruzIvView& view, TPsdLayerList& layers, bool replace, int32_t width, int32_t height) {
  if (replace) view.LayersClear();
  // The read layers' pixels move into the view; only a layer 0 that stays
  // (a replaced stack) takes a copy.
  size_t next = 0;
  if (layers.front()->PosX != 0 || layers.front()->PosY != 0) {
    TIELayer& background = view.GetLayer(replace ? 0 : view.LayersAdd());
    background.SetDefaults();
    background.ResizeLocked = true;
    if (background.Bitmap->Allocate(width, height, ie24RGB)) {
      background.Bitmap->Fill(0);
      if (TIEBitmap* a = background.Bitmap->GetAlphaChannel()) a->Fill(0);
    }
  } else if (replace) {
    view.GetLayer(0).Assign(*layers.front());
    next = 1;
  }
  for (size_t i = next; i < layers.size(); ++i) view.LayersAddTaking(*layers[i]);
  view.SetLayersCurrent(0);
  view.Update();
}

// A single layer's transparency becomes the picture's, placed at the
// layer's position over a transparent picture.
void TakeLayerAlpha(TIEBitmap& picture, TIELayer& layer) {
  if (picture.IsEmpty() || !layer.Bitmap->HasAlphaChannel()) return;
  TIEBitmap& src = *layer.Bitmap->GetAlphaChannel();
  TIEBitmap* dst = picture.GetAlphaChannel();
  if (!dst) return;
  const bool sameSize = src.Width == dst->Width && src.Height == dst->Height;
  const int64_t dx = sameSize ? 0 : layer.PosX;
  const int64_t dy = sameSize ? 0 : layer.PosY;
  dst->Fill(0);
  const int64_t x0 = std::max<int64_t>(0, dx), x1 = std::min<int64_t>(dst->Width, dx + src.Width);
  if (x1 <= x0) return;
  for (int64_t y = std::max<int64_t>(0, dy); y < std::min<int64_t>(dst->Height, dy + src.Height); ++y) {
    const uint8_t* s = static_cast<const uint8_t*>(src.GetScanline(int32_t(y - dy)));
    uint8_t* d = static_cast<uint8_t*>(dst->GetScanline(int32_t(y)));
    std::memcpy(d + x0, s + (x0 - dx), size_t(x1 - x0));
  }
}

void ReadPsdGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress, bool preview) {
  TIOParamsVals& params = *io.Params;
  TPsdLayerList layers;
  // Layers are read for a view that takes them; without one the merged
  // picture is what the load gives.
  TViruzIvView* view = LayerViewOf(io);
  const bool intoView = params.PSD_LoadLayers && view;
  ReadPsd(stream, io.WorkBitmap, params, preview ? nullptr : &layers, intoView, progress, preview);
  // A failed read leaves the document's layers as they were.
  if (preview || progress.IsAborting() || layers.empty()) return;
  if (intoView) {
    auto loaded = std::make_shared<TPsdLayerList>(std::move(layers));
    io.CallView([loaded, replace = params.PSD_ReplaceLayers, w = params.Width, h = params.Height](TIEIOView& v) {
      if (TViruzIvView* layerView = v.GetLayerView()) PutLayersIntoView(*layerView, *loaded, replace, w, h);
    });
    return;
  }
  if (layers.size() == 1 && !params.LoadEXIFThumbnail) TakeLayerAlpha(*io.WorkBitmap, *layers.front());
}

// Copies of the view's layers, taken before the writer converts them.
TPsdLayerList SnapshotLayers(const TViruzIvView& view) {
  TPsdLayerList copies;
  for (int32_t i = 0; i < view.GetLayersCount(); ++i) {
    TIELayer& source = view.GetLayer(i);
    auto copy = std::make_unique<TIELayer>(nullptr, nullptr, false);
    copy->Assign(source);
    copies.push_back(std::move(copy));
  }
  return copies;
}

// A rectangle in the view's coordinates.
struct TCanvasRect {
  int64_t x = 0, y = 0, w = 0, h = 0;
};

// Every visible layer drawn into one bitmap, in layer 0's pixel format.
// The canvas is layer 0's rectangle, grown by the layers that are not
// Cropped; a Cropped layer's part outside it is cut off here (its record
// in the file keeps the whole layer, as the format allows). `canvas`
// receives where the bitmap lies in the view's coordinates.
bool ComposeView(TViruzIvView& view, TPsdLayerList& layers, TIEBitmap& merged, TCanvasRect& canvas) {
  if (!merged.Assign(*layers.front()->Bitmap)) return false;
  canvas = {layers.front()->PosX, layers.front()->PosY, layers.front()->GetWidth(), layers.front()->GetHeight()};
  TIELayer base(nullptr, nullptr, true);
  base.BorrowBitmap(&merged);
  base.Width = int32_t(canvas.w);
  base.Height = int32_t(canvas.h);
  for (size_t i = 1; i < layers.size(); ++i) {
    TIELayer& upper = *layers[i];
    if (upper.ActsAsMask || !upper.Visible) continue;
    TIELayer* mask = i + 1 < layers.size() && layers[i + 1]->ActsAsMask ? layers[i + 1].get() : nullptr;
    base.PosX = int32_t(canvas.x);
    base.PosY = int32_t(canvas.y);
    TIEBitmap composed;
    // The composite starts at the top-left of the two layers.
    if (!ComposeLayerPair(base, upper, mask, composed, view.ZoomFilter, view.Background, true)) return false;
    const TCanvasRect both{std::min<int64_t>(canvas.x, upper.PosX), std::min<int64_t>(canvas.y, upper.PosY),
                           composed.Width, composed.Height};
    if (upper.Cropped && (both.w != canvas.w || both.h != canvas.h)) {
      TIEBitmap cut(int32_t(canvas.w), int32_t(canvas.h), composed.PixelFormat);
      if (cut.IsEmpty()) return false;
      composed.CopyRegionTo(cut, int32_t(canvas.x - both.x), int32_t(canvas.y - both.y), 0, 0, int32_t(canvas.w),
                            int32_t(canvas.h));
      if (composed.HasAlphaChannel()) {
        TIEBitmap* alpha = cut.GetAlphaChannel();
        if (!alpha) return false;
        composed.GetAlphaChannel()->CopyRegionTo(*alpha, int32_t(canvas.x - both.x), int32_t(canvas.y - both.y), 0, 0,
                                                 int32_t(canvas.w), int32_t(canvas.h));
        alpha->SyncFull();
        if (alpha->Full) cut.RemoveAlphaChannel();
      }
      if (!merged.Assign(cut)) return false;
    } else {
      if (!merged.Assign(composed)) return false;
      if (!upper.Cropped) canvas = both;
    }
    base.Width = base.Height = 0;  // merged is now of the canvas's size
  }
  const TIEPixelFormat pf = layers.front()->Bitmap->PixelFormat;
  return merged.PixelFormat == pf || merged.SetPixelFormat(pf);
}

void WritePsdGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress) {
  TViruzIvView* view = LayerViewOf(io);
  TPsdLayerList layers;
  if (view && view->GetLayersCount() > 1) {
    layers = SnapshotLayers(*view);
    TIEBitmap merged;
    TCanvasRect canvas;
    if (!ComposeView(*view, layers, merged, canvas)) {
      progress.Abort(iearTooLarge);
      return;
    }
    // The file's coordinates start at the canvas's top-left.
    for (auto& l : layers) {
      l->PosX = int32_t(l->PosX - canvas.x);
      l->PosY = int32_t(l->PosY - canvas.y);
    }
    WritePsd(stream, *io.Params, progress, layers, merged);
    return;
  }
  WritePsd(stream, *io.Params, progress, layers, *io.WorkBitmap);
}

}  // namespace

extern const TIECodec kPsdCodec{
    .FileType = ioPSD,
    .Name = "Photoshop PSD",
    .Extensions = "PSD",
    .Probes = {{{200, &IsPsdStream}, {201, &IsPsdFamilyStream}}},
    .Read = &ReadPsdGlue,
    .Write = &WritePsdGlue,
    .KeepsPixelFormat = true,
    // A mode without extra channels keeps a transparent index at most, and
    // the save says what it left out.
    .KeepsAlpha = &AlwaysKeepsAlpha,
};
