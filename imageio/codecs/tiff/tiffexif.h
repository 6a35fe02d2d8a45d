#pragma once
// The EXIF and GPS directories and the maker note, read into and written
// from the EXIF fields of the parameters.

#include <atomic>

#include "imageio/codecs/tiff/tiffdir.h"

class TIOParamsVals;
class TIETagsHandler;

// Takes the descriptive tags of the page's directory, the EXIF directory
// and the GPS directory (each may be null) into params; the EXIF and GPS
// directories' tags no field holds, and the interoperability directory,
// are kept as read.
void TiffReadEXIF(const TIFDContext& main, const TIFDContext* exif, const TIFDContext* gps, TIOParamsVals& params);

// What an EXIF directory is written for. The Exif standard describes the
// compressed picture of a JPEG's block in the EXIF directory (its
// components, bits per pixel and pixel dimensions); a TIFF page describes
// itself in its own directory (ImageWidth, ImageLength, BitsPerSample),
// and those tags are not recorded for it.
enum class TExifHolder : uint8_t { JpegBlock, TiffPage };

// Adds the descriptive EXIF tags to the page's list and writes the EXIF
// directory (and the GPS directory when GPS_VersionID is set), adding
// their pointer tags. The EXIF directory has the tags every one must have
// (the Exif and Flashpix versions, the colour space) where the fields
// lack them, and a TIFF page's none that only a JPEG's block holds.
void TiffWriteEXIF(TTIFFTagList& list, TStream& stream, TIOParamsVals& params, TExifHolder holder,
                   std::atomic<bool>& aborting);

// Adds the page's descriptive tags of a page without EXIF data: who made
// the picture with what and when (Make, Model, Software, Artist,
// HostComputer, DateTime, Copyright), its XP texts and its colorimetry
// (white point, primaries), where the fields hold them.
void TiffWriteDescription(TTIFFTagList& list, TStream& stream, const TIOParamsVals& params,
                          std::atomic<bool>& aborting);

// Copies the maker note (tag 37500 of ctx) into handler as a
// little-endian directory with its values; a damaged note leaves it empty.
void TiffReadMakerNote(const TIFDContext& ctx, uint16_t tag, TIETagsHandler& handler);
// Writes handler's entries whose values are below sizeLimit bytes as tag.
void TiffWriteMakerNote(TTIFFTagList& list, TStream& stream, uint16_t tag, const TIETagsHandler& handler,
                        std::atomic<bool>& aborting, int64_t sizeLimit);
