/*
 * Converts one row of pixels between layouts, trying a profile transform first and a fixed table
 * of layout pairs second. The profile attempt reports failure for a missing or invalid profile as
 * well as for a transform that did not run, and each such failure drops through to the switch.
 * Nearly every fixed pair ends in blue, green, red; only rows already in that order can go to
 * CMYK, Lab or gray.
 */
#include "imageio/rowcolorconverter.h"

#include <cstring>

#include "imageio/ioparams.h"
#include "imagemodel/iecolorspace.h"
#include "imagemodel/iedefs.h"
#include "imagemodel/iehelpers.h"

namespace {

// The profile rows are converted from: the embedded one when it is open,
// else the default profile the host assumes for files without one.
TIEICC* SourceProfile(TIOParamsVals& params) {
  // The result may be null or an invalid profile, so the caller has to test it before use.
  if (params.DefaultICCProfile) {
    if (params.InputICCProfile && params.InputICCProfile->IsValid()) return params.InputICCProfile.get();
    return params.DefaultICCProfile.get();
  }
  return params.InputICCProfile.get();
}

bool TransformThroughProfiles(const void* source, uint8_t sourceFormat, void* dest, uint8_t destFormat, int32_t count,
                              TIOParamsVals* params) {
  if (!ColorManagementEnabled || !params) return false;
  TIEICC* from = SourceProfile(*params);
  if (!from || !from->IsValid() || from->Applied) return false;
  TIEICC* to = params->GetOutputICCProfile();
  if (!to || !to->IsValid()) return false;
  return from->TransformRow(*to, sourceFormat, destFormat, 0, 0, source, dest, count);
}

void Rgb48ToBgr(const uint8_t* src, uint8_t* dst, int32_t count, bool bigEndian) {
  for (int32_t i = 0; i < count; ++i, src += 6, dst += 3) {
    uint8_t hi[3];
    for (int c = 0; c < 3; ++c) {
      uint16_t v;
      std::memcpy(&v, src + 2 * c, 2);
      // Keeps the high byte and drops the low one without rounding. The sample 0x12FF gives 0x12:
      // big-endian data has it as the first byte, machine-order data gets it by shifting the
      // loaded value. The memcpy lets a sample start at an odd address.
      hi[c] = bigEndian ? src[2 * c] : uint8_t(v >> 8);
    }
    dst[0] = hi[2];
    dst[1] = hi[1];
    dst[2] = hi[0];
  }
}

void BgrToGray(const uint8_t* src, uint8_t* dst, int32_t count) {
  const int32_t wr = GrayWeightRed, wg = GrayWeightGreen, wb = GrayWeightBlue;
  // The weights count in hundredths, and the integer division rounds down. Red is read from src[2]
  // because the source is in blue, green, red order.
  for (int32_t i = 0; i < count; ++i, src += 3) dst[i] = uint8_t((src[2] * wr + src[1] * wg + src[0] * wb) / 100);
}

}  // namespace

void RowColorConverter(const void* source, uint8_t sourceFormat, void* dest, uint8_t destFormat, int32_t count,
                       TIOParamsVals* params) {
  if (count <= 0 || !source || !dest) return;
  if (TransformThroughProfiles(source, sourceFormat, dest, destFormat, count, params)) return;
  auto* src = static_cast<const uint8_t*>(source);
  auto* dst = static_cast<uint8_t*>(dest);
  switch (sourceFormat) {
    case ierfRGB:
      if (destFormat == ierfBGR) CopySwapRBRow(dst, src, count);
      break;
    case ierfBGR:
      switch (destFormat) {
        case ierfBGR:
          // Skipped for a row converted onto itself, since memcpy must not be given overlapping
          // memory. Widening count first keeps the product from overflowing 32 bits above
          // 715,827,882 pixels.
          if (src != dst) std::memcpy(dst, src, size_t(count) * 3);
          break;
        case ierfCMYK:
          RGBRowToCMYK(src, dst, count);
          break;
        case ierfCIELab:
          RGBRowToCIELab(src, dst, count);
          break;
        case ierfGray8:
          BgrToGray(src, dst, count);
          break;
        default:
          break;
      }
      break;
    case ierfCMYK:
      if (destFormat == ierfBGR) CMYKRowToRGB(src, dst, count);
      break;
    case ierfCIELab:
      if (destFormat == ierfBGR) CIELabRowToRGB(src, dst, count);
      break;
    case ierfRGB48:
    case ierfRGB48Swapped:
      if (destFormat == ierfBGR) Rgb48ToBgr(src, dst, count, sourceFormat == ierfRGB48Swapped);
      break;
    case ierfYCbCr:
      if (destFormat == ierfBGR) YCbCrRowToRGB(src, dst, count);
      break;
    default:
      break;
  }
}
