#pragma once
// TIETagsHandler: a TIFF tag directory kept as read (the EXIF maker note,
// the EXIF tags no field holds), as one little-endian directory (16-bit
// entry count, 12-byte entries, then the out-of-line values; offsets count
// from the start of Data).

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/stream.h"

class TIETagsHandler {
 public:
  TIETagsHandler();
  ~TIETagsHandler();
  // Copies hold their own bytes, and their context reads those.
  TIETagsHandler(const TIETagsHandler& source);
  TIETagsHandler& operator=(const TIETagsHandler& source);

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

  // The directory context the TIFF tag readers use to read single tags of
  // the note (MakerNoteContext, codecs/tiff/exifblock.h, hands it to them):
  // the byte order, the stream to read (Data itself, as it stands), the
  // entries (12 bytes each, as stored in Data) and their number, and the
  // base every offset counts from (the start of Data).
  bool LittleEndian() const { return true; }
  TStream& Stream() const { return *stream_; }
  const std::vector<uint8_t>& Entries() const { return entries_; }
  uint16_t EntryCount() const { return static_cast<uint16_t>(entries_.size() / 12); }
  int64_t Base() const { return 0; }

  friend bool operator==(const TIETagsHandler& a, const TIETagsHandler& b) { return a.Data == b.Data; }

 private:
  std::vector<uint8_t> entries_;
  std::unique_ptr<TStream> stream_;  // reads Data
};
