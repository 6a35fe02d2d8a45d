/*
 * Keeps a view's bitmap-change listeners and implements the layer stack of a full view. The stack
 * owns the layers, while ieBitmap_ only borrows the current layer's bitmap, so it has to be
 * refreshed whenever the current layer changes or is deleted. Nearly all such changes go through
 * SetLayersCurrent, which stores the old buffer, switches, then tells the listeners and repaints.
 * Deleting code first sets layersCurrent_ to -1 so that this switch really runs.
 */
#include "processing/ieview.h"

#include <algorithm>
#include <stdexcept>

#include "imagemodel/iehelpers.h"

// --- TIEView: bitmap-change listeners ---

TIEView::~TIEView() {
  // Listeners forget the view; a copy, since a listener may remove itself.
  const std::vector<Listener> listeners = listeners_;
  // The derived part of the view is already destroyed here, so a listener must not call the
  // sender's pure virtual methods.
  for (const Listener& l : listeners) l.event(this, true);
}

int32_t TIEView::RegisterBitmapChangeEvent(TIEBitmapChangeEvent event) {
  // Handles count upwards and are not reused after a removal, so an old handle cannot remove a
  // later listener.
  const int32_t handle = nextHandle_++;
  listeners_.push_back(Listener{handle, std::move(event)});
  return handle;
}

void TIEView::RemoveBitmapChangeEvent(int32_t handle) {
  std::erase_if(listeners_, [handle](const Listener& l) { return l.handle == handle; });
}

void TIEView::CallBitmapChangeEvents(bool destroying) {
  // Iterating over a copy lets a listener register or remove listeners; one removed during the
  // round is still called in it.
  const std::vector<Listener> listeners = listeners_;
  for (const Listener& l : listeners) l.event(this, destroying);
}

// --- TViruzIvView: the layer stack ---

TViruzIvView::TViruzIvView(std::unique_ptr<TIEBitmap> image) {
  if (!image) image = std::make_unique<TIEBitmap>();
  auto layer = std::make_unique<TIELayer>(this, image.release(), true);
  layer->ShowBox = false;
  layer->ResizeLocked = true;
  ieBitmap_ = layer->Bitmap;
  layers_.push_back(std::move(layer));
  layersCurrent_ = 0;
}

TViruzIvView::~TViruzIvView() = default;

TIELayer& TViruzIvView::GetLayer(int32_t index) const {
  if (index < 0 || index >= GetLayersCount()) throw std::out_of_range("List index out of bounds");
  return *layers_[size_t(index)];
}

int32_t TViruzIvView::FindLayerByGUID(const TIEGUID& guid) const {
  for (int32_t i = 0; i < GetLayersCount(); ++i)
    if (SameGUID(layers_[size_t(i)]->GUID.data(), guid.data())) return i;
  return -1;
}

void TViruzIvView::StoreCurrentBuffer() {
  // The range check makes this a no-op while layersCurrent_ is -1.
  if (layersCurrent_ >= 0 && layersCurrent_ < GetLayersCount()) layers_[size_t(layersCurrent_)]->SetBitmap(ieBitmap_);
}

void TViruzIvView::SetLayersCurrent(int32_t index) {
  if (index < 0 || index >= GetLayersCount() || index == layersCurrent_) return;
  // -1 means the former current layer has been deleted, so there is no layer to store the old
  // buffer into.
  if (layersCurrent_ != -1) {
    StoreCurrentBuffer();
    if (Selected()) PushSelection();
  }
  // Walks down to the nearest selectable layer, accepting layer 0 regardless: asking for 3 when 3
  // and 2 are not selectable gives 1.
  layersCurrent_ = index;
  while (!layers_[size_t(layersCurrent_)]->Selectable && layersCurrent_ != 0) --layersCurrent_;
  ieBitmap_ = layers_[size_t(layersCurrent_)]->Bitmap;
  // The selection carries over to the new current layer.
  if (Selected()) PopSelection();
  // Comes after ieBitmap_ is switched, so listeners asking for the buffer get the new one.
  CallBitmapChangeEvents(false);
  Update();
}

