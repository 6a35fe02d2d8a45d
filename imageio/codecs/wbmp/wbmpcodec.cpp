// WBMP through the IO component. The format has no signature: it is read
// only when named (by extension or type), so its record has no content test.

#include "imageio/codecs/codec.h"
#include "imageio/codecs/wbmp/wbmpfilt.h"
#include "imageio/iocodeccontext.h"

namespace {

void ReadWbmpGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress, bool preview) {
  ReadWbmp(stream, *io.WorkBitmap, *io.Params, progress, preview);
}

void WriteWbmpGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress) {
  WriteWbmp(stream, *io.WorkBitmap, progress);
}

}  // namespace

extern const TIECodec kWbmpCodec{
    .FileType = ioWBMP,
    .Name = "Wireless Bitmap",
    .Extensions = "WBMP",
    .Read = &ReadWbmpGlue,
    .Write = &WriteWbmpGlue,
};
