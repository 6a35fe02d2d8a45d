#pragma once
// PostScript Language Level 2 writer: a document of one or more pages, each
// page one picture scaled to the paper and drawn with `image` (bilevel) or
// `colorimage` (colour) from ASCII85 text, compressed with RunLength, CCITT
// fax (bilevel) or DCT (colour). The multi-page interface (begin, add a
// page, end) works over any seekable stream; WritePostScript runs the three
// steps for one picture. The PackBits coder, the decimal text helper and
// the ASCII85 coder serve the PDF writer too.
//
// Failures (a short write, a paper of no size) set the progress record's
// abort flag; nothing is thrown.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "imagemodel/ieprogress.h"

class TStream;
class TIEBitmap;
class TIOParamsVals;

// An open document. Positions are 64-bit: a document may pass 2 GB.
struct TIEPSContext {
  int64_t PagesLinePos = 0;  // where the line "%%Pages: " starts
  int64_t EndPos = 0;        // just after the prolog or the last page
  int32_t PageCount = 0;
};

// Writes the header and prolog at the stream's position; null (with the
// abort flag set) when the paper has no size or the write fails.
std::unique_ptr<TIEPSContext> PostScriptBegin(TStream& stream, TIOParamsVals& params, TIOProgressRecord& progress);
// Adds one page holding the bitmap (ie1g and ie24RGB as they are, other
// formats through an ie24RGB copy) and rewrites the page count in place.
void PostScriptAddPage(TIEPSContext& context, TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params,
                       TIOProgressRecord& progress);
// Writes the trailer and frees the context; nothing for an empty one.
void PostScriptEnd(std::unique_ptr<TIEPSContext>& context, TStream& stream, TIOProgressRecord& progress);
// Begin, one page, end.
void WritePostScript(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress);

// --- support routines ---

// Appends `value` in decimal (no locale).
void AppendDecimal(std::string& text, int64_t value);
// Appends "\ooo", the octal escape of a byte in PostScript and PDF strings.
void AppendOctalEscape(std::string& text, uint8_t byte);
// True when paper of width x height points can take a page; otherwise
// sets the abort flag with the reason.
bool PaperOrAbort(int32_t width, int32_t height, TIOProgressRecord& progress);
// The picture a page draws: the bitmap itself when it is ie1g or ie24RGB,
// else an ie24RGB copy held in `converted`; null, with the abort flag set
// and the reason, for an empty bitmap or when that copy fails.
TIEBitmap* PagePicture(TIEBitmap& bitmap, std::unique_ptr<TIEBitmap>& converted, TIOProgressRecord& progress);
// Every row of an ie1g bitmap through the CCITT G4 (T.6) or G3 2-D coder,
// then the ending call, into `coded`.
void FaxEncodePicture(TIEBitmap& bitmap, bool g4, TStream& coded, TIOProgressRecord& progress);
// Encodes 1 to 4 bytes at source as ASCII85 ("z" for a whole tuple of
// zeros, n + 1 digits for a short last tuple of n bytes) into dest; both
// advance; returns the characters written.
int32_t ASCII85Encode(const uint8_t*& source, int32_t count, char*& dest);
// Appends the ASCII85 text of `length` bytes to dest: lines broken with CR
// LF once they reach 75 characters, then "~>" and CR LF. Adds the tuple
// characters (line breaks and terminator not counted) to `total`.
void ASCII85WriteBuffer(const uint8_t* source, int64_t length, std::string& dest, int64_t& total);
// The most bytes PackBitsEncode writes for `length` input bytes.
int64_t PackBitsBound(int64_t length);
// PackBits with the end-of-data byte 128; returns the bytes written to
// dest (which holds PackBitsBound(length) bytes).
int64_t PackBitsEncode(const uint8_t* source, int64_t length, uint8_t* dest);
// Writes the bitmap as a JPEG stream for a page's DCT image and returns
// its components: 1 when the JPEG fields ask for gray, else 3 (a CMYK
// setting is written YCbCr: the page draws an RGB picture).
int32_t WritePageJpeg(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress);
// The "%%CreationDate: " form of a time: "Mon Dec 14 09:05:03 2026" in
// C-locale English, whatever the user's locale.
std::string PostScriptDate(int64_t unixTime);
// A title that cannot break out of its comment line: control characters
// dropped, "\" doubled, bytes above 126 as "\ooo" (the document is 7-bit).
std::string PostScriptCommentText(std::string_view text);
