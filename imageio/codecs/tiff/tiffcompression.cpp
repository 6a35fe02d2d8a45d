/*
 * Builds a phrase saying why a compression cannot code a pixel format, or an empty string when it
 * can; numbers outside the fax and JPEG groups are refused for no format.
 */
#include "imageio/codecs/tiff/tiffcompression.h"

namespace {

const char* SamplesName(TIEPixelFormat pf) {
  switch (pf) {
    case ie1g:
      return "bilevel samples";
    case ie8p:
      return "palette indices";
    case ie8g:
      return "8-bit gray samples";
    case ieGray16:
      return "16-bit gray samples";
    case ieRGB48:
      return "48-bit colour samples";
    case ieCMYK:
      return "CMYK samples";
    default:
      return "colour samples";
  }
}

}  // namespace

std::string TiffCompressionRefusal(uint8_t compression, TIEPixelFormat pf) {
  const bool fax = compression >= 1 && compression <= 4;
  const bool jpeg = compression == 6 || compression == 7;
  // With fax, everything but ie1g is refused, so ie24RGB gives "fax compression of colour samples"
  // through the default name in SamplesName.
  if (fax && pf != ie1g) return std::string("fax compression of ") + SamplesName(pf);
  if (jpeg && pf != ie24RGB && pf != ie8g && pf != ieCMYK && pf != ie32f && pf != ieCIELab && pf != ieRGBA32)
    return std::string("JPEG compression of ") + SamplesName(pf);
  return {};
}
