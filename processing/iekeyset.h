#pragma once
// TIEKeySet: a set of 64-bit keys in one open-addressing table that grows
// with the number of keys (never with the range they come from). Used to
// count distinct colours of deep pixel formats and to remember visited
// cells of sparse grids.

#include <cstdint>
#include <vector>

class TIEKeySet {
 public:
  // Adds a key (any value but UINT64_MAX); true when it was not there.
  // Throws std::bad_alloc when the table cannot grow.
  bool Insert(uint64_t key) {
    if (count_ * 2 >= int64_t(slots_.size())) Grow();
    const uint64_t stored = key + 1;
    for (uint64_t i = Slot(key);; i = (i + 1) & mask_) {
      if (slots_[i] == stored) return false;
      if (slots_[i] == 0) {
        slots_[i] = stored;
        ++count_;
        return true;
      }
    }
  }
  bool Contains(uint64_t key) const {
    if (slots_.empty()) return false;
    const uint64_t stored = key + 1;
    for (uint64_t i = Slot(key);; i = (i + 1) & mask_) {
      if (slots_[i] == stored) return true;
      if (slots_[i] == 0) return false;
    }
  }
  int64_t Count() const { return count_; }

 private:
  uint64_t Slot(uint64_t key) const { return ((key + 1) * 0x9E3779B97F4A7C15ull) >> shift_; }
  void Grow() {
    std::vector<uint64_t> old;
    old.swap(slots_);
    bits_ = old.empty() ? 10 : bits_ + 1;
    shift_ = 64 - bits_;
    mask_ = (uint64_t(1) << bits_) - 1;
    slots_.assign(size_t(1) << bits_, 0);
    for (uint64_t stored : old) {
      if (stored == 0) continue;
      uint64_t i = Slot(stored - 1);
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = stored;
    }
  }

  std::vector<uint64_t> slots_;  // key + 1; 0 is an empty slot
  int64_t count_ = 0;
  int bits_ = 0;
  int shift_ = 64;
  uint64_t mask_ = 0;
};
