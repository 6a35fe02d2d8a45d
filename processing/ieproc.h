#pragma once
// TViruzIvProc: the processing component every image operation runs
// through. It works on one image (the current buffer of an attached view,
// an outside TIEBitmap, or a buffer of its own) and wraps each operation in
// the same frame: an undo snapshot, a pixel-format check with automatic
// conversion, restriction to the view's selection (the core works on a copy
// of the selection's bounding box, written back through the mask), per-row
// progress, a refresh of the view and the finish notification. It also
// keeps the undo and redo stores.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iedefs.h"
#include "imagemodel/ieprogress.h"
#include "imagemodel/ieresamplefilter.h"
#include "platform/stream.h"
#include "processing/iehistogram.h"
#include "processing/ielayer.h"
#include "processing/ieview.h"

class TIEMask;

// A set of pixel formats, one bit per format value 0..15.
using TIEFormatSet = uint16_t;
constexpr TIEFormatSet IEFormatBit(TIEPixelFormat pf) { return TIEFormatSet(1u << pf); }
constexpr TIEFormatSet AllowAnyFormat = 0;  // no check
constexpr TIEFormatSet Allow24RGB = IEFormatBit(ie24RGB);
constexpr TIEFormatSet Allow8gOr24RGB = IEFormatBit(ie8g) | IEFormatBit(ie24RGB);
constexpr TIEFormatSet Allow24RGBOrRGB48 = IEFormatBit(ie24RGB) | IEFormatBit(ieRGB48);
constexpr TIEFormatSet Allow1g = IEFormatBit(ie1g);
constexpr bool FormatInSet(TIEFormatSet set, unsigned pf) { return pf < 16 && (set & (1u << pf)) != 0; }

// What an undo entry restores.
enum TIEUndoSource : uint8_t { ieuUnknown = 0, ieuImage = 1, ieuSelection = 2, ieuObject = 3, ieuLayer = 4 };

// The identity of an undo or redo entry: unique for the life of its
// component (never reused, whatever memory the entry had); 0 names none.
using TIEUndoEntryId = uint64_t;

// What a named save did. Entry is the entry it added, 0 when it added none
// (a picture under 2 x 2 pixels where SkipTinyUndo is set, a limit of 0, a kind the attachment cannot
// supply, or a snapshot that could not be stored); Failed tells the last
// case: a snapshot was due and there was no room for it.
struct [[nodiscard]] TIEUndoSave {
  TIEUndoEntryId Entry = 0;
  bool Failed = false;
  bool Stored() const { return Entry != 0; }
};

// The channel set of GammaCorrect: bit 0 red, bit 1 green, bit 2 blue.
using TIEChannels = uint8_t;
constexpr TIEChannels iecRed = 1, iecGreen = 2, iecBlue = 4;
constexpr TIEChannels iecAll = iecRed | iecGreen | iecBlue;

using TNotifyEvent = std::function<void(void* sender)>;
using TIESaveUndoEvent = std::function<void(void* sender, TIEUndoSource source)>;

// What BeginOperation hands an operation's core: the bitmap to work on and
// the rectangle x1, y1 (first column and row) .. x2, y2 (one past the last)
// in its coordinates, with the selection mask or nullptr.
struct TIEOperationFrame {
  TIEBitmap* ProcBitmap = nullptr;
  TIEMask* Mask = nullptr;
  int32_t X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
  // The bounding-box copy of the selection, when ProcBitmap is one.
  std::unique_ptr<TIEBitmap> BoxCopy;
};

// The per-row progress every operation core reports: rows y1 .. ylast with
// ylast = min(y2, height) - 1; after row r, Trunc((r - y1 + 1) x step) with
// step = 100 / ((ylast - y1) + 0.5), at most 100.
class TIERowProgress {
 public:
  TIERowProgress(const TIEProgressEvent& onProgress, void* sender, int32_t y1, int32_t ylast);
  void Row(int32_t r) const;

 private:
  const TIEProgressEvent& onProgress_;
  void* sender_;
  int32_t y1_;
  double step_;
};

class TViruzIvProc {
 public:
  TViruzIvProc();
  virtual ~TViruzIvProc();
  TViruzIvProc(const TViruzIvProc&) = delete;
  TViruzIvProc& operator=(const TViruzIvProc&) = delete;

