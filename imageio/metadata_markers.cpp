#include "imageio/metadata_markers.h"

#include <algorithm>
#include <cstring>
#include <utility>

bool IsEXIFMarkerData(const uint8_t* data, size_t length) {
  return data && length >= 5 && std::memcmp(data, "Exif", 5) == 0;
}

uint8_t TIEMarkerList::GetMarkerType(int32_t i) const { return Valid(i) ? markers_[i].code : 0; }

const uint8_t* TIEMarkerList::GetMarkerData(int32_t i) const { return Valid(i) ? markers_[i].data.data() : nullptr; }

uint16_t TIEMarkerList::GetMarkerLength(int32_t i) const {
  return Valid(i) ? static_cast<uint16_t>(markers_[i].data.size()) : 0;
}

int32_t TIEMarkerList::IndexOf(uint8_t code) const {
  for (int32_t i = 0; i < GetCount(); ++i) {
    if (markers_[i].code == code) return i;
  }
  return -1;
}

void TIEMarkerList::AddMarker(uint8_t code, const uint8_t* data, uint16_t length) {
  Marker m;
  m.code = code;
  if (data) m.data.assign(data, data + length);
  markers_.push_back(std::move(m));
}

void TIEMarkerList::SetMarker(int32_t i, uint8_t code, const uint8_t* data, uint16_t length) {
  if (!Valid(i)) return;
  markers_[i].code = code;
  if (data)
    markers_[i].data.assign(data, data + length);
  else
    markers_[i].data.clear();
}

void TIEMarkerList::DeleteMarker(int32_t i) {
  if (Valid(i)) markers_.erase(markers_.begin() + i);
}

namespace {

// An ICC profile chunk: "ICC_PROFILE", a zero, then the sequence number.
bool IsIccChunk(const std::vector<uint8_t>& d) {
  return d.size() > 13 && std::memcmp(d.data(), "ICC_PROFILE", 12) == 0;
}

// Sort key: the code, and within APP2 the chunk's sequence number. Other
// APP2 segments count as sequence 0, so the order is a proper ordering
// even when ICC chunks and other APP2 segments are mixed.
int SortKey(uint8_t code, const std::vector<uint8_t>& data) {
  const int sequence = code == kMarkerAPP2 && IsIccChunk(data) ? data[12] : 0;
  return code * 256 + sequence;
}

}  // namespace

void TIEMarkerList::ArrangeMarkers() {
  // Stable, so segments of one code keep their file order.
  std::stable_sort(markers_.begin(), markers_.end(),
                   [](const Marker& a, const Marker& b) { return SortKey(a.code, a.data) < SortKey(b.code, b.data); });
  const int32_t first = IndexOf(kMarkerAPP1);
  if (first < 0) return;
  for (int32_t j = first + 1; j < GetCount(); ++j) {
    if (markers_[j].code == kMarkerAPP1 && IsEXIFMarkerData(markers_[j].data.data(), markers_[j].data.size())) {
      std::swap(markers_[j], markers_[first]);
    }
  }
}
