#pragma once
// TMetafile: a Windows metafile (WMF or EMF) held in memory, the graphic
// that the image code renders into a bitmap. Loading checks the header and
// walks the whole record chain once, so that whoever plays the records
// later can trust every record's size and the counts and offsets of the
// records that are drawn, and finds an EMF's path brackets in order; it
// does not interpret the drawing otherwise. The drawing itself is done by
// the player that the Qt layer installs (MetafileDrawer below): the core
// never sees a painter.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

class TStream;
namespace lf {
class TSharedBytes;
}

// Why a load failed, or what is wrong with a graphic that loaded Damaged.
enum class TMetafileFault : uint8_t {
  None,
  NotMetafile,  // neither a WMF nor an EMF
  Cut,          // the data end before the picture does
  Damaged,      // a header or record contradicts itself or the format
  Unsupported,  // a metafile this loader cannot size
  TooLarge,     // beyond what any program writes
};

// The picture's size in pixels is given at this many pixels per inch, as a
// screen shows a metafile at its own size.
constexpr int32_t kMetafilePixelsPerInch = 96;

// Asked as a metafile's records are walked and drawn: true when the work
// should stop (the caller's Cancel). It may also report progress.
using TMetafileStopCheck = std::function<bool()>;

class TMetafile {
 public:
  TMetafile();
  ~TMetafile();
  TMetafile(TMetafile&&) noexcept;
  TMetafile& operator=(TMetafile&&) noexcept;

  // Reads one WMF (with or without its 22-byte placeable header) or EMF
  // from the stream's position to the file's end-of-file record. False,
  // with the graphic emptied and Fault() saying why, for anything else:
  // another format, a damaged EMF header, a WMF whose first record is
  // broken, an empty or overflowing picture frame. A record chain that
  // breaks after a record (a record past the end of the data, smaller
  // than its fixed fields or whose counts or offsets run past it, an EMF
  // path record out of its bracket, no end-of-file record) keeps the
  // records before the break and is Damaged. `stop` (may be empty) is
  // asked as the records are walked; once it answers true the load ends,
  // false, with the graphic emptied and Stopped() true.
  //
  // The records are read straight into a memory file, which the player in
  // the worker maps (RecordsFd): they are held once, in it. Once checked,
  // the pages of a large file leave this process's memory until they are
  // read again; a small file's stay, for the next load writes it again.
  bool LoadFromStream(TStream& stream, const TMetafileStopCheck& stop = {});
  void Clear();

  bool Empty() const { return Records().empty(); }
  // Whether the last load ended because its stop check asked it to.
  bool Stopped() const { return stopped_; }
  bool Enhanced() const { return enhanced_; }
  bool Damaged() const { return damaged_; }
  // Why the last load failed or the graphic is Damaged (None otherwise),
  // and, where there is one, a short phrase that completes "it ..." ("has
  // a text record whose characters run past its end").
  TMetafileFault Fault() const { return fault_; }
  const char* FaultText() const { return faultText_; }
  // The records, from the header record on (a WMF's placeable header is
  // not part of them).
  std::span<const uint8_t> Records() const;
  // The memory file that holds the records at its start, to hand to
  // another process (-1 for none: a graphic that did not load, or one
  // whose records another process handed over).
  int RecordsFd() const;
  // Takes records that a load checked (in the editor, for the worker that
  // draws them), with what that load found; the fields below are set
  // apart.
  void AssignChecked(std::unique_ptr<lf::TSharedBytes> records, bool enhanced, bool damaged);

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
  // A memory file of `capacity` bytes for the records (null, with the
  // graphic refused, when none can be made).
  lf::TSharedBytes* NewRecords(uint64_t capacity);
  // Reads `count` bytes into `to`, asking the stop check as it goes.
  bool ReadAll(TStream& stream, uint8_t* to, int64_t count);
  // Asks the load's stop check once the walk has passed another
  // kRecordBytesBetweenStopChecks bytes of records: true when it is to
  // stop (Stopped() then says so).
  bool StopAt(size_t at);
  // Notes the fault (the first one stands) and answers false.
  bool Refuse(TMetafileFault fault, const char* text = "");
  // The same for a picture that cannot be sized: this fault replaces any.
  bool RefuseSize(TMetafileFault fault, const char* text);
  // A record that runs past the data: a cut file (the header claims more
  // than there is), or a record whose size is wrong.
  void RefuseRecordPastData(bool cut);