void TViruzIvView::BlankCurrentBuffer() {
  if (ieBitmap_ && !ieBitmap_->IsEmpty()) {
    ieBitmap_->Fill(double(Background));
    ieBitmap_->RemoveAlphaChannel();
  }
  Update();
}

int32_t TViruzIvView::LayersAdd() {
  layers_.push_back(std::make_unique<TIELayer>(this, ieBitmap_, false));
  const int32_t index = GetLayersCount() - 1;
  // Must precede the blanking, which works on the current buffer and would otherwise wipe the
  // previous layer.
  SetLayersCurrent(index);
  BlankCurrentBuffer();
  return index;
}

int32_t TViruzIvView::LayersAddTaking(TIELayer& source) {
  auto layer = std::make_unique<TIELayer>(this, nullptr, false);
  layer->AssignSettings(source);
  if (source.Bitmap && source.OwnsBitmap()) {
    // The pixels change hands whole; the source keeps the new layer's
    // empty buffer.
    layer->SwapBitmap(source);
  } else if (source.Bitmap) {
    layer->Bitmap->Assign(*source.Bitmap);
  }
  layers_.push_back(std::move(layer));
  const int32_t index = GetLayersCount() - 1;
  SetLayersCurrent(index);
  Update();
  return index;
}

// Leaves layersCurrent_ and ieBitmap_ untouched, so the caller must reselect if either is
// affected.
void TViruzIvView::DeleteLayer(int32_t index) { layers_.erase(layers_.begin() + index); }

void TViruzIvView::LayersRemove(int32_t index) {
  const int32_t count = GetLayersCount();
  if (count < 2 || index < 0 || index >= count) return;
  StoreCurrentBuffer();
  const int32_t current = layersCurrent_;
  int32_t removed = 0;
  // The mask goes first because erasing it leaves `index` valid.
  if (index + 1 < count && layers_[size_t(index) + 1]->ActsAsMask) {
    DeleteLayer(index + 1);
    ++removed;
  }
  DeleteLayer(index);
  ++removed;
  // The current layer was among those removed. With five layers, removing 2 and its mask 3 while 3
  // is current leaves three, and min(2, 2) selects the former layer 4.
  if (current >= index && current < index + removed) {
    layersCurrent_ = -1;
    SetLayersCurrent(std::min(index, GetLayersCount() - 1));
  } else if (current > index) {
    // The current layer slid down: in the same removal, current 4 becomes 2. Without the -1, the
    // old buffer would be stored into whichever layer now has the old index.
    layersCurrent_ = -1;
    SetLayersCurrent(current - removed);
  }
}

void TViruzIvView::LayersClear() {
  const int32_t count = GetLayersCount();
  StoreCurrentBuffer();
  for (int32_t k = count - 1; k >= 1; --k) {
    DeleteLayer(k);
    layersCurrent_ = -1;
    // Reselecting in each round keeps ieBitmap_ off a deleted layer; listeners are therefore
    // called once per deleted layer.
    SetLayersCurrent(0);
    layers_[0]->SetDefaults();
  }
  BlankCurrentBuffer();
}

