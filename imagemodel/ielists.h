#pragma once
// Small containers of the image code: lists of fixed-size items in one
// contiguous block with change flags (plain, double and integer lists with
// a value range, and the record list the magic-wand fill uses as its span
// stack), a byte array grown in 8192-byte blocks, and a set of 32-bit keys
// that stores the first key of each bucket without an item object.
// None is thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

class TStream;

// --- the list family ---

// Bits of TIEList::Changed. The lists set them and never read them; only
// Clear resets them.
constexpr uint8_t ielItems = 1;
constexpr uint8_t ielRange = 2;
constexpr uint8_t ielCurrent = 4;

class TIEList {
 public:
  virtual ~TIEList() = default;

  int32_t GetCount() const { return count_; }
  int32_t ItemSize() const { return itemSize_; }
  // The block of GetCount() x ItemSize() bytes; nullptr when empty.
  uint8_t* Items() { return count_ > 0 && itemSize_ > 0 ? items_.data() : nullptr; }

  // Resizes to n items keeping the first min(Count, n); new items are zero.
  // A negative n is ignored.
  virtual void SetCount(int32_t n);
  // Appends a copy of ItemSize bytes from `item`; the new item's index.
  int32_t Add(const void* item);
  // Removes one item; an index outside 0..Count-1 is ignored.
  virtual void Delete(int32_t index);
  // Copies ItemSize bytes into item `index`; outside 0..Count-1 ignored.
  void SetItem(int32_t index, const void* item);
  // The address of item `index`; nullptr outside 0..Count-1.
  uint8_t* ItemPtr(int32_t index);
  const uint8_t* ItemPtr(int32_t index) const;
  // The first item whose bytes equal `item`'s, -1 when none.
  int32_t IndexOf(const void* item) const;
  // No items, Changed 0; ItemSize stays.
  virtual void Clear();
  // Copies Count, ItemSize, Changed and the items; nothing for nullptr.
  virtual void Assign(const TIEList* source);

  uint8_t Changed = 0;

 protected:
  TIEList() = default;
  explicit TIEList(int32_t itemSize) : itemSize_(itemSize < 0 ? 0 : itemSize) {}
  void AssignBase(const TIEList& source);

  int32_t count_ = 0;
  int32_t itemSize_ = 0;
  std::vector<uint8_t> items_;
};

// Items, range and current value of one kind of number: the shape of a
// scanner capability.
template <typename T>
class TIEValueList : public TIEList {
 public:
  TIEValueList() : TIEList(sizeof(T)) {}

  int32_t Add(T v) { return TIEList::Add(&v); }
  // 0 outside 0..Count-1.
  T GetItem(int32_t i) const;
  void SetItem(int32_t i, T v) { TIEList::SetItem(i, &v); }
  // Bytewise equality: for doubles 0.0 and -0.0 differ.
  int32_t IndexOf(T v) const { return TIEList::IndexOf(&v); }

  T RangeMin() const { return rangeMin_; }
  T RangeMax() const { return rangeMax_; }
  T RangeStep() const { return rangeStep_; }
  T CurrentValue() const { return currentValue_; }
  void SetRangeMin(T v) {
    rangeMin_ = v;
    Changed |= ielRange;
  }
  void SetRangeMax(T v) {
    rangeMax_ = v;
    Changed |= ielRange;
  }
  void SetRangeStep(T v) {
    rangeStep_ = v;
    Changed |= ielRange;
  }
  void SetCurrentValue(T v) {
    currentValue_ = v;
    Changed |= ielCurrent;
  }

  void Clear() override;
  // A source of another list class throws std::bad_cast, and (unlike a
  // bytewise copy that would leave items of the wrong size behind) this
  // list is left unchanged.
  void Assign(const TIEList* source) override;

 private:
  T rangeMin_{};
  T rangeMax_{};
  T rangeStep_{};
  T currentValue_{};
};

extern template class TIEValueList<double>;
extern template class TIEValueList<int32_t>;
class TIEDoubleList final : public TIEValueList<double> {};
class TIEIntegerList final : public TIEValueList<int32_t> {};

