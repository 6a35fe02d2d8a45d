#pragma once
// TIEMarkerList: the APPn and COM segments of a JPEG file, kept in file
// order so that a JPEG save can write them back.

#include <cstddef>
#include <cstdint>
#include <vector>

// Marker codes of the segments kept.
constexpr uint8_t kMarkerAPP0 = 224;
constexpr uint8_t kMarkerAPP1 = 225;
constexpr uint8_t kMarkerAPP2 = 226;
constexpr uint8_t kMarkerAPP13 = 237;
constexpr uint8_t kMarkerCOM = 254;

// True when an APP1 payload is an EXIF block: "Exif" and a zero byte.
bool IsEXIFMarkerData(const uint8_t* data, size_t length);

class TIEMarkerList {
 public:
  int32_t GetCount() const { return static_cast<int32_t>(markers_.size()); }
  // Out-of-range indices give 0, nullptr and 0.
  uint8_t GetMarkerType(int32_t i) const;
  const uint8_t* GetMarkerData(int32_t i) const;
  uint16_t GetMarkerLength(int32_t i) const;

  int32_t IndexOf(uint8_t code) const;
  // A payload is at most 65,535 bytes: the length is 16-bit.
  void AddMarker(uint8_t code, const uint8_t* data, uint16_t length);
  void SetMarker(int32_t i, uint8_t code, const uint8_t* data, uint16_t length);
  void DeleteMarker(int32_t i);
  void Clear() { markers_.clear(); }
  void Assign(const TIEMarkerList& source) { markers_ = source.markers_; }

  // Orders the markers for a JPEG save: by ascending code, the ICC profile
  // chunks of APP2 by their sequence number, then the first EXIF APP1
  // segment moved ahead of the other APP1 segments.
  void ArrangeMarkers();

  friend bool operator==(const TIEMarkerList&, const TIEMarkerList&) = default;

 private:
  struct Marker {
    uint8_t code = 0;
    std::vector<uint8_t> data;
    friend bool operator==(const Marker&, const Marker&) = default;
  };
  bool Valid(int32_t i) const { return i >= 0 && i < GetCount(); }
  std::vector<Marker> markers_;
};
