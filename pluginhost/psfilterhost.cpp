#include "pluginhost/psfilterhost.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "pluginhost/blockexchange.h"
#include "pluginhost/filterrun.h"
#include "pluginhost/helpercommand.h"
#include "pluginhost/helperprocess.h"
#include "pluginhost/helperprotocol.h"
#include "platform/programfile.h"
#include "platform/sharedmapping.h"
#include "pluginhost/wineenv.h"
#include "pluginhost/wineprefix.h"
#include "pluginhost/winewatch.h"
#include "pluginhost/winewatch/winesession.h"

#ifndef LF_DEFAULT_PLUGIN_HELPER
#define LF_DEFAULT_PLUGIN_HELPER ""
#endif

namespace lf {

namespace proto = helperproto;
namespace fs = std::filesystem;

namespace {

constexpr const char* kHelperName = "lumaforge-pluginhelper.exe";
// Loading a plug-in and mapping the picture are quick once the helper runs;
// a helper that does not answer them in this long is ended.
constexpr int kAnswerTimeoutMs = 10 * 60 * 1000;
// How often a run asks the helper whether the plug-in has a window open.
constexpr int kWatchEveryMs = 200;
// How long the end of a Wine session that was asked to end is waited for
// before another start (it takes a moment; its watcher ends what will not
// go by itself within seconds).
constexpr int kSessionEndMs = 15000;

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string Hex(uint32_t v) {
  char text[8];
  auto [end, ec] = std::to_chars(text, text + sizeof text, v, 16);
  std::string digits(text, end);
  for (char& c : digits) c = char(std::toupper(static_cast<unsigned char>(c)));
  return std::string(8 - std::min<size_t>(8, digits.size()), '0') + digits;
}

// "45 s", "3 min 20 s", "12 min".
std::string Duration(double seconds) {
  const long s = std::lround(std::max(0.0, seconds));
  if (s < 60) return std::to_string(s) + " s";
  if (s < 600 && s % 60) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string((s + 30) / 60) + " min";
}

// What the user can do about a prefix that is not ours and that Wine ends
// in: it is never moved or removed, so they choose.
std::string NotOursText(const std::string& prefix) {
  std::error_code ec;
  const fs::path link = fs::read_symlink(prefix, ec);
  const std::string what =
      ec ? "The Wine prefix " + prefix : "The Wine prefix " + prefix + " (a link to " + link.string() + ")";
  const std::string choices =
      "repair it with Wine's own tools, move it away (Lumaforge then makes a new prefix "
      "of its own there), or point LUMAFORGE_WINEPREFIX at a folder that does not exist "
      "yet (Lumaforge makes its prefix there).";
  // A link to a prefix we made: the prefix is ours, the way to it is not
  // (a link may lead elsewhere another time).
  if (!ec) {
    const fs::path folder = fs::canonical(prefix, ec);
    if (!ec && PrefixIsOurs(folder, {}))
      return what + " is a link, and Lumaforge never makes a prefix reached through a link anew, so it is " +
             "left as it is. To run filter plug-ins, point LUMAFORGE_WINEPREFIX at the folder itself (" +
             folder.string() + "), " + choices;
  }
  return what + " was not made by Lumaforge, so it is left as it is. To run filter plug-ins, " + choices;
}

TPixelView ViewOf(TBitmap32& bitmap) {
  return {reinterpret_cast<uint8_t*>(bitmap.Bits()), bitmap.Width(), bitmap.Height(), size_t(bitmap.Width()) * 4};
}

}  // namespace

TPSFilterHost::TPSFilterHost() = default;
TPSFilterHost::~TPSFilterHost() {
  // The helper is asked to quit first; its Wine session ends after it.
  helper_.reset();
  wineWatch_.reset();
}

int TPSFilterHost::HelperPid() const { return helper_ && helper_->Running() ? int(helper_->Pid()) : 0; }
uint64_t TPSFilterHost::SharedSize() const { return shared_ ? shared_->Size() : 0; }

std::string TPSFilterHost::DefaultDataPrefix() const {
  const std::string data = EnvOr("XDG_DATA_HOME", EnvOr("HOME", "/tmp") + "/.local/share");
  return data + "/lumaforge/wine";
}

std::string TPSFilterHost::DefaultPrefix() const {
  if (const char* p = std::getenv("LUMAFORGE_WINEPREFIX"); p && *p) return p;
  return DefaultDataPrefix();
}

std::vector<std::string> TPSFilterHost::DefaultCommand() const { return DefaultHelperCommand(); }

std::vector<std::string> DefaultHelperCommand() {
  std::string helper = EnvOr("LUMAFORGE_PLUGIN_HELPER", "");
  if (helper.empty()) helper = ProgramFile(kHelperName, LF_DEFAULT_PLUGIN_HELPER);
  if (helper.size() > 4 && helper.compare(helper.size() - 4, 4, ".exe") == 0) return {"wine", helper};
  return {helper};
}

bool TPSFilterHost::EnsureHelper() {
  startCancelled_ = false;
  // A helper that ended since its last run (killed, or gone with the
  // machine's memory) is replaced.
  if (helper_ && helper_->Alive()) return true;
  shared_.reset();  // a new helper maps a new file
  helper_ = std::make_unique<THelperProcess>();
  THelperProcess::Config config;
  config.Argv = HelperCommand.empty() ? DefaultCommand() : HelperCommand;
  if (config.Argv.empty() || config.Argv.back().empty()) {
    helperError_ = "The filter plug-in helper program was not found.";
    return false;
  }
  if (config.Argv.front() != "wine") return StartHelper(config, {}, false) == THelperStart::Started;

  // One path of the folder for Wine, the mark, the copies set aside, the
  // messages and the prefix's processes: the folder the file system
  // reaches, as Wine reaches it ("wine/", as shell completion writes it,
  // is "wine"; "k/lnk/../p" is the p beside where lnk leads).
  const std::string named = WinePrefix.empty() ? DefaultPrefix() : WinePrefix;
  const std::string prefix = PlainPrefixPath(named).string();
  if (prefix.empty()) {
    helperError_ = "The Wine prefix " + named +
                   " is a relative path, and the folder Lumaforge was started in is gone. Set "
                   "LUMAFORGE_WINEPREFIX to a full path (one that starts with /).";
    return false;
  }
  config.Env = {{"WINEPREFIX", prefix}, {"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
  for (auto& v : WineEnvironment()) config.Env.push_back(std::move(v));
  std::error_code ec;
  // A prefix that Wine makes in a folder we made is ours. A folder Wine
  // cannot use is said at once: Wine says so only to its standard error,
  // after a start that can take minutes.
  if (const std::string why = PrepareWinePrefixFolder(prefix); !why.empty()) {
    helperError_ = "Filter plug-ins cannot run: the Wine prefix " + prefix + " cannot be used (" + why +
                   "). Make it a folder of your own that you can write in, or point LUMAFORGE_WINEPREFIX at "
                   "another one (a folder that does not exist yet: Lumaforge makes its prefix there).";
    return false;
  }
  // The session this host starts ends with the editor, and with a start
  // that is cancelled or given up; one ended before is over before another
  // starts (its processes would take the new one's wineserver with them).
  if (wineWatch_ && (wineWatch_->Prefix() != prefix || !wineWatch_->Running())) wineWatch_.reset();
  if (wineWatch_) wineWatch_->WaitForEnd(kSessionEndMs, OnWait);
  if (!wineWatch_) {
    auto watch = std::make_unique<TWineWatch>();
    std::string why;
    if (watch->Start(prefix, why))
      wineWatch_ = std::move(watch);
    else  // plug-ins still run; only a Wine session cut off by the editor's end may stay behind
      std::fprintf(stderr, "lumaforge: the Wine session's watcher could not be started (%s)\n", why.c_str());
  }
  if (wineWatch_) config.Env.push_back(wineWatch_->Environment());
  // A prefix of ours whose making was cut off (the editor ended, or the
  // start was cancelled, while Wine made it) is made anew, like one Wine
  // ends in; not while a session still runs in it (another editor making
  // it now).
  if (PrefixBeingMade(prefix, DefaultDataPrefix()) && WineProcesses(prefix).empty()) {
    std::string why;
    if (SetPrefixAside(prefix, why).empty() || !MakeOurPrefixFolder(prefix)) {
      helperError_ = "Filter plug-ins cannot run: the Wine prefix " + prefix +
                     " was not finished when Lumaforge last made it, and it could not be made anew" +
                     (why.empty() ? std::string(".") : ": " + why + ".");
      return false;
    }
  }
  const bool existed = fs::exists(fs::path(prefix) / "system.reg", ec);
  const THelperStart first = StartHelper(config, prefix, !existed);
  if (first == THelperStart::Started) {
    RemoveSetAsidePrefixes(prefix);  // a prefix works: the copy set aside before is not needed
    return true;
  }
  if (first != THelperStart::Ended || !existed) return false;

  // Wine ended without starting the helper in a prefix that is there: a
  // prefix made while Wine could not start (or damaged since) looks
  // complete and is not. Ours is made anew; the old one is set aside, and
  // put back when the helper does not start in a new one either (then the
  // prefix was not the cause). A prefix we did not make stays as it is.
  const std::string firstError = helperError_;
  if (!PrefixIsOurs(prefix, DefaultDataPrefix())) {
    helperError_ = firstError + " " + NotOursText(prefix);
    return false;
  }
  // Its session (a wineserver, services Wine started) goes first: it would
  // write into the copy set aside.
  if (wineWatch_) wineWatch_->WaitForEnd(kSessionEndMs, OnWait);
  std::string why;
  const fs::path copy = SetPrefixAside(prefix, why);
  if (copy.empty()) {
    helperError_ = firstError + " The Wine prefix " + prefix + " could not be made anew: " + why + ".";
    return false;
  }
  MakeOurPrefixFolder(prefix);
  const THelperStart second = StartHelper(config, prefix, true);
  if (second == THelperStart::Started) {
    RemoveSetAsidePrefixes(prefix);
    return true;
  }
  // A new prefix that was stopped or stalled while Wine made it keeps its
  // mark and is made anew at the next start; the copy goes once a prefix
  // works.
  if (second == THelperStart::Ended) {
    PutPrefixBack(copy, prefix);
    helperError_ = firstError;
  }
  return false;
}

TPSFilterHost::THelperStart TPSFilterHost::StartHelper(const THelperProcess::Config& config, const std::string& prefix,
                                                       bool newPrefix) {
  const bool underWine = !config.Argv.empty() && config.Argv.front() == "wine";
  // A new prefix of ours is marked until the helper has started in it: a
  // start cut off meanwhile, at any moment, leaves a prefix that is made
  // anew.
  const bool marked = underWine && newPrefix && PrefixIsOurs(prefix, DefaultDataPrefix());
  if (marked) MarkPrefixBeingMade(prefix);
  std::string error;
  if (!helper_->Start(config, error)) {
    helperError_ = underWine ? "Filter plug-ins run under Wine, and Wine could not be started (" + error +
                                   "). Install Wine (scripts/install-deps.sh) and try again."
                             : "The filter plug-in helper could not be started (" + error + ").";
    return THelperStart::NotStarted;
  }
  ++helperSerial_;
  if (underWine && wineWatch_) wineWatch_->Helper(helper_->Pid());
  const THelperStart started = WaitForHello(underWine ? prefix : std::string(), newPrefix);
  if (started == THelperStart::Started) {
    helperError_.clear();
    if (marked) MarkPrefixMade(prefix);
  } else if (underWine && wineWatch_) {
    // Cancelled, given up or ended: nothing of the session is kept.
    wineWatch_->EndSession();
  }
  return started;
}

// Waits for the helper's hello for as long as it (under Wine: the Wine
// processes of the prefix) keeps using processor time: a first start under
// emulation on a loaded machine takes many minutes, and is no fault.
TPSFilterHost::THelperStart TPSFilterHost::WaitForHello(const std::string& prefix, bool newPrefix) {
  using Clock = std::chrono::steady_clock;
  const bool underWine = !prefix.empty();
  const std::string who = underWine ? "Wine" : "the helper";
  const int pid = int(helper_->Pid());
  auto sample = [&] { return underWine ? WineProcessTimes(prefix) : ProcessTimes(pid); };
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const auto begin = Clock::now();
  auto lastBusy = begin, lastSample = begin, lastPoll = begin;
  TStartLoad load;
  load.Sample(sample());
  bool shown = false;
  auto status = [&](const std::string& text) {
    if (!OnStatus) return;
    shown = !text.empty();
    OnStatus(text);
  };
  auto fail = [&](THelperStart how, const std::string& text) {
    if (shown) status({});
    helperError_ = text;
    return how;
  };
  for (;;) {
    THelperMessage m;
    const auto wait = helper_->Receive(m, 20);
    const double elapsed = seconds(Clock::now() - begin);
    if (wait == THelperProcess::Wait::Message && m.Type == proto::kHello) {
      if (shown) status({});
      proto::Reader rd(m.Payload);
      const uint32_t magic = rd.U32(), version = rd.U32();
      if (magic == proto::kHelloMagic && version == proto::kVersion) return THelperStart::Started;
      helper_->Kill();
      // Another build of the helper: a new prefix would not change that.
      if (magic == proto::kHelloMagic)
        return fail(THelperStart::NotStarted, "The filter plug-in helper does not match this program.");
      return fail(THelperStart::Ended, "The filter plug-in helper did not start" +
                                           std::string(underWine ? " under Wine" : "") +
                                           ": what answered was not the helper.");
    }
    if (wait == THelperProcess::Wait::Closed || (wait == THelperProcess::Wait::Message && m.Type == proto::kFault)) {
      const std::string how = helper_->Reap(2000);
      std::string text = "The filter plug-in helper did not start" + std::string(underWine ? " under Wine" : "") +
                         ": " + who + " ended after " + Duration(elapsed) + (how.empty() ? "" : " (" + how + ")");
      if (!underWine) return fail(THelperStart::Ended, text + ".");
      // Wine's own words, and how 32-bit programs run here only where they
      // may be the cause: not where Wine names its prefix.
      const std::string reason = WineEndingReason(helper_->ErrorOutput());
      text += reason.empty() ? "." : ", saying \"" + reason + "\".";
      if (reason.find(prefix) == std::string::npos) {
        const std::string runner = ThirtyTwoBitRunner();
        text += runner.empty() ? " Check that Wine can run 32-bit Windows programs (packages wine32 and wine)."
                               : " This machine runs 32-bit programs (Wine's among them) through " + runner + ".";
      }
      return fail(THelperStart::Ended, text);
    }
    if (OnWait) OnWait();
    const auto now = Clock::now();
    if (now - lastPoll >= std::chrono::milliseconds(100)) {
      lastPoll = now;
      bool abort = false;
      if (OnTestAbort) OnTestAbort(*this, abort);
      if (abort) {
        helper_->Kill();
        startCancelled_ = true;
        return fail(THelperStart::Cancelled, {});
      }
    }
    if (now - lastSample < std::chrono::seconds(1)) continue;
    lastSample = now;
    if (load.Sample(sample())) lastBusy = now;
    if (now - lastBusy > std::chrono::milliseconds(HelperStallMs)) {
      helper_->Kill();
      return fail(THelperStart::Stalled, "The filter plug-in helper did not start" +
                                             std::string(underWine ? " under Wine" : "") + ": " + who + " used " +
                                             Duration(load.Seconds()) + " of processor time in " +
                                             Duration(seconds(lastBusy - begin)) + ", then none for " +
                                             Duration(seconds(now - lastBusy)) + ".");
    }
    std::string text = underWine
                           ? (newPrefix ? "Setting up Wine for filter plug-ins. The first start takes a few minutes."
                                        : "Starting Wine for filter plug-ins.")
                           : "Starting the filter plug-in helper.";
    text +=
        "\nWaiting " + Duration(elapsed) + "; " + who + " has used " + Duration(load.Seconds()) + " of processor time.";
    status(text);
  }
}

bool TPSFilterHost::WaitFor(uint32_t type, std::vector<uint8_t>& payload, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (;;) {
    THelperMessage m;
    const auto wait = helper_->Receive(m, 20);
    if (wait == THelperProcess::Wait::Closed) return false;
    if (wait == THelperProcess::Wait::Message) {
      if (m.Type == type) {
        payload = std::move(m.Payload);
        return true;
      }
      if (m.Type == proto::kFault) return false;
      continue;
    }
    if (OnWait) OnWait();
    if (timeoutMs >= 0 && Clock::now() - start > std::chrono::milliseconds(timeoutMs)) return false;
  }
}

bool TPSFilterHost::LoadPlugin(const TPSPluginInfo& info) {
  pluginInfo_ = info;
  loaded_ = false;
  loadError_.clear();
  proto::Writer w;
  w.Str(info.FileName).Str(info.EntryPoint);
  std::vector<uint8_t> reply;
  for (int attempt = 0;; ++attempt) {
    const uint64_t serial = helperSerial_;
    if (!EnsureHelper()) {
      loadError_ = helperError_;
      return false;
    }
    if (helper_->Send(proto::kLoad, w) && WaitFor(proto::kLoaded, reply, kAnswerTimeoutMs)) break;
    helper_->Kill();
    // A helper kept from an earlier run may have ended just before it was
    // asked (killed, or its memory taken): a new one is asked once more.
    if (attempt == 0 && serial == helperSerial_) continue;
    helperError_ = "The filter plug-in helper stopped while loading the plug-in.";
    loadError_ = helperError_;
    return false;
  }
  proto::Reader rd(reply);
  loaded_ = rd.U8() == 1;
  if (!loaded_) {
    const std::string why = rd.Str();
    const std::string file = fs::path(info.FileName).filename().string();
    loadError_ = "The filter plug-in " + (info.Name.empty() ? file : info.Name + " (" + file + ")") +
                 " could not be loaded" + (why.empty() ? std::string(".") : ": " + why + ".");
  }
  return loaded_;
}

void TPSFilterHost::EnsureMapping(uint64_t size) {
  if (shared_ && shared_->Size() >= size) return;
  shared_.reset();  // the helper lets go of the old one when it maps the new one
  auto mapping = std::make_unique<TSharedMapping>();
  std::string error;
  if (!mapping->Create(size, error)) throw EFilterHostError("The filter plug-in host " + error + ".");
  sharedPath_ = mapping->Path();
  proto::Writer w;
  w.Str(mapping->Path()).U32(uint32_t(mapping->Size())).U32(uint32_t(mapping->Size() >> 32));
  std::vector<uint8_t> reply;
  const bool answered = helper_->Send(proto::kMap, w) && WaitFor(proto::kMapped, reply, kAnswerTimeoutMs);
  // Both sides have it open (or the helper never will): the name goes.
  mapping->Unlink();
  proto::Reader rd(reply);
  if (!answered || rd.U8() != 1) {
    const std::string why = rd.Str();
    helper_->Kill();
    throw EFilterHostError("The filter plug-in host could not share the picture with its helper" +
                           (why.empty() ? std::string(".") : " (" + why + ")."));
  }
  shared_ = std::move(mapping);
}

// Writes one output block of the shared mapping into Bitmap. The block's
// description comes from the helper, where plug-in code runs: it is checked
// so that every byte read lies inside the output area.
void TPSFilterHost::StoreBlock(const std::vector<uint8_t>& payload, uint64_t outputOffset, uint64_t outputSize) {
  proto::Reader rd(payload);
  proto::TOutputBlock b;
  auto fits16 = [](int32_t v) { return v >= INT16_MIN && v <= INT16_MAX; };
  if (!proto::Decode(rd, b) || !fits16(b.Top) || !fits16(b.Left) || !fits16(b.Bottom) || !fits16(b.Right) ||
      b.LoPlane < 0 || b.HiPlane > 3 || b.HiPlane < b.LoPlane || b.PreDummies < 0 || b.RowBytes < 0 ||
      int64_t(b.ColumnBytes) < int64_t(b.PreDummies) + (b.HiPlane - b.LoPlane + 1))
    throw EFilterHostError("The filter plug-in host sent a malformed output block.");
  TBlockLayout layout;
  layout.Rect = {int16_t(b.Top), int16_t(b.Left), int16_t(b.Bottom), int16_t(b.Right)};
  layout.RowBytes = b.RowBytes;
  layout.ColumnBytes = b.ColumnBytes;
  layout.LoPlane = b.LoPlane;
  layout.HiPlane = b.HiPlane;
  layout.PreDummies = b.PreDummies;
  const LfRect16 clip = IntersectRect16(layout.Rect, LfRect16{0, 0, int16_t(std::min(Bitmap->Height(), 32767)),
                                                              int16_t(std::min(Bitmap->Width(), 32767))});
  if (Rect16Empty(clip)) return;
  // The first and the last byte StoreOutput reads.
  const int64_t first = int64_t(b.Offset) + int64_t(clip.top - b.Top) * b.RowBytes +
                        int64_t(clip.left - b.Left) * b.ColumnBytes + b.PreDummies;
  const int64_t last = first + int64_t(clip.bottom - 1 - clip.top) * b.RowBytes +
                       int64_t(clip.right - 1 - clip.left) * b.ColumnBytes + (b.HiPlane - b.LoPlane);
  if (first < int64_t(outputOffset) || last >= int64_t(outputOffset + outputSize))
    throw EFilterHostError("The filter plug-in host sent an output block outside the shared memory.");
  layout.Data = shared_->Base() + b.Offset;
  const TByteView mask{Mask ? Mask->Bits() : nullptr, Mask ? Mask->Width() : 0, Mask ? Mask->Height() : 0,
                       Mask ? size_t(Mask->Width()) : 0};
  StoreOutput(layout, ViewOf(*Bitmap), ViewOf(OriginalBitmap), Mask ? &mask : nullptr,
              AutoMaskWanted(pluginInfo_.FilterCaseInfo, Mask != nullptr));
  if (DisplayOutput) Bitmap->Changed();
}

void TPSFilterHost::RaisePluginWindows() {
  if (helper_ && helper_->Running()) helper_->Send(proto::kRaiseWindows);
}

void TPSFilterHost::UnloadPlugin() {
  loaded_ = false;
  if (!helper_ || !helper_->Running()) return;
  std::vector<uint8_t> reply;
  if (!helper_->Send(proto::kUnload) || !WaitFor(proto::kUnloaded, reply, 30000)) helper_->Kill();
}

int16_t TPSFilterHost::About() {
  if (!loaded_ || !helper_ || !helper_->Running()) return 0;
  std::vector<uint8_t> reply;
  if (!helper_->Send(proto::kAbout) || !WaitFor(proto::kAboutDone, reply, -1)) {
    helper_->Kill();
    loaded_ = false;
    throw EFilterHostError("The filter plug-in stopped while showing its about box.");
  }
  proto::Reader rd(reply);
  return int16_t(rd.U16());
}

bool TPSFilterHost::Execute() {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const auto begin = Clock::now();
  times_ = TRunTimes{};
  if (!Bitmap) throw EFilterHostError("No bitmap to filter.");
  const bool haveMask = Mask != nullptr;
  if (auto refusal =
          CheckRunSize(Bitmap->Width(), Bitmap->Height(), OriginalBitmap.Width(), OriginalBitmap.Height(), haveMask)) {
    if (*refusal == "Range check error") throw std::range_error(*refusal);
    throw EFilterHostError(*refusal);
  }
  if (haveMask && (Mask->Width() != Bitmap->Width() || Mask->Height() != Bitmap->Height()))
    throw EFilterHostError("The selection mask does not have the picture's size.");
  if (!loaded_) {
    // A module or entry routine that was not found: nothing is called and
    // the picture stays as it is. A helper that could not start is an
    // error, and one whose start the user stopped a cancel.
    if (startCancelled_) return false;
    if (!helperError_.empty()) throw EFilterHostError(helperError_);
    return true;
  }
  if (!helper_ || !helper_->Running()) {
    // The helper died since the plug-in was loaded: start a new one.
    const TPSPluginInfo info = pluginInfo_;
    if (!LoadPlugin(info)) {
      if (startCancelled_) return false;
      if (!helperError_.empty()) throw EFilterHostError(helperError_);
      return true;
    }
  }
  // The caller took the bitmap away while the helper started.
  if (!Bitmap) return false;
  const auto transferStart = Clock::now();
  times_.HelperStart = ms(transferStart - begin);

  proto::TRunRequest q;
  q.Width = Bitmap->Width();
  q.Height = Bitmap->Height();
  q.OriginalWidth = OriginalBitmap.Width();
  q.OriginalHeight = OriginalBitmap.Height();
  q.HaveMask = haveMask;
  q.AutoMask = AutoMaskWanted(pluginInfo_.FilterCaseInfo, haveMask);
  q.ForeColor = ForeColor;
  q.BackColor = BackColor;
  q.DisplayOutput = DisplayOutput;
  // A repeat hands the plug-in its own kept blocks. A value that is no
  // handle means something only in the helper that gave it: kept
  // parameters of that kind cannot be repeated in a new helper (the
  // plug-in then asks again), a data slot of that kind starts empty.
  const std::string key = pluginInfo_.FileName + '\n' + pluginInfo_.EntryPoint;
  if (ExecuteLastFilter) {
    if (const auto k = kept_.find(key); k != kept_.end()) {
      const bool sameHelper = k->second.HelperSerial == helperSerial_;
      auto usable = [&](const proto::TSavedBlock& b) { return sameHelper || b.Kind != proto::kSavedValue; };
      if (usable(k->second.Parameters)) {
        q.ExecuteLastFilter = 1;
        q.Parameters = k->second.Parameters;
        if (usable(k->second.Data)) q.Data = k->second.Data;
      }
    }
  }
  const proto::TSharedLayout layout = proto::SharedLayout(q);
  EnsureMapping(layout.Size);
  // Only the original travels: output blocks come back into Bitmap itself.
  if (!OriginalBitmap.Empty())
    std::memcpy(shared_->Base() + layout.OriginalOffset, OriginalBitmap.Bits(), OriginalBitmap.ByteCount());
  if (haveMask && !Bitmap->Empty())
    std::memcpy(shared_->Base() + layout.MaskOffset, Mask->Bits(), size_t(Mask->Width()) * size_t(Mask->Height()));
  times_.Transfer = ms(Clock::now() - transferStart);
  // A failure after blocks were written gives the picture back as it was.
  bool stored = false;
  auto fail = [&](const std::string& text) {
    if (stored) Bitmap->Assign(OriginalBitmap);
    return EFilterHostError(text);
  };

  proto::Writer w;
  proto::Encode(w, q);
  if (!helper_->Send(proto::kRun, w)) {
    helper_->Kill();
    throw fail("The filter plug-in host stopped unexpectedly; the picture is unchanged.");
  }

  // The caller took the bitmap away in one of its events (its document
  // went): the run is abandoned and no bitmap is touched again.
  auto abandoned = [&] {
    if (Bitmap) return false;
    helper_->Kill();
    return true;
  };
  bool cancelSent = false;
  Clock::time_point cancelTime;
  Clock::time_point lastPoll = Clock::now(), lastWatch = lastPoll;
  // Whether a window of the plug-in is open, as the helper last said. The
  // caller hears that it is gone when the run ends, however it ends (the
  // helper is not asked after the run).
  struct TWindowState {
    TPSFilterHost& Host;
    bool Open = false;
    ~TWindowState() {
      if (Open && Host.OnPluginDialog) Host.OnPluginDialog(Host, false);
    }
  } window{*this};
  for (;;) {
    THelperMessage m;
    const auto wait = helper_->Receive(m, 20);
    if (abandoned()) return false;
    if (wait == THelperProcess::Wait::Closed) {
      helper_->Kill();
      throw fail("The filter plug-in host stopped unexpectedly; the picture is unchanged.");
    }
    // Every 20 ms, messages or not: the caller's event loop, its abort
    // test, and the end of a plug-in that ignores a cancel.
    if (Clock::now() - lastPoll >= std::chrono::milliseconds(20)) {
      lastPoll = Clock::now();
      if (OnWait) OnWait();
      if (abandoned()) return false;
      if (!cancelSent && OnTestAbort) {
        bool abort = false;
        OnTestAbort(*this, abort);
        if (abandoned()) return false;
        if (abort) {
          helper_->Send(proto::kCancel);
          cancelSent = true;
          cancelTime = Clock::now();
        }
      }
      // A plug-in may open its window in any call, the filter call itself
      // among them: the helper is asked what is open all through the run.
      if (Clock::now() - lastWatch >= std::chrono::milliseconds(kWatchEveryMs)) {
        lastWatch = Clock::now();
        helper_->Send(proto::kWatchWindows);
      }
      if (cancelSent && Clock::now() - cancelTime > std::chrono::milliseconds(CancelGraceMs)) {
        // The plug-in ignores the cancel: end the helper (it is restarted
        // on the next run) and report the cancel.
        helper_->Kill();
        Bitmap->Assign(OriginalBitmap);
        return false;
      }
    }
    if (wait == THelperProcess::Wait::Timeout) continue;
    proto::Reader rd(m.Payload);
    switch (m.Type) {
      case proto::kProgress: {
        const int32_t done = int32_t(rd.U32());
        const int32_t total = int32_t(rd.U32());
        if (OnProgress) OnProgress(*this, done, total);
        break;
      }
      case proto::kAdvanceState:
        if (OnAdvanceState) OnAdvanceState(*this);
        break;
      case proto::kPluginDialog: {
        const bool open = rd.U8() != 0;
        if (open == window.Open) break;
        window.Open = open;
        if (OnPluginDialog) OnPluginDialog(*this, open);
        if (abandoned()) return false;
        break;
      }
      case proto::kColorRequest: {
        TColorServicesInfo info{};
        rd.Bytes(&info, sizeof info);
        if (OnColorServices) OnColorServices(*this, info);
        proto::Writer reply;
        reply.Bytes(&info, sizeof info);
        helper_->Send(proto::kColorReply, reply);
        break;
      }
      case proto::kOutputBlock: {
        const auto storeStart = Clock::now();
        try {
          StoreBlock(m.Payload, layout.OutputOffset, layout.OutputSize);
        } catch (const EFilterHostError& e) {
          helper_->Kill();
          throw fail(e.what());
        }
        stored = true;
        helper_->Send(proto::kOutputStored);
        times_.Transfer += ms(Clock::now() - storeStart);
        break;
      }
      case proto::kFault: {
        const uint32_t code = rd.U32(), address = rd.U32();
        helper_->Kill();
        throw fail("The filter plug-in crashed (exception 0x" + Hex(code) + " at 0x" + Hex(address) +
                   "); the picture is unchanged.");
      }
      case proto::kDone: {
        proto::TRunResult result;
        if (!proto::Decode(rd, result)) {
          helper_->Kill();
          throw fail("The filter plug-in host sent a malformed reply.");
        }
        switch (result.Status) {
          case proto::kRunOk:
            kept_[key] = TKeptParameters{result.Parameters, result.Data, helperSerial_};
            times_.HelperRun = result.RunMicroseconds / 1000.0;
            times_.Plugin = result.PluginMicroseconds / 1000.0;
            times_.Total = ms(Clock::now() - begin);
            return true;
          case proto::kRunCancelled:
            // Restore first: a failing finish call must not cost the picture.
            Bitmap->Assign(OriginalBitmap);
            if (result.Code != 0) throw EPhotoshopError(PluginErrorMessage(result.Code));
            return false;
          case proto::kRunPluginError:
            // The blocks written before the error stay, as the plug-in left them.
            lastErrorString_ = result.PluginText;
            throw EPhotoshopError(PluginErrorMessage(result.Code));
          default:
            throw fail(result.HostText);
        }
      }
      default:
        break;
    }
  }
}

}  // namespace lf
