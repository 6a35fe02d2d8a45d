#pragma once
// The filter host: runs one filter plug-in on a 32-bit bitmap. The plug-in
// itself runs in the helper program (a 32-bit Windows program under Wine),
// never in the editor's process: a plug-in that crashes or hangs cannot take
// a document down. To its caller the host behaves as if the plug-in ran
// inside `Execute`: the call is synchronous, the events fire on the
// caller's thread, and the caller's event loop is kept alive through OnWait.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/bitmap32.h"
#include "pluginhost/filterrecord.h"
#include "pluginhost/helperprocess.h"
#include "pluginhost/pspipl.h"

namespace lf {

class TSharedMapping;
class TWineWatch;

// A plug-in error code, with the fixed message of its code.
class EPhotoshopError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The host could not run the plug-in: no Wine, the helper died, the plug-in
// crashed, the picture is too large. The picture is unchanged.
class EFilterHostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using TColorServicesInfo = ColorServicesInfo;

class TPSFilterHost {
 public:
  TPSFilterHost();
  ~TPSFilterHost();
  TPSFilterHost(const TPSFilterHost&) = delete;
  TPSFilterHost& operator=(const TPSFilterHost&) = delete;

  bool DisplayOutput = false;
  bool ExecuteLastFilter = false;
  TByteMap* Mask = nullptr;  // not owned; the bitmap's size
  TColor32 ForeColor = 0xFFFFFFFF;
  TColor32 BackColor = 0xFF000000;
  // Not owned. A caller whose bitmap goes away during Execute sets this to
  // nullptr in one of the events: the run is then abandoned (the helper is
  // ended), Execute answers false and no bitmap is touched again.
  TBitmap32* Bitmap = nullptr;
  TBitmap32 OriginalBitmap;  // the caller copies the source into it before Execute

  std::function<void(TPSFilterHost& sender, int32_t done, int32_t total)> OnProgress;
  std::function<void(TPSFilterHost& sender, bool& abort)> OnTestAbort;
  std::function<void(TPSFilterHost& sender)> OnAdvanceState;
  std::function<void(TPSFilterHost& sender, TColorServicesInfo& info)> OnColorServices;
  // Called about every 20 ms while the host waits for the helper: the
  // caller keeps its event loop alive here (repaints, the Escape key).
  std::function<void()> OnWait;
  // While the helper starts (under Wine that takes from seconds to minutes,
  // and a new prefix longer): a text to show, about once a second from the
  // first second on, and "" once the start is over. OnTestAbort is asked
  // meanwhile as well: an abort ends the start and Wine's session with it
  // (LoadPlugin answers false, StartCancelled() true); a prefix that was
  // there stays as it is, one Lumaforge was making is made anew at the next
  // start.
  std::function<void(const std::string& text)> OnStatus;
  // A window of the plug-in (its dialog) opened (true), or the last one
  // closed (false). Seen whenever the plug-in opens it during Execute: in
  // its parameters call or in the filter call itself. The helper keeps
  // such a window in front of the editor's.
  std::function<void(TPSFilterHost& sender, bool open)> OnPluginDialog;

  // How the helper is started. Empty: the Windows helper under Wine, found
  // beside the program (or in the build), with the per-user Wine prefix.
  std::vector<std::string> HelperCommand;
  std::string WinePrefix;
  // How long a cancelled plug-in may take to stop before it is ended.
  int CancelGraceMs = 2000;
  // A helper that has not started is waited for while it (under Wine: the
  // Wine processes of its prefix) uses processor time, however long that
  // takes on a slow or loaded machine; it is given up once they have used
  // none for this long.
  int HelperStallMs = 3 * 60 * 1000;

