#pragma once
// JPEG reader and writer over libjpeg (the version-62 interface of
// libjpeg-turbo). The library's error, source and destination managers are
// supplied here over the image model's streams; the file's COM and APPn
// segments are kept in the parameters' marker list so that a later save
// writes them back, and the ICC profile is assembled from its APP2 chunks.
//
// Library errors never unwind through the library's C frames: the error
// exit jumps back (longjmp) to the guarded call that entered the library,
// and the failure is reported from there through the abort flag, by the
// reader and the writer alike.

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "imagemodel/ieprogress.h"

class TStream;
class TIEBitmap;
class TIOParamsVals;
struct TIOProgressRecord;

// The library's message for code 0..123 with its printf fields replaced by
// "?" (73 and 74 empty); "Corrupted" for every other code.
const char* JpegMessageText(int32_t code);

// How ReadJpegStream reads; callers name the fields they set.
// What the three components of a stream with neither a JFIF nor an Adobe
// marker hold: the library's guess (component identifiers), or what the
// container says (DICOM's photometric interpretation).
enum class TJpegUntaggedColour : uint8_t { Guess, Rgb, YCbCr };

struct TJpegReadOptions {
  TStream* tablesStream = nullptr;  // an abbreviated datastream of tables only (TIFF)
  bool preview = false;             // header and markers only; Width and Height get the full size
  bool keepYCbCr = false;           // rows hold Y, Cb, Cr in the places of B, G, R
  bool readMetadata = true;         // load IPTC, EXIF and XMP from the markers afterwards
  bool invertCMYK = false;          // CMYK samples are 255 - v before conversion
  // After the ICC transform was applied, release it and drop the APP2 markers.
  bool dropAppliedProfile = true;
  bool readIccProfile = true;     // assemble the embedded profile before decoding
  int32_t linesToRead = -1;       // rows to decode, -1 all
  bool keepNativeFormat = false;  // ie8g for gray and ieCMYK for CMYK files instead of ie24RGB
  TJpegUntaggedColour untaggedColour = TJpegUntaggedColour::Guess;
  // The largest frame the container has room for (0: any); a larger one is
  // refused as damaged before anything is decoded.
  int32_t maxWidth = 0;
  int32_t maxHeight = 0;
  // The owner's abort flag when the progress record's is one of the
  // caller's own (a container decoding its parts): a request to stop is
  // seen through either.
  const std::atomic<bool>* ownerAborting = nullptr;
};

// Decodes the JPEG at the stream's position into bitmap and params and
// returns the rows decoded. Never raises for bad data: a damaged or
// unsupported file (one of 2 or of 5 and more colour components among
// them, one of more than 1000 scans) sets the progress record's abort
// flag. A file cut short is completed from an inserted end of image and
// counted as a warning (JPEG_WarningTot), as the library's own source
// manager does; a large picture whose data stops within its first rows
// (DeliveryJustifies) is refused as truncated before the bitmap is made,
// and so is a file of several scans whose scans cannot fill the library's
// whole-image buffer. That buffer is charged to the load's resource budget
// and the library's memory is held to what the budget has left. The abort
// flag is watched inside the library's loops: a request to stop ends the
// decode within a row of data.
int32_t ReadJpegStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress,
                       const TJpegReadOptions& options = {});

// What the JPEGs of a packet held in memory claim (a motion-JPEG video
// frame: one JPEG, the two fields of an interlaced frame, or more), checked
// against their data by the rules ReadJpegStream applies, without decoding
// them, for a decoder other than the library's. The bytes are walked once,
// every marker taken where it stands, as that decoder finds them: each
// frame header is a frame it may set up, its pixels justified by the bytes
// from the start of its JPEG to the packet's end, its scans (those up to
// the next frame header) held to the passes a picture of its size may
// make, and those before its end of image to covering its blocks.
// The claim returned is the largest frame's (frame and coefficient
// buffers), or the first refusal: damaged (no frame header), truncated (a
// picture far larger than its data can fill), unsupported (more scans than
// a picture of its size may pass over), with text where the reader has
// one; cancelled when `stopped`, asked every 64 KB of the walk, answers
// true.
struct TJpegFrameClaim {
  int32_t width = 0;
  int32_t height = 0;
  int32_t components = 0;
  bool progressive = false;
  // The samples of the decoded frame at the header's precision, and the
  // whole-image coefficient buffer a progressive one is decoded through.
  int64_t frameBytes = 0;
  int64_t coefficientBytes = 0;
  TIEAbortKind refusal = iearNone;
  std::string text;
};
TJpegFrameClaim CheckJpegPacket(const uint8_t* data, int64_t size, const std::function<bool()>& stopped = {});

// The tables of a datastream of tables only (TIFF's JPEGTables), parsed
// by the library and written back as the shortest such stream that
// leaves the library holding the same ones: each quantization and Huffman
// table it holds at the end, once. Empty when the library refuses them or
// they are not tables only.
std::vector<uint8_t> CompactJpegTables(const uint8_t* data, int64_t size);

// Encodes bitmap at the stream's position. Failures (empty bitmap, a
// marker too long for a JPEG segment, a short write, a library error) set
// the abort flag after the clean-up.
void WriteJpegStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress);

// Stream position of the first start of image (FF D8 FF) within 100 bytes
// of the current position, or -1; the position is left unchanged.
int64_t FindJpegStart(TStream& stream);
// Bytes from the current position to the end of the first end-of-image
// marker (or of the data); the position is left unchanged.
uint32_t JpegStreamLength(TStream& stream);
// Assembles the APP2 "ICC_PROFILE" chunks before the frame into
// params.InputICCProfile. A profile with a chunk missing, repeated or
// numbered beyond its count is ignored. The position is left unchanged.
void ReadJpegIccProfile(TStream& stream, TIOParamsVals& params);

// Largest payload of one JPEG segment: its 16-bit length counts itself.
constexpr int32_t kMaxJpegSegmentPayload = 65533;
// The reason text of a save refused for a longer one (too large).
constexpr const char* kJpegMarkerTooLongText = "a metadata block longer than a JPEG segment holds";

// The EXIF directory loader the reader calls with the first APP1 payload
// ("Exif" header included); it fills the EXIF fields of params (among them
// EXIF_Orientation, the resolution and EXIF_Bitmap, the thumbnail) and
// returns true when the block was read. Null until a loader is installed:
// the APP1 block then stays in the marker list unread.
using TJpegExifLoader = bool (*)(const uint8_t* data, int32_t length, TIOParamsVals& params);
inline TJpegExifLoader JpegExifLoader = nullptr;

// Sets the orientation tag (274) of IFD 0 of an "Exif" APP1 payload to
// value in place. False when the block holds no such tag or is malformed.
bool SetExifOrientationTag(uint8_t* data, size_t length, uint16_t value);
