/*
 * Numbers the distinct pairs of colour and opacity in a picture, using a hash table over 32-bit
 * keys. Build gathers the keys and settles their order; only then do OpaqueEntry, which may append
 * one, and IndexRow, which turns pixels into entry numbers, give lasting results.
 */
#include "imageio/codecs/png/pngpalette.h"

#include <algorithm>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iemask.h"

// Ends because at most 256 of the 1024 slots are filled, so a probe run reaches an empty one.
int32_t TPngPairPalette::Find(uint32_t key) const {
  for (uint32_t slot = Slot(key);; slot = (slot + 1) % kSlots) {
    const int16_t entry = slotEntries_[slot];
    if (entry < 0) return -1;
    if (slotKeys_[slot] == key) return entry;
  }
}

bool TPngPairPalette::Add(uint32_t key) {
  if (count_ >= kMaxEntries) return false;
  uint32_t slot = Slot(key);
  while (slotEntries_[slot] >= 0) slot = (slot + 1) % kSlots;
  slotKeys_[slot] = key;
  slotEntries_[slot] = int16_t(count_);
  keys_[size_t(count_++)] = key;
  return true;
}

void TPngPairPalette::Reindex() {
  slotEntries_.fill(-1);
  const int32_t n = count_;
  count_ = 0;
  // Add writes each key back to its own place, as count_ climbs in step with i.
  for (int32_t i = 0; i < n; ++i) Add(keys_[size_t(i)]);
}

bool TPngPairPalette::Build(TIEBitmap& picture, const TIEMask& alpha) {
  count_ = seeThrough_ = 0;
  slotEntries_.fill(-1);
  const int32_t width = picture.Width, height = picture.Height;
  bool fits = true;
  for (int32_t y = 0; y < height && fits; ++y) {
    const auto* px = static_cast<const uint8_t*>(picture.GetScanline(y));
    const uint8_t* a = alpha.Scanline(y);
    // Neighbours are mostly alike: a pixel like the one before costs no
    // search.
    uint32_t last = Key(px, a[0]);
    if (Find(last) < 0 && !Add(last)) fits = false;
    for (int32_t x = 1; x < width && fits; ++x) {
      const uint32_t key = Key(px + 3 * x, a[x]);
      if (key == last) continue;
      last = key;
      if (Find(key) < 0 && !Add(key)) fits = false;
    }
  }
  picture.ReleaseMappedRows();
  if (!fits) return false;
  auto end = keys_.begin() + count_;
  std::stable_partition(keys_.begin(), end, [](uint32_t k) { return (k >> 24) != 255; });
  seeThrough_ = int32_t(std::count_if(keys_.begin(), end, [](uint32_t k) { return (k >> 24) != 255; }));
  // The slots still hold the entry numbers from before the partition, which Find would return.
  Reindex();
  return true;
}

int32_t TPngPairPalette::OpaqueEntry(TRGB color) {
  const uint8_t bgr[3] = {color.b, color.g, color.r};
  const uint32_t key = Key(bgr, 255);
  const int32_t at = Find(key);
  if (at >= 0) return at;
  return Add(key) ? count_ - 1 : -1;
}

void TPngPairPalette::IndexRow(const uint8_t* bgr, const uint8_t* alpha, uint8_t* out, int32_t width) const {
  uint32_t last = 0;
  int32_t entry = -1;
  for (int32_t x = 0; x < width; ++x, bgr += 3) {
    const uint32_t key = Key(bgr, alpha[x]);
    // The -1 forces a search for the first pixel even when its key is 0, the start value of last.
    if (entry < 0 || key != last) {
      last = key;
      // A pair outside the palette gets entry 0.
      entry = std::max(Find(key), 0);
    }
    out[x] = uint8_t(entry);
  }
}
