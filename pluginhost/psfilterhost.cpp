#include "pluginhost/psfilterhost.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "pluginhost/filterrun.h"
#include "pluginhost/helperprocess.h"
#include "pluginhost/helperprotocol.h"

#ifndef LF_DEFAULT_PLUGIN_HELPER
#define LF_DEFAULT_PLUGIN_HELPER ""
#endif

namespace lf {

namespace proto = helperproto;
namespace fs = std::filesystem;

namespace {

constexpr const char* kHelperName = "lumaforge-pluginhelper.exe";
// Starting Wine for the first time in a new prefix takes a while (minutes
// on a slow machine); a helper that says nothing for this long is broken.
constexpr int kStartTimeoutMs = 10 * 60 * 1000;

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// The shared-memory file of one run: created with O_EXCL and mode 0600,
// mapped, and removed when the run ends. It goes to a memory file system
// when there is one (the user's runtime folder, /dev/shm): a picture
// written to a disk-backed temporary folder would be written out to disk.
fs::path SharedFolder() {
  std::error_code ec;
  for (const char* candidate : {static_cast<const char*>(std::getenv("XDG_RUNTIME_DIR")), "/dev/shm"}) {
    if (candidate && *candidate && fs::is_directory(candidate, ec) && access(candidate, W_OK) == 0) return candidate;
  }
  return fs::temp_directory_path();
}

class SharedFile {
 public:
  SharedFile() = default;
  ~SharedFile() {
    if (base_) munmap(base_, size_);
    if (!path_.empty()) unlink(path_.c_str());
  }
  bool Create(uint64_t size, std::string& error) {
    std::string pattern = (SharedFolder() / "lumaforge-filter-XXXXXX").string();
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0) {
      error = "cannot create the shared picture file: " + std::string(std::strerror(errno));
      return false;
    }
    path_ = pattern;
    size_ = size ? size : 1;
    if (ftruncate(fd, off_t(size_)) != 0) {
      error = "cannot size the shared picture file: " + std::string(std::strerror(errno));
      close(fd);
      return false;
    }
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
      error = "cannot map the shared picture file";
      return false;
    }
    base_ = static_cast<uint8_t*>(p);
    return true;
  }
  uint8_t* Base() const { return base_; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
};

std::string Hex(uint32_t v) {
  char text[8];
  auto [end, ec] = std::to_chars(text, text + sizeof text, v, 16);
  std::string digits(text, end);
  for (char& c : digits) c = char(std::toupper(static_cast<unsigned char>(c)));
  return std::string(8 - std::min<size_t>(8, digits.size()), '0') + digits;
}

void CopyFromShared(TBitmap32& bitmap, const uint8_t* shared) {
  if (!bitmap.Empty()) std::memcpy(bitmap.Bits(), shared, bitmap.ByteCount());
}

}  // namespace

TPSFilterHost::TPSFilterHost() = default;
TPSFilterHost::~TPSFilterHost() = default;

int TPSFilterHost::HelperPid() const { return helper_ && helper_->Running() ? int(helper_->Pid()) : 0; }

std::string TPSFilterHost::DefaultPrefix() const {
  if (const char* p = std::getenv("LUMAFORGE_WINEPREFIX"); p && *p) return p;
  const std::string data = EnvOr("XDG_DATA_HOME", EnvOr("HOME", "/tmp") + "/.local/share");
  return data + "/lumaforge/wine";
}

std::vector<std::string> TPSFilterHost::DefaultCommand() const {
  std::string helper = EnvOr("LUMAFORGE_PLUGIN_HELPER", "");
  if (helper.empty()) {
    std::error_code ec;
    const fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / kHelperName;
    helper = !ec && fs::exists(beside, ec) ? beside.string() : std::string(LF_DEFAULT_PLUGIN_HELPER);
  }
  if (helper.size() > 4 && helper.compare(helper.size() - 4, 4, ".exe") == 0) return {"wine", helper};
  return {helper};
}

