#pragma once
// Every bound on what a metafile may cost, in one place: the file, the
// size it is drawn at and its bands (imageio/codecs/metafile), and what
// the record player (qtadapters/metafilecanvas.cpp) holds to. The time
// Qt's painter takes over the records is not counted here: in the editor
// the drawing runs in the worker (platform/metafileworker.h), which the
// load's MaxProcessorSeconds and memory budget bound and Cancel ends in
// whatever call it is. What stays below gives a picture other than the
// one the limits would cut off: a size fitted to the budget, shapes and
// clips beyond what any drawing program writes left out or boxed (told to
// the user), and smoothing given up where Qt's smoothed rasterizer would
// spend minutes on edges that cannot be told apart.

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
// Bytes of records the load walks between two looks at its stop check
// (the walk runs in the editor's own process, before the worker draws).
constexpr int64_t kRecordBytesBetweenStopChecks = int64_t(1) << 20;
// Pixels of a band cleared or composited between two looks at the abort
// flag (in the editor's own process too).
constexpr int64_t kBandPixelsBetweenStopChecks = int64_t(1) << 20;

// --- what the records may hold ---

// The most points one shape (a record's polygon, or a path built over
// many records) is drawn with, and the most rectangles a region record is
// read with. Real drawings stay far below it; beyond it a shape is left
// out, as drawing it would take minutes and gigabytes.
constexpr int64_t kMaxPathPoints = int64_t(1) << 20;
// What Qt may hold to stroke one path (its outline of every dash, join and
// cap at the pen's size, which grows with them and not with the path's
// bytes): a path past it is stroked in pieces within it.
constexpr int64_t kMaxStrokeBytes = int64_t(24) << 20;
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

// --- smoothing ---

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
// It also walks, for every edge that crosses the band, each row the edge
// spans past the band on its way to the band's rows (up to 60 ns a row
// where it flattens curves on the way): a path whose edges reach past the
// band by more rows than the first figure, or the band's paths together by
// more than the second, however few its elements, is cut to the band
// before it is drawn (see TMetafileCanvas::Fill). A 2 KB drawing whose
// curves reached 800,000 rows past a thumbnail's band took 5.6 s to fill
// smoothed as it was.
constexpr double kMaxSmoothWalkRows = 1e6;
constexpr double kSmoothWalkRowsPerBand = 4e6;

// --- clipping ---

// Clip shapes are combined by Qt's path arithmetic, whose time grows with
// the product of their elements (every pair of edges may cross; thousands
// of excluded rectangles took a minute): past the first figure for
// either, or the second for the pair, a clip is taken as its bounding box
// and the drawing says so. A clip of few elements is never boxed; one of
// more whose crossings in a row, squared and summed over the band's rows,
// pass kMaxSmoothRowCost is boxed too (laid on the band, it is a smoothed
// fill).
constexpr int64_t kMaxClipElements = 8192;
constexpr double kMaxClipElementPairs = 1 << 16;
constexpr int64_t kNeverBoxedClipElements = 256;
// The rectangles of a region record are united by the player's own sweep
// over their rows (Qt's path arithmetic would take the square of their
// crossings, and a path of them filled even-odd would cut holes where
// they overlap); a record of more than this is taken as its bounding box.
constexpr int64_t kMaxClipRects = 4096;
