#pragma once
// Windows metafiles (WMF and EMF) into a bitmap: the size a metafile is
// drawn at, and the drawing itself through the installed player
// (MetafileDrawer), band by band, so that the largest picture is never
// held twice.

#include <cstdint>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "platform/metafile.h"

// The largest side a metafile is drawn at.
constexpr int32_t kMaxMetafileSide = 16000;

// Sets the size the metafile is drawn at from the wanted one: a positive
// side is taken as it is, a negative one follows the other side keeping
// the picture's proportions, both negative keep the picture's own size;
// then a side beyond kMaxMetafileSide brings the larger side down to it
// and the other in proportion (never below one pixel). False, with the
// size left as it was, when a wanted side is 0 or the picture has no size.
bool SetMetafileDrawSize(TMetafile& metafile, int32_t width, int32_t height);

// Draws the metafile at its draw size into `dest` (made ie24RGB of that
// size) over the background colour; with `withAlpha` dest also gets an
// alpha channel that is 0 where the drawing left the picture untouched,
// 255 where it covered it fully and the coverage between (the edges of
// shapes). False, with the abort flag set and its reason named, when no
// player is installed, the memory cannot be had (the player's band
// included) or the caller stopped the work through the progress record.
bool DrawMetafile(const TMetafile& metafile, TIEBitmap& dest, TColor background, bool withAlpha,
                  TIOProgressRecord& progress);
