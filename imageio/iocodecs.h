#pragma once
// The built-in codecs as the IO component calls them: one row per file
// type with a reader and a writer glue function. A type without a row (or
// with an empty function) has no codec in this build yet; the component
// reports it as unsupported through Aborting. A codec lands by adding its
// row here.

#include "imageio/iofiletype.h"
#include "imagemodel/ieprogress.h"
#include "platform/stream.h"

class TViruzIvIO;

struct TIEBuiltinCodec {
  TIOFileType FileType = ioUnknown;
  // Reads the image at the stream's position into io.WorkBitmap and
  // io.Params (parameters only with preview); damage through the record.
  void (*Read)(TViruzIvIO& io, TStream& stream, TIOProgressRecord& progress, bool preview) = nullptr;
  // Writes io.WorkBitmap with the options of io.Params.
  void (*Write)(TViruzIvIO& io, TStream& stream, TIOProgressRecord& progress) = nullptr;
  // The writer takes the working bitmap in any pixel format; otherwise the
  // save wrapper first converts it to ie24RGB (unless it is ie1g).
  bool KeepsPixelFormat = false;
};

// The row of a type, or nullptr.
const TIEBuiltinCodec* FindBuiltinCodec(TIOFileType fileType);