  // --- attachment ---
  TIEView* GetAttachedViruzIv() const { return attachedView_; }
  // Works on the view's current buffer from now on (nullptr: detaches and
  // gives the component a fresh empty buffer of its own).
  void SetAttachedViruzIv(TIEView* view);
  // Works on `bitmap` (not owned). nullptr while a view is attached only
  // removes the view's listener.
  void SetAttachedIEBitmap(TIEBitmap* bitmap);
  // Works on the picture of a system image control (nullptr: frees the
  // working bitmap's image). The control's owner may reshape the picture
  // between calls: PrepareBitmap, where every operation and undo snapshot
  // starts, brings the working bitmap in line with it.
  void SetAttachedTImage(TImage* image);
  TImage* GetAttachedTImage() const { return attachedTImage_; }
  // The system bitmap the working bitmap wraps, when it wraps one.
  TBitmap* AttachedSystemBitmap() const { return attachedSystemBitmap_; }
  TIEBitmap* GetWorkBitmap() const { return workBitmap_; }
  bool OwnsWorkBitmap() const { return ownedWorkBitmap_ != nullptr; }
  // The full image view when one is attached, else nullptr.
  TViruzIvView* FullView() const;

  TColor GetBackground() const;
  void SetBackground(TColor color);

  // --- the frame ---
  bool PrepareBitmap(TIEFormatSet allowed);
  // True when the format is allowed or was converted to an allowed one.
  bool EnsurePixelFormat(TIEFormatSet allowed);
  // The selection's rectangle, polygon and mask (see the frame); true when
  // a full view with a selection is attached.
  virtual bool QuerySelection(int32_t& x1, int32_t& y1, int32_t& x2, int32_t& y2, std::vector<TPoint>& polygon,
                              TIEMask*& mask);
  // The prologue; false means the operation must not run (nothing changed).
  bool BeginOperation(TIEFormatSet allowed, const std::string& caption, TIEOperationFrame& frame);
  // The epilogue: writes a bounding-box copy back through the mask, frees
  // it and refreshes.
  void EndOperation(TIEOperationFrame& frame);
  // OnProgress(100), then OnFinishWork.
  virtual void NotifyFinished();
  // Refreshes the attached view.
  void Update();
  static bool BitmapsEqual(TIEBitmap& a, TIEBitmap& b);
  // Reports progress when OnProgress is set.
  void DoProgress(int32_t per) const {
    if (OnProgress) OnProgress(const_cast<TViruzIvProc*>(this), per);
  }

  // --- undo and redo store (positions count from the newest entry) ---
  // Each save answers false only when a snapshot was due and could not be
  // stored whole (no memory, temporary file not writable); nothing is then
  // added (an entry the new one was to push out may be gone).
  [[nodiscard]] virtual bool SaveUndo(TIEUndoSource source = ieuImage);
  [[nodiscard]] bool SaveUndoNamed(const std::string& caption, TIEUndoSource source = ieuImage);
  // SaveUndoNamed, telling which entry it added. An edit that may have to
  // take its change back restores and drops that entry by its identity,
  // never the newest one blindly: the save may have added nothing.
  TIEUndoSave SaveUndoEntry(const std::string& caption, TIEUndoSource source = ieuImage);
  [[nodiscard]] virtual bool SaveRedo(TIEUndoSource source = ieuImage);
  [[nodiscard]] bool SaveRedoNamed(const std::string& caption, TIEUndoSource source = ieuImage);
  // Whether image entries cover this picture (see SkipTinyUndo); an empty
  // one has nothing to keep.
  bool UndoCovers(const TIEBitmap& picture) const {
    const int32_t least = SkipTinyUndo ? 2 : 1;
    return picture.GetWidth() >= least && picture.GetHeight() >= least;
  }
  // Restores; false when the entry could not be read back whole.
  virtual bool Undo(bool saveRedo = false) { return UndoPosition(0, saveRedo); }
  virtual bool UndoPosition(int32_t position, bool saveRedo = false);
  virtual bool Redo() { return RedoPosition(0); }
  virtual bool RedoPosition(int32_t position);
  virtual void DropNewestUndo();
  virtual void DropNewestRedo();
  // Edit > Undo and Edit > Redo of an image entry: the newest entry moves
  // to the other store, its picture and the current one trading places
  // instead of being copied (the same result as SaveRedo, Undo and
  // DropNewestUndo, or SaveUndo, Redo and DropNewestRedo). False, with
  // nothing done, where either picture is not a plain block in memory, the
  // entry is of another kind or belongs to a layer other than the current
  // one: the caller then saves and restores.
  bool TradeNewestUndoToRedo();
  bool TradeNewestRedoToUndo();
  void DropUndoAt(int32_t position);
  // The undo entry with that identity, while the store holds it: true when
  // it is there; restoring answers false also when it could not be read
  // back whole. Dropping frees that entry only, and nothing when it is gone.
  bool HasUndoEntry(TIEUndoEntryId id) const;
  bool RestoreUndoEntry(TIEUndoEntryId id);
  void DropUndoEntry(TIEUndoEntryId id);
  void ClearUndoList();
  void ClearRedoList();
  // Out of range leaves `caption` as it was.
  void UndoCaption(int32_t position, std::string& caption) const;
  void RedoCaption(int32_t position, std::string& caption) const;
  int32_t UndoCount() const { return int32_t(undo_.size()); }
  int32_t RedoCount() const { return int32_t(redo_.size()); }
  bool CanUndo() const { return !undo_.empty(); }
  // Counted from the OLDEST entry; ieuUnknown out of range.
  TIEUndoSource UndoSourceAt(int32_t index) const;
  // The image snapshot of the undo entry at the position; nullptr for
  // other kinds of entries and out of range.
  const TIEBitmap* UndoImage(int32_t position) const;
  int32_t GetUndoLimit() const { return undoLimit_; }
  // A negative limit is taken as 0; existing entries stay.
  void SetUndoLimit(int32_t limit) { undoLimit_ = limit < 0 ? 0 : limit; }

