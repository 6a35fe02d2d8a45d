/*
 * Finds an element's VR by binary search in a compiled-in table, answering "xs" for tags not
 * listed.
 */
#include "imageio/codecs/dicom/dicomdictionary.h"

#include <algorithm>
#include <iterator>

namespace {

struct TDicomDictionaryRow {
  uint32_t Tag;  // group << 16 | element
  char VR[3];
};

// Rows must ascend by Tag: the binary search could miss a tag that stands out of order.
constexpr TDicomDictionaryRow kRows[] = {
#include "imageio/codecs/dicom/dicomdictionary_table.inc"
};

}  // namespace

const char* DicomDictionaryVR(uint16_t group, uint16_t element) {
  const uint32_t tag = (uint32_t(group) << 16) | element;
  const auto* it = std::lower_bound(std::begin(kRows), std::end(kRows), tag,
                                    [](const TDicomDictionaryRow& r, uint32_t t) { return r.Tag < t; });
  return it != std::end(kRows) && it->Tag == tag ? it->VR : "xs";
}