// Records of any size (fixed at creation).
class TIERecordList : public TIEList {
 public:
  explicit TIERecordList(int32_t recordSize) : TIEList(recordSize) {}
  int32_t Add(const void* record) { return TIEList::Add(record); }
  uint8_t* GetItem(int32_t i) { return ItemPtr(i); }
};

// --- byte array ---

// A byte buffer grown in blocks of 8192 bytes.
class TIEByteArray {
 public:
  static constexpr int64_t BlockSize = 8192;

  TIEByteArray() : data_(size_t(BlockSize)) {}

  int64_t Size() const { return size_; }
  int64_t Capacity() const { return int64_t(data_.size()); }
  uint8_t* Data() { return data_.data(); }
  const uint8_t* Data() const { return data_.data(); }

  // Growing past the capacity makes it n + BlockSize; shrinking by more
  // than a block below the capacity makes it n + BlockSize too. Bytes kept
  // keep their values. A negative n is ignored.
  void SetSize(int64_t n);
  void AddByte(uint8_t b) {
    if (size_ < Capacity())
      data_[size_t(size_++)] = b;
    else {
      SetSize(size_ + 1);
      data_[size_t(size_ - 1)] = b;
    }
  }
  // Appends up to `count` bytes read from `stream`; the size ends at what
  // arrived. The array grows only as data arrives, so a huge count over a
  // short stream allocates nothing large. Returns the bytes read.
  int64_t AppendFromStream(TStream& stream, int64_t count);

 private:
  int64_t size_ = 0;
  std::vector<uint8_t> data_;
};

// --- integer set ---

struct THash1Item {
  uint32_t Key = 0;
  THash1Item* Next = nullptr;  // nullptr at the end of the chain
  uint32_t Value = 0;
};

// A set of 32-bit keys in 2^Bits buckets (bucket = key and (count - 1)).
// A bucket holds its first key itself; only collisions create items,
// chained in insertion order with the bucket's first key first.
// Counting the colours of a photograph puts millions of keys into 8192
// buckets, so whether a key is present is answered by a separate
// open-addressing table, and new items are linked at a remembered tail:
// an insert never walks a chain.
class THash1 {
 public:
  enum TBucketState : uint8_t { hsEmpty = 0, hsOneKey = 1, hsChain = 2 };

  // Bits is kept within 0..24.
  explicit THash1(int32_t bits);

  int32_t Bits() const { return bits_; }
  int32_t BucketCount() const { return int32_t(states_.size()); }
  // Distinct keys inserted.
  int32_t Count = 0;

  int32_t HashOf(uint32_t key) const { return int32_t(key & uint32_t(BucketCount() - 1)); }
  // True when the key was added, false when it was present. `bucket` gets
  // the key's bucket; `item` the item made for it (nullptr when the key
  // went into the bucket itself, or was present).
  bool InsertEx(uint32_t key, int32_t& bucket, THash1Item*& item);
  bool Insert(uint32_t key) {
    int32_t bucket;
    THash1Item* item;
    return InsertEx(key, bucket, item);
  }

  TBucketState State(int32_t bucket) const { return TBucketState(states_[size_t(bucket)]); }
  // The first item of a bucket in state hsChain, else nullptr.
  THash1Item* Chain(int32_t bucket) const { return chains_[size_t(bucket)]; }

 private:
  THash1Item* NewItem(uint32_t key, uint32_t value);
  // Adds the key to the presence table; false when it was there.
  bool AddPresent(uint32_t key);
  void GrowPresent();

  int32_t bits_;
  std::vector<uint8_t> states_;
  std::vector<uint32_t> keys_;
  std::vector<uint32_t> values_;
  std::vector<THash1Item*> chains_;
  std::vector<THash1Item*> tails_;
  // Linear-probing presence table; kNoKey marks a free slot, and the key
  // kNoKey itself is tracked by a flag.
  static constexpr uint32_t kNoKey = 0xFFFFFFFFu;
  std::vector<uint32_t> present_;
  int64_t presentCount_ = 0;
  bool hasNoKeyValue_ = false;
  std::deque<THash1Item> items_;  // owns every chain item; addresses stay put
};
