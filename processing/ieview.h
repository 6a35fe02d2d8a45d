#pragma once
// The image views as the processing component, the undo store and the
// layers see them. A view is a platform component (the Qt widgets of the
// app, or TIEMemView in tests); the core reaches it only through these
// classes.
//
// TIEView is any view that shows one image: its current buffer, its
// background colour, repaint and image-changed notification, and the
// bitmap-change listeners. TViruzIvView is the full image view: it adds the
// selection and the layer stack. The layer-list operations (add, remove,
// clear, current layer, size synchronisation, hit tests) are implemented
// here on top of a few platform calls, so every full view behaves alike.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iedefs.h"
#include "imagemodel/ieresamplefilter.h"
#include "platform/stream.h"
#include "processing/ielayer.h"
#include "processing/ielayercompose.h"

class TIEMask;
class TIEView;

// Called with destroying = false whenever the view's current bitmap changes
// and with destroying = true when the view goes away.
using TIEBitmapChangeEvent = std::function<void(TIEView* sender, bool destroying)>;

class TIEView {
 public:
  TIEView() = default;
  // Tells every listener that the view goes away.
  virtual ~TIEView();
  TIEView(const TIEView&) = delete;
  TIEView& operator=(const TIEView&) = delete;

  // The buffer the view shows and processing edits in place; nullptr when
  // the view has none.
  virtual TIEBitmap* GetIEBitmap() = 0;
  virtual TColor GetBackground() const = 0;
  virtual void SetBackground(TColor color) = 0;
  // Repaint.
  virtual void Update() = 0;
  // The image's pixels changed (marks the document modified, refreshes
  // histograms...).
  virtual void ImageChange() = 0;

  // The picture's resolution in dots per inch (clipboard DIBs carry it).
  virtual int32_t GetDpiX() const { return DefaultDpiX; }
  virtual int32_t GetDpiY() const { return DefaultDpiY; }

  // The vector objects of a vector-object view, as opaque bytes for undo.
  virtual bool HasObjects() const { return false; }
  virtual void SaveObjectsToStream(TStream& stream) {}
  virtual void LoadObjectsFromStream(TStream& stream) {}

  // Listener registration: the handle identifies the listener for removal;
  // removing a handle that is not registered does nothing.
  int32_t RegisterBitmapChangeEvent(TIEBitmapChangeEvent event);
  void RemoveBitmapChangeEvent(int32_t handle);
  // Calls every listener with (this, destroying).
  void CallBitmapChangeEvents(bool destroying = false);
  size_t BitmapChangeListenerCount() const { return listeners_.size(); }

 private:
  struct Listener {
    int32_t handle;
    TIEBitmapChangeEvent event;
  };
  std::vector<Listener> listeners_;
  int32_t nextHandle_ = 0;
};

// Selection options of a full view (only the one the layers read).
enum TIESelectionOption : uint8_t { iesoSelectTranspLayers = 1 };

class TViruzIvView : public TIEView {
 public:
  // Layer 0 takes `image` over (a new empty buffer when nullptr); it shows
  // no box, cannot be resized and is current.
  explicit TViruzIvView(std::unique_ptr<TIEBitmap> image = nullptr);
  ~TViruzIvView() override;

  TIEBitmap* GetIEBitmap() override { return ieBitmap_; }
  TColor GetBackground() const override { return Background; }
  void SetBackground(TColor color) override { Background = color; }

  // --- selection (platform) ---
  // The selection mask, handed out even when nothing is selected.
  virtual TIEMask* GetSelectionMask() = 0;
  virtual bool Selected() const = 0;
  virtual std::span<const TPoint> GetSelectionPolygon() const = 0;
  // The selection (mask, polygon and state) in the view's own layout.
  virtual void SaveSelectionToStream(TStream& stream) = 0;
  virtual void LoadSelectionFromStream(TStream& stream, bool refresh) = 0;
  // The selection stack that carries a selection from layer to layer.
  virtual void PushSelection() = 0;
  virtual void PopSelection() = 0;

  // --- view geometry (platform) ---
  // Screen pixels per image pixel.
  virtual double GetZoomX() const = 0;
  virtual double GetZoomY() const = 0;
  // Client coordinates to image coordinates and back.
  virtual int32_t XScr2Bmp(int32_t x) const = 0;
  virtual int32_t YScr2Bmp(int32_t y) const = 0;
  virtual int32_t XBmp2Scr(int32_t x) const = 0;
  virtual int32_t YBmp2Scr(int32_t y) const = 0;

  // --- layers ---
  int32_t GetLayersCount() const { return int32_t(layers_.size()); }
  // Throws std::out_of_range for an index outside the list.
  TIELayer& GetLayer(int32_t index) const;
  TIELayer& GetCurrentLayer() const { return GetLayer(layersCurrent_); }
  int32_t GetLayersCurrent() const { return layersCurrent_; }
  // Index of the first layer with that identifier, or -1.
  int32_t FindLayerByGUID(const TIEGUID& guid) const;
  virtual void SetLayersCurrent(int32_t index);
  // A new blank top layer of the current buffer's size, format and
  // location, filled with Background; it becomes current.
  int32_t LayersAdd();
  // A new top layer with the settings TIELayer::Assign copies from
  // `source` and `source`'s pixels, taken over when the source owns them
  // (it is left with an empty buffer), copied otherwise; it becomes current.
  int32_t LayersAddTaking(TIELayer& source);
  // Removes the layer (and the mask layer above it); layer 0 of a
  // one-layer view stays. Out-of-range indices are ignored.
  void LayersRemove(int32_t index);
  // Back to one blank layer of the previous size.
  void LayersClear();
  void SyncLayers();
  // The topmost visible layer under the client point (x, y), or -1.
  int32_t FindLayerAt(int32_t x, int32_t y, bool onlySelectable);
  bool IsPointInLayer(int32_t x, int32_t y, int32_t index) const;
  // The records of every layer from 0 upwards, back to back.
  void SaveLayerRecords(TStream& stream) const;
  // Reads records from the stream's position to its end into the layers
  // with the same identifier; records of layers that are gone are skipped.
  // A record whose length cannot be trusted (below the fixed size, past the
  // end, or not matching its fields) ends the restore: the layers restored
  // before it keep their new settings and the answer is false. No layer is
  // added or removed. Repaints.
  bool LoadLayerRecords(TStream& stream);

  // --- composition (layer compositing) ---
  // Composes the layers at the two indices (either order) into dest.
  [[nodiscard]] TIEComposeResult ComposeLayersInto(int32_t index1, int32_t index2, TIEBitmap& dest);
  // Replaces the lower layer by the composition of the two; with
  // removeUpper the upper layer (and its mask) go. A composition that
  // cannot be made (see ComposeLayerPair) changes no layer and answers why.
  [[nodiscard]] TIEComposeResult MergeTwoLayers(int32_t index1, int32_t index2, bool removeUpper);

  TColor Background = 0;
  TResampleFilter ZoomFilter = rfFastLinear;
  uint8_t SelectionOptions = 0;
  bool LayersSync = false;
  int32_t LayersSyncWidth = 0;
  int32_t LayersSyncHeight = 0;

 protected:
  // Stores the current buffer back into the current layer.
  void StoreCurrentBuffer();
  // Fills the current buffer with Background, drops its alpha channel and
  // repaints.
  void BlankCurrentBuffer();

 private:
  // Removes the layer at `index` from the list and frees it.
  void DeleteLayer(int32_t index);

  std::vector<std::unique_ptr<TIELayer>> layers_;
  int32_t layersCurrent_ = -1;
  TIEBitmap* ieBitmap_ = nullptr;
};
