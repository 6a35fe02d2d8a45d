// The IO component's metafile methods and the hand-over of the views' own
// file types.

#include <memory>
#include <optional>

#include "imageio/codecs/metafile/metafilefilt.h"
#include "imageio/codecs/metafile/metafileglue.h"
#include "imageio/viruzivio.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iestreams.h"

void TViruzIvIO::LoadFromMetafile(TMetafile& graphic, int32_t width, int32_t height, bool withAlpha) {
  Aborting = false;
  AbortReason.Clear();
  // A zero side asks for no picture at all: report it, so that the picture
  // left from before is not taken for the result.
  if (width == 0 || height == 0) AbortReason.Set(iearUnsupported, "is asked for at a size of 0 pixels");
  if (width == 0 || height == 0 || !PrepareWorkBitmap(0)) {
    Aborting = true;
    return;
  }
  Params->ResetInfo();
  if (!SetMetafileDrawSize(graphic, width, height)) {
    AbortReason.Set(iearDamaged, "has a picture of no pixels");
    Aborting = true;
    return;
  }
  TIOProgressRecord progress = MakeProgressRecord();
  // The drawing gets new storage, which starts as zeros, as every reader's
  // picture does: rows a stopped drawing never reached are not the last
  // picture's.
  WorkBitmap->Reallocate = true;
  // Called on its own (not through ImportMetafile) the drawing still obeys
  // the parameters' limits.
  std::optional<TIEResourceScope> scope;
  if (!CurrentResourceBudget()) scope.emplace(std::make_shared<TIEResourceBudget>(Params->LoadLimits(), &progress));
  TIOCodecContext context = MakeCodecContext();
  DrawMetafileForIO(context, graphic, withAlpha, progress, false);
  UpdateAttached();
}

void TViruzIvIO::ImportMetafile(const std::string& fileName, int32_t width, int32_t height, bool withAlpha) {
  if (HandOff([this, fileName, width, height, withAlpha] { ImportMetafile(fileName, width, height, withAlpha); }))
    return;
  RunJob(true, [&] {
    Aborting = true;
    if (!PrepareWorkBitmap(0)) return;
    TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    TMetafile graphic;
    // From here the abort flag is a cancel's, which the walk of the
    // records watches.
    Aborting = false;
    const TIOProgressRecord progress = MakeProgressRecord();
    // The owner may poll its Cancel in the progress handler (the browser's
    // thumbnails do): a file of many megabytes takes a while to read.
    const auto stop = [&] {
      progress.ReportRow(0);
      return progress.IsAborting();
    };
    if (!graphic.LoadFromStream(file, stop)) {
      if (!graphic.Stopped()) {
        AbortForMetafileFault(graphic, progress);
      } else {
        // As a stop while drawing leaves it: new storage (zeros), not the
        // last picture shown as if it were this one.
        WorkBitmap->Reallocate = true;
        WorkBitmap->Allocate(WorkBitmap->Width, WorkBitmap->Height, WorkBitmap->PixelFormat);
        progress.Abort(iearCancelled);
      }
      Aborting = true;
      return;
    }
    // A reduced picture asked for as the JPEG reader is asked (scale 0
    // and the size to cover: the thumbnails) is drawn straight at that
    // size: a vector picture needs no larger raster to be scaled from.
    if (width < 0 && height < 0 && Params->JPEG_Scale == 0 && Params->Width > 0 && Params->Height > 0)
      MetafileSizeCoveringBox(graphic.Width, graphic.Height, Params->Width, Params->Height, width, height);
    LoadFromMetafile(graphic, width, height, withAlpha);
    if (graphic.Damaged()) AbortForMetafileFault(graphic, MakeProgressRecord());  // drawn up to the break
    if (!Aborting) Params->FileName = fileName;
  });
}

void TViruzIvIO::LoadFromFileVectorsAndLayers(const std::string& fileName, TIOFileType fileType) {
  Params->FileType = fileType;
}

void TViruzIvIO::LoadFromStreamVectorsAndLayers(TStream& stream, TIOFileType fileType) { Params->FileType = fileType; }
