#pragma once
// The per-pixel colour-space conversions of the CMYK and CIELab pixel
// formats, as the buffer's accessors, fills and 1-bit routines reach them.
// The colour-space unit installs its routines here at start-up; until then a
// CMYK or CIELab pixel reads as black and a fill writes zeros, so the
// buffer code never depends on the unit's link order.

#include <cstdint>

#include "imagemodel/iedefs.h"

struct TIEColorSpaceConverters {
  void (*CMYKToRGB)(const uint8_t* cmyk, TRGB& color) = nullptr;
  void (*RGBToCMYK)(const TRGB& color, uint8_t* cmyk) = nullptr;
  void (*RGB2CIELab)(uint8_t* lab, const TRGB& color) = nullptr;
  void (*CIELab2RGB)(TRGB& color, const uint8_t* lab) = nullptr;
};

inline TIEColorSpaceConverters ColorSpaceConverters;

inline TRGB PixelCMYKToRGB(const uint8_t* cmyk) {
  TRGB c;
  if (ColorSpaceConverters.CMYKToRGB) ColorSpaceConverters.CMYKToRGB(cmyk, c);
  return c;
}
inline void PixelRGBToCMYK(const TRGB& color, uint8_t* cmyk) {
  if (ColorSpaceConverters.RGBToCMYK)
    ColorSpaceConverters.RGBToCMYK(color, cmyk);
  else
    cmyk[0] = cmyk[1] = cmyk[2] = cmyk[3] = 0;
}
inline TRGB PixelCIELab2RGB(const uint8_t* lab) {
  TRGB c;
  if (ColorSpaceConverters.CIELab2RGB) ColorSpaceConverters.CIELab2RGB(c, lab);
  return c;
}
inline void PixelRGB2CIELab(const TRGB& color, uint8_t* lab) {
  if (ColorSpaceConverters.RGB2CIELab)
    ColorSpaceConverters.RGB2CIELab(lab, color);
  else
    lab[0] = lab[1] = lab[2] = 0;
}
