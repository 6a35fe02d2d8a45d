#pragma once
// What the reader targets start from: the first byte of the input picks the
// reader's options and the rest is the file, read from memory into a fresh
// bitmap with fresh parameters and a progress record nobody cancels, under
// the load's resource policy (kFuzzResourceLimits).

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "imageio/ioparams.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iestreams.h"

// Every target reads under a budget, as every load through the IO
// component does, but a smaller one than the editor's default: an input is
// then refused at an eighth of the memory, so the fuzzer spends its time on
// many inputs rather than on filling one legitimately huge picture, and the
// refusals themselves are explored. The pixel limit is lower still: under
// the sanitizers a picture's row loops run some thirty times slower than
// in the release build, so an honest picture of 50 megapixels (half a
// second there) would pass the run's time limit of a few seconds, which
// is kept for what the policy misses: work that no picture size explains.
inline constexpr TIEResourceLimits kFuzzResourceLimits{16'000'000, int64_t(384) << 20};

struct TReaderInput {
  // `size` is at least 1 where the input carries an options byte.
  TReaderInput(const uint8_t* data, size_t size, bool optionsByte = true)
      : options(optionsByte ? data[0] : 0),
        stream(data + (optionsByte ? 1 : 0), int64_t(size) - (optionsByte ? 1 : 0)) {
    progress.Aborting = &aborting;
  }
  const uint8_t options;
  TIEMemStream stream;
  TIEBitmap bitmap;
  TIOParamsVals params;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  TIEResourceScope scope{std::make_shared<TIEResourceBudget>(kFuzzResourceLimits, &progress)};
};
