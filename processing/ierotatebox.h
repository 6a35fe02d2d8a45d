#pragma once
// The bounding box of a picture of w x h pixels turned by an angle, and the
// centres that map destination pixels back into the source, shared by the
// interpolating and the nearest-pixel rotations.

#include <cmath>
#include <cstdint>

#include "imagemodel/iedefs.h"

struct TRotatedBox {
  double s = 0, c = 0;     // sine and cosine of the angle
  int32_t nw = 0, nh = 0;  // the box: Round(|cos| (w-1) + |sin| (h-1)) by Round(|sin| (w-1) + |cos| (h-1))
  double cx = 0, cy = 0;   // the source's centre
  double dx = 0, dy = 0;   // the box's centre

  // False when the box is not larger than `margin` on both sides or exceeds
  // the largest buffer side.
  bool Compute(int32_t w, int32_t h, double angle, int32_t margin) {
    const double theta = M_PI * angle / 180.0;
    s = std::sin(theta);
    c = std::cos(theta);
    const double nwd = std::nearbyint(std::fabs(c * (w - 1)) + std::fabs(s * (h - 1)));
    const double nhd = std::nearbyint(std::fabs(s * (w - 1)) + std::fabs(c * (h - 1)));
    if (!(nwd > 2 * margin && nhd > 2 * margin && nwd <= kMaxImageSide && nhd <= kMaxImageSide)) return false;
    nw = int32_t(nwd);
    nh = int32_t(nhd);
    cx = (w - 1) / 2.0;
    cy = (h - 1) / 2.0;
    dx = (nw - 1) / 2.0;
    dy = (nh - 1) / 2.0;
    return true;
  }
};
