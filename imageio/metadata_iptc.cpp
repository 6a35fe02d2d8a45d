#include "imageio/metadata_iptc.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "imageio/boundedreader.h"
#include "imageio/byteorder.h"
#include "imagemodel/iestreams.h"

namespace {

constexpr uint8_t kTagMarker = 0x1C;
constexpr size_t kWrapperSize = 26;
// Datasets of 32,768 bytes and more use the extended length form.
constexpr size_t kExtendedLength = 32768;

// The coded character set dataset and its value for UTF-8.
constexpr uint8_t kCharsetRecord = 1, kCharsetDataSet = 90;
constexpr uint8_t kUtf8Escape[3] = {0x1B, 0x25, 0x47};  // ESC % G

bool IsAscii(const std::vector<uint8_t>& data) {
  for (uint8_t c : data)
    if (c >= 0x80) return false;
  return true;
}

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsUtf8(const std::vector<uint8_t>& d) {
  size_t i = 0;
  while (i < d.size()) {
    const uint8_t c = d[i];
    size_t n = 0;
    uint32_t min = 0, v = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      min = 0x80;
      v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      min = 0x800;
      v = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      min = 0x10000;
      v = c & 0x07;
    } else
      return false;
    if (i + n >= d.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((d[i + k] & 0xC0) != 0x80) return false;
      v = (v << 6) | (d[i + k] & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::vector<uint8_t> Latin1ToUtf8(const std::vector<uint8_t>& d) {
  std::vector<uint8_t> out;
  out.reserve(d.size() * 2);
  for (uint8_t c : d) {
    if (c < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(uint8_t(0xC0 | (c >> 6)));
      out.push_back(uint8_t(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

bool TIEIPTCInfoList::IsTextDataSet(int32_t record, int32_t dataSet) {
  return record == 2 && dataSet != 0 && (dataSet < 200 || dataSet > 202);
}

std::vector<int32_t> TIEIPTCInfoList::IndicesOf(int32_t record, int32_t dataSet) const {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < GetCount(); ++i)
    if (items_[i].record == record && items_[i].dataSet == dataSet) out.push_back(i);
  return out;
}

void TIEIPTCInfoList::Delete(int32_t i) {
  if (!Valid(i)) return;
  items_.erase(items_.begin() + i);
  Changed = true;
}

int32_t TIEIPTCInfoList::GetRecordNumber(int32_t i) const { return Valid(i) ? items_[i].record : 0; }
int32_t TIEIPTCInfoList::GetDataSet(int32_t i) const { return Valid(i) ? items_[i].dataSet : 0; }

std::string TIEIPTCInfoList::GetStringItem(int32_t i) const {
  if (!Valid(i)) return {};
  return std::string(items_[i].data.begin(), items_[i].data.end());
}

void TIEIPTCInfoList::SetStringItem(int32_t i, std::string_view s) {
  if (!Valid(i)) return;
  items_[i].data.assign(s.begin(), s.end());
  Changed = true;
}

int32_t TIEIPTCInfoList::AddStringItem(int32_t record, int32_t dataSet, std::string_view s) {
  return AddBufferItem(record, dataSet, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

int32_t TIEIPTCInfoList::AddBufferItem(int32_t record, int32_t dataSet, const uint8_t* buffer, size_t length) {
  Item item;
  item.record = record;
  item.dataSet = dataSet;
  if (buffer) item.data.assign(buffer, buffer + length);
  items_.push_back(std::move(item));
  Changed = true;
  return GetCount() - 1;
}

int32_t TIEIPTCInfoList::IndexOf(int32_t record, int32_t dataSet) const {
  for (int32_t i = 0; i < GetCount(); ++i) {
    if (items_[i].record == record && items_[i].dataSet == dataSet) return i;
  }
  return -1;
}

void TIEIPTCInfoList::Clear() {
  items_.clear();
  Changed = true;
}

void TIEIPTCInfoList::Assign(const TIEIPTCInfoList& source) {
  items_ = source.items_;
  Changed = true;
}

std::vector<uint8_t> TIEIPTCInfoList::SaveToBuffer(bool wrapped) const {
  if (items_.empty()) return {};
  std::vector<uint8_t> out;
  if (wrapped) {
    static constexpr char kPhotoshop[] = "Photoshop 3.0";  // with its zero byte: 14 bytes
    out.insert(out.end(), kPhotoshop, kPhotoshop + 14);
    out.insert(out.end(), {'8', 'B', 'I', 'M', 0x04, 0x04, 0x00, 0x00, 0, 0, 0, 0});
  } else {
    // The record-version dataset: record 2, dataset 0, length 2, value 2.
    out.insert(out.end(), {kTagMarker, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02});
  }
  uint64_t total = 0;
  bool utf8 = false;
  for (const Item& item : items_) utf8 = utf8 || (IsTextDataSet(item.record, item.dataSet) && !IsAscii(item.data));
  if (utf8) {
    // Record 1 comes before record 2.
    out.insert(
        out.begin() + std::ptrdiff_t(wrapped ? out.size() : 0),
        {kTagMarker, kCharsetRecord, kCharsetDataSet, 0x00, 0x03, kUtf8Escape[0], kUtf8Escape[1], kUtf8Escape[2]});
    total += 8;
  }
  for (const Item& item : items_) {
    if ((item.record == 2 && item.dataSet == 0) || item.data.empty()) continue;
    if (item.record == kCharsetRecord && item.dataSet == kCharsetDataSet) continue;
    // Text that is not UTF-8 is taken as Latin-1: 1:90 must hold for all.
    const bool latin1 = utf8 && IsTextDataSet(item.record, item.dataSet) && !IsUtf8(item.data);
    const std::vector<uint8_t> converted = latin1 ? Latin1ToUtf8(item.data) : std::vector<uint8_t>();
    const std::vector<uint8_t>& data = latin1 ? converted : item.data;
    const size_t n = data.size();
    out.push_back(kTagMarker);
    out.push_back(static_cast<uint8_t>(item.record));
    out.push_back(static_cast<uint8_t>(item.dataSet));
    if (n < kExtendedLength) {
      out.push_back(static_cast<uint8_t>(n >> 8));
      out.push_back(static_cast<uint8_t>(n));
      total += 5 + n;
    } else {
      out.insert(out.end(), {0x80, 0x04, 0, 0, 0, 0});
      PutBe32(out.data() + out.size() - 4, static_cast<uint32_t>(n));
      total += 9 + n;
    }
    out.insert(out.end(), data.begin(), data.end());
  }
  if (out.size() % 2 != 0) out.push_back(0);
  if (wrapped) PutBe32(out.data() + 22, static_cast<uint32_t>(total));
  return out;
}

void TIEIPTCInfoList::LoadFromBuffer(const uint8_t* buffer, size_t length) {
  items_.clear();
  Changed = false;
  if (!buffer || length == 0 || length > size_t(INT64_MAX)) return;
  // The start of the datasets is searched for in the bytes; the datasets
  // themselves are read through the bounded reader.
  size_t p = 0;
  if (length >= 13 && std::memcmp(buffer, "Photoshop 3.0", 13) == 0) {
    static constexpr uint8_t kIptcResource[6] = {'8', 'B', 'I', 'M', 0x04, 0x04};
    p = length;
    for (size_t i = 0; i + 6 <= length; ++i) {
      if (std::memcmp(buffer + i, kIptcResource, 6) == 0) {
        p = i + 6;
        break;
      }
    }
  }
  while (p < length && buffer[p] != kTagMarker) ++p;
  while (p + 1 < length && buffer[p + 1] == kTagMarker) ++p;
  bool utf8 = false;
  TIEMemStream stream(buffer, int64_t(length));
  TIEBoundedReader in(stream);
  in.SeekTo(int64_t(p));
  while (in.Remaining() > 5) {
    if (in.U8() != kTagMarker) break;
    const uint8_t record = in.U8(), dataSet = in.U8();
    const uint16_t shortLength = in.Be16();
    int64_t n = shortLength;
    if (shortLength & 0x8000) {
      // The extended form: a 4-byte length follows. It is read as a signed
      // number and its absolute value used.
      if (in.Remaining() <= 4) break;
      n = std::llabs(static_cast<int64_t>(static_cast<int32_t>(in.Be32())));
    }
    const std::vector<uint8_t> data = in.ReadBytes(n);
    if (!in.Ok()) break;
    if (record == kCharsetRecord && dataSet == kCharsetDataSet) {
      utf8 = data.size() >= 3 && std::equal(std::begin(kUtf8Escape), std::end(kUtf8Escape), data.begin());
      continue;
    }
    AddBufferItem(record, dataSet, data.data(), data.size());
  }
  if (!utf8)
    for (Item& item : items_)
      if (IsTextDataSet(item.record, item.dataSet) && !IsUtf8(item.data)) item.data = Latin1ToUtf8(item.data);
  Changed = false;
}
