#pragma once
// The IO component's side of drawing a metafile: shared by the component's
// metafile methods and the WMF and EMF records of the codec list.

#include "imageio/iocodeccontext.h"
#include "platform/metafile.h"

// Describes the picture in io.Params (its draw size, 24 bits, the default
// resolution, no palette, the metafile's type, no file name) and, unless
// `preview`, draws it into io.WorkBitmap, first bringing the draw size
// within the load's limits (FitMetafileDrawSizeToBudget). A failed drawing
// sets the abort flag with its reason.
void DrawMetafileForIO(TIOCodecContext& io, TMetafile& metafile, bool withAlpha, TIOProgressRecord& progress,
                       bool preview);

// Sets the abort flag with the reason of the metafile's fault: why its
// load failed, or where the records of a Damaged one break.
void AbortForMetafileFault(const TMetafile& metafile, const TIOProgressRecord& progress);
