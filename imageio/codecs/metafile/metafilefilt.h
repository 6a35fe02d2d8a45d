#pragma once
// Windows metafiles (WMF and EMF) into a bitmap: the size a metafile is
// drawn at, and the drawing itself through the installed player
// (MetafileDrawer), band by band, so that the largest picture is never
// held twice.

#include <cstdint>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "platform/metafile.h"
#include "platform/metafilebounds.h"

// Sets the size the metafile is drawn at from the wanted one: a positive
// side is taken as it is, a negative one follows the other side keeping
// the picture's proportions, both negative keep the picture's own size
// (brought down in proportion to at most kMaxMetafileNaturalPixels);
// then a side beyond kMaxMetafileSide brings the larger side down to it
// and the other in proportion (never below one pixel). False, with the
// size left as it was, when a wanted side is 0 or the picture has no size.
bool SetMetafileDrawSize(TMetafile& metafile, int32_t width, int32_t height);

// Brings the draw size, proportions kept, within the limits of the load
// running on this thread (imagemodel/ieresources.h): the picture's pixels,
// and the memory of the picture, its alpha channel (with `withAlpha`) and
// the drawing band. A vector picture is drawn smaller rather than refused.
// False, with the refusal reported by the budget, when not even one pixel
// fits; true without a budget.
bool FitMetafileDrawSizeToBudget(TMetafile& metafile, bool withAlpha);

// The size a metafile of w x h is drawn at for a picture meant to cover a
// box of boxWidth x boxHeight (a thumbnail): the smallest that covers the
// box, proportions kept, never larger than w x h.
void MetafileSizeCoveringBox(int32_t w, int32_t h, int32_t boxWidth, int32_t boxHeight, int32_t& outWidth,
                             int32_t& outHeight);

// The kind of abort reason a metafile's fault is told with.
TIEAbortKind MetafileFaultKind(TMetafileFault fault);

// Draws the metafile at its draw size into `dest` (made ie24RGB of that
// size) over the background colour; with `withAlpha` dest also gets an
// alpha channel that is 0 where the drawing left the picture untouched,
// 255 where it covered it fully and the coverage between (the edges of
// shapes). False, with the abort flag set and its reason named, when no
// player is installed, the memory cannot be had (the player's band
// included) or the caller stopped the work through the progress record,
// which is asked between the player's records and inside long ones. A
// drawing the player left a part of out (shapes past its bounds of
// drawing work, a picture in a record that could not be read) is drawn
// with a warning: the reason is set and the flag stays clear, as for a
// cut file; not for a Damaged metafile, whose own fault the caller tells.
bool DrawMetafile(const TMetafile& metafile, TIEBitmap& dest, TColor background, bool withAlpha,
                  TIOProgressRecord& progress);
