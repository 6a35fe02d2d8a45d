// DICOM through the IO component: the glue between the component and
// ReadDicom, and the codec record (read only). The content test is
// IsDicomStream ("DICM" after the 128-byte preamble).

#include "imageio/codecs/codec.h"
#include "imageio/codecs/dicom/dicomfilt.h"
#include "imageio/formatprobes.h"
#include "imageio/iocodeccontext.h"

namespace {

void ReadDicomGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress, bool preview) {
  ReadDicom(stream, io.WorkBitmap, *io.Params, progress, preview);
}

}  // namespace

extern const TIECodec kDicomCodec{
    .FileType = ioDICOM,
    .Name = "DICOM Bitmap",
    .Extensions = "DCM;DIC;DICOM",
    .Probes = {{{80, &IsDicomStream}}},
    .Read = &ReadDicomGlue,
    .ImageCount = &DicomImageCount,
};
