#pragma once
// The exact palette of a picture with transparency: each (colour, opacity)
// pair it holds, one palette entry a pair, when there are no more than a
// PNG palette takes (256). With it a palette file keeps every pixel as it
// was, the transparent colour of a GIF and the levels of a palette PNG's
// tRNS chunk alike.

#include <array>
#include <cstdint>

#include "imagemodel/iedefs.h"

class TIEBitmap;
class TIEMask;

class TPngPairPalette {
 public:
  static constexpr int32_t kMaxEntries = 256;

  // Collects the pairs of an ie24RGB picture and its alpha (of the same
  // size); false when there are more than kMaxEntries. The entries that
  // are not opaque come first, so that the tRNS chunk holds only them;
  // otherwise the pairs keep the order in which the rows meet them.
  bool Build(TIEBitmap& picture, const TIEMask& alpha);
  // Adds an opaque entry of `color` unless one is there; its index, or -1
  // when the palette is full.
  int32_t OpaqueEntry(TRGB color);

  int32_t Count() const { return count_; }
  // Entries 0 .. SeeThrough() - 1 are the ones that are not opaque.
  int32_t SeeThrough() const { return seeThrough_; }
  TRGB Color(int32_t i) const {
    const uint32_t k = keys_[size_t(i)];
    return TRGB{uint8_t(k), uint8_t(k >> 8), uint8_t(k >> 16)};
  }
  uint8_t Opacity(int32_t i) const { return uint8_t(keys_[size_t(i)] >> 24); }

  // The entry of each of `width` blue, green, red pixels with its opacity.
  void IndexRow(const uint8_t* bgr, const uint8_t* alpha, uint8_t* out, int32_t width) const;

 private:
  // Open addressing over four times the entries: probe runs stay short.
  static constexpr uint32_t kSlots = 4 * kMaxEntries;
  static uint32_t Key(const uint8_t* bgr, uint8_t a) {
    return uint32_t(bgr[0]) | uint32_t(bgr[1]) << 8 | uint32_t(bgr[2]) << 16 | uint32_t(a) << 24;
  }
  static uint32_t Slot(uint32_t key) { return (key * 0x9E3779B1u) >> 22; }
  // The entry of a key, or -1.
  int32_t Find(uint32_t key) const;
  // Appends a key that is not there; false when the palette is full.
  bool Add(uint32_t key);
  void Reindex();

  std::array<uint32_t, kMaxEntries> keys_{};
  int32_t count_ = 0;
  int32_t seeThrough_ = 0;
  std::array<uint32_t, kSlots> slotKeys_{};
  std::array<int16_t, kSlots> slotEntries_ = [] {
    std::array<int16_t, kSlots> s{};
    s.fill(-1);
    return s;
  }();
};
