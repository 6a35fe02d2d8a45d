#pragma once
// TViruzIvIO: the component through which the rest of the system reads and
// writes image files. It works on one working bitmap (its own, an outside
// TIEBitmap, or the buffer of an attached view) and on the parameters
// object it owns, picks the codec by extension, by file type or by
// content, runs every load and save through one wrapper, reports progress
// and completion through events, and can square non-square pixels after a
// load.
//
// Outcome: Aborting is the one failure signal. After every load or save
// call OnFinishWork has fired (after progress 100), and Aborting tells
// whether it failed: a file that cannot be opened, no working bitmap, an
// unknown type, an unrecognised stream, a format whose codec is not
// available, or a damaged file. A failed load leaves Params.FileName empty
// and Params.FileType 0. A failed save leaves the old file untouched.
// Readers and writers (built-in and outside ones) report failure through
// the same channel: nothing they throw passes the component. Two
// exceptions do reach the caller of a call made on its own thread, after
// Aborting and OnFinishWork: EFOpenError when a file to load cannot be
// opened, EFCreateError when a file to save cannot be created.
//
// Background work: with AsyncMode set, on a component whose working bitmap
// belongs to a holder (a view or an outside TIEBitmap), every load and save
// (a video frame, a metafile import, a web address and an acquisition
// too) is handed to the component's one worker thread and the call returns at
// once (a loader that returns a page count returns -1). Calls handed over
// run one after another. What the worker reports reaches the calling
// (GUI) thread through the GUI queue (platform/guiqueue.h): OnProgress,
// OnFinishWork and the calls on the attached view run there, later, in
// order; the finish of every call handed over is posted, also when the
// call raised (that is then its failure). Until the finish arrives (or
// WaitThreads returns) the caller leaves the working bitmap, Params, the
// view's layers and a stream or buffer it handed over alone. Without a GUI
// queue the work runs on the calling thread. A synchronous call, an
// attachment change and the destructor first wait for a running worker; a
// class derived from this one waits (WaitThreads(false)) in its own
// destructor, since the worker runs its overrides.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imageio/acquireparams.h"
#include "imageio/formatregistry.h"
#include "imageio/iocodeccontext.h"
#include "imageio/ioparams.h"
#include "imageio/iothread.h"
#include "imageio/ioview.h"
#include "imageio/printlayout.h"
#include "imageio/viruzivioformats.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "platform/guiqueue.h"
#include "platform/metafile.h"
#include "platform/stream.h"

enum TIOPreviewsParamsItems : uint8_t { ioppDefaultLockPreview = 1, ioppApplyButton = 2 };
using TIOPreviewsParams = uint8_t;  // a set of TIOPreviewsParamsItems
enum TIEDialogsMeasureUnit : uint8_t { ieduInches, ieduCm, ieduSelectableDefInches, ieduSelectableDefCm };
enum TMsgLanguage : uint8_t {
  msSystem,
  msEnglish,
  msItalian,
  msGerman,
  msSpanish,
  msFrench,
  msPortuguese,
  msGreek,
  msRussian,
  msDutch,
  msSwedish,
  msPolish,
  msJapanese,
  msCzech,
  msFinnish,
  msFarsi,
  msChinese,
  msChineseTraditional,
  msDanish,
  msUser,
};

class TViruzIvIO;
class TIEPrintCanvas;
class TIEPrintPreviewSurface;
struct TIEPrinterMetrics;
class TVideoSession;
struct TIEPSContext;
struct TIEPDFContext;

using TIENotifyEvent = std::function<void(TViruzIvIO* sender)>;
using TIEDoPreviewsEvent = std::function<void(TViruzIvIO* sender, bool& handled)>;

// The format-parameters dialog belongs to the app, which sets this hook at
// start-up: it shows the pages (bits of TIEDialogPage) for the component's
// Params and answers whether the user accepted. Unset, DoPreviews answers
// false.
using TIEPreviewsDialogHook = std::function<bool(TViruzIvIO& io, uint16_t pages)>;
inline TIEPreviewsDialogHook PreviewsDialogHook;

class TViruzIvIO : public TViruzIvIOFormats {
 public:
  TViruzIvIO();
  virtual ~TViruzIvIO();
  TViruzIvIO(const TViruzIvIO&) = delete;
  TViruzIvIO& operator=(const TViruzIvIO&) = delete;