  // --- colour and tone operations ---
  void HSLvar(int32_t hue, int32_t saturation, int32_t luminance);
  void IntensityRGBall(int32_t r, int32_t g, int32_t b);
  void ConvertToGray();
  void Negative();
  void Fill(TRGB color);
  // Does nothing for gamma <= 0 (or not a number).
  void GammaCorrect(double gamma, TIEChannels channels = iecAll);
  // Each argument is clamped to -100 .. 100.
  void AdjustBrightnessContrastSaturation(int32_t brightness, int32_t contrast, int32_t saturation);

  // --- cancelling ---
  // Operations that can be cancelled clear Aborting when they start; set
  // while one runs (from an OnProgress handler, say), it stops after the
  // current row. What is left behind is said beside each group below.
  std::atomic<bool> Aborting{false};

  // --- geometry: canvas size, resampling, crop, flip and rotation ---
  // Setting Aborting while Resample or Rotate runs (from an OnProgress
  // handler, say) cancels it: the picture is left as it was (for Rotate,
  // restored from its undo entry) and the undo entry dropped. Each of
  // these operations clears Aborting when it starts.
  // Refuses sizes below 1; a picture of one pixel is cleared to Background
  // first.
  void ImageResize(int32_t newWidth, int32_t newHeight, uint8_t horizAlign = 0, uint8_t vertAlign = 0);
  // -1 keeps the proportions from the other size, 0 keeps the size.
  void Resample(int32_t newWidth, int32_t newHeight, TResampleFilter filter);
  // dest := the picture scaled; the picture itself is left as it is.
  // False when nothing was written into dest.
  bool ResampleToBitmap(TIEBitmap& dest, int32_t newWidth, int32_t newHeight, TResampleFilter filter);
  void CropSel(bool toAlpha = false);
  void Flip(uint8_t direction);
  // Angle in degrees, counter-clockwise; mode 0 three shears, 1 bilinear,
  // 2 bicubic (with antiAlias); background -1: Background.
  void Rotate(double angle, bool antiAlias = true, uint8_t antialiasMode = 0, TColor background = -1);

