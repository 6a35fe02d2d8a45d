/*
 * Converts a loaded 24-bit picture row by row through its input profile, then frees the profile's
 * transform through the same helper that readers converting during decoding can call directly.
 */
#include "imageio/codecs/readerprofile.h"

#include <cstdint>

#include "imageio/ioparams.h"
#include "imageio/rowcolorconverter.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/ieicc.h"
#include "imagemodel/ieprogress.h"

void ApplyInputProfile(TIEBitmap& bitmap, TIOParamsVals& params, const TIOProgressRecord& progress) {
  TIEICC* profile = params.InputICCProfile.get();
  if (!ColorManagementEnabled || !profile) return;
  if (bitmap.PixelFormat == ie24RGB && !bitmap.IsEmpty()) {
    for (int32_t y = 0; y < bitmap.Height && !progress.IsAborting(); ++y) {
      auto* row = static_cast<uint8_t*>(bitmap.GetScanline(y));
      ConvertRowColors(row, ierfBGR, row, ierfBGR, bitmap.Width, &params);
    }
    bitmap.ReleaseMappedRows();
  }
  // Also reached after an abort or for another pixel format, so an existing transform is freed
  // there too.
  ReleaseInputTransform(params);
}

void ReleaseInputTransform(TIOParamsVals& params) {
  if (params.InputICCProfile && params.InputICCProfile->HasTransform()) params.InputICCProfile->FreeTransform();
}
