#pragma once
// Keeping windows on the screen. A remembered place is the window's client
// rectangle (inside its frame), written and read the same way, and a window
// is always put where its frame lies within the available screen area.

#include <QMargins>
#include <QRect>

class QWidget;

// `rect` moved into `area`, and shrunk to it where it is larger.
QRect KeepInside(const QRect& area, QRect rect);

// The available area of the screen that holds `point` (the primary screen
// when none does).
QRect AvailableScreenArea(const QPoint& point);

// The frame the window system puts round `window`: measured once it is
// shown, else the frame of a shown window it belongs to, else a title bar
// and borders a little larger than most.
QMargins WindowFrameMargins(const QWidget* window);

// Puts top-level `window` at the client rectangle `client`, moved (and
// shrunk) so that its frame stays inside the available screen area.
void PlaceWindow(QWidget* window, const QRect& client);

// Puts top-level `window` with its client area's top left at (left, top)
// and the size it has (or wants, before it was shown), kept on the screen.
void PlaceWindowAt(QWidget* window, int left, int top);