  // --- attachment ---
  // Attaches a view (its buffer becomes the working bitmap); nullptr
  // detaches and gives the component a new empty bitmap of its own.
  void SetAttachedViruzIv(TIEIOView* view);
  TIEIOView* GetAttachedViruzIv() const { return view_; }
  // Works on an outside buffer (not owned); nullptr while a view is
  // attached changes nothing, else it returns to an own empty bitmap.
  void SetAttachedIEBitmap(TIEBitmap* bitmap);
  // Makes `bitmap` the working bitmap, not owned (nullptr: an own one).
  void ReplaceIEBitmap(TIEBitmap* bitmap);
  TIEBitmap* GetIEBitmap() const { return WorkBitmap; }
  // True while the working bitmap is the component's own.
  bool OwnsWorkBitmap() const { return ownedWorkBitmap_ != nullptr; }
  // Works on the picture of a system image control, through an own working
  // bitmap that wraps it; nullptr frees the working bitmap's pixels.
  void SetAttachedTImage(TImage* image);
  TImage* GetAttachedTImage() const { return tImage_; }
  // Works on a system bitmap (not owned) through an own wrapping bitmap;
  // nullptr while a view or image control is attached changes nothing.
  // The owner may reshape the bitmap between calls: every load, save and
  // print takes its geometry afresh (PrepareWorkBitmap).
  void SetAttachedBitmap(TBitmap* bitmap);
  // The working bitmap's own system bitmap at ieTBitmap, else the attached
  // system bitmap.
  TBitmap* GetBitmap() const;
  // Called by the attached view when its buffer changes or it goes away.
  void ViewChanged(bool destroying);

  TColor GetBackground() const;
  void SetBackground(TColor color);
  void SetBWConversion(uint8_t value);

  // --- loading (the outcome is read from Aborting) ---
  virtual void LoadFromFile(const std::string& fileName);
  virtual void LoadFromFileAuto(const std::string& fileName);
  virtual void LoadFromFileFormat(const std::string& fileName, TIOFileType fileType);
  // In the background the buffer must stay valid until the finish event.
  virtual void LoadFromBuffer(const void* buffer, int64_t bufferSize, TIOFileType fileType);
  virtual void LoadFromStream(TStream& stream);
  virtual void LoadFromStreamFormat(TStream& stream, TIOFileType fileType);
  // Fetches an "http://" or "https://" address (through ProxyAddress when
  // it is set) and loads what came as an image stream, by content. Only a
  // complete reply with a 2xx status of at most URLMaxBytes is decoded;
  // everything else fails through Aborting with the reason in URLError. The
  // finish event fires once in every case, also when the transfer is
  // stopped by setting Aborting (from OnProgress, which reports the
  // percentage of an announced length). Redirects are followed five times
  // at most, to http and https only.
  virtual void LoadFromURL(const std::string& url);
  // --- acquisition from scanners and cameras (SANE devices) ---
  // Scans one picture from TWainParams.SelectedSource, with
  // TWainParams.Options set first, into the working bitmap, with the
  // scan's resolution as its DPI (squared by AdjustDPI when AutoAdjustDPI
  // is set). Source 0 (the scanner interface) and 1 (the camera interface)
  // both reach the SANE devices. True when a picture came. While another
  // acquisition of this component runs it returns false at once, without
  // the finish event; otherwise the finish event fires once, and a failure
  // sets Aborting with the reason in TWainParams.LastError. Setting
  // Aborting (from OnProgress) stops the scan. In the background it
  // returns true at once and scans on the worker; the outcome comes with
  // the finish event.
  virtual bool Acquire(uint8_t source = 0);
  // Lets the user choose the device through the app's
  // AcquireSourceDialogHook and keeps the choice in TWainParams.
  virtual bool SelectAcquireSource(uint8_t source = 0);
  // Called for each acquired picture: OnAcquireBitmap first; unless it took
  // the picture, the working bitmap takes a copy and `params` points at
  // Params for the acquirer to fill (size, samples, resolution); else
  // `params` is nullptr.
  virtual void HandleAcquiredBitmap(TIEBitmap& bitmap, TIOParamsVals*& params);
  // Marks that no acquisition is under way.
  virtual void ResetAcquireState();
  virtual void DoAcquireBitmap(TIEBitmap& bitmap, bool& handled);
  // --- saving ---
  virtual void SaveToFile(const std::string& fileName);
  virtual void SaveToStream(TStream& stream, TIOFileType fileType);
  // --- parameters only (no pixels) ---
  virtual void ParamsFromFile(const std::string& fileName);
  virtual void ParamsFromFileFormat(const std::string& fileName, TIOFileType fileType);
  virtual void ParamsFromStream(TStream& stream);
  virtual void ParamsFromStreamFormat(TStream& stream, TIOFileType fileType);

