#pragma once
// A camera's EXIF fields as the EXIF reader leaves them: the tests of the
// information dialogs and the screenshots share them.

#include <cstdint>

#include "imageio/ioparams.h"

namespace apptest {

inline void FillCameraExif(TIOParamsVals& p, int32_t width, int32_t height) {
  p.EXIF_HasEXIFData = true;
  p.EXIF_Model = "LumaCam 7";
  p.EXIF_DateTime = "2026:05:01 10:20:30";
  p.EXIF_FNumber = 2.8;
  p.EXIF_ExposureTime = 0.004;
  p.SetEXIF_ISOSpeedRatings(0, 200);
  p.EXIF_FocalLength = 6.3;
  p.EXIF_ExposureBiasValue = -0.7;
  p.EXIF_ExifImageWidth = width;
  p.EXIF_ExifImageHeight = height;
  p.EXIF_ExposureProgram = 3;
  p.EXIF_MeteringMode = 5;
  p.EXIF_LightSource = 1;
  p.EXIF_Flash = 16;
  p.EXIF_CompressedBitsPerPixel = 2;
  p.EXIF_ExifVersion = "0220";
}

}  // namespace apptest
