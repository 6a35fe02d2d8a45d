#pragma once
// ICC profiles made with Little CMS for tests and benchmarks (header only,
// so that the benchmark programs can use it without the test library).

#include <lcms2.h>

#include <cstdint>
#include <vector>

namespace lftest {

// The bytes of an opened profile; the profile is closed.
inline std::vector<uint8_t> SaveProfile(cmsHPROFILE p) {
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  std::vector<uint8_t> bytes(n);
  cmsSaveProfileToMem(p, bytes.data(), &n);
  cmsCloseProfile(p);
  return bytes;
}

// A wide-gamut RGB profile (Adobe RGB primaries, gamma 2.2, D65).
inline std::vector<uint8_t> WideRGBProfile() {
  cmsCIExyY d65;
  cmsWhitePointFromTemp(&d65, 6504);
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};
  cmsToneCurve* g = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {g, g, g};
  cmsHPROFILE p = cmsCreateRGBProfile(&d65, &primaries, curves);
  cmsFreeToneCurve(g);
  return SaveProfile(p);
}

// A gray profile (gamma 2.2, D50).
inline std::vector<uint8_t> GrayProfile() {
  cmsToneCurve* g = cmsBuildGamma(nullptr, 2.2);
  cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), g);
  cmsFreeToneCurve(g);
  return SaveProfile(p);
}

}  // namespace lftest
