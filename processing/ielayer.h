#pragma once
// TIELayer: one layer of an image view: its pixels, where and how large it
// is drawn, its opacity and blend operation and the view's drawing flags;
// and the layer record, the little-endian form of a layer without its
// pixels that layer undo entries keep.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieblend.h"
#include "imagemodel/iedefs.h"
#include "imagemodel/ieresamplefilter.h"
#include "platform/stream.h"

class TViruzIvView;

// A layer's identity; the undo store finds layers by it.
using TIEGUID = std::array<uint8_t, 16>;
// A fresh random identifier (version 4 layout).
TIEGUID NewLayerGUID();

struct TIEMagnifier {
  bool Enabled = false;
  double Factor = 2.0;
  uint8_t Shape = 0;   // 0 rectangle, 1 ellipse
  uint8_t Source = 1;  // 0 layer 0's bitmap, 1 the view's displayed picture
};

// The fixed part of a layer record: everything but the name's characters.
constexpr int32_t kLayerRecordFixedSize = 122;
// Length field and identifier: what the undo store reads of every record.
constexpr int32_t kLayerRecordHeaderSize = 20;

class TIELayer {
 public:
  // With useGiven the layer takes `bitmap` over; otherwise `bitmap` (may be
  // nullptr) is only a template for a new buffer of its size, pixel format
  // and storage location, contents not initialised.
  TIELayer(TViruzIvView* owner, TIEBitmap* bitmap, bool useGiven);
  ~TIELayer();
  TIELayer(const TIELayer&) = delete;
  TIELayer& operator=(const TIELayer&) = delete;

  void SetDefaults();
  // Copies settings and pixels; not Rotate, the rotation centre, GUID,
  // Owner, OwnsBitmap, DrawGeometry or Corners.
  void Assign(TIELayer& source);
  // Assign without the pixels.
  void AssignSettings(const TIELayer& source);
  // The two layers trade their bitmaps whole (pixels, alpha channel,
  // palette); both must own theirs.
  void SwapBitmap(TIELayer& other);

  // Writes one layer record at the stream's position.
  void SaveToStream(TStream& stream) const;
  // Reads one record at the stream's position. The record is parsed whole
  // before anything changes: a record whose length field is below the
  // fixed size, runs past the end of the stream or does not match its
  // fields leaves the layer untouched and answers false (the position is
  // then unspecified). On success the position is at the record's end.
  bool LoadFromStream(TStream& stream);

  int32_t GetWidth() const;
  int32_t GetHeight() const;
  void SetRotate(double angle);

  // Conversions between the owner view's client coordinates and bitmap
  // coordinates; the layer must have an owner.
  int32_t ScreenToBitmapX(int32_t x) const;
  int32_t ScreenToBitmapY(int32_t y) const;
  int32_t BitmapToScreenX(int32_t x) const;
  int32_t BitmapToScreenY(int32_t y) const;

  // Replaces the bitmap pointer (the view storing its current buffer back);
  // an owned bitmap that is replaced by another one is freed, and the layer
  // owns the new one.
  void SetBitmap(TIEBitmap* bitmap);
  // Shows `bitmap` without owning it: it stays its owner's and outlives the
  // layer. A bitmap the layer owned is freed, unless it is `bitmap` itself,
  // which the layer then only gives up.
  void BorrowBitmap(TIEBitmap* bitmap);
  // True while the layer frees Bitmap when it goes.
  bool OwnsBitmap() const { return ownedBitmap_ != nullptr; }

  int32_t Width = 0;
  int32_t Height = 0;
  double Rotate = 0.0;
  TViruzIvView* Owner = nullptr;
  TIEBitmap* Bitmap = nullptr;  // freed with the layer while OwnsBitmap()
  bool Visible = true;
  bool ShowBox = true;
  int32_t Opacity = 255;
  int32_t PosX = 0;
  int32_t PosY = 0;
  TRect ScreenRect;
  bool ClipToBackground = false;
  // The same flag as the layer files name it: the layer does not enlarge
  // the canvas when the layers are drawn into one bitmap.
  bool& Cropped = ClipToBackground;
  bool ResizeLocked = false;
  bool Selectable = true;
  TIEMagnifier Magnifier;
  TIEBlendOperation BlendOperation = ieboCopy;
  // Caller data shared by every copy of the layer (Assign copies the
  // reference); it is not part of the layer record.
  std::shared_ptr<std::vector<uint8_t>> DataBlock;
  TResampleFilter ResampleFilter = rfNone;
  bool UseResampleFilter = false;
  std::string Name;
  bool ActsAsMask = false;
  std::array<int32_t, 8> DrawGeometry{};
  std::array<TPoint, 4> Corners{};
  bool DimOutside = false;
  TIEGUID GUID{};
  double RotateCenterX = 0.5;
  double RotateCenterY = 0.5;

 private:
  // Bitmap while the layer owns it, else nullptr.
  std::unique_ptr<TIEBitmap> ownedBitmap_;
};

// The length and identifier at the start of a record, without moving the
// stream. False when fewer than kLayerRecordHeaderSize bytes remain.
bool PeekLayerRecordHeader(TStream& stream, int32_t& length, TIEGUID& guid);
