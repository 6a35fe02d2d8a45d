#pragma once
// TIEDICOMTags: every element of a DICOM data set as the DICOM reader met
// it: group, element, value representation and value bytes.

#include <cstdint>
#include <string_view>
#include <vector>

struct TIEDICOMTag {
  uint16_t Group = 0;
  uint16_t Element = 0;
  char VR[2] = {0, 0};  // two zero bytes when none was given
  // The value followed by one zero byte (Length + 1 bytes), or empty when
  // the element has no value.
  std::vector<uint8_t> Data;
  int32_t Length = 0;
  friend bool operator==(const TIEDICOMTag&, const TIEDICOMTag&) = default;
};

class TIEDICOMTags {
 public:
  int32_t GetCount() const { return static_cast<int32_t>(tags_.size()); }
  // The tag at I; I must be within 0..GetCount()-1.
  const TIEDICOMTag& GetTag(int32_t i) const { return tags_.at(static_cast<size_t>(i)); }
  // Appends an element and returns its index. VR is kept only when it has
  // exactly two characters; an empty Value stores no value.
  int32_t AddTag(uint16_t group, uint16_t element, std::string_view vr, std::vector<uint8_t> value);
  void Clear() { tags_.clear(); }
  void Assign(const TIEDICOMTags& source) { tags_ = source.tags_; }

  friend bool operator==(const TIEDICOMTags&, const TIEDICOMTags&) = default;

 private:
  std::vector<TIEDICOMTag> tags_;
};
