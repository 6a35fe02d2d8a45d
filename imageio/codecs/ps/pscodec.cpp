// PostScript through the IO component: one page per save. The codec is
// writer-only: nothing in the system reads PostScript back.

#include "imageio/codecs/codec.h"
#include "imageio/codecs/ps/psfilt.h"
#include "imageio/iocodeccontext.h"

namespace {

void WritePsGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress) {
  WritePostScript(stream, *io.WorkBitmap, *io.Params, progress);
}

}  // namespace

extern const TIECodec kPsCodec{
    .FileType = ioPS,
    .Name = "PostScript Level 2",
    .Extensions = "PS;EPS",
    .Write = &WritePsGlue,
};