  // --- the published per-format interface ---
  // LoadFromFileTIFF, SaveToStreamPNG and the rest: TViruzIvIOFormats
  // (viruzivioformats.h).
  // The component's open multi-page PostScript (PDF) document, when one
  // is open: finished (trailer, page count; the whole PDF written) and
  // closed. The destructor closes both.
  void ClosePSFile();
  void ClosePDFFile();

  // --- video frames ---
  // One frame of a video file into the working bitmap, 24 bits a pixel.
  // Frame N is the frame shown N frame times after the start; a frame
  // index at or beyond the frame count, or without an open file, loads
  // nothing and sets Aborting.
  //
  // An AVI file (only AVI): opens it and returns its frame count (0, with
  // Aborting, when it cannot be read); Params.AVI_FrameCount, FileName and
  // FileType 0. A count the file does not state is estimated from its
  // duration and rate.
  int32_t OpenAVIFile(const std::string& fileName);
  // Frame `index` of the open AVI file, with AVI_FrameCount and
  // AVI_FrameDelayTime (milliseconds a frame, 0 without a rate); a damaged
  // frame sets Aborting. Ends with OnFinishWork.
  void LoadAVIFrame(int32_t index);
  void CloseAVIFile();
  // Any video file (the containers TIEVideoFile reads): opens it and returns its frame count;
  // 0 with Aborting when it cannot be read or its duration is 0 (the file
  // stays open then). Params.MediaFile_FrameCount, Width, Height,
  // FileName, FileType 0.
  int32_t OpenMediaFile(const std::string& fileName);
  // Frame `index` of the open video file (Params.ImageIndex and
  // MediaFile_FrameDelayTime set); Aborting tells whether it loaded. No
  // OnFinishWork.
  void LoadFromMediaFile(int32_t index);
  void CloseMediaFile();
  bool IsOpenMediaFile() const;
  // --- metafiles: Windows metafiles drawn by the installed player ---
  // Draws the graphic into the working bitmap (ie24RGB over the
  // background colour) at width x height pixels: a negative side follows
  // the other keeping the proportions, both negative keep the graphic's
  // own size, the larger side is held to 16000. With withAlpha the alpha
  // channel is the drawing's coverage. Params describe the drawn picture
  // (no file name). Aborting: a zero side, no working bitmap, a picture
  // without size, no player or no memory. No OnFinishWork.
  void LoadFromMetafile(TMetafile& graphic, int32_t width, int32_t height, bool withAlpha);
  // Reads a WMF or EMF file and draws it as LoadFromMetafile does, then
  // OnFinishWork (in the background, on the worker). A file that is not a
  // whole metafile sets Aborting.
  virtual void ImportMetafile(const std::string& fileName, int32_t width, int32_t height, bool withAlpha);
  // --- the views' own files (vector objects, layers, both) ---
  // The formats belong to views that this build does not have: the file
  // type is noted in Params and nothing is loaded. Aborting, the file name
  // and the events are left alone.
  void LoadFromFileVectorsAndLayers(const std::string& fileName, TIOFileType fileType);
  void LoadFromStreamVectorsAndLayers(TStream& stream, TIOFileType fileType);
  // --- the picture as source text ---
  // Writes fileName (replacing it): kind 0 a Pascal byte-array constant
  // and kind 1 a C array initialiser of the picture saved as fileType,
  // kind 2 that file as base64 lines, kind 3 the ie24RGB working bitmap
  // drawn with characters (dark "W" to white " "). The constant is named
  // after the file's base name. File errors raise EFCreateError.
  virtual void SaveToSourceFile(const std::string& fileName, TIOFileType fileType, int32_t kind);

  // Writes the current resolution into the JPEG markers' Photoshop
  // resolution resource.
  void UpdatePhotoshopResolution();
  // The load and save wrappers for any built-in type: what every per-format
  // method runs. A type whose codec is not available fails through
  // Aborting.
  void LoadFileOfType(const std::string& fileName, TIOFileType fileType);
  void LoadStreamOfType(TStream& stream, TIOFileType fileType);
  void SaveFileOfType(const std::string& fileName, TIOFileType fileType);
  void SaveStreamOfType(TStream& stream, TIOFileType fileType);

