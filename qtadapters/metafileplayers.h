#pragma once
// The two record players behind the metafile drawer (qtmetafile.h): each
// plays a loaded metafile's records onto a painter whose device is the
// band being drawn; bandTransform maps the picture's pixels onto it.
// The control's stop check is asked between records and inside long ones;
// once it answers true the rest of the records are left undrawn. What the
// drawing left out goes back through the control.

#include <QPainter>
#include <QTransform>

#include "platform/metafile.h"

// The band's part of the picture's rows.
inline double BandShare(const TMetafile& metafile, const QPainter& painter) {
  return painter.device() && metafile.Height > 0 ? double(painter.device()->height()) / metafile.Height : 1;
}

bool PlayEnhancedMetafile(const TMetafile& metafile, QPainter& painter, const QTransform& bandTransform,
                          TMetafileDrawControl& control);
bool PlayWindowsMetafile(const TMetafile& metafile, QPainter& painter, const QTransform& bandTransform,
                         TMetafileDrawControl& control);
