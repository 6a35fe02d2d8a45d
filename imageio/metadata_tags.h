#pragma once
// TIETagsHandler: the EXIF maker note, kept as one little-endian TIFF tag
// directory (16-bit entry count, 12-byte entries, then the out-of-line
// values; offsets count from the start of Data).

#include <cstdint>
#include <vector>

class TIETagsHandler {
 public:
  // The directory bytes. After changing them, call ReadTags.
  std::vector<uint8_t> Data;

  // Re-reads the entry table from Data. Entries that the data does not
  // hold completely are left out; empty data gives an empty table.
  void ReadTags();
  void Clear() {
    Data.clear();
    ReadTags();
  }
  // Copies the source's Data and re-reads the entry table from it.
  void Assign(const TIETagsHandler& source) {
    Data = source.Data;
    ReadTags();
  }

  // The directory context the TIFF tag readers use: byte order, the
  // entries (12 bytes each, as stored in Data) and their number. Offsets
  // inside the entries count from the start of Data (base 0).
  bool LittleEndian() const { return true; }
  const std::vector<uint8_t>& Entries() const { return entries_; }
  uint16_t EntryCount() const { return static_cast<uint16_t>(entries_.size() / 12); }

  friend bool operator==(const TIETagsHandler& a, const TIETagsHandler& b) { return a.Data == b.Data; }

 private:
  std::vector<uint8_t> entries_;
};
