#pragma once
// TIEImagingAnnot: the image annotations of a TIFF page (tag 32932), marks
// such as lines, rectangles, text and embedded images drawn over a page.
// Each mark is a TIEImagingObject; the list owns them and copies deeply.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iedefs.h"

class TIOParamsVals;

// The embedded pictures of the marks are packed device-independent bitmaps,
// read and written by the BMP codec through these hooks, which the IO
// start-up sets (ViruzIvIOInitialization). Unset, an embedded picture is
// not read (its mark has no Bitmap) and is saved as an empty block.
// Reads `size` bytes into `bitmap`: false when they are damaged.
using TAnnotDibReader = bool (*)(const uint8_t* dib, size_t size, TIEBitmap& bitmap);
// `bitmap` as a packed bitmap written with `params`; empty on failure.
using TAnnotDibWriter = std::vector<uint8_t> (*)(TIEBitmap& bitmap, TIOParamsVals& params);
inline TAnnotDibReader AnnotDibReader = nullptr;
inline TAnnotDibWriter AnnotDibWriter = nullptr;

// Mark types of the attribute record.
enum : int32_t {
  ieaoEmbeddedImage = 1,
  ieaoImageReference = 2,
  ieaoStraightLine = 3,
  ieaoFreehandLine = 4,
  ieaoHollowRectangle = 5,
  ieaoFilledRectangle = 6,
  ieaoTypedText = 7,
  ieaoTextFromFile = 8,
  ieaoTextStamp = 9,
  ieaoAttachANote = 10,
  ieaoForm = 12,
};

class TIEImagingObject {
 public:
  static constexpr size_t kAttributesSize = 164;

  TIEImagingObject() = default;
  TIEImagingObject(const TIEImagingObject& other);
  TIEImagingObject& operator=(const TIEImagingObject& other);

  // The 164-byte mark attribute record, little-endian, as in the file.
  std::array<uint8_t, kAttributesSize> Attributes{};
  // Points of a line or freehand mark, relative to the mark's left and top.
  std::vector<TPoint> Points;
  // Text of a text mark (empty when none).
  std::string Text;
  // Picture of an embedded-image mark, or none.
  std::unique_ptr<TIEBitmap> Bitmap;

  int32_t PointCount() const { return static_cast<int32_t>(Points.size()); }
  int32_t MarkType() const;
};

class TIEImagingAnnot {
 public:
  explicit TIEImagingAnnot(TIOParamsVals* params = nullptr) : Params(params) {}

  int32_t GetObjectsCount() const { return static_cast<int32_t>(Objects.size()); }
  void Clear() { Objects.clear(); }
  // Clear, then a deep copy of each of the source's marks.
  void Assign(const TIEImagingAnnot& source) { Objects = source.Objects; }

  // Replaces the marks by those of an annotation block (the value of TIFF
  // tag 32932). Every size, count and block is bounded by the data: a block
  // or record that runs past the end ends reading, and the marks read so
  // far stay.
  void LoadFromBuffer(const uint8_t* buffer, size_t length);
  // The annotation block of the marks; empty when there are none.
  std::vector<uint8_t> SaveToBuffer() const;
  // A colour of the attribute record (blue, green, red, reserved as a
  // little-endian word) as a system colour (red in the low byte).
  static TColor AnnotColorToTColor(uint32_t colour);
  // Turning the marks into objects of a vector view waits for the vector
  // view (CopyToTViruzIvVect).

  // The parameters object this list belongs to (not owned), or none.
  TIOParamsVals* Params = nullptr;
  std::vector<TIEImagingObject> Objects;
};
