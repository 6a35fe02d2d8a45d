#pragma once
// The metafile player of the image code (MetafileDrawer in
// platform/metafile.h): WMF and EMF records drawn with QPainter onto a
// transparent band, so that the alpha of each pixel is what the drawing
// covered.
//
// Use: InstallQtMetafilePlayer() once at start-up. Text is drawn only
// while a QGuiApplication exists (fonts need one); shapes and bitmaps
// draw without.

#include "platform/metafile.h"

// Draws the rows [top, top + rows) of the metafile at its draw size into
// premultiplied B, G, R, A pixels (see TMetafileDrawFunction).
bool DrawMetafileWithQt(const TMetafile& metafile, int32_t top, int32_t rows, uint8_t* pixels, int64_t stride,
                        TMetafileDrawControl& control);
// The same with nothing to ask and no one to tell.
bool DrawMetafileWithQt(const TMetafile& metafile, int32_t top, int32_t rows, uint8_t* pixels, int64_t stride);

// Sets MetafileDrawer to DrawMetafileWithQt.
void InstallQtMetafilePlayer();
