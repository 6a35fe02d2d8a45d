#pragma once
// ICC profiles for the tests, made by Little CMS.

#include <lcms2.h>

#include <cstdint>
#include <vector>

namespace icctest {

inline std::vector<uint8_t> ProfileBytes(cmsHPROFILE p) {
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  std::vector<uint8_t> b(n);
  cmsSaveProfileToMem(p, b.data(), &n);
  cmsCloseProfile(p);
  return b;
}

inline std::vector<uint8_t> SrgbProfile() { return ProfileBytes(cmsCreate_sRGBProfile()); }

// A wide-gamut RGB profile, so that a transform to sRGB visibly changes rows.
inline std::vector<uint8_t> WideRgbProfile() {
  cmsCIExyY white{0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  std::vector<uint8_t> b = ProfileBytes(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(gamma);
  return b;
}

}  // namespace icctest
