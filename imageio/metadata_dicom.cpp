#include "imageio/metadata_dicom.h"

int32_t TIEDICOMTags::AddTag(uint16_t group, uint16_t element, std::string_view vr, std::vector<uint8_t> value) {
  TIEDICOMTag tag;
  tag.Group = group;
  tag.Element = element;
  if (vr.size() == 2) {
    tag.VR[0] = vr[0];
    tag.VR[1] = vr[1];
  }
  if (!value.empty()) {
    tag.Length = static_cast<int32_t>(value.size());
    tag.Data = std::move(value);
    tag.Data.push_back(0);
  }
  tags_.push_back(std::move(tag));
  return GetCount() - 1;
}
