/*
 * Stores items by index in one byte block, keeps a resizable byte buffer, and records distinct
 * 32-bit keys in buckets. The list routines keep count_ and items_ in step, so an item starts at
 * its index times itemSize_; the typed lists wrap these byte routines and add their range fields.
 * Inserting a key asks the presence table first, and only a new key reaches the buckets, which
 * move from empty to one key to a chain and never back.
 */
#include "imagemodel/ielists.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "platform/stream.h"

// --- TIEList ---

void TIEList::SetCount(int32_t n) {
  if (n < 0) return;
  // int32 x int32 always fits in size_t on the 64-bit targets we build for.
  items_.resize(size_t(n) * size_t(itemSize_));
  if (n == 0) items_.shrink_to_fit();
  count_ = n;
  Changed |= ielItems;
}

// The item must lie outside this list's own block, because SetCount may move the block before the
// bytes are copied.
int32_t TIEList::Add(const void* item) {
  if (count_ == std::numeric_limits<int32_t>::max()) throw std::length_error("TIEList is full");
  SetCount(count_ + 1);
  if (itemSize_ > 0) std::memcpy(ItemPtr(count_ - 1), item, size_t(itemSize_));
  Changed |= ielItems;
  return count_ - 1;
}

void TIEList::Delete(int32_t index) {
  if (index < 0 || index >= count_) return;
  // Later items slide down one place: with 4-byte items, deleting index 2 of 5 erases bytes 8 to
  // 11, and items 3 and 4 become 2 and 3.
  const auto first = items_.begin() + std::ptrdiff_t(index) * itemSize_;
  items_.erase(first, first + itemSize_);
  --count_;
  if (count_ == 0) items_.shrink_to_fit();
  Changed |= ielItems;
}

void TIEList::SetItem(int32_t index, const void* item) {
  if (index < 0 || index >= count_) return;
  if (itemSize_ > 0) std::memcpy(ItemPtr(index), item, size_t(itemSize_));
  Changed |= ielItems;
}

uint8_t* TIEList::ItemPtr(int32_t index) {
  if (index < 0 || index >= count_) return nullptr;
  return items_.data() + size_t(index) * size_t(itemSize_);
}

const uint8_t* TIEList::ItemPtr(int32_t index) const {
  if (index < 0 || index >= count_) return nullptr;
  return items_.data() + size_t(index) * size_t(itemSize_);
}

int32_t TIEList::IndexOf(const void* item) const {
  for (int32_t i = 0; i < count_; ++i)
    if (std::memcmp(ItemPtr(i), item, size_t(itemSize_)) == 0) return i;
  return -1;
}

void TIEList::Clear() {
  count_ = 0;
  std::vector<uint8_t>().swap(items_);
  Changed = 0;
}

void TIEList::AssignBase(const TIEList& source) {
  if (&source == this) return;
  count_ = source.count_;
  itemSize_ = source.itemSize_;
  Changed = source.Changed;
  items_ = source.items_;
}

void TIEList::Assign(const TIEList* source) {
  if (source) AssignBase(*source);
}

// --- TIEValueList ---

template <typename T>
T TIEValueList<T>::GetItem(int32_t i) const {
  const uint8_t* p = ItemPtr(i);
  T v{};
  if (p) std::memcpy(&v, p, sizeof(T));
  return v;
}

template <typename T>
void TIEValueList<T>::Clear() {
  TIEList::Clear();
  itemSize_ = int32_t(sizeof(T));
  rangeMin_ = rangeMax_ = rangeStep_ = currentValue_ = T{};
}

template <typename T>
void TIEValueList<T>::Assign(const TIEList* source) {
  if (!source) return;
  const auto* other = dynamic_cast<const TIEValueList<T>*>(source);
  if (!other) throw std::bad_cast();
  AssignBase(*other);
  rangeMin_ = other->rangeMin_;
  rangeMax_ = other->rangeMax_;
  rangeStep_ = other->rangeStep_;
  currentValue_ = other->currentValue_;
}

// The member bodies live in this file, so a value list of another number type needs its own
// instantiation here.
template class TIEValueList<double>;
template class TIEValueList<int32_t>;

// --- TIEByteArray ---

