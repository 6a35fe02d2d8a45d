#pragma once
// TIEIPTCInfoList: IPTC datasets (record, dataset, bytes), read from and
// written to the IIM byte format, bare (TIFF, PSD) or wrapped in a
// Photoshop image resource block (JPEG APP13).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TIEIPTCInfoList {
 public:
  int32_t GetCount() const { return static_cast<int32_t>(items_.size()); }
  // Out-of-range indices give 0 and an empty string; setters ignore them.
  int32_t GetRecordNumber(int32_t i) const;
  int32_t GetDataSet(int32_t i) const;
  std::string GetStringItem(int32_t i) const;
  void SetStringItem(int32_t i, std::string_view s);
  int32_t AddStringItem(int32_t record, int32_t dataSet, std::string_view s);
  int32_t AddBufferItem(int32_t record, int32_t dataSet, const uint8_t* buffer, size_t length);
  int32_t IndexOf(int32_t record, int32_t dataSet) const;
  void Clear();
  void Assign(const TIEIPTCInfoList& source);

  // The datasets as a block: behind the 26-byte Photoshop resource header
  // when Wrapped, else behind the record-version dataset; padded to an
  // even length. Empty when the list is empty. Text is held as UTF-8: when
  // a text dataset is not plain ASCII the block opens with the coded
  // character set dataset (1:90) saying so (ESC % G), and a 1:90 in the
  // list is not written (it would contradict the texts). Text bytes that
  // are not UTF-8 are taken as Latin-1 and written as UTF-8.
  std::vector<uint8_t> SaveToBuffer(bool wrapped) const;
  // Replaces the list by the datasets of a block; reading stops quietly at
  // the first malformed or truncated dataset. The texts become UTF-8: as
  // they are when 1:90 says UTF-8; without it, from Latin-1 (text that is
  // valid UTF-8 already, as files of programs that leave 1:90 out hold,
  // stays as it is). The 1:90 dataset itself is not kept.
  void LoadFromBuffer(const uint8_t* buffer, size_t length);
  // True for the datasets that hold text (record 2 but its version and
  // binary preview datasets).
  static bool IsTextDataSet(int32_t record, int32_t dataSet);
  // Every index of a dataset, in the list's order (repeatable datasets
  // such as keywords appear more than once).
  std::vector<int32_t> IndicesOf(int32_t record, int32_t dataSet) const;
  // Removes the item at i.
  void Delete(int32_t i);

  // Set by every edit, cleared by LoadFromBuffer: the JPEG writer rewrites
  // the IPTC block only when it is set.
  bool Changed = false;

  friend bool operator==(const TIEIPTCInfoList&, const TIEIPTCInfoList&) = default;

 private:
  struct Item {
    int32_t record = 0;
    int32_t dataSet = 0;
    std::vector<uint8_t> data;
    friend bool operator==(const Item&, const Item&) = default;
  };
  bool Valid(int32_t i) const { return i >= 0 && i < GetCount(); }
  std::vector<Item> items_;
};
