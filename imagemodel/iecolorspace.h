#pragma once
// Conversions between 24-bit RGB and the other colour spaces of the image
// model: CIELab (the ieCIELab pixel), YCbCr as in JFIF, and CMYK with
// inverted ink bytes (the ieCMYK pixel). One pixel at a time, and one row
// at a time for the hot paths (pixel-format conversion, codecs).
//
// Encoding of an ieCIELab pixel: L byte = Trunc(L* x 2.55), 0..255 (the
// scale of 8-bit CIELab in TIFF, used both ways so that white survives a
// round trip); a and b are signed bytes, clamped to -128..127.

#include <cstdint>

#include "imagemodel/iedefs.h"

// One ieCMYK pixel: inverted ink bytes, 255 = no ink.
struct TCMYK {
  uint8_t c = 0;
  uint8_t m = 0;
  uint8_t y = 0;
  uint8_t k = 0;
  friend bool operator==(const TCMYK&, const TCMYK&) = default;
};
static_assert(sizeof(TCMYK) == 4);

// One ieCIELab pixel.
struct TCIELab {
  uint8_t l = 0;
  int8_t a = 0;
  int8_t b = 0;
  friend bool operator==(const TCIELab&, const TCIELab&) = default;
};
static_assert(sizeof(TCIELab) == 3);

// --- one pixel ---
void RGB2CIELab(TCIELab& lab, const TRGB& color);
void CIELab2RGB(TRGB& color, const TCIELab& lab);
// JFIF YCbCr, each result truncated and clamped to 0..255.
void RGB2YCbCr(int32_t& y, int32_t& cb, int32_t& cr, const TRGB& color);
void YCbCr2RGB(TRGB& color, int32_t y, int32_t cb, int32_t cr);
// R = K x C div 255 (bytes inverted), and back with K = max(R, G, B).
inline void CMYKToRGB(const TCMYK& cmyk, TRGB& color) {
  color.r = uint8_t(unsigned(cmyk.k) * cmyk.c / 255u);
  color.g = uint8_t(unsigned(cmyk.k) * cmyk.m / 255u);
  color.b = uint8_t(unsigned(cmyk.k) * cmyk.y / 255u);
}
inline TCMYK RGBToCMYK(const TRGB& color) {
  unsigned k = color.r > color.g ? color.r : color.g;
  if (color.b > k) k = color.b;
  if (k == 0) k = 1;
  return TCMYK{uint8_t(color.r * 255u / k), uint8_t(color.g * 255u / k), uint8_t(color.b * 255u / k), uint8_t(k)};
}

// --- one row of `count` pixels; rows of ie24RGB are blue, green, red ---
void RGBRowToCIELab(const uint8_t* bgr, uint8_t* lab, int32_t count);
void CIELabRowToRGB(const uint8_t* lab, uint8_t* bgr, int32_t count);
void RGBRowToCMYK(const uint8_t* bgr, uint8_t* cmyk, int32_t count);
void CMYKRowToRGB(const uint8_t* cmyk, uint8_t* bgr, int32_t count);
// Y, Cb, Cr bytes to blue, green, red and back.
void YCbCrRowToRGB(const uint8_t* ycc, uint8_t* bgr, int32_t count);
void RGBRowToYCbCr(const uint8_t* bgr, uint8_t* ycc, int32_t count);
