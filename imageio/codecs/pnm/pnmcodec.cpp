// PNM through the IO component: the glue between the component and
// ReadPxm / WritePxm, and the codec record. The content test lives with the
// other probes (IsPxmStream).

#include "imageio/codecs/codec.h"
#include "imageio/codecs/pnm/pnmfilt.h"
#include "imageio/formatprobes.h"
#include "imageio/formatregistry.h"
#include "imageio/iocodeccontext.h"

namespace {

void ReadPxmGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress, bool preview) {
  ReadPxm(stream, *io.WorkBitmap, *io.Params, progress, preview);
}

void WritePxmGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress) {
  WritePxm(stream, *io.WorkBitmap, *io.Params, progress);
}

}  // namespace

extern const TIECodec kPxmCodec{
    .FileType = ioPXM,
    .Name = "Portable Pixmap, GrayMap, BitMap",
    .Extensions = "PXM;PPM;PGM;PBM;PNM",
    .Probes = {{{120, &IsPxmStream}}},
    .Read = &ReadPxmGlue,
    .Write = &WritePxmGlue,
    // 16-bit pictures keep their samples; other formats are converted by
    // the writer itself.
    .KeepsPixelFormat = true,
};
