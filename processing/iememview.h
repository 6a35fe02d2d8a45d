#pragma once
// TIEMemView: a full image view without a window. It keeps its selection
// and layers in memory, maps client coordinates to image coordinates by a
// plain zoom factor, and counts its repaints and change notifications.
// Tests and command-line tools attach processing components to it; the
// app's Qt view implements the same interface on a widget.

#include <cstdint>
#include <memory>
#include <vector>

#include "imagemodel/iemask.h"
#include "platform/stream.h"
#include "processing/ieview.h"

class TIEMemView : public TViruzIvView {
 public:
  explicit TIEMemView(std::unique_ptr<TIEBitmap> image = nullptr);
  ~TIEMemView() override;

  void Update() override { ++UpdateCount; }
  void ImageChange() override { ++ImageChangeCount; }

  // --- selection ---
  TIEMask* GetSelectionMask() override { return &mask_; }
  bool Selected() const override { return selected_; }
  std::span<const TPoint> GetSelectionPolygon() const override { return polygon_; }
  // Layout: selected flag (1 byte), polygon point count and points (x, y),
  // mask width, height and bits per pixel, then the mask rows top-down;
  // little-endian 32-bit integers.
  void SaveSelectionToStream(TStream& stream) override;
  // Reads what SaveSelectionToStream wrote; a stream that does not hold a
  // whole selection leaves nothing selected.
  void LoadSelectionFromStream(TStream& stream, bool refresh) override;
  void PushSelection() override;
  void PopSelection() override;

  // Selects the inclusive rectangle with `value` (1-bit masks: 1) in a
  // mask of the current image's size; `bitsPerPixel` 1 or 8.
  void SelectRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t bitsPerPixel = 1, int32_t value = 1);
  // Selects the inside of the polygon (image coordinates, the last point
  // joined to the first) the same way; fewer than three points select
  // nothing.
  void SelectPolygon(std::span<const TPoint> points, int32_t bitsPerPixel = 1, int32_t value = 1);
  // Selects nothing (the mask keeps its size, emptied).
  void Deselect();
  // The selection is the mask as it stands (the caller filled it).
  void SetSelected(bool selected) { selected_ = selected; }

  // --- geometry: client = image x zoom, no scrolling ---
  double GetZoomX() const override { return ZoomX; }
  double GetZoomY() const override { return ZoomY; }
  int32_t XScr2Bmp(int32_t x) const override;
  int32_t YScr2Bmp(int32_t y) const override;
  int32_t XBmp2Scr(int32_t x) const override;
  int32_t YBmp2Scr(int32_t y) const override;

  // --- vector objects: opaque bytes, present only when HasObjectLayer ---
  bool HasObjects() const override { return HasObjectLayer; }
  void SaveObjectsToStream(TStream& stream) override;
  void LoadObjectsFromStream(TStream& stream) override;

  double ZoomX = 1.0;
  double ZoomY = 1.0;
  bool HasObjectLayer = false;
  std::vector<uint8_t> Objects;
  int32_t UpdateCount = 0;
  int32_t ImageChangeCount = 0;

 private:
  TIEMask mask_;
  bool selected_ = false;
  std::vector<TPoint> polygon_;
  std::vector<std::unique_ptr<TMemoryStream>> selectionStack_;
};
