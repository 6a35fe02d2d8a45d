#pragma once
// Print requests for the layout and print tests: a size mode and two
// alignments, with other margins or a given size.

#include <cstdint>

#include "imageio/printlayout.h"

namespace iotest {

inline TIEPrintRequest Request(uint8_t size, uint8_t vertical, uint8_t horizontal) {
  TIEPrintRequest r;
  r.Size = size;
  r.VerticalPos = vertical;
  r.HorizontalPos = horizontal;
  return r;
}

inline TIEPrintRequest WithMargins(TIEPrintRequest r, double left, double top, double right, double bottom) {
  r.MarginLeft = left;
  r.MarginTop = top;
  r.MarginRight = right;
  r.MarginBottom = bottom;
  return r;
}

inline TIEPrintRequest WithSpec(TIEPrintRequest r, double width, double height) {
  r.SpecWidth = width;
  r.SpecHeight = height;
  return r;
}

}  // namespace iotest