  // --- printing (viruzivio_print.cpp) ---
  // The working bitmap laid out on a page: margins, sizes and positions in
  // inches from the page's top-left corner (printlayout.h has the size
  // modes and alignments). Each answers the layout it printed; when it is
  // not Ok nothing was drawn and Message says why (also written to the
  // debug log): no picture, margins larger than the page, no printed size.
  // The caller opens and closes the print job.
  // On `canvas`, or on the page of the print job open on the application's
  // printer (PrinterCanvasHook) when it is nullptr; the canvas's own
  // resolution and page size.
  TIEPrintLayout PrintImage(TIEPrintCanvas* canvas, double marginLeft, double marginTop, double marginRight,
                            double marginBottom, uint8_t verticalPos, uint8_t horizontalPos, uint8_t size,
                            double specWidth, double specHeight, double gamma);
  // For a canvas of dpiX x dpiY covering pageWidth x pageHeight inches.
  TIEPrintLayout PrintImageEx(TIEPrintCanvas* canvas, double dpiX, double dpiY, double pageWidth, double pageHeight,
                              double marginLeft, double marginTop, double marginRight, double marginBottom,
                              uint8_t verticalPos, uint8_t horizontalPos, uint8_t size, double specWidth,
                              double specHeight, double gamma);
  // At the rectangle (x, y, width, height) in inches.
  TIEPrintLayout PrintImagePosEx(TIEPrintCanvas* canvas, double dpiX, double dpiY, double x, double y, double width,
                                 double height, double gamma);
  // The page preview of `printer` (the application's printer when nullptr)
  // in `bitmap`, no larger than maxBitmapWidth x maxBitmapHeight: the
  // white page scaled down, the picture laid out on it and the margin
  // frame. The answer is the picture's layout on the preview (not Ok, with
  // the page and frame still drawn, when the picture does not fit), or not
  // Ok with nothing drawn when there is no printer or no room.
  TIEPrintLayout PreviewPrintImage(TIEPrintPreviewSurface& bitmap, int32_t maxBitmapWidth, int32_t maxBitmapHeight,
                                   const TIEPrinterMetrics* printer, double marginLeft, double marginTop,
                                   double marginRight, double marginBottom, uint8_t verticalPos, uint8_t horizontalPos,
                                   uint8_t size, double specWidth, double specHeight, double gamma);
  // Runs the print dialog (kind 0, with preview) or the print-preview
  // dialog (kind 1) of the app (PrintPreviewDialogHook) on the working
  // bitmap; true when it closes with OK. False without a dialog when there
  // is no picture, the picture is less than 2 pixels wide and less than 2
  // high, the kind is another or the app has no dialogs.
  bool DoPrintPreviewDialog(uint8_t dialogKind, const std::string& taskName, bool flag, const std::string& caption);

  // --- services of the per-format methods ---
  // False without a working bitmap; true when `allowed` (a set of
  // TIEPixelFormat bits) is empty or holds the working bitmap's format.
  bool PrepareWorkBitmap(uint16_t allowed = 0);
  // Resolutions below 2 become the process-wide defaults.
  void ApplyDefaultDPI();
  // Stretches the working bitmap so that its pixels are square when the
  // horizontal and vertical resolutions differ. Refused (nothing changes)
  // when the new size is beyond the image buffer's limit or cannot be had.
  void AdjustDPI();
  // Refreshes the attached holder after its pixels changed.
  void UpdateAttached();
  virtual void DoProgress(void* sender, int32_t per);
  // Progress 100, then OnFinishWork.
  virtual void DoFinishWork();
  // The format-parameters dialog for the pages (TIEDialogPage bits): first
  // OnDoPreviews, then the app's PreviewsDialogHook.
  virtual bool DoPreviews(uint16_t pages);
  // A progress record bound to this component: DoProgress, this as
  // sender, Aborting as the abort flag.
  TIOProgressRecord MakeProgressRecord();

  // --- the worker thread ---
  // The start of every load and save: when the call is to run in the
  // background (AsyncMode, a working bitmap of a holder, a GUI queue, not
  // already on the worker), hands `again` (the same operation with the
  // same arguments, copied) to the worker and answers true; the caller
  // then returns at once. Otherwise waits for a running worker and answers
  // false: the caller does the work itself.
  bool HandOff(std::function<void()> again);
  // True on this component's worker thread.
  bool InIOThread() const { return thread_.InThread(); }
  // Blocks until the calls handed to the worker have run. With abort,
  // Aborting is raised at once and again at every progress report of the
  // worker (so codecs stop at their next check), and calls still waiting
  // are not started: each finishes at once as failed. It does not run the
  // GUI thread's events: what the worker posted arrives after it returns.
  void WaitThreads(bool abort);
  // Runs `call` on the attached view: at once on the calling thread; from
  // the worker on the GUI thread, after the call's work is done (just
  // before its finish event), and then only while a view is attached.
  void CallView(std::function<void(TIEIOView&)> call);

