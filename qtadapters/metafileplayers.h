#pragma once
// The two record players behind the metafile drawer (qtmetafile.h): each
// plays a loaded metafile's records onto a painter whose device is the
// band being drawn; bandTransform maps the picture's pixels onto it.
// The control's stop check is asked between records; once it answers true
// the rest of the records are left undrawn. What the drawing left out goes
// back through the control.

#include <QPainter>
#include <QTransform>

#include "platform/metafile.h"

bool PlayEnhancedMetafile(const TMetafile& metafile, QPainter& painter, const QTransform& bandTransform,
                          TMetafileDrawControl& control);
bool PlayWindowsMetafile(const TMetafile& metafile, QPainter& painter, const QTransform& bandTransform,
                         TMetafileDrawControl& control);