void TIEByteArray::SetSize(int64_t n) {
  if (n < 0) return;
  // Beyond any real use; also keeps n + BlockSize from overflowing.
  if (n > (int64_t(1) << 46)) throw std::bad_alloc();
  if (n > size_) {
    if (n > Capacity()) {
      // The new block is filled before the swap, so a failed allocation leaves the array as it
      // was. From the initial 8192 bytes, SetSize(8193) allocates 16385.
      std::vector<uint8_t> block(size_t(n + BlockSize));
      std::memcpy(block.data(), data_.data(), size_t(size_));
      data_.swap(block);
    }
  } else if (n < Capacity() - BlockSize) {
    // Shrunk by more than a block: give the memory back.
    std::vector<uint8_t> block(size_t(n + BlockSize));
    std::memcpy(block.data(), data_.data(), size_t(n));
    data_.swap(block);
  }
  size_ = n;
}

int64_t TIEByteArray::AppendFromStream(TStream& stream, int64_t count) {
  // Read in steps so that the array never runs ahead of the data by more
  // than one step.
  constexpr int64_t kStep = 1 << 20;
  const int64_t old = size_;
  int64_t total = 0;
  while (total < count) {
    const int64_t want = std::min(kStep, count - total);
    SetSize(old + total + want);
    // The address is taken after SetSize, which may have replaced the block. A negative result
    // from Read counts as no data.
    const int64_t got = std::max<int64_t>(stream.Read(data_.data() + old + total, want), 0);
    total += got;
    if (got < want) break;
  }
  SetSize(old + total);
  return total;
}

// --- THash1 ---

THash1::THash1(int32_t bits) : bits_(std::clamp(bits, 0, 24)) {
  // The count is a power of two because HashOf picks the bucket by masking with the count minus
  // one; 13 bits give 8192 buckets.
  const size_t n = size_t(1) << bits_;
  states_.assign(n, hsEmpty);
  keys_.assign(n, 0);
  values_.assign(n, 0);
  chains_.assign(n, nullptr);
  tails_.assign(n, nullptr);
}

THash1Item* THash1::NewItem(uint32_t key, uint32_t value) {
  items_.push_back(THash1Item{key, nullptr, value});
  return &items_.back();
}

namespace {
inline size_t ProbeStart(uint32_t key, size_t mask) { return size_t((key * 0x9E3779B1u) ^ (key >> 15)) & mask; }
}  // namespace

// Doubles the table, or starts it at 1024 slots, and probes every key again, since a key's start
// slot depends on the table size. The old keys are distinct, so they need no comparison.
void THash1::GrowPresent() {
  std::vector<uint32_t> old(present_.empty() ? 0 : present_.size() * 2, kNoKey);
  old.swap(present_);
  if (present_.empty()) present_.assign(1024, kNoKey);
  const size_t mask = present_.size() - 1;
  for (uint32_t k : old) {
    if (k == kNoKey) continue;
    size_t i = ProbeStart(k, mask);
    while (present_[i] != kNoKey) i = (i + 1) & mask;
    present_[i] = k;
  }
}

bool THash1::AddPresent(uint32_t key) {
  if (key == kNoKey) {
    if (hasNoKeyValue_) return false;
    hasNoKeyValue_ = true;
    return true;
  }
  // At most half the slots are ever used, so a probe always meets a free one and ends. With 1024
  // slots the 513th key doubles the table.
  if ((presentCount_ + 1) * 2 > int64_t(present_.size())) GrowPresent();
  const size_t mask = present_.size() - 1;
  size_t i = ProbeStart(key, mask);
  while (present_[i] != kNoKey) {
    if (present_[i] == key) return false;
    i = (i + 1) & mask;
  }
  present_[i] = key;
  ++presentCount_;
  return true;
}

bool THash1::InsertEx(uint32_t key, int32_t& bucket, THash1Item*& item) {
  bucket = HashOf(key);
  item = nullptr;
  if (!AddPresent(key)) return false;
  const size_t b = size_t(bucket);
  // With 13 bits, keys 5, 8197 and 16389 share bucket 5: the first is held in the bucket, the
  // second creates items for both, and the third is linked at the tail.
  switch (states_[b]) {
    case hsEmpty:
      states_[b] = hsOneKey;
      keys_[b] = key;
      break;
    case hsOneKey: {
      // The bucket's first key keeps first place in the chain.
      THash1Item* first = NewItem(keys_[b], values_[b]);
      item = NewItem(key, 0);
      first->Next = item;
      chains_[b] = first;
      tails_[b] = item;
      states_[b] = hsChain;
      break;
    }
    default:
      item = NewItem(key, 0);
      tails_[b]->Next = item;
      tails_[b] = item;
      break;
  }
  ++Count;
  return true;
}
