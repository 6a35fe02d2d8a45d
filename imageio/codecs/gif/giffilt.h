#pragma once
// GIF files (87a and 89a): one frame by index, or the frames up to an
// index composed on the logical screen with their disposal methods and
// transparency; comments, delays, background; single-frame writing; the
// count of frames and the removal of one frame from a file. The LZW data
// goes through the hooks of lzwhooks.h (Params.GIF_LZWDecompress /
// GIF_LZWCompress, copies of the process-wide hooks).

#include <cstdint>
#include <memory>
#include <string>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iemask.h"
#include "imagemodel/ieprogress.h"
#include "platform/stream.h"

class TIOParamsVals;

// Reads frame Params.GIF_ImageIndex (0-based) of the GIF at the stream's
// position into `bitmap` (ie1g for a black-and-white frame, else ie8p with
// Params.IsNativePixelFormat, else ie24RGB) and fills `params`; with
// preview only the parameters. imageCount receives the number of frames
// in the file. Transparent pixels come back as 0 in `alphaMask` (8 bits,
// created when null) unless ignoreAlpha; the mask is dropped when no pixel
// is transparent. Not a GIF, no decoder, or damaged LZW data sets the abort
// flag; data that ends early keeps the pixels decoded and leaves the rest 0,
// unless it reached only a small part of a large frame (DeliveryJustifies)
// or the part it never reached would take hundreds of megabytes, which is
// refused as truncated before any picture is made for it. The owner's
// abort stops the decoding at the next row; no picture is made then.
void ReadGif(TStream& stream, TIEBitmap& bitmap, int32_t& imageCount, TIOParamsVals& params,
             TIOProgressRecord& progress, bool preview, std::unique_ptr<TIEMask>& alphaMask, bool ignoreAlpha);

// Composes frames 0 .. Params.GIF_ImageIndex on the logical screen
// (disposal 2 restores the background, 3 the canvas as it was before the
// frame). A first walk over the frames' descriptors finds the last frame
// that covers the whole screen: the frames before it are passed over, not
// decoded. The frames composed before the one asked must be justified by
// the file's bytes (kGifComposePixelsPerByte, gifbounds.h), else the file
// is refused as damaged before any is decoded. A file of one frame gives that
// frame as ReadGif does; otherwise `bitmap` receives the screen with an
// alpha channel (0 where no frame drew), converted back to the last frame's
// pixel format (bilevel only while the screen shows nothing but black and
// white), and Params describe one full-screen frame (GIF_Action 2,
// position 0, 0). Returns the file's frame count (the frames met so far
// when the file is damaged, with the abort flag set).
int32_t ReadGifComposed(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress);

// Writes `bitmap` as a complete single-frame GIF from the stream's
// position: Params.BitsPerSample colours (1 to 8 bits; an alpha channel
// takes the last table entry as the transparent colour), GIF_Interlaced,
// GIF_Action, GIF_DelayTime, GIF_XPos/YPos, GIF_Background and
// GIF_Comments. An empty bitmap, no encoder or a short write sets the
// abort flag.
void WriteGif(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress);
// WriteGif into a file that replaces `fileName` only when all went well.
void WriteGifFile(const std::string& fileName, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress);

// Copies the GIF file without its frame `index` and, with save, replaces
// the file with the copy (atomically). Returns the number of frames
// copied: with index -1 and save false, the file's frame count. 0 for a
// file that is not a GIF (left as it is). A file whose blocks run past its
// end is counted up to there and never rewritten. Throws EFOpenError when
// the file cannot be opened.
int32_t DeleteGifImage(const std::string& fileName, int32_t index, bool save);
// The number of frames of a GIF file; 0 when it cannot be read.
int32_t GifImageCountOfFile(const std::string& fileName);