  // --- statistics, automatic corrections and colour reduction ---
  // The corrections and reductions clear Aborting when they start; set
  // while one runs (from OnProgress, for instance), it stops after the
  // current row, the picture gets back the undo snapshot the operation took
  // (and that entry is dropped), and no finish notification follows.
  // Without a snapshot a selection is left untouched, and a whole picture
  // keeps the rows done so far.
  // The histogram of the selected pixels (the whole image without a
  // selection). Pictures of another format than ie24RGB are counted as
  // their ie24RGB conversion, which is made row by row: the picture itself
  // is not converted. With AutoConvertFormat off such a picture leaves
  // `histogram` untouched.
  void ComputeHistogram(TIEHistogram& histogram);
  // Distinct colours in the selection's bounding rectangle, in the
  // picture's own format (levels for the gray formats, palette colours for
  // ie8p, 16-bit words for ieRGB48, colour without alpha for ieRGBA32); 0
  // without a picture.
  int64_t CountColors();
  void HistEqualize(TRGB low, TRGB high);
  void HistAutoEqualize();
  void WhiteBalance_GrayWorld();
  void AdjustGainOffset();
  // Local contrast enhancement with chroma scaling: amount in percent of
  // the chroma kept, rate the output gamma (> 0, else nothing happens).
  // Pictures of any format are converted to ie24RGB first.
  void AutoViruzIvhance3(int32_t amount, double rate);
  // Reduces the whole picture (never the selection) to numColors colours:
  // below 3 to ie1g (ordered dither, or threshold at the mean with
  // ditherMethod), up to 1024 to an ie24RGB picture of at most that many
  // colours (and at most 256), above 1024 unchanged.
  void ConvertTo(int32_t numColors, bool ditherMethod);
  // As ConvertTo, handing out the palette made: palette must hold every
  // entry written (2 below 3 colours, else ReducedPaletteSize(numColors)
  // of processing/iecolorreduce.h; none above 1024);
  // a shorter span, or numColors 0, leaves everything as it is.
  void ConvertToPalette(int32_t numColors, std::span<TRGB> palette, bool ditherMethod);
  // Expands an ie1g picture to ie24RGB; other formats are left alone.
  void ConvertTo24Bit();

  // --- blur, shadow, median, sharpen, red-eye and automatic sharpening ---
  // Each clears Aborting when it starts; set while it runs (from OnProgress,
  // for instance), the operation stops after the current row, the picture
  // gets back the undo snapshot the operation took (and that entry is
  // dropped), and no finish notification follows. Without a snapshot a
  // selection is left untouched, and a whole picture blurred or corrected in
  // place keeps the rows done so far.
  void Blur(double radius);
  void AddSoftShadow(double radius, int32_t offsetX, int32_t offsetY, bool growCanvas, TColor shadowColor,
                     int32_t intensity);
  void MedianFilter(int32_t a, int32_t b, int32_t offsetLevel, int32_t gain, int32_t weight, int32_t threshold,
                    uint8_t mode);
  void Sharpen(int32_t intensity, int32_t neighbourhood);
  void RemoveRedEyes();
  void AutoSharp(int32_t intensity, double rate);

  // --- clipboard (ieproc_clipboard.cpp) ---
  // Resolution written into clipboard DIBs: the attached view's, else the
  // process-wide default.
  int32_t GetDpiX() const;
  int32_t GetDpiY() const;
  // Copy: the selection's bounding box (pixels outside the selection in the
  // background colour) or, without a selection, the whole image, as a DIB;
  // with alsoRaw also in the private format, which keeps the pixel format,
  // the palette and an alpha channel transparent outside the selection.
  // True when the DIB was placed.
  bool CopyToClipboard(bool alsoRaw = true);
  bool CopyWholeImageToClipboard(bool alsoRaw = true);
  // Copy, then fill the selection with the background colour (one undo
  // entry "SelCutToClip" with AutoUndo). False without a selection.
  bool SelCutToClip(bool alsoRaw = true);
  // Fills the whole image with the background colour (undo "Clear").
  void Clear();
  // Replaces the image by the clipboard's picture: the private format,
  // else PNG, else a DIB, else a picture file of another format. A block
  // that does not hold what it says leaves the image (and the undo list)
  // as it was. True when the image changed.
  //
  // The clipboard's picture comes from another program and is bounded as
  // a load is: its size is read from its header and checked against
  // DefaultResourceLimits (a picture file's against its load's limits)
  // before any pixel is decoded, and what it makes is charged to a budget
  // of those limits.
  bool PasteFromClipboard();
  // Pastes the clipboard's picture stretched into the selection (without
  // one: PasteFromClipboard); mergeAlpha narrows the selection by the
  // pasted alpha channel. True when the image changed.
  bool SelPasteFromClipStretch(bool mergeAlpha);
  // Why the last paste took no picture: the "too large" reason of a
  // picture past the limits, the reason the IO component gave for a
  // picture file it refused, a block that does not hold a picture
  // (damaged) or one the clipboard listed but did not hand over (file
  // access). None when it pasted, or when the clipboard held nothing.
  const TIEAbortReason& PasteRefusal() const { return pasteRefusal_; }
  // Why the last paste took only part of its picture file (a cut file: the
  // part read was pasted), as the reader gave it; none otherwise.
  const TIEAbortReason& PastePartReason() const { return pastePart_; }

