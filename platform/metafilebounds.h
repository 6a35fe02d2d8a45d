#pragma once
// Every bound on what a metafile may cost, in one place: the file, the
// size it is drawn at and its bands (imageio/codecs/metafile), and the
// drawing work of the record player (qtadapters/metafilecanvas.cpp). The
// player counts its work in edge-rows: either of Qt's rasterizers spends
// about a tenth of a microsecond on each pixel row an edge of a shape
// crosses, and every other cost (an element of a path, a pixel filled, a
// letter, a clip laid on the band) is counted in that currency too, so
// that one bound covers every record kind.

#include <cstdint>

// --- the file and the size it is drawn at ---

// A metafile is a list of drawing records; a file beyond this is not one
// any program wrote, and reading it whole would only exhaust memory.
constexpr int64_t kMaxMetafileBytes = int64_t(1) << 30;
// The largest side a metafile is drawn at.
constexpr int32_t kMaxMetafileSide = 16000;
// The most pixels a metafile is drawn with at its own size. A frame of
// metres (a poster, a plan, or a header that only claims one) would
// otherwise be drawn at gigabytes; a vector picture loses nothing by
// being drawn smaller, and this is still an A0 sheet at 200 dpi.
constexpr int64_t kMaxMetafileNaturalPixels = int64_t(64) << 20;
// The player draws every record again for each band of the picture, so a
// picture takes at most this many bands; a band holds at least
// kSmallBandPixels (16 MiB at 4 bytes), so an ordinary picture is drawn
// through a buffer much smaller than itself.
constexpr int64_t kMaxMetafileBands = 4;
constexpr int64_t kSmallBandPixels = int64_t(1) << 22;
// Bytes of records the load walks between two looks at its stop check.
constexpr int64_t kRecordBytesBetweenStopChecks = int64_t(1) << 20;
// Pixels of a band cleared or composited between two looks at the abort
// flag.
constexpr int64_t kBandPixelsBetweenStopChecks = int64_t(1) << 20;

// --- what the records may hold ---

// The most points one shape (a record's polygon, or a path built over
// many records) is drawn with, and the most rectangles a region record is
// read with. Real drawings stay far below it; beyond it a shape is left
// out, as drawing it would take minutes and gigabytes.
constexpr int64_t kMaxPathPoints = int64_t(1) << 20;
// The most pixels of the pictures that bitmap records carry whole (JPEG,
// PNG) one drawing decodes, all its records together: a spooled page's
// photograph fits, a JPEG beyond what is left is decoded at a half, a
// quarter or an eighth of its size, and pictures past it are left out.
// Each band makes the same choices, so the drawing shows at most this
// much of them; each band decodes them again, so the work is this much a
// band (at most kMaxMetafileBands of them).
constexpr int64_t kMaxDibPicturePixels = int64_t(16) << 20;
// Saved states (SaveDC) kept: deeper nesting than any drawing program
// writes only costs memory.
constexpr int64_t kMaxSavedStates = 4096;
// Object tables hold at most this many entries (a 16-bit count).
constexpr uint32_t kMaxObjectHandle = 0xFFFF;
// Letters are drawn at most this many pixels high.
constexpr double kMaxLetterPixels = 20000;

// --- the drawing work ---

// What a picture's shapes may cost in all; each band has its share, as
// its part of the picture's rows. Past it further shapes are left out,
// and the drawing says so.
constexpr double kEdgeRowsPerPicture = 5e7;
// An outline whose work passes this is drawn with a hairline (at such
// density a wide pen only fills the area in anyway).
constexpr double kMaxWideStrokeEdgeRows = 2e7;
// A hairline's work is two thirds of an edge-row for each pixel of its
// length: on a wide band each pixel is a miss in the cache.
constexpr double kHairlineEdgeRowsPerPixel = 2.0 / 3;
// Besides the rows, each element of a path costs its share whether it lies
// on the band or not: Qt's stroker builds the outline and the joins of
// every element of a wide pen, and the rasterizer walks all of that
// outline (about 1.2 us an element with bevel or miter joins, 3 to 5 us
// with round ones, which are curves, whatever the pen's width, and up to
// twice that for elements far outside the frame); a fill or a hairline
// only clips each edge (some tens of nanoseconds).
constexpr double kStrokeElementEdgeRows = 16;
constexpr double kRoundStrokeElementEdgeRows = 96;
constexpr double kThinElementEdgeRows = 0.5;
// Each pixel a record covers on the band: a solid or pattern fill or a
// letter from the glyph cache (a few nanoseconds each), a bitmap
// stretched or shrunk pixel by pixel (up to ten), and a bitmap smoothed or
// turned, or a letter too large for the cache filled as a smoothed outline
// (some tens of nanoseconds each).
constexpr double kPixelEdgeRows = 1.0 / 32;
constexpr double kBitmapPixelEdgeRows = 1.0 / 8;
constexpr double kSmoothPixelEdgeRows = 1.0 / 4;
// Each letter of a text, wherever it lands (laying it out, looking up its
// glyph).
constexpr double kLetterEdgeRows = 4;

