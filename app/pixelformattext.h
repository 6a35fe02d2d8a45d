/*
 * Maps a pixel format code to a string literal, so the caller must not free the result and may
 * keep the pointer.
 */
#pragma once
// The status-bar text of a pixel format.

#include "imagemodel/iedefs.h"

inline const char* PixelFormatText(unsigned pixelFormat) {
  // Only the low seven bits choose the text: 128 + n reads the same as n.
  switch (pixelFormat & 127) {
    case ie1g:
      return "Black and white (1 bit)";
    case ie8p:
      return "Color (palette)";
    case ie8g:
      return "Gray scale (256)";
    case ieGray16:
      return "Gray scale (65536)";
    case ie24RGB:
      return "RGB 24 bit (8 bits/Ch)";
    case ie32f:
      return "Float point (32 bit Gray Scale)";
    case ieCMYK:
      return "CMYK (reverse 8 bit)";
    case ieRGB48:
      return "RGB 48 bit (16 bit/Ch)";
    case ieCIELab:
      return "CIELab (8 bit/Ch)";
    case ieRGBA32:
      return "RGB 32 bit (8 bit/Ch)";
    // Codes without a case still get a text, never null.
    default:
      return "Unknown format";
  }
}