  // --- fields ---
  // The working bitmap; the component's own (OwnsWorkBitmap) or one it
  // works on without owning it.
  TIEBitmap* WorkBitmap = nullptr;
  std::unique_ptr<TIOParamsVals> Params;
  std::atomic<bool> Aborting{false};
  // Why the last call aborted (codecs give it through the progress record;
  // no kind means damage or a format not read), or, with Aborting clear,
  // what is wrong with a picture that still loaded (a cut file). Cleared
  // when a load or save starts.
  TIEAbortReason AbortReason;
  TColor Background = 0;  // used while no view is attached
  TMsgLanguage MsgLanguage = msSystem;
  TIOPreviewsParams PreviewsParams = 0;
  bool SimplifiedParamsDialogs = true;
  bool StreamHeaders = false;
  TIEDialogsMeasureUnit DialogsMeasureUnit = ieduInches;
  bool AutoAdjustDPI = false;
  bool FilteredAdjustDPI = false;
  bool AsyncMode = false;  // loads and saves run on the worker thread (above)
  uint8_t BWConversion = 1;
  bool ResetPrinterOnDialog = true;
  // The filter of a print smaller than the picture's pixels; rfNone prints
  // every size unfiltered.
  TResampleFilter PrintingFilter = rfFastLinear;
  TIOPrintPreviewParams PrintPreviewParams;  // the print dialogs' settings
  // The proxy of LoadFromURL; an empty address means a direct connection.
  // The password is handed to the transfer only: it never reaches a
  // message or the debug log.
  std::string ProxyAddress;
  std::string ProxyUser;
  std::string ProxyPassword;
  int64_t URLMaxBytes = int64_t(512) << 20;  // the largest resource LoadFromURL takes
  std::string URLError;                      // why the last LoadFromURL failed, else empty
  TIETWainParams TWainParams;                // the device and options of Acquire
  TIEAcquireBitmapEvent OnAcquireBitmap;
  TIEProgressEvent OnProgress;
  TIENotifyEvent OnFinishWork;
  TIEDoPreviewsEvent OnDoPreviews;

 private:
  friend class TViruzIvIOFormats;
  class ParamsLink;

  // A new empty working bitmap of the component's own.
  void NewOwnBitmap();
  // Works on `bitmap` without owning it; the own bitmap, if any, goes.
  void UseOutsideBitmap(TIEBitmap* bitmap);
  void DetachView();
  // Marks the last load as having claimed no file.
  void ForgetFile();
  // The system's words at the end of a file error, for AbortReason.
  static std::string SystemErrorText(const std::exception& e);
  // The one end of every load (load) and save: runs body, then sets
  // Aborting when body threw, forgets the claimed file after a failed load,
  // and fires OnFinishWork. Only the file errors that the header promises
  // to the caller (EFOpenError, EFCreateError) are raised again, after
  // finishing; any other exception is a failure through Aborting.
  void RunJob(bool load, const std::function<void()>& body);
  // The resource budget of one load from the parameters' limits; a refusal
  // aborts this component with the reason (imagemodel/ieresources.h).
  std::shared_ptr<TIEResourceBudget> NewLoadBudget();
  // The common tail of both load wrappers: the reader and the steps after it.
  void RunReader(const TIECodec& codec, TStream& stream, const std::string& fileName, bool fromFile);
  void LoadRawPixels(TStream& stream);
  void RunWriter(const TIECodec& codec, TStream& stream);
  // What a codec's reader or writer sees of the component now
  // (iocodeccontext.h); after the call the component takes back what the
  // codec changed.
  TIOCodecContext MakeCodecContext();
  void TakeCodecContext(const TIOCodecContext& context);
  // Aborting := true and OnFinishWork: a dispatcher failure before any job.
  void FailAndFinish();
  // FailAndFinish of a load whose bytes no reader recognises, with that as
  // its reason (for a named file that cannot be read, the system's words).
  void FailUnrecognised(const std::string& fileName);
  // The reason of a load of a type without a reader now: a format only
  // written says so.
  void RefuseUnread(TIOFileType fileType);
  // A load by name whose extension a format claims: that format's reader
  // first, then the content's if the file is of another format.
  void LoadByExtension(const TIEFileFormatInfo& row, const std::string& fileName);
  // The outside (registered) formats.
  void LoadOutsideFile(const TIEFileFormatInfo& row, const std::string& fileName);
  void LoadOutsideStream(const TIEFileFormatInfo& row, TStream& stream);
  // The stream loader of a recognised or given type.
  void LoadStreamByRow(TStream& stream, TIOFileType fileType);
  void SaveOutside(const TIEFileFormatInfo& row, TStream* stream, const std::string& fileName);
  // The reader of a type in its parameters-only mode; false when there is
  // none.
  bool ReadParamsOnly(TIOFileType fileType, TStream& stream);
  // OpenAVIFile, raising the open error of a file that cannot be opened;
  // LoadAVIFrame's work without the finish.
  // `firstFrame`: the frame read next (-1 for none), which the session
  // may read along with the open.
  int32_t OpenAVIFrom(const std::string& fileName, int64_t firstFrame = -1);
  void ReadAVIFrame(int32_t index);
  // LoadFromFile of an AVI name: frame Params.ImageIndex, then closed.
  void LoadAVIByName(const std::string& fileName);

