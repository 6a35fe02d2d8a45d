#pragma once
// What the reader targets start from: the first byte of the input picks the
// reader's options and the rest is the file, read from memory into a fresh
// bitmap with fresh parameters and a progress record nobody cancels.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "imageio/ioparams.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "imagemodel/iestreams.h"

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
};