  // Kept for the caller's sake only: the editor's window is a Linux window,
  // whose handle means nothing to a Windows module, so plug-ins get no
  // parent window (their dialogs are top-level windows).
  void SetParentWindow(uint32_t handle) { PlatformData = handle; }
  // False when the module or its entry routine could not be had; LoadError
  // then says why.
  bool LoadPlugin(const TPSPluginInfo& info);
  // Why the last LoadPlugin answered false, as a sentence for a message box
  // (the loader's reason, a missing entry routine, a helper that could not
  // start); "" after a successful load and after a cancelled start.
  const std::string& LoadError() const { return loadError_; }
  // The user ended the helper's start (through OnTestAbort).
  bool StartCancelled() const { return startCancelled_; }
  // Brings the plug-in's own windows (its dialog) to the front: the user
  // clicked into the editor, which the run holds, while the dialog is open.
  void RaisePluginWindows();
  void UnloadPlugin();
  // Runs the loaded filter on Bitmap: true when it ran, false when it was
  // cancelled (Bitmap is then restored from OriginalBitmap). Plug-in error
  // codes raise EPhotoshopError; host failures raise EFilterHostError; a
  // bitmap side above 32767 raises std::range_error.
  //
  // The parameters (and data slot) a plug-in left after a run that ran to
  // its end are kept with that plug-in (its module and entry point); a
  // cancelled or failed run keeps nothing. With ExecuteLastFilter the
  // loaded plug-in runs without its parameters call on its own kept
  // parameters, in this helper or a new one; a plug-in that has none kept
  // (or whose kept parameters only the helper that ended could use) shows
  // its dialog as on a first run.
  bool Execute();
  int16_t About();

  const TPSPluginInfo& PluginInfo() const { return pluginInfo_; }
  // The text a plug-in wrote into its error string in the last failed run.
  const std::string& LastErrorString() const { return lastErrorString_; }
  // Where the time of the last Execute went (milliseconds).
  struct TRunTimes {
    double HelperStart = 0;  // starting the helper (and loading the plug-in) for this run
    double Transfer = 0;     // the shared file, and the pictures copied in and out
    double HelperRun = 0;    // the helper's own time: block exchange and the plug-in
    double Plugin = 0;       // of which the plug-in's own code
    double Total = 0;
  };
  const TRunTimes& LastRunTimes() const { return times_; }
  // The name the shared mapping's file was made with; the name itself is
  // removed as soon as the helper has the file open ("" before the first run).
  const std::string& SharedFilePath() const { return sharedPath_; }
  // The size of the shared mapping (0 before the first run).
  uint64_t SharedSize() const;
  // The helper's process id (0 when none runs).
  int HelperPid() const;

  uint32_t PlatformData = 0;

 private:
  bool EnsureHelper();
  // Ended: the program ended (or talked nonsense) without saying hello:
  // under Wine, Wine or its prefix could not start it. Stalled: it neither
  // said hello nor used processor time for HelperStallMs.
  enum class THelperStart { Started, NotStarted, Ended, Stalled, Cancelled };
  THelperStart StartHelper(const THelperProcess::Config& config, const std::string& prefix, bool newPrefix);
  THelperStart WaitForHello(const std::string& prefix, bool newPrefix);
  std::string DefaultDataPrefix() const;
  void EnsureMapping(uint64_t size);
  void StoreBlock(const std::vector<uint8_t>& payload, uint64_t outputOffset, uint64_t outputSize);
  bool WaitFor(uint32_t type, std::vector<uint8_t>& payload, int timeoutMs);
  std::vector<std::string> DefaultCommand() const;
  std::string DefaultPrefix() const;

  std::unique_ptr<THelperProcess> helper_;
  // The watcher of the Wine session the helper runs in (none for a helper
  // not run by Wine).
  std::unique_ptr<TWineWatch> wineWatch_;
  std::unique_ptr<TSharedMapping> shared_;
  std::string loadError_;
  TPSPluginInfo pluginInfo_;
  bool loaded_ = false;
  std::string helperError_;
  std::string lastErrorString_;
  TRunTimes times_;
  std::string sharedPath_;
  bool startCancelled_ = false;
  // Which helper runs now (counts every start): a kept value that is no
  // handle belongs to the helper that gave it.
  uint64_t helperSerial_ = 0;
  struct TKeptParameters {
    helperproto::TSavedBlock Parameters, Data;
    uint64_t HelperSerial = 0;
  };
  // By plug-in: module path and entry point.
  std::map<std::string, TKeptParameters> kept_;
};

}  // namespace lf