  // --- settings and events ---
  bool AutoUndo = true;
  // With this set, a picture under 2 x 2 pixels gets no image entries
  // (named saves add none, SaveUndo only fires its event). A document
  // clears it: such a picture costs next to nothing to keep, and its edits
  // must be undoable like any other.
  bool SkipTinyUndo = true;
  bool AutoConvertFormat = true;
  TIELocation UndoLocation = ieInTempFile;
  TIEProgressEvent OnProgress;
  TNotifyEvent OnFinishWork;
  TIESaveUndoEvent OnSaveUndo;

 private:
  struct UndoEntry;
  using Store = std::vector<std::unique_ptr<UndoEntry>>;

  void RemoveViewListener();
  void ViewChange(TIEView* sender, bool destroying);
  void UseOwnWorkBitmap();
  // A snapshot of that kind, or nullptr when none is due; `failed` is set
  // when one was due and could not be taken. An image snapshot is copied
  // into `recycled` when given.
  std::unique_ptr<UndoEntry> TakeSnapshot(TIEUndoSource source, bool& failed, std::unique_ptr<TIEBitmap> recycled);
  bool SaveTo(Store& store, TIEUndoSource source);
  TIEUndoSave SaveNamedTo(Store& store, const std::string& caption, TIEUndoSource source, bool undoStore);
  // Appends the entry under a new identity, freeing the oldest entries
  // beyond the limit first.
  void Push(Store& store, std::unique_ptr<UndoEntry> entry);
  // The position (from the oldest) of the undo entry with that identity,
  // or -1.
  int64_t UndoIndexOf(TIEUndoEntryId id) const;
  bool Restore(UndoEntry& entry);
  bool TradeNewest(Store& from, Store& to, bool toUndo);

  TIEView* attachedView_ = nullptr;
  TImage* attachedTImage_ = nullptr;
  TBitmap* attachedSystemBitmap_ = nullptr;
  int32_t listenerHandle_ = -1;
  TColor background_ = 0;
  TIEBitmap* workBitmap_ = nullptr;
  std::unique_ptr<TIEBitmap> ownedWorkBitmap_;
  TIEAbortReason pasteRefusal_;
  TIEAbortReason pastePart_;
  int32_t undoLimit_ = 1;
  TIEUndoEntryId lastEntryId_ = 0;
  Store undo_;
  Store redo_;
};

// Rearranges the three bytes of every pixel of an ie24RGB bitmap: the
// first three characters of `order` (either case) name, for output bytes
// 0, 1, 2, the input byte that goes there: B = 0, G = 1, R = 2. An order of
// other characters or fewer than three leaves the bitmap unchanged.
void ReorderChannels(TIEBitmap& bitmap, const std::string& order, void* sender, const TIEProgressEvent& onProgress);

// --- clipboard ---

// The name of the private clipboard format, which carries a whole buffer
// in the raw record "TZIRERARAZED".
inline constexpr char kViruzIvRawFormatName[] = "VIRUZIV RAW FORMAT";
// The registered name under which other programs place PNG files.
inline constexpr char kPngClipboardFormatName[] = "PNG";
// The registered name under which the clipboard hands out a picture file
// another program placed in a format of its own (JPEG, GIF, TIFF, ...),
// whose format its content shows.
inline constexpr char kPictureFileClipboardFormatName[] = "PICTURE FILE";
// Loads a picture file held in memory into `bitmap` as the editor opens a
// file, its size checked from its header first: a PNG when `png`, else
// by its content. False when it is refused, with the reason in `reason`;
// true with a reason when it loaded only in part (the part read is in
// `bitmap`).
// The image IO sets it at start-up (the processing component cannot call
// the IO component itself); without it neither is pasted.
using TIEClipboardFileLoader =
    std::function<bool(std::span<const uint8_t> data, bool png, TIEBitmap& bitmap, TIEAbortReason& reason)>;
inline TIEClipboardFileLoader ClipboardFileLoader;
// Asked by the loader above as the file is read (from its progress): true
// stops the read, which is then refused as cancelled. The editor sets it
// for the time of a paste, so that its windows keep painting and Escape
// reaches it while a long read (a metafile drawn in the worker) goes on.
// May be empty.
inline std::function<bool()> ClipboardReadWait;
// True when the clipboard holds a picture PasteFromClipboard can take (the
// private format, PNG or a picture file when a loader is set, or a DIB).
bool IEClipboardHasPicture();
