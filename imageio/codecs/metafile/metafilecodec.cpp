// WMF and EMF through the IO component. The files are drawn at their own
// size with a transparency mask; the drawing needs the player that the Qt
// layer installs, so the records read only while one is installed.

#include "imageio/codecs/codec.h"
#include "imageio/codecs/metafile/metafilefilt.h"
#include "imageio/codecs/metafile/metafileglue.h"
#include "imageio/formatprobes.h"
#include "imageio/iocodeccontext.h"

void DrawMetafileForIO(TIOCodecContext& io, TMetafile& metafile, bool withAlpha, TIOProgressRecord& progress,
                       bool preview) {
  TIOParamsVals& p = *io.Params;
  // The size is told as it is drawn: within the load's limits.
  if (!preview && !FitMetafileDrawSizeToBudget(metafile, withAlpha)) return;
  p.FileName.clear();
  p.FileType = metafile.Enhanced() ? ioEMF : ioWMF;
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 3;
  p.Width = metafile.Width;
  p.Height = metafile.Height;
  p.SetDpiX(DefaultDpiX);
  p.SetDpiY(DefaultDpiY);
  p.ColorMap.clear();
  p.ColorMapCount = 0;
  if (preview) return;
  DrawMetafile(metafile, *io.WorkBitmap, io.Background, withAlpha, progress);
}

void AbortForMetafileFault(const TMetafile& metafile, const TIOProgressRecord& progress) {
  progress.Abort(MetafileFaultKind(metafile.Fault()), metafile.FaultText());
}

namespace {

template <bool Enhanced>
void ReadMetafileGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress, bool preview) {
  TMetafile metafile;
  if (!metafile.LoadFromStream(stream, [&] { return progress.IsAborting(); })) {
    if (!metafile.Stopped()) AbortForMetafileFault(metafile, progress);
    return;
  }
  // The other kind of metafile under this one's name.
  if (metafile.Enhanced() != Enhanced) {
    progress.Abort(iearDamaged, Enhanced ? "holds a Windows metafile, not an enhanced one"
                                         : "holds an enhanced metafile, not a Windows metafile");
    return;
  }
  if (!SetMetafileDrawSize(metafile, -1, -1)) {
    progress.Abort(iearDamaged, "has a picture of no pixels");
    return;
  }
  DrawMetafileForIO(io, metafile, true, progress, preview);
  // A broken record chain: what its records drew stays, and the load
  // reports the damage.
  if (metafile.Damaged()) AbortForMetafileFault(metafile, progress);
}

bool PlayerInstalled(bool write) { return !write && MetafileDrawer.load() != nullptr; }

}  // namespace

extern const TIECodec kWmfCodec{
    .FileType = ioWMF,
    .Name = "Windows Metafile",
    .Extensions = "WMF",
    .Probes = {{{180, &IsWmfStream}}},
    .Read = &ReadMetafileGlue<false>,
    .Available = &PlayerInstalled,
};

extern const TIECodec kEmfCodec{
    .FileType = ioEMF,
    .Name = "Enhanced Windows Metafile",
    .Extensions = "EMF",
    .Probes = {{{190, &IsEmfStream}}},
    .Read = &ReadMetafileGlue<true>,
    .Available = &PlayerInstalled,
};
