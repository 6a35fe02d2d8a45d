#pragma once
// TMetafile: a Windows metafile (WMF or EMF) held in memory, the graphic
// that the image code renders into a bitmap. Loading checks the header and
// walks the whole record chain once, so that whoever plays the records
// later can trust every record's size; it does not interpret the drawing.
// The drawing itself is done by the player that the Qt layer installs
// (MetafileDrawer below): the core never sees a painter.

#include <atomic>
#include <cstdint>
#include <vector>

class TStream;

// The picture's size in pixels is given at this many pixels per inch, as a
// screen shows a metafile at its own size.
constexpr int32_t kMetafilePixelsPerInch = 96;

class TMetafile {
 public:
  // Reads one WMF (with or without its 22-byte placeable header) or EMF
  // from the stream's position to the file's end-of-file record. False,
  // with the graphic emptied, for anything else: another format, a WMF
  // record whose size runs past the data or is not a whole number of
  // units, a WMF without end-of-file record, a damaged EMF header, an
  // empty or overflowing picture frame. An EMF whose record chain breaks
  // after the header (a record past the end of the data or smaller than
  // its fixed fields, no end-of-file record) keeps the records before the
  // break and is Damaged.
  bool LoadFromStream(TStream& stream);
  void Clear();

  bool Empty() const { return records_.empty(); }
  bool Enhanced() const { return enhanced_; }
  bool Damaged() const { return damaged_; }
  // The records, from the header record on (a WMF's placeable header is
  // not part of them).
  const std::vector<uint8_t>& Records() const { return records_; }

  // The picture's own size at kMetafilePixelsPerInch; EMF from the header's
  // frame, WMF from the placeable header's box or, without one, from the
  // first window extent of the records (one logical unit a pixel).
  int32_t NaturalWidth() const { return naturalWidth_; }
  int32_t NaturalHeight() const { return naturalHeight_; }

  // The size the picture is drawn at: the natural size until set.
  int32_t Width = 0;
  int32_t Height = 0;

  // The picture's frame in the units the records draw onto: an EMF's
  // reference-device pixels, a WMF's logical units. The player maps it onto
  // (0, 0, Width, Height).
  double FrameLeft = 0;
  double FrameTop = 0;
  double FrameWidth = 0;
  double FrameHeight = 0;
  // An EMF's reference device: pixels per millimetre (for the metric
  // mapping modes).
  double DevicePixelsPerMmX = 0;
  double DevicePixelsPerMmY = 0;

 private:
  bool LoadEnhanced(TStream& stream, int64_t available);
  bool LoadWindows(TStream& stream, int64_t available);

  std::vector<uint8_t> records_;
  bool enhanced_ = false;
  bool damaged_ = false;
  int32_t naturalWidth_ = 0;
  int32_t naturalHeight_ = 0;
};

// Draws `metafile` stretched over Width x Height pixels, of which only the
// rows [top, top + rows) land in `pixels`: `rows` rows of Width
// premultiplied pixels (bytes blue, green, red, alpha), `stride` bytes
// apart, all transparent on entry, so that alpha tells what the drawing
// covered. False when no pixel could be drawn (no memory for the band).
using TMetafileDrawFunction = bool (*)(const TMetafile& metafile, int32_t top, int32_t rows, uint8_t* pixels,
                                       int64_t stride);

// The player the Qt layer installs at start-up; null while there is none,
// and then metafiles cannot be loaded.
inline std::atomic<TMetafileDrawFunction> MetafileDrawer{nullptr};