  std::unique_ptr<lf::TSharedBytes> records_;
  const TMetafileStopCheck* stop_ = nullptr;  // during a load
  size_t nextStopCheck_ = 0;
  bool stopped_ = false;
  bool enhanced_ = false;
  bool damaged_ = false;
  TMetafileFault fault_ = TMetafileFault::None;
  const char* faultText_ = "";
  // The picture's own size at kMetafilePixelsPerInch; EMF from the header's
  // frame, WMF from the placeable header's box or, without one, from the
  // first window extent of the records (one logical unit a pixel).
  int32_t naturalWidth_ = 0;
  int32_t naturalHeight_ = 0;
};

// Why a player that draws in another process (the worker) ended the
// drawing early or could not draw.
enum class TMetafileDrawEnd : uint8_t {
  None,
  ProcessorLimit,  // the bands' processor time passed ProcessorSeconds: what was drawn stays, the rest is empty
  MemoryLimit,     // the drawing needed more memory than MemoryLimit
  Crashed,         // the drawing process died (EndText names the signal)
  Unresponsive,    // the drawing process stopped answering and was ended
  Failed,          // the drawing process failed otherwise, or could not be started (EndText says why)
};

// A loading thread keeps its band from picture to picture up to this size
// (a larger one is made for its picture and freed after it); the worker
// keeps its mappings of such bands only, once its session is over.
inline constexpr uint64_t kKeptMetafileBandBytes = uint64_t(32) << 20;

// What the caller hands the player for the drawing of a band, and what the
// player tells back. One object serves all the bands of a picture, so that
// what the player reports is kept from band to band.
struct TMetafileDrawControl {
  // Asked between records by the player in this process, and while it
  // draws by one in the worker, which then ends the worker whatever call
  // it is in (may be empty); once it answers true the drawing ends early,
  // and what was drawn stays.
  TMetafileStopCheck Stop;
  // The caller's abort flag (may be null): the decoders of the pictures
  // that bitmap records carry whole (JPEG, PNG) watch it inside their own
  // loops, where the stop check cannot be asked.
  const std::atomic<bool>* Aborting = nullptr;
  // Set by the player when it left a part of the drawing out (a shape past
  // its bound of points, a clip taken as its bounding box, a picture in a
  // record that could not be read or is beyond its bound): the fault and a
  // short phrase that completes "it ...". The first one stands.
  TMetafileFault LeftOut = TMetafileFault::None;
  std::string LeftOutText;

  void NoteLeftOut(TMetafileFault fault, std::string text) {
    if (LeftOut != TMetafileFault::None || fault == TMetafileFault::None) return;
    LeftOut = fault;
    LeftOutText = std::move(text);
  }

  // The load's limits, for a player that draws in another process (the
  // worker), which holds the drawing to them: the memory the drawing may
  // use, and the processor time all the bands together may (0: none).
  int64_t MemoryLimit = 0;
  double ProcessorSeconds = 0;
  // Set by such a player: the processor seconds the bands have used so
  // far, which the caller charges to its load.
  double ProcessorSecondsUsed = 0;
  // Set by such a player: why it ended the drawing early or could not draw
  // (the first one stands).
  TMetafileDrawEnd End = TMetafileDrawEnd::None;
  std::string EndText;
  // Kept by the player from band to band (the worker that holds the
  // records).
  std::shared_ptr<void> PlayerState;
  // Set by the caller whose band lives in a memory file that can be handed
  // to another process: its descriptor, where it is mapped and its bytes.
  // A player that draws in the worker draws pixels handed at BandMemory
  // into that file in place, instead of into memory of its own that it then
  // copies. -1 for none.
  int BandFd = -1;
  const uint8_t* BandMemory = nullptr;
  int64_t BandBytes = 0;
};

// Draws `metafile` stretched over Width x Height pixels, of which only the
// rows [top, top + rows) land in `pixels`: `rows` rows of Width
// premultiplied pixels (bytes blue, green, red, alpha), `stride` bytes
// apart, all transparent on entry, so that alpha tells what the drawing
// covered. `control` is asked and told as it says. False when no pixel
// could be drawn: a want of memory for the band (the records' faults are
// found when the graphic loads), or, for a player that draws in another
// process, the reason in control.End.
using TMetafileDrawFunction = bool (*)(const TMetafile& metafile, int32_t top, int32_t rows, uint8_t* pixels,
                                       int64_t stride, TMetafileDrawControl& control);

// The player the Qt layer installs at start-up; null while there is none,
// and then metafiles cannot be loaded.
inline std::atomic<TMetafileDrawFunction> MetafileDrawer{nullptr};
