#pragma once
// The EXIF block: the "Exif" APP1 payload of a JPEG file (six bytes
// "Exif", 0, 0, then a TIFF structure) and the TIFF structure inside a
// camera RAW file, moved into and out of the EXIF and GPS fields of the
// parameters and their EXIF thumbnail. The block is read and written as TIFF
// directories (ReadTiffPage, WriteTiffPage), so it lives with the TIFF codec;
// the JPEG reader reaches it through JpegExifLoader (set at IO start-up).

#include <cstdint>
#include <vector>

#include "imageio/codecs/tiff/tiffdir.h"
#include "platform/stream.h"

class TIOParamsVals;
class TIETagsHandler;

// Reads an APP1 payload into params (EXIF and GPS fields, maker note,
// EXIF_HasEXIFData, and the thumbnail of directory 1 into EXIF_Bitmap,
// turned upright). False, with nothing changed, for any other payload.
bool LoadEXIFFromBuffer(const uint8_t* data, int32_t length, TIOParamsVals& params);

// The APP1 payload of params' EXIF fields, with the thumbnail as page 1
// when there is one.
std::vector<uint8_t> SaveEXIFToBuffer(TIOParamsVals& params);

// Offset from the stream's position of the first TIFF header within its
// next 128 KiB, or -1; the position is left unchanged.
int64_t FindRAWEXIFBlock(TStream& stream);

// Reads the TIFF structure at the stream's position as EXIF data (the
// thumbnail from page 0, else page 1); the position is left unchanged.
bool LoadEXIFFromStream(TStream& stream, TIOParamsVals& params);

// The EXIF APP1 payload a JPEG save of a `width` x `height` picture should
// write: the original block as it was read when no EXIF field changed since
// (tags the fields do not model are kept), otherwise one rebuilt from the
// fields, with the tags the Exif standard requires of a compressed picture
// (versions, colour space, components) where the fields lack them. Either
// way its pixel dimensions are `width` x `height`, the picture's own after
// a cut or a resize.
std::vector<uint8_t> EXIFBlockForSave(TIOParamsVals& params, int32_t width, int32_t height, const uint8_t* original,
                                      size_t originalLength);

// The maker note as a directory the TIFF tag readers take (TiffGetValue,
// TiffGetString, TiffGetRawData ...), to read single tags of it: its
// entries, its bytes as the stream, offsets from their start. It reads
// the note's bytes as they stand, so it is good while the note lives and
// its entries are those of its last ReadTags.
TIFDContext MakerNoteContext(const TIETagsHandler& note);
