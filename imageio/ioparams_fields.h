#pragma once
// The field table of TIOParamsVals, in declared order. One line a field:
//   X(type, name, default, flags)
// The declaration, SetDefaultParams, ResetInfo, ResetEXIF, Assign and
// AssignCompressionParams are all generated from it, so they cannot drift
// apart. Flags (ioparams.h): pfInfo cleared by ResetInfo, pfExif cleared by
// ResetEXIF, pfNoDefault left alone by the default loop (set by hand or
// never), pfNoAssign not copied by the value loop of Assign (copied by hand
// or never), pfSaving copied by AssignCompressionParams.
//
// Fields with work attached (the owner, the lazily created EXIF thumbnail
// and annotation list) are declared by hand in ioparams.h.

#define LF_IOPARAMS_FIELDS(X)                                                      \
  X(int32_t, BitsPerSample, 8, pfSaving)                                           \
  X(std::string, FileName, {}, 0)                                                  \
  X(int32_t, SamplesPerPixel, 3, pfSaving)                                         \
  X(int32_t, Width, 0, pfNoDefault)                                                \
  X(int32_t, Height, 0, pfNoDefault)                                               \
  X(int32_t, DpiX, 0, pfNoDefault | pfNoAssign)                                    \
  X(int32_t, DpiY, 0, pfNoDefault | pfNoAssign)                                    \
  X(TIOFileType, FileType, ioUnknown, 0)                                           \
  X(int32_t, ImageIndex, 0, pfNoAssign)                                            \
  X(int32_t, ImageCount, 0, 0)                                                     \
  /* the resource policy of a load (imagemodel/ieresources.h) */                   \
  X(int64_t, MaxPicturePixels, DefaultResourceLimits.MaxPixels, 0)                 \
  X(int64_t, MaxLoadMemory, DefaultResourceLimits.MaxMemory, 0)                    \
  X(double, MaxLoadProcessorSeconds, DefaultResourceLimits.MaxProcessorSeconds, 0) \
  X(bool, LoadEXIFThumbnail, false, pfNoAssign)                                    \
  X(uint8_t, TIFF_Compression, 0, pfSaving)                                        \
  X(int32_t, TIFF_ImageIndex, 0, pfNoAssign)                                       \
  X(int32_t, TIFF_SubIndex, -1, 0)                                                 \
  X(uint8_t, TIFF_PhotometInterpret, 2, pfSaving)                                  \
  X(int32_t, TIFF_PlanarConf, 1, pfSaving)                                         \
  X(int32_t, TIFF_XPos, 0, 0)                                                      \
  X(int32_t, TIFF_YPos, 0, 0)                                                      \
  X(std::string, TIFF_DocumentName, {}, pfInfo)                                    \
  X(std::string, TIFF_ImageDescription, {}, pfInfo)                                \
  X(std::string, TIFF_PageName, {}, pfInfo)                                        \
  X(int32_t, TIFF_PageNumber, -1, 0)                                               \
  X(int32_t, TIFF_PageCount, -1, 0)                                                \
  X(int32_t, TIFF_Orientation, 1, 0)                                               \
  X(TTiffLzwDecoder, TIFF_LZWDecompress, TiffLzwDecoder, pfSaving)                 \
  X(TTiffLzwEncoder, TIFF_LZWCompress, TiffLzwEncoder, pfSaving)                   \
  X(bool, TIFF_EnableAdjustOrientation, false, pfSaving)                           \
  X(int32_t, TIFF_JPEGQuality, 80, pfSaving)                                       \
  X(uint8_t, TIFF_JPEGColorSpace, 2, pfSaving)                                     \
  X(int32_t, TIFF_ZIPCompression, 1, pfSaving)                                     \
  X(int32_t, TIFF_ImageCount, 0, 0)                                                \
  X(int32_t, TIFF_FillOrder, 1, pfSaving)                                          \
  X(uint8_t, TIFF_ByteOrder, 1, 0)                                                 \
  X(int32_t, DCX_ImageIndex, 0, pfNoAssign)                                        \
  X(std::string, GIF_Version, "GIF89a", 0)                                         \
  X(int32_t, GIF_ImageIndex, 0, pfNoAssign)                                        \
  X(int32_t, GIF_XPos, 0, 0)                                                       \
  X(int32_t, GIF_YPos, 0, 0)                                                       \
  X(int32_t, GIF_DelayTime, 0, 0)                                                  \
  X(bool, GIF_FlagTranspColor, false, 0)                                           \
  X(TRGB, GIF_TranspColor, kBlack, 0)                                              \
  X(bool, GIF_Interlaced, false, pfSaving)                                         \
  X(int32_t, GIF_WinWidth, 0, 0)                                                   \
  X(int32_t, GIF_WinHeight, 0, 0)                                                  \
  X(TRGB, GIF_Background, kBlack, 0)                                               \
  X(int32_t, GIF_Ratio, 0, 0)                                                      \
  X(TIEStringList, GIF_Comments, {}, pfInfo)                                       \
  X(uint8_t, GIF_Action, 2, 0)                                                     \
  X(TGifLzwDecoder, GIF_LZWDecompress, GifLzwDecoder, pfSaving)                    \
  X(TGifLzwEncoder, GIF_LZWCompress, GifLzwEncoder, pfSaving)                      \
  X(int32_t, GIF_ImageCount, 0, 0)                                                 \
  X(uint8_t, JPEG_ColorSpace, 2, pfSaving)                                         \
  X(int32_t, JPEG_Quality, 80, pfSaving)                                           \
  X(uint8_t, JPEG_DCTMethod, 0, pfSaving)                                          \
  X(bool, JPEG_OptimalHuffman, false, pfSaving)                                    \
  X(int32_t, JPEG_Smooth, 0, pfSaving)                                             \
  X(bool, JPEG_Progressive, false, pfSaving)                                       \
  X(uint8_t, JPEG_Scale, 1, 0)                                                     \
  X(TIEMarkerList, JPEG_MarkerList, {}, pfInfo)                                    \
  X(int32_t, JPEG_ScaleUsed, 1, 0)                                                 \
  X(int32_t, JPEG_WarningTot, 0, pfNoDefault | pfNoAssign)                         \
  X(int32_t, JPEG_WarningCode, 0, pfNoDefault | pfNoAssign)                        \
  X(int32_t, JPEG_FullWidth, 0, 0)                                                 \
  X(int32_t, JPEG_FullHeight, 0, 0)                                                \
  X(bool, JPEG_EnableAdjustOrientation, false, 0)                                  \
  X(bool, JPEG_LoadEXIFThumbnail, false, pfNoAssign)                               \
  X(uint8_t, J2000_ColorSpace, 1, pfSaving)                                        \
  X(double, J2000_Rate, 1.0, pfSaving)                                             \
  X(uint8_t, J2000_ScalableBy, 0, pfSaving)                                        \
  X(int32_t, PCX_Version, 5, pfSaving)                                             \
  X(uint8_t, PCX_Compression, 1, pfSaving)                                         \
  X(uint8_t, BMP_Version, 1, pfSaving)                                             \
  X(uint8_t, BMP_Compression, 0, pfSaving)                                         \
  X(bool, BMP_UseAlpha, false, pfSaving)                                           \
  X(int32_t, ICO_ImageIndex, 0, pfNoAssign)                                        \
  X(TRGB, ICO_Background, kWhite, 0)                                               \
  X(int32_t, CUR_ImageIndex, 0, pfNoAssign)                                        \
  X(int32_t, CUR_XHotSpot, 0, 0)                                                   \
  X(int32_t, CUR_YHotSpot, 0, 0)                                                   \
  X(TRGB, CUR_Background, kWhite, 0)                                               \
  X(bool, PNG_Interlaced, false, pfSaving)                                         \
  X(TRGB, PNG_Background, kBlack, 0)                                               \
  X(uint8_t, PNG_Filter, 0, pfSaving)                                              \
  X(int32_t, PNG_Compression, 5, pfSaving)                                         \
  X(TIEStringList, PNG_TextKeys, {}, pfInfo)                                       \
  X(TIEStringList, PNG_TextValues, {}, pfInfo)                                     \
  X(TIEDICOMTags, DICOM_Tags, {}, pfInfo)                                          \
  X(int32_t, TGA_XPos, 0, 0)                                                       \
  X(int32_t, TGA_YPos, 0, 0)                                                       \
  X(bool, TGA_Compressed, true, pfSaving)                                          \
  X(std::string, TGA_ImageName, {}, pfInfo)                                        \
  X(std::string, TGA_Author, {}, pfInfo)                                           \
  X(double, TGA_Date, CurrentDate(), 0)                                            \
  X(std::string, TGA_Descriptor, {}, pfInfo)                                       \
  X(TRGB, TGA_Background, kBlack, 0)                                               \
  X(double, TGA_AspectRatio, 1.0, 0)                                               \
  X(double, TGA_Gamma, 2.2, 0)                                                     \
  X(bool, TGA_GrayLevel, false, pfSaving)                                          \
  /* BitsPerSample 1 and 4 written as such (few readers take them), not 8 */       \
  X(bool, TGA_PackedPixels, false, pfSaving)                                       \
  X(TIEIPTCInfoList, IPTC_Info, {}, pfInfo)                                        \
  X(TIEStringList, PXM_Comments, {}, pfInfo)                                       \
  X(bool, EXIF_HasEXIFData, false, pfExif)                                         \
  LF_IOPARAMS_EXIF_FIELDS(X)                                                       \
  X(TIEExifPresence, EXIF_Present, {}, pfExif) /* tags read or set */              \
  X(TIEExifRationals, EXIF_Rationals, {}, pfExif)                                  \
  /* EXIF 37121: four bytes, 1 2 3 0 for Y, Cb, Cr */                              \
  X(std::string, EXIF_ComponentsConfiguration, {}, pfExif)                         \
  X(int32_t, AVI_FrameCount, 0, 0)                                                 \
  X(int32_t, AVI_FrameDelayTime, 0, 0)                                             \
  X(int32_t, MediaFile_FrameCount, 0, pfNoDefault | pfNoAssign)                    \
  X(int32_t, MediaFile_FrameDelayTime, 0, pfNoDefault | pfNoAssign)                \
  X(int32_t, PS_PaperWidth, 595, 0)                                                \
  X(int32_t, PS_PaperHeight, 842, 0)                                               \
  X(uint8_t, PS_Compression, 1, 0)                                                 \
  X(std::string, PS_Title, "No Title", 0)                                          \
  X(int32_t, PDF_PaperWidth, 595, 0)                                               \
  X(int32_t, PDF_PaperHeight, 842, 0)                                              \
  X(uint8_t, PDF_Compression, 2, 0)                                                \
  X(std::string, PDF_Title, {}, 0)                                                 \
  X(std::string, PDF_Author, {}, 0)                                                \
  X(std::string, PDF_Subject, {}, 0)                                               \
  X(std::string, PDF_Keywords, {}, 0)                                              \
  X(std::string, PDF_Creator, {}, 0)                                               \
  X(std::string, PDF_Producer, {}, 0)                                              \
  X(bool, RAW_HalfSize, false, 0)                                                  \
  X(double, RAW_Gamma, 0.6, 0)                                                     \
  X(double, RAW_Bright, 1.0, 0)                                                    \
  X(double, RAW_RedScale, 1.0, 0)                                                  \
  X(double, RAW_BlueScale, 1.0, 0)                                                 \
  X(bool, RAW_QuickInterpolate, true, 0)                                           \
  X(bool, RAW_UseAutoWB, false, 0)                                                 \
  X(bool, RAW_UseCameraWB, false, 0)                                               \
  X(bool, RAW_FourColorRGB, false, 0)                                              \
  X(std::string, RAW_Camera, {}, 0)                                                \
  X(bool, RAW_LoadEXIFThumbnail, false, 0)                                         \
  X(bool, RAW_AutoAdjustColors, false, 0)                                          \
  X(uint8_t, BMPRAW_ChannelOrder, 0, 0)                                            \
  X(uint8_t, BMPRAW_Planes, 0, 0)                                                  \
  X(int32_t, BMPRAW_RowAlign, 8, 0)                                                \
  X(int32_t, BMPRAW_DataStart, 0, 0)                                               \
  X(bool, PSD_LoadLayers, false, 0)                                                \
  X(bool, PSD_ReplaceLayers, true, 0)                                              \
  X(int32_t, PSD_LayerCount, 0, pfInfo)                                            \
  X(std::string, XMP_Info, {}, pfInfo)                                             \
  X(bool, IsNativePixelFormat, false, pfNoAssign)                                  \
  X(TIEColorMap, ColorMap, {}, 0)                                                  \
  X(int32_t, ColorMapCount, 0, 0)                                                  \
  X(TIEIcoSizes, ICO_Sizes, DefaultIcoSizes(), 0)                                  \
  X(TIEIcoBitCounts, ICO_BitCount, DefaultIcoBitCounts(), 0)