// Qt's antialiased rasterizer keeps the cells of each pixel row in a list
// that it searches for every new cell, so its time grows with the square
// of the edges that cross one row. A path whose crossings, squared and
// summed over the rows of the band, pass the first figure, or the band's
// paths together the second, is drawn without smoothing: at such a
// density single edges cannot be told apart anyway. Paths of few elements
// (a rectangle, an ellipse) are never counted.
constexpr double kMaxSmoothRowCost = 1e7;
constexpr double kSmoothRowCostPerBand = 3e7;
constexpr int64_t kAlwaysSmoothElements = 16;

// --- pieces and strips, the stop check asked between them ---

// A long outline is stroked this many elements at a time, or this many
// edge-rows of its outline on the band (a hairline's counted by its
// length), or this many dashes.
constexpr int64_t kStrokePieceElements = 4096;
constexpr double kFillStripEdgeRows = 1e6;
constexpr int64_t kStrokePieceDashes = 512;
// A shape, bitmap or fill of more pixels of the band than this, or of more
// work than kFillStripEdgeRows, is drawn in strips of rows (on a busy
// machine the plain rasterizer was measured at up to 0.35 microseconds an
// edge-row for a fill of long crossing edges, so a strip is kept to a
// third of a second or so), unless it has more elements than the second
// figure or is turned: each strip goes over all its elements again. A
// dashed outline of more dashes than the third is drawn in pieces instead.
// A long outline's pieces stop at this many pixels of dashes too.
constexpr double kStripPixels = double(1 << 20);
constexpr int64_t kMaxStripAreaElements = 1024;
constexpr double kMaxStripDashes = 16;
// A text of more work than this is drawn in pieces, the stop check asked
// between them: letter by letter at its own advances, else an item of
// Qt's text layout (4096 letters) at a time, an item of much work in row
// strips; below it, in one call.
constexpr double kTextRunEdgeRows = 1e6;

// --- clipping ---

// Clip shapes are combined by Qt's path arithmetic, whose time grows with
// the product of their elements (every pair of edges may cross): past the
// first figure for either, or the second for the pair, a clip is taken as
// its bounding box. A clip of few elements is never boxed.
constexpr int64_t kMaxClipElements = 8192;
constexpr double kMaxClipElementPairs = 1 << 16;
constexpr int64_t kNeverBoxedClipElements = 256;
// Qt's path arithmetic takes some microseconds for each element of the
// two clips it combines, whatever they look like (thousands of excluded
// rectangles took a minute), counted in edge-rows.
constexpr double kClipCombineElementEdgeRows = 128;
// The rectangles of a region record are united by the player's own sweep
// over their rows; a record of more than this is taken as its bounding box.
constexpr int64_t kMaxClipRects = 4096;
// Each rectangle a band of the sweep holds, counted in edge-rows.
constexpr double kClipSweepEdgeRows = 1.0 / 8;
// Laying a clip of many edges on the band is a smoothed fill of it: each
// row an edge crosses costs about ten times a shape's (the clip's spans
// are kept for every row), and its time grows with the square of its
// crossings in a row as a smoothed path's does (see kMaxSmoothRowCost),
// about a twentieth of an edge-row for each. It is laid again only when
// the clip changes, and every record drawn under it meets its spans on
// the rows the record covers. A record drawn in strips under such a clip
// has Qt make a copy of the clip's spans for each strip, so there a
// record is cut in strips by its work only, each strip counted as the
// clip's edge-rows again.
constexpr double kClipLayEdgeRows = 10;
constexpr double kClipRowCrossingEdgeRows = 1.0 / 20;