  // Acquire without its guard and finish: the device, the scan, the hand-over.
  bool AcquireFromDevice(uint8_t source);

  std::unique_ptr<ParamsLink> paramsLink_;
  // The working bitmap while it is the component's own, else nullptr.
  std::unique_ptr<TIEBitmap> ownedWorkBitmap_;
  std::atomic<int32_t> acquireState_{0};  // 0: no acquisition under way
  // On the worker: the Acquire it is about to run was claimed when it was
  // handed over.
  bool acquireHandedOver_ = false;
  TIEIOView* view_ = nullptr;
  int32_t viewRegistration_ = -1;
  TImage* tImage_ = nullptr;
  TBitmap* attachedBitmap_ = nullptr;
  // True while a reader runs for a file method, while a writer runs for a
  // stream method.
  bool loadingFromFile_ = false;
  bool savingToStream_ = false;
  // While LoadByExtension tries the extension's reader, a failed load's
  // finish is held back (finishHeld_) until the content has had its turn.
  bool holdFailedFinish_ = false;
  bool finishHeld_ = false;
  // Whether the reader running now takes a stream header: -1 a stream load
  // with StreamHeaders; else the choice given to InternalLoadTIFF and
  // InternalLoadPCX.
  int8_t useHeader_ = -1;
  // The multi-page documents ClosePSFile and ClosePDFFile finish, with
  // the streams they are written to.
  std::unique_ptr<TIEPSContext> psContext_;
  std::unique_ptr<TStream> psStream_;
  std::unique_ptr<TIEPDFContext> pdfContext_;
  std::unique_ptr<TStream> pdfStream_;
  // The stream load of a type on the calling thread (no hand-off).
  void RunStreamLoad(TStream& stream, TIOFileType fileType);
  std::unique_ptr<TVideoSession> aviFile_;
  std::unique_ptr<TVideoSession> mediaFile_;
  double mediaFrameTime_ = 0;  // milliseconds a frame of the open video file

  // The view takes the resolution of the loaded picture.
  void PassDpiToView();
  // On the worker: posts the view calls held back.
  void PostViewCalls();
  // Posts to the GUI thread; the queue is made on the first hand-off.
  void PostToGui(std::function<void()> call);
  std::unique_ptr<TGuiQueue> guiQueue_;
  // Set while WaitThreads(true) waits; read by the worker.
  std::atomic<bool> abortWait_{false};
  // The worker's view of the call it runs: the view's background taken
  // when it was handed over (the view is not asked from the worker), the
  // view calls held back until its finish, whether that was posted, and
  // the last percent posted.
  TColor jobBackground_ = 0;
  std::vector<std::function<void()>> jobViewCalls_;
  bool jobFinished_ = false;
  int32_t jobPercent_ = -1;
  // Last, so that it is the first to go: nothing above is used by a
  // worker that outlives it.
  TIEIOThread thread_;
};

// DescribeAbortReason (iocodeccontext.h) of the component's last failure.
std::string DescribeAbortReason(const TViruzIvIO& io, bool saving);

// The rule of AdjustDPI applied to any bitmap: a new bitmap with square
// pixels (the caller owns it) and Params's resolutions and size updated
// through their setters; nullptr when nothing changes or the new size is
// refused. The alpha channel is left alone.
std::unique_ptr<TIEBitmap> AdjustBitmapDPI(TIEBitmap& bitmap, TIOParamsVals& params, bool filtered);
