#pragma once
// TIEQuantizer: builds a palette of at most NCol colours for one image and
// maps colours to its indices. The palette comes from the source's own
// palette, a gray ramp, the image's exact colours (when there are no more
// than NCol), or one of two engines: NeuQuant (a self-organising network)
// or median cut (variance-driven box splitting on a 32x32x32 histogram).
// The engine is chosen by QuantizerMethod, NeuQuant's sampling by
// NeuQuantQuality (imagemodel/ieprogress.h), both read when created.

#include <cstdint>
#include <memory>
#include <span>

#include "imagemodel/iedefs.h"

class TIEBitmap;

class TIEQuantizer {
 public:
  // Fills palette[0 .. NCol-1] at most (entries it does not make keep
  // their values) and prepares RGBIndex. NCol is taken into 1..256. The
  // source must outlive the quantizer and not change meanwhile.
  // Throws std::bad_alloc when its tables cannot be had.
  TIEQuantizer(TIEBitmap& source, std::span<TRGB> palette, int32_t ncol);
  ~TIEQuantizer();
  TIEQuantizer(const TIEQuantizer&) = delete;
  TIEQuantizer& operator=(const TIEQuantizer&) = delete;

  // The palette index of a colour, found the way the palette was made;
  // -1 for a colour outside an exact-colour palette.
  int32_t RGBIndex(const TRGB& color) const;
  // The index of each of `count` blue, green, red pixels, stored as bytes
  // (an index outside 0..255 is stored as 0). The method is chosen once.
  void RGBIndexRow(const uint8_t* bgr, uint8_t* indices, int32_t count) const;

  // 0 NeuQuant, 1 median cut; meaningful only when an engine was built.
  int32_t Method() const { return method_; }
  bool HasEngine() const { return neuQuant_ || medianCut_; }
  bool IsGray() const { return gray_; }
  bool HasExactColors() const { return exact_ != nullptr; }
  // Number of palette entries made by the exact-colour scan or median cut.
  int32_t ColorsMade() const { return colorsMade_; }

  struct NeuQuant;
  struct MedianCut;
  class ExactTable;

 private:
  int32_t method_ = 0;
  std::unique_ptr<NeuQuant> neuQuant_;
  std::unique_ptr<MedianCut> medianCut_;
  bool gray_ = false;
  std::unique_ptr<ExactTable> exact_;
  int32_t ncol_ = 0;
  int32_t colorsMade_ = 0;
  TIEBitmap* source_ = nullptr;
  // The answers of RGBIndexRow's searches (see there).
  static constexpr int kCacheBits = 16;
  static constexpr uint32_t kCacheSize = 1u << kCacheBits;
  mutable std::unique_ptr<uint32_t[]> cache_;
  mutable bool cacheReady_ = false;
};

// The NeuQuant sampling factor for a quality (-1: from the pixel count).
int32_t NeuQuantSampleFactor(int32_t quality, int64_t pixels);
