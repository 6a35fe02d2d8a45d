// PDF through the IO component: one page per save. The codec is
// writer-only: nothing in the system reads PDF back.

#include "imageio/codecs/codec.h"
#include "imageio/codecs/pdf/pdffilt.h"
#include "imageio/iocodeccontext.h"

namespace {

void WritePdfGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress) {
  WritePdf(stream, *io.WorkBitmap, *io.Params, progress);
}

}  // namespace

extern const TIECodec kPdfCodec{
    .FileType = ioPDF,
    .Name = "Adobe PDF",
    .Extensions = "PDF",
    .Write = &WritePdfGlue,
};