bool TPSFilterHost::EnsureHelper() {
  if (helper_ && helper_->Running()) return true;
  helper_ = std::make_unique<THelperProcess>();
  THelperProcess::Config config;
  config.Argv = HelperCommand.empty() ? DefaultCommand() : HelperCommand;
  if (config.Argv.empty() || config.Argv.back().empty()) {
    helperError_ = "The filter plug-in helper program was not found.";
    return false;
  }
  const std::string prefix = WinePrefix.empty() ? DefaultPrefix() : WinePrefix;
  const bool underWine = config.Argv.front() == "wine";
  if (underWine) {
    std::error_code ec;
    fs::create_directories(fs::path(prefix).parent_path(), ec);
    if (!fs::exists(fs::path(prefix) / "system.reg", ec) && OnStatus)
      OnStatus("Preparing Wine for filter plug-ins. The first start takes a while; please wait...");
    config.Env = {{"WINEPREFIX", prefix}, {"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
  }
  std::string error;
  if (!helper_->Start(config, error)) {
    helperError_ = underWine ? "Filter plug-ins run under Wine, and Wine could not be started (" + error +
                                   "). Install Wine (scripts/install-deps.sh) and try again."
                             : "The filter plug-in helper could not be started (" + error + ").";
    return false;
  }
  std::vector<uint8_t> hello;
  if (!WaitFor(proto::kHello, hello, kStartTimeoutMs)) {
    helper_->Kill();
    helperError_ = underWine ? "The filter plug-in helper did not start under Wine. Check that Wine can run "
                               "32-bit Windows programs (packages wine32 and wine)."
                             : "The filter plug-in helper did not start.";
    return false;
  }
  proto::Reader rd(hello);
  if (rd.U32() != proto::kHelloMagic || rd.U32() != proto::kVersion) {
    helper_->Kill();
    helperError_ = "The filter plug-in helper does not match this program.";
    return false;
  }
  helperError_.clear();
  return true;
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
  if (!EnsureHelper()) return false;
  proto::Writer w;
  w.Str(info.FileName).Str(info.EntryPoint);
  std::vector<uint8_t> reply;
  if (!helper_->Send(proto::kLoad, w) || !WaitFor(proto::kLoaded, reply, kStartTimeoutMs)) {
    helper_->Kill();
    helperError_ = "The filter plug-in helper stopped while loading the plug-in.";
    return false;
  }
  loaded_ = !reply.empty() && reply[0] == 1;
  return loaded_;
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
  if (auto refusal = CheckRunSize(Bitmap->Width(), Bitmap->Height(), OriginalBitmap.Width(),
                                  OriginalBitmap.Height(), haveMask)) {
    if (*refusal == "Range check error") throw std::range_error(*refusal);
    throw EFilterHostError(*refusal);
  }
  if (haveMask && (Mask->Width() != Bitmap->Width() || Mask->Height() != Bitmap->Height()))
    throw EFilterHostError("The selection mask does not have the picture's size.");
  if (!loaded_) {
    // A module or entry routine that was not found: nothing is called and
    // the picture stays as it is. A helper that could not start is an error.
    if (!helperError_.empty()) throw EFilterHostError(helperError_);
    return true;
  }
  if (!helper_ || !helper_->Running()) {
    // The helper died since the plug-in was loaded: start a new one.
    const TPSPluginInfo info = pluginInfo_;
    if (!LoadPlugin(info)) {
      if (!helperError_.empty()) throw EFilterHostError(helperError_);
      return true;
    }
  }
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
  q.ExecuteLastFilter = ExecuteLastFilter;
  const proto::TSharedLayout layout = proto::SharedLayout(q);
  SharedFile shared;
  std::string error;
  if (!shared.Create(layout.Size, error)) throw EFilterHostError(error);
  if (!Bitmap->Empty()) std::memcpy(shared.Base() + layout.BitmapOffset, Bitmap->Bits(), Bitmap->ByteCount());
  if (!OriginalBitmap.Empty())
    std::memcpy(shared.Base() + layout.OriginalOffset, OriginalBitmap.Bits(), OriginalBitmap.ByteCount());
  if (haveMask && !Bitmap->Empty())
    std::memcpy(shared.Base() + layout.MaskOffset, Mask->Bits(), size_t(Mask->Width()) * size_t(Mask->Height()));
  q.SharedFile = shared.Path();
  sharedPath_ = shared.Path();
  struct ClearPath {
    std::string& path;
    ~ClearPath() { path.clear(); }
  } clearPath{sharedPath_};
  times_.Transfer = ms(Clock::now() - transferStart);

  proto::Writer w;
  proto::Encode(w, q);
  if (!helper_->Send(proto::kRun, w)) {
    helper_->Kill();
    throw EFilterHostError("The filter plug-in host stopped unexpectedly; the picture is unchanged.");
  }

  bool cancelSent = false;
  Clock::time_point cancelTime;
  Clock::time_point lastPoll = Clock::now();
  for (;;) {
    THelperMessage m;
    const auto wait = helper_->Receive(m, 20);
    if (wait == THelperProcess::Wait::Closed) {
      helper_->Kill();
      throw EFilterHostError("The filter plug-in host stopped unexpectedly; the picture is unchanged.");
    }
    // Every 20 ms, messages or not: the caller's event loop, its abort
    // test, and the end of a plug-in that ignores a cancel.
    if (Clock::now() - lastPoll >= std::chrono::milliseconds(20)) {
      lastPoll = Clock::now();
      if (OnWait) OnWait();
      if (!cancelSent && OnTestAbort) {
        bool abort = false;
        OnTestAbort(*this, abort);
        if (abort) {
          helper_->Send(proto::kCancel);
          cancelSent = true;
          cancelTime = Clock::now();
        }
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
        const int32_t top = int32_t(rd.U32()), left = int32_t(rd.U32());
        const int32_t bottom = int32_t(rd.U32()), right = int32_t(rd.U32());
        const int32_t y0 = std::max(top, 0), y1 = std::min(bottom, Bitmap->Height());
        const int32_t x0 = std::max(left, 0), x1 = std::min(right, Bitmap->Width());
        const auto* src = reinterpret_cast<const TColor32*>(shared.Base() + layout.BitmapOffset);
        for (int32_t y = y0; y < y1 && x0 < x1; ++y)
          std::memcpy(Bitmap->PixelPtr(x0, y), src + size_t(y) * size_t(Bitmap->Width()) + x0, size_t(x1 - x0) * 4);
        Bitmap->Changed();
        break;
      }
      case proto::kFault: {
        const uint32_t code = rd.U32(), address = rd.U32();
        helper_->Kill();
        throw EFilterHostError("The filter plug-in crashed (exception 0x" + Hex(code) + " at 0x" + Hex(address) +
                               "); the picture is unchanged.");
      }
      case proto::kDone: {
        proto::TRunResult result;
        if (!proto::Decode(rd, result)) {
          helper_->Kill();
          throw EFilterHostError("The filter plug-in host sent a malformed reply.");
        }
        switch (result.Status) {
          case proto::kRunOk: {
            const auto copyStart = Clock::now();
            CopyFromShared(*Bitmap, shared.Base() + layout.BitmapOffset);
            const auto end = Clock::now();
            times_.Transfer += ms(end - copyStart);
            times_.HelperRun = result.RunMicroseconds / 1000.0;
            times_.Total = ms(end - begin);
            return true;
          }
          case proto::kRunCancelled:
            // Restore first: a failing finish call must not cost the picture.
            Bitmap->Assign(OriginalBitmap);
            if (result.Code != 0) throw EPhotoshopError(PluginErrorMessage(result.Code));
            return false;
          case proto::kRunPluginError:
            CopyFromShared(*Bitmap, shared.Base() + layout.BitmapOffset);
            lastErrorString_ = result.PluginText;
            throw EPhotoshopError(PluginErrorMessage(result.Code));
          default:
            throw EFilterHostError(result.HostText);
        }
      }
      default:
        break;
    }
  }
}

}  // namespace lf
