#include "imageio/metadata_annot.h"

#include "imageio/byteorder.h"

TIEImagingObject::TIEImagingObject(const TIEImagingObject& other)
    : Attributes(other.Attributes), Points(other.Points), Text(other.Text) {
  if (other.Bitmap) {
    Bitmap = std::make_unique<TIEBitmap>();
    Bitmap->Assign(other.Bitmap.get());
  }
}

TIEImagingObject& TIEImagingObject::operator=(const TIEImagingObject& other) {
  if (this != &other) {
    TIEImagingObject copy(other);
    Attributes = copy.Attributes;
    Points = std::move(copy.Points);
    Text = std::move(copy.Text);
    Bitmap = std::move(copy.Bitmap);
  }
  return *this;
}

int32_t TIEImagingObject::MarkType() const {
  return static_cast<int32_t>(GetLe32(Attributes.data()));
}
