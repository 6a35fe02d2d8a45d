#pragma once
// The file-format registry: every image file format the system knows, with
// its name, extensions, options page and whether it can be read and
// written; and content recognition over it (FindStreamFormat,
// FindFileFormat).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imageio/codecs/codec.h"
#include "imageio/iofiletype.h"
#include "imageio/probesource.h"
#include "imagemodel/ieprogress.h"
#include "platform/stream.h"

class TIEBitmap;
class TIOParamsVals;

// Reads one image of a format registered from outside; Preview fills the
// parameters only. Damage is reported through the progress record's abort
// flag.
using TIEReadFunction = void (*)(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool preview,
                                 TIOProgressRecord& progress);
// Writes one image of a format registered from outside.
using TIEWriteFunction = void (*)(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params,
                                  TIOProgressRecord& progress);
// A content test of a format registered from outside: true when the bytes
// hold that format.
using TIETryFunction = bool (*)(const TIEProbeSource& src);

// Pages of the format-parameters dialog (bit numbers of DialogPage).
enum TIEDialogPage : uint16_t {
  iepJPEG = 1u << 2,
  iepTIFF = 1u << 3,
  iepGIF = 1u << 4,
  iepBMP = 1u << 5,
  iepPCX = 1u << 6,
  iepPNG = 1u << 7,
  iepTGA = 1u << 8,
  iepJ2000 = 1u << 9,
};

// One registry row.
struct TIEFileFormatInfo {
  TIOFileType FileType = ioUnknown;
  std::string FullName;    // at most 80 characters
  std::string Extensions;  // upper case, without dots, separated by ";"
  bool InternalFormat = false;
  uint16_t DialogPage = 0;  // TIEDialogPage bits, 0 when the format has no page
  // An outside format's reader and writer (null when it cannot read or
  // write); with a try function it is recognised by its content.
  TIEReadFunction ReadFunction = nullptr;
  TIEWriteFunction WriteFunction = nullptr;
  TIETryFunction TryFunction = nullptr;
  // A built-in row's record in the codec list: its reader and writer decide
  // what the row can do (a name-only record can do neither).
  const TIECodec* Codec = nullptr;

  bool CanRead() const { return ReadFunction != nullptr || (Codec && Codec->CanRead()); }
  bool CanWrite() const { return WriteFunction != nullptr || (Codec && Codec->CanWrite()); }
};

// Registry. The process-wide list is built on first use (and by
// BuildFileFormatRegistry) from the codec list (codecs/codec.h); lookups return the first matching row in list
// order. The rows are read from any thread; registering and unregistering
// happen at start-up.
void BuildFileFormatRegistry();
void FreeFileFormatRegistry();
const std::vector<TIEFileFormatInfo>& FileFormatRegistry();
// Appends a copy (the name and extensions cut to 80 characters) and
// returns its index.
int RegisterFileFormat(const TIEFileFormatInfo& info);
void UnregisterFileFormat(TIOFileType fileType);
const TIEFileFormatInfo* FindFileFormatInfo(TIOFileType fileType);
std::string FileFormatExtension(TIOFileType fileType, int index);
int FileFormatExtensionCount(TIOFileType fileType);
void SplitFirstExtension(std::string& first, std::string& rest);
const TIEFileFormatInfo* FindFileFormatInfoByExtension(std::string_view ext);
TIOFileType FileTypeOfExtension(std::string_view ext);
// The row a file with this extension is saved as: the extension's row,
// and Targa's for WIN, an extension of Targa's for writing only (no row
// claims it, so that a load by name does not take a file for Targa
// unasked). Null when none; the row may still have no writer.
const TIEFileFormatInfo* FindSaveFormatInfoByExtension(std::string_view ext);
// The extension of a file name from its last dot ("" when there is none).
std::string ExtractFileExt(std::string_view fileName);
bool IsKnownFormat(std::string_view fileName);
// The GIF row can read and write when the GIF codec is in the list and its
// LZW decoder and encoder hooks (lzwhooks.h) are set; the row asks the
// codec at each call, so this has nothing left to refresh.
void UpdateGIFFormatFunctions();

// Content tests that belong to the application's views (vector objects,
// layers, layers and objects). They are set at start-up by those
// components; unset, they never match.
struct TIEContentHooks {
  TIETryFunction IsVectorObjectStream = nullptr;
  TIETryFunction IsLayerStream = nullptr;
  TIETryFunction IsLayersAndObjectsStream = nullptr;
};
TIEContentHooks& ContentHooks();

// The file type of the bytes of Src, 0 when nothing matches. Never throws.
TIOFileType FindStreamFormat(const TIEProbeSource& src);
// The same for a stream from its current position, which it keeps.
TIOFileType FindStreamFormat(TStream& stream);
// The file type of a file by content, checked against its extension when
// VerifyExtension is set. Never throws; an unreadable file gives 0.
TIOFileType FindFileFormat(const std::string& fileName, bool verifyExtension);
