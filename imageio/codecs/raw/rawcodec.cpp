// Camera RAW through the IO component: the glue to ReadRawStream and the
// record. Its content test asks the decoder and runs last of all: the
// decoder also knows headerless files by their size alone.

#include "imageio/codecs/codec.h"
#include "imageio/codecs/raw/rawfilt.h"
#include "imageio/iocodeccontext.h"

namespace {

void ReadRawGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress, bool preview) {
  ReadRawStream(stream, *io.WorkBitmap, *io.Params, preview, progress);
}

}  // namespace

extern const TIECodec kRawCodec{
    .FileType = ioRAW,
    .Name = "Camera RAW",
    .Extensions = "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2",
    .Probes = {{{kOutsideFormatsProbeRank + 10, &IsRawSource}}},
    .Read = &ReadRawGlue,
};
