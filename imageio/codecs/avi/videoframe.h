#pragma once
// One frame of a video file into an image buffer: the step the IO
// component's AVI and media-file methods share.

#include <cstdint>
#include <memory>
#include <string>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "platform/videofile.h"

// Opens `fileName` through the system's file stream (raising its open
// error for a file that cannot be opened) and the video in it; false when
// it holds none that can be decoded.
bool OpenVideoFile(TIEVideoFile& video, const std::string& fileName, TIEVideoFile::TContainer container);

// Why the last Open of `video` failed: the kind, and in `text` what
// completes "it ..." (empty when there is nothing to add).
TIEAbortKind VideoOpenFailure(const TIEVideoFile& video, std::string& text);

// The kind of a failure to open or decode a video file that FFmpeg calls
// damage: iearTruncated when `fileName` is a RIFF file (AVI) that ends
// before the size its header states, else iearDamaged.
TIEAbortKind VideoDamageKind(const std::string& fileName);

// Decodes frame `index` of `video` into `bitmap` as ie24RGB: iearNone when
// it did; else, with the bitmap untouched, iearDamaged when the frame
// cannot be decoded and iearTooLarge when the bitmap cannot take its size.
TIEAbortKind ReadVideoFrame(TIEVideoFile& video, int64_t index, TIEBitmap& bitmap);