void TViruzIvView::SyncLayers() {
  StoreCurrentBuffer();
  TIEBitmap* base = layers_[0]->Bitmap;
  LayersSyncWidth = base ? base->Width : 0;
  LayersSyncHeight = base ? base->Height : 0;
  if (!LayersSync || GetLayersCount() < 2) return;
  // Width and height are maximised separately, so 100x50 and 80x90 layers both become 100x90.
  int32_t w = 0, h = 0;
  for (const auto& l : layers_) {
    if (!l->Bitmap) continue;
    w = std::max(w, l->Bitmap->Width);
    h = std::max(h, l->Bitmap->Height);
  }
  LayersSyncWidth = w;
  LayersSyncHeight = h;
  for (const auto& l : layers_) {
    TIEBitmap* b = l->Bitmap;
    if (!b || (b->Width == w && b->Height == h)) continue;
    // New pixels get the background colour and are transparent.
    b->GetAlphaChannel();
    b->SetCanvasSize(w, h, double(Background), 0, 0, 0);
  }
  // A second pass over all layers, since an alpha channel can differ in size even where its bitmap
  // already fitted.
  for (const auto& l : layers_) {
    TIEBitmap* b = l->Bitmap;
    if (!b || !b->HasAlphaChannel()) continue;
    TIEBitmap* a = b->AlphaChannel.get();
    if (a->Width != w || a->Height != h) a->SetCanvasSize(w, h, 0, 0, 0, 0);
  }
}

int32_t TViruzIvView::FindLayerAt(int32_t x, int32_t y, bool onlySelectable) {
  for (int32_t i = GetLayersCount() - 1; i >= 0; --i) {
    TIELayer& l = *layers_[size_t(i)];
    if (!l.Visible || (onlySelectable && !l.Selectable)) continue;
    const TRect& r = l.ScreenRect;
    if (!PointInRect(x, y, r.Left, r.Top, r.Right, r.Bottom)) continue;
    TIEBitmap* b = l.Bitmap;
    // Without an alpha channel, or with the option set, the rectangle alone decides; otherwise a
    // fully transparent pixel lets the search continue below.
    if (!b || !b->HasAlphaChannel() || (SelectionOptions & iesoSelectTranspLayers) != 0) return i;
    if (b->Width <= 0 || b->Height <= 0) continue;
    // Clamping keeps a point on the layer's edge from mapping just outside the bitmap.
    const int32_t bx = std::clamp(l.ScreenToBitmapX(x), 0, b->Width - 1);
    const int32_t by = std::clamp(l.ScreenToBitmapY(y), 0, b->Height - 1);
    TIEBitmap* alpha = b->AlphaChannel.get();
    if (by >= alpha->Height || bx >= alpha->Width) continue;
    const auto* row = static_cast<const uint8_t*>(alpha->GetScanline(by));
    if (row && row[bx] > 0) return i;
  }
  return -1;
}

bool TViruzIvView::IsPointInLayer(int32_t x, int32_t y, int32_t index) const {
  // Accepts the -1 of a failed search, whereas an index past the end throws in GetLayer.
  if (index < 0) return false;
  const TIELayer& l = GetLayer(index);
  if (!l.Visible) return false;
  if (l.Rotate == 0.0) {
    const TRect& r = l.ScreenRect;
    return PointInRect(x, y, r.Left, r.Top, r.Right, r.Bottom);
  }
  return PointInPolygon(x, y, std::span<const TPoint>(l.Corners.data(), l.Corners.size()));
}

void TViruzIvView::SaveLayerRecords(TStream& stream) const {
  for (const auto& l : layers_) l->SaveToStream(stream);
}

bool TViruzIvView::LoadLayerRecords(TStream& stream) {
  bool intact = true;
  const int64_t size = stream.Size();
  while (stream.Position() < size) {
    const int64_t start = stream.Position();
    int32_t length = 0;
    TIEGUID guid;
    // The length counts from the record's start: at 100 in a 300-byte stream, at most 200 is
    // accepted.
    if (!PeekLayerRecordHeader(stream, length, guid) || length < kLayerRecordFixedSize || length > size - start) {
      intact = false;
      break;
    }
    const int32_t index = FindLayerByGUID(guid);
    if (index >= 0 && !layers_[size_t(index)]->LoadFromStream(stream)) {
      intact = false;
      break;
    }
    // Positions by the stored length, which is also what steps over records whose layer is gone.
    stream.SetPosition(start + length);
  }
  Update();
  return intact;
}
