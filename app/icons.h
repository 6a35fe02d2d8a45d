#pragma once
// The small tool-bar glyphs, drawn so that the program needs no picture
// files.

#include <QIcon>
#include <QPixmap>
#include <QString>

// Names: "open", "save", "browse", "hand", "zoom100", "fit", "zoomin",
// "zoomout", "undo", "redo", "cut", "copy", "paste", "selnone", "selrect",
// "seloval", "selpoly". An unknown name gives an empty icon.
QIcon ToolGlyph(const QString& name);
// A power-bar tile: a rounded square in `tint` with a symbol.
QIcon PowerGlyph(const QString& symbol, const QColor& tint);
// The power-bar tile of printing: a printer drawn on the square.
QIcon PrinterGlyph(const QColor& tint);
// The program's mark (the about box's picture and the windows' icon).
QPixmap ProgramMark(int side);