// The EXIF fields (EXIF tag in the comment), then the GPS fields (GPS tag).
// The EXIF and GPS directories' tags that no field holds, and the
// interoperability directory, are kept as read (little-endian directories)
// and written back with the fields. All are cleared by ResetEXIF: strings
// empty, numbers 0, the ones marked "none" to -1.
#define LF_IOPARAMS_EXIF_FIELDS(X)                                                   \
  X(std::string, EXIF_ImageDescription, {}, pfExif)      /* 270 */                   \
  X(std::string, EXIF_Make, {}, pfExif)                  /* 271 */                   \
  X(std::string, EXIF_Model, {}, pfExif)                 /* 272 */                   \
  X(int32_t, EXIF_Orientation, 0, pfExif)                /* 274 */                   \
  X(double, EXIF_XResolution, 0.0, pfExif)               /* 282 */                   \
  X(double, EXIF_YResolution, 0.0, pfExif)               /* 283 */                   \
  X(int32_t, EXIF_ResolutionUnit, 0, pfExif)             /* 296 */                   \
  X(std::string, EXIF_Software, {}, pfExif)              /* 305 */                   \
  X(std::string, EXIF_Artist, {}, pfExif)                /* 315 */                   \
  X(std::string, EXIF_HostComputer, {}, pfExif)          /* 316 */                   \
  X(std::string, EXIF_DateTime, {}, pfExif)              /* 306 */                   \
  X(TIEDoubles2, EXIF_WhitePoint, {}, pfExif)            /* 318 */                   \
  X(TIEDoubles6, EXIF_PrimaryChromaticities, {}, pfExif) /* 319 */                   \
  X(TIEDoubles3, EXIF_YCbCrCoefficients, {}, pfExif)     /* 529 */                   \
  X(int32_t, EXIF_YCbCrPositioning, 0, pfExif)           /* 531 */                   \
  X(TIEDoubles6, EXIF_ReferenceBlackWhite, {}, pfExif)   /* 532 */                   \
  X(std::string, EXIF_Copyright, {}, pfExif)             /* 33432 */                 \
  X(double, EXIF_ExposureTime, 0.0, pfExif)              /* 33434 */                 \
  X(double, EXIF_FNumber, 0.0, pfExif)                   /* 33437 */                 \
  X(int32_t, EXIF_ExposureProgram, 0, pfExif)            /* 34850 */                 \
  X(TIEIntegers2, EXIF_ISOSpeedRatings, {}, pfExif)      /* 34855 */                 \
  X(std::string, EXIF_ExifVersion, {}, pfExif)           /* 36864 */                 \
  X(std::string, EXIF_DateTimeOriginal, {}, pfExif)      /* 36867 */                 \
  X(std::string, EXIF_DateTimeDigitized, {}, pfExif)     /* 36868 */                 \
  X(double, EXIF_CompressedBitsPerPixel, 0.0, pfExif)    /* 37122 */                 \
  X(double, EXIF_ShutterSpeedValue, 0.0, pfExif)         /* 37377 */                 \
  X(double, EXIF_ApertureValue, 0.0, pfExif)             /* 37378 */                 \
  X(double, EXIF_BrightnessValue, 0.0, pfExif)           /* 37379 */                 \
  X(double, EXIF_ExposureBiasValue, 0.0, pfExif)         /* 37380 */                 \
  X(double, EXIF_MaxApertureValue, 0.0, pfExif)          /* 37381 */                 \
  X(double, EXIF_SubjectDistance, 0.0, pfExif)           /* 37382 */                 \
  X(int32_t, EXIF_MeteringMode, 0, pfExif)               /* 37383 */                 \
  X(int32_t, EXIF_LightSource, 0, pfExif)                /* 37384 */                 \
  X(int32_t, EXIF_Flash, 0, pfExif)                      /* 37385 */                 \
  X(double, EXIF_FocalLength, 0.0, pfExif)               /* 37386 */                 \
  X(std::string, EXIF_SubsecTime, {}, pfExif)            /* 37520 */                 \
  X(std::string, EXIF_SubsecTimeOriginal, {}, pfExif)    /* 37521 */                 \
  X(std::string, EXIF_SubsecTimeDigitized, {}, pfExif)   /* 37522 */                 \
  X(std::string, EXIF_FlashPixVersion, {}, pfExif)       /* 40960 */                 \
  X(int32_t, EXIF_ColorSpace, 0, pfExif)                 /* 40961 */                 \
  X(int32_t, EXIF_ExifImageWidth, 0, pfExif)             /* 40962 */                 \
  X(int32_t, EXIF_ExifImageHeight, 0, pfExif)            /* 40963 */                 \
  X(std::string, EXIF_RelatedSoundFile, {}, pfExif)      /* 40964 */                 \
  X(double, EXIF_FocalPlaneXResolution, 0.0, pfExif)     /* 41486 */                 \
  X(double, EXIF_FocalPlaneYResolution, 0.0, pfExif)     /* 41487 */                 \
  X(int32_t, EXIF_FocalPlaneResolutionUnit, 0, pfExif)   /* 41488 */                 \
  X(double, EXIF_ExposureIndex, 0.0, pfExif)             /* 41493 */                 \
  X(int32_t, EXIF_SensingMethod, 0, pfExif)              /* 41495 */                 \
  X(int32_t, EXIF_FileSource, 0, pfExif)                 /* 41728 */                 \
  X(int32_t, EXIF_SceneType, 0, pfExif)                  /* 41729 */                 \
  X(std::string, EXIF_UserComment, {}, pfExif)           /* 37510, after the code */ \
  X(std::string, EXIF_UserCommentCode, {}, pfExif)       /* 37510, 8-byte code */    \
  X(TIETagsHandler, EXIF_MakerNote, {}, pfExif)          /* 37500 */                 \
  X(TIETagsHandler, EXIF_OtherTags, {}, pfExif)          /* the others, as read */   \
  X(TIETagsHandler, EXIF_InteropTags, {}, pfExif)        /* 40965's directory */     \
  X(std::u16string, EXIF_XPTitle, {}, pfExif)            /* 40091 */                 \
  X(std::u16string, EXIF_XPComment, {}, pfExif)          /* 40092 */                 \
  X(std::u16string, EXIF_XPAuthor, {}, pfExif)           /* 40093 */                 \
  X(std::u16string, EXIF_XPKeywords, {}, pfExif)         /* 40094 */                 \
  X(std::u16string, EXIF_XPSubject, {}, pfExif)          /* 40095 */                 \
  X(int32_t, EXIF_ExposureMode, -1, pfExif)              /* 41986, -1 none */        \
  X(int32_t, EXIF_WhiteBalance, -1, pfExif)              /* 41987, -1 none */        \
  X(double, EXIF_DigitalZoomRatio, -1.0, pfExif)         /* 41988, -1 none */        \
  X(int32_t, EXIF_FocalLengthIn35mmFilm, -1, pfExif)     /* 41989, -1 none */        \
  X(int32_t, EXIF_SceneCaptureType, -1, pfExif)          /* 41990, -1 none */        \
  X(int32_t, EXIF_GainControl, -1, pfExif)               /* 41991, -1 none */        \
  X(int32_t, EXIF_Contrast, -1, pfExif)                  /* 41992, -1 none */        \
  X(int32_t, EXIF_Saturation, -1, pfExif)                /* 41993, -1 none */        \
  X(int32_t, EXIF_Sharpness, -1, pfExif)                 /* 41994, -1 none */        \
  X(int32_t, EXIF_SubjectDistanceRange, -1, pfExif)      /* 41996, -1 none */        \
  X(std::string, EXIF_ImageUniqueID, {}, pfExif)         /* 42016 */                 \
  X(std::string, GPS_VersionID, {}, pfExif)              /* 0, dotted decimal */     \
  X(std::string, GPS_LatitudeRef, {}, pfExif)            /* 1 */                     \
  X(double, GPS_LatitudeDegrees, 0.0, pfExif)            /* 2 */                     \
  X(double, GPS_LatitudeMinutes, 0.0, pfExif)                                        \
  X(double, GPS_LatitudeSeconds, 0.0, pfExif)                                        \
  X(std::string, GPS_LongitudeRef, {}, pfExif) /* 3 */                               \
  X(double, GPS_LongitudeDegrees, 0.0, pfExif) /* 4 */                               \
  X(double, GPS_LongitudeMinutes, 0.0, pfExif)                                       \
  X(double, GPS_LongitudeSeconds, 0.0, pfExif)                                       \
  X(std::string, GPS_AltitudeRef, {}, pfExif) /* 5, the byte as decimal */           \
  X(double, GPS_Altitude, 0.0, pfExif)        /* 6 */                                \
  X(double, GPS_TimeStampHour, 0.0, pfExif)   /* 7 */                                \
  X(double, GPS_TimeStampMinute, 0.0, pfExif)                                        \
  X(double, GPS_TimeStampSecond, 0.0, pfExif)                                        \
  X(std::string, GPS_Satellites, {}, pfExif)      /* 8 */                            \
  X(std::string, GPS_Status, {}, pfExif)          /* 9 */                            \
  X(std::string, GPS_MeasureMode, {}, pfExif)     /* 10 */                           \
  X(double, GPS_DOP, 0.0, pfExif)                 /* 11 */                           \
  X(std::string, GPS_SpeedRef, {}, pfExif)        /* 12 */                           \
  X(double, GPS_Speed, 0.0, pfExif)               /* 13 */                           \
  X(std::string, GPS_TrackRef, {}, pfExif)        /* 14 */                           \
  X(double, GPS_Track, 0.0, pfExif)               /* 15 */                           \
  X(std::string, GPS_ImgDirectionRef, {}, pfExif) /* 16 */                           \
  X(double, GPS_ImgDirection, 0.0, pfExif)        /* 17 */                           \
  X(std::string, GPS_MapDatum, {}, pfExif)        /* 18 */                           \
  X(std::string, GPS_DestLatitudeRef, {}, pfExif) /* 19 */                           \
  X(double, GPS_DestLatitudeDegrees, 0.0, pfExif) /* 20 */                           \
  X(double, GPS_DestLatitudeMinutes, 0.0, pfExif)                                    \
  X(double, GPS_DestLatitudeSeconds, 0.0, pfExif)                                    \
  X(std::string, GPS_DestLongitudeRef, {}, pfExif) /* 21 */                          \
  X(double, GPS_DestLongitudeDegrees, 0.0, pfExif) /* 22 */                          \
  X(double, GPS_DestLongitudeMinutes, 0.0, pfExif)                                   \
  X(double, GPS_DestLongitudeSeconds, 0.0, pfExif)                                   \
  X(std::string, GPS_DestBearingRef, {}, pfExif)  /* 23 */                           \
  X(double, GPS_DestBearing, 0.0, pfExif)         /* 24 */                           \
  X(std::string, GPS_DestDistanceRef, {}, pfExif) /* 25 */                           \
  X(double, GPS_DestDistance, 0.0, pfExif)        /* 26 */                           \
  X(std::string, GPS_DateStamp, {}, pfExif)       /* 29 */                           \
  X(TIETagsHandler, GPS_OtherTags, {}, pfExif)    /* the others, as read */
