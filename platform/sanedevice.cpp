#include "platform/sanedevice.h"

#include <sane/sane.h>
#include <sane/saneopts.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

namespace lf {

namespace {

// How often a wait for SANE's thread looks at its hook (and a scan's
// progress).
constexpr auto kLookEvery = std::chrono::milliseconds(10);

constexpr const char* kScanStopped = "The scan was stopped";

// SANE's thread: runs the work handed to it one piece after another, in
// the order handed over. It is made at the first call and lives as long as
// the process; neither it nor its queue is ever destroyed or joined, so
// that a listing under way as the program ends (a network backend waiting
// for an answer) holds up neither the end nor a static destructor, and
// the exit handlers find nothing of it to tear down while it runs.
class TSaneThread {
 public:
  static TSaneThread& Get() {
    static TSaneThread* const thread = new TSaneThread();  // never destroyed: see above
    return *thread;
  }
  void Post(std::function<void()> work) {
    const std::lock_guard hold(lock_);
    queue_.push_back(std::move(work));
    more_.notify_one();
  }

 private:
  TSaneThread() {
    std::thread([this] { Run(); }).detach();
  }
  [[noreturn]] void Run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock hold(lock_);
        more_.wait(hold, [this] { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();  // each piece catches what it raises and hands it over
    }
  }
  std::mutex lock_;
  std::condition_variable more_;
  std::deque<std::function<void()>> queue_;
};

// sane_init once for the process, on SANE's thread. SANE is never ended
// (sane_exit): from the exit handlers it would run the loaded backends'
// exit code after their own static objects were destroyed (a crash at the
// end of every run that listed the scanners), and ended before them it
// unloads the backends, so that the blocks some of them never free can no
// longer be told apart from leaks of the editor's own. The process's end
// releases what they hold.
SANE_Status SaneStatus() {
  static const SANE_Status status = [] {
    SANE_Int version = 0;
    return sane_init(&version, nullptr);
  }();
  return status;
}

thread_local std::function<bool()> t_waitHook;

// Waits on this thread, under `hold` (of the lock `changed` is notified
// under), until `done` holds, every kLookEvery running `look` and asking
// the thread's wait hook, each without the lock: false when the hook
// stopped the wait.
bool AwaitHere(std::unique_lock<std::mutex>& hold, std::condition_variable& changed, const std::function<bool()>& done,
               const std::function<void()>& look) {
  const std::function<bool()> hook = t_waitHook;
  while (!done()) {
    if (!hook && !look) {
      changed.wait(hold, done);
      break;
    }
    if (changed.wait_for(hold, kLookEvery, done)) break;
    hold.unlock();
    if (look) look();
    const bool stop = hook && hook();
    hold.lock();
    if (stop && !done()) return false;
  }
  return true;
}

// One call's answer, handed from SANE's thread to the caller.
template <class T>
struct TCall {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting
  T answer{};
  std::exception_ptr raised;
};

// Runs `work` on SANE's thread and waits for its answer (see AwaitHere for
// `look`); nothing when the wait hook stopped the wait, and then
// `leftOver` runs on SANE's thread with the answer once the work is done.
template <class T>
std::optional<T> OnSaneThread(std::function<T()> work, std::function<void(T&)> leftOver = {},
                              const std::function<void()>& look = {}) {
  auto call = std::make_shared<TCall<T>>();
  TSaneThread::Get().Post([call, work = std::move(work), leftOver = std::move(leftOver)] {
    T answer{};
    std::exception_ptr raised;
    try {
      answer = work();
    } catch (...) {
      raised = std::current_exception();
    }
    std::unique_lock hold(call->lock);
    if (call->abandoned) {
      hold.unlock();
      if (leftOver && !raised) leftOver(answer);
      return;
    }
    call->answer = std::move(answer);
    call->raised = raised;
    call->done = true;
    call->changed.notify_all();
  });
  std::unique_lock hold(call->lock);
  if (!AwaitHere(
          hold, call->changed, [&call] { return call->done; }, look)) {
    call->abandoned = true;
    return std::nullopt;
  }
  if (call->raised) std::rethrow_exception(call->raised);
  return std::move(call->answer);
}

std::string Text(SANE_String_Const s) { return s ? std::string(s) : std::string(); }

std::string StatusText(SANE_Status st) { return Text(sane_strstatus(st)); }

// The option called `name` and its number, or nullptr.
const SANE_Option_Descriptor* FindOption(SANE_Handle h, const std::string& name, SANE_Int& index) {
  for (SANE_Int i = 1;; ++i) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
    if (!d) return nullptr;
    if (d->name && name == d->name) {
      index = i;
      return d;
    }
  }
}

bool IsOneWord(const SANE_Option_Descriptor* d) {
  return (d->type == SANE_TYPE_BOOL || d->type == SANE_TYPE_INT || d->type == SANE_TYPE_FIXED) &&
         d->size == SANE_Int(sizeof(SANE_Word));
}

// The value of a one-number option (int, fixed or switch), when it is active.
bool ReadNumber(SANE_Handle h, const std::string& name, double& value) {
  SANE_Int index = 0;
  const SANE_Option_Descriptor* d = FindOption(h, name, index);
  if (!d || !SANE_OPTION_IS_ACTIVE(d->cap) || !IsOneWord(d)) return false;
  SANE_Word w = 0;
  if (sane_control_option(h, index, SANE_ACTION_GET_VALUE, &w, nullptr) != SANE_STATUS_GOOD) return false;
  value = d->type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : double(w);
  return true;
}

bool ParseNumber(const std::string& s, double& v) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(v);
}

bool CheckedMul(int64_t a, int64_t b, int64_t& r) { return !__builtin_mul_overflow(a, b, &r); }

// Packed bytes of `pixels` samples of `bits` each, or -1 on overflow.
int64_t PackedBytes(int64_t pixels, int64_t samples, int64_t bits) {
  int64_t n = 0;
  if (!CheckedMul(pixels, samples, n) || !CheckedMul(n, bits, n) || n > INT64_MAX - 7) return -1;
  return (n + 7) / 8;
}

// Puts the samples of a one-colour frame's row into channel `c` of an RGB row.
void ScatterChannel(const uint8_t* in, uint8_t* out, int32_t width, int32_t depth, int32_t c) {
  if (depth == 8) {
    for (int32_t x = 0; x < width; ++x) out[size_t(x) * 3 + size_t(c)] = in[x];
  } else if (depth == 16) {
    for (int32_t x = 0; x < width; ++x) std::memcpy(out + (size_t(x) * 3 + size_t(c)) * 2, in + size_t(x) * 2, 2);
  } else {
    for (int32_t x = 0; x < width; ++x) {
      const size_t bit = size_t(x) * 3 + size_t(c);
      const uint8_t mask = uint8_t(0x80u >> (bit & 7));
      if (in[x >> 3] & (0x80u >> (x & 7)))
        out[bit >> 3] |= mask;
      else
        out[bit >> 3] &= uint8_t(~mask);
    }
  }
}

// The options of the open device `h` (on SANE's thread, as all below).
std::vector<TSaneOption> OptionsOf(SANE_Handle h) {
  std::vector<TSaneOption> list;
  for (SANE_Int i = 1;; ++i) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
    if (!d) break;
    TSaneOption o;
    o.Name = Text(d->name);
    o.Title = Text(d->title);
    o.Description = Text(d->desc);
    switch (d->type) {
      case SANE_TYPE_BOOL:
        o.Type = TSaneOption::Bool;
        break;
      case SANE_TYPE_INT:
        o.Type = TSaneOption::Int;
        break;
      case SANE_TYPE_FIXED:
        o.Type = TSaneOption::Fixed;
        break;
      case SANE_TYPE_STRING:
        o.Type = TSaneOption::String;
        break;
      case SANE_TYPE_BUTTON:
        o.Type = TSaneOption::Button;
        break;
      default:
        o.Type = TSaneOption::Group;
        break;
    }
    o.Unit = int32_t(d->unit);
    o.Count = (o.Type == TSaneOption::Int || o.Type == TSaneOption::Fixed || o.Type == TSaneOption::Bool)
                  ? int32_t(std::max<SANE_Int>(d->size, 0) / SANE_Int(sizeof(SANE_Word)))
                  : 1;
    o.Active = SANE_OPTION_IS_ACTIVE(d->cap);
    o.Settable = SANE_OPTION_IS_SETTABLE(d->cap);
    auto number = [&](SANE_Word w) { return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : double(w); };
    if (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range) {
      o.HasRange = true;
      o.Min = number(d->constraint.range->min);
      o.Max = number(d->constraint.range->max);
      o.Quant = number(d->constraint.range->quant);
    } else if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST && d->constraint.word_list) {
      // The first word is the count of those that follow.
      const SANE_Int n = std::clamp<SANE_Int>(d->constraint.word_list[0], 0, 4096);
      for (SANE_Int k = 1; k <= n; ++k) o.Numbers.push_back(number(d->constraint.word_list[k]));
    } else if (d->constraint_type == SANE_CONSTRAINT_STRING_LIST && d->constraint.string_list) {
      for (const SANE_String_Const* t = d->constraint.string_list; *t && o.Texts.size() < 4096; ++t)
        o.Texts.push_back(*t);
    }
    list.push_back(std::move(o));
  }
  return list;
}

bool SetOptionOf(SANE_Handle h, const std::string& name, const std::string& value, std::string& error) {
  SANE_Int index = 0;
  const SANE_Option_Descriptor* d = FindOption(h, name, index);
  if (!d) {
    error = "The scanner has no option \"" + name + "\"";
    return false;
  }
  if (!SANE_OPTION_IS_ACTIVE(d->cap) || !SANE_OPTION_IS_SETTABLE(d->cap)) {
    error = "The scanner's option \"" + name + "\" cannot be set now";
    return false;
  }
  SANE_Word word = 0;
  std::vector<char> text;
  void* data = &word;
  switch (d->type) {
    case SANE_TYPE_BOOL:
      if (value == "yes" || value == "true" || value == "1")
        word = SANE_TRUE;
      else if (value == "no" || value == "false" || value == "0")
        word = SANE_FALSE;
      else {
        error = "The scanner's option \"" + name + "\" takes yes or no";
        return false;
      }
      break;
    case SANE_TYPE_INT:
    case SANE_TYPE_FIXED: {
      double v = 0;
      const double limit = d->type == SANE_TYPE_INT ? 2147483647.0 : 32767.0;
      if (!IsOneWord(d) || !ParseNumber(value, v) || std::fabs(v) > limit) {
        error = "The scanner's option \"" + name + "\" takes one number, not \"" + value + "\"";
        return false;
      }
      word = d->type == SANE_TYPE_INT ? SANE_Word(std::lround(v)) : SANE_FIX(v);
      break;
    }
    case SANE_TYPE_STRING:
      if (d->size <= 0 || value.size() >= size_t(d->size) || value.find('\0') != std::string::npos) {
        error = "The text for the scanner's option \"" + name + "\" is too long";
        return false;
      }
      text.assign(size_t(d->size), '\0');
      std::memcpy(text.data(), value.data(), value.size());
      data = text.data();
      break;
    case SANE_TYPE_BUTTON:
      data = nullptr;
      break;
    default:
      error = "The scanner's option \"" + name + "\" holds no value";
      return false;
  }
  SANE_Int info = 0;
  const SANE_Status st = sane_control_option(h, index, SANE_ACTION_SET_VALUE, data, &info);
  if (st != SANE_STATUS_GOOD) {
    error = "The scanner refused \"" + value + "\" for its option \"" + name + "\": " + StatusText(st);
    return false;
  }
  return true;
}

bool GetOptionOf(SANE_Handle h, const std::string& name, std::string& value) {
  SANE_Int index = 0;
  const SANE_Option_Descriptor* d = FindOption(h, name, index);
  if (!d || !SANE_OPTION_IS_ACTIVE(d->cap)) return false;
  if (d->type == SANE_TYPE_STRING) {
    if (d->size <= 0 || d->size > (1 << 20)) return false;
    std::vector<char> text(size_t(d->size) + 1, '\0');
    if (sane_control_option(h, index, SANE_ACTION_GET_VALUE, text.data(), nullptr) != SANE_STATUS_GOOD) return false;
    value = text.data();
    return true;
  }
  double v = 0;
  if (!ReadNumber(h, name, v)) return false;
  if (d->type == SANE_TYPE_BOOL) {
    value = v != 0 ? "yes" : "no";
    return true;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  value.assign(buf, r.ptr);
  return true;
}

// Scans with `h`; `progress` (on SANE's thread) gets each new percentage
// and `stop` is looked at before each read.
bool ScanWith(SANE_Handle h, TSaneFrame& frame, const std::function<bool(int32_t)>& progress,
              const std::atomic<bool>& stop, int64_t maxBytes, int32_t maxSide, std::string& error) {
  frame = TSaneFrame();
  double x = 0, y = 0;
  // Devices with separate horizontal and vertical resolutions name them so;
  // the others have one.
  if (ReadNumber(h, SANE_NAME_SCAN_X_RESOLUTION, x)) {
    if (!ReadNumber(h, SANE_NAME_SCAN_Y_RESOLUTION, y)) y = x;
  } else if (ReadNumber(h, SANE_NAME_SCAN_RESOLUTION, x)) {
    y = x;
  }
  frame.DpiX = x;
  frame.DpiY = y;

  // Every way out ends the scan, as SANE asks after the last frame too.
  struct Cancel {
    SANE_Handle h;
    ~Cancel() { sane_cancel(h); }
  } cancel{h};

  int32_t lastPercent = -1;
  bool colourPasses = false;
  int32_t firstLines = 0;
  for (int32_t pass = 0;; ++pass) {
    SANE_Status st = sane_start(h);
    if (st != SANE_STATUS_GOOD) {
      error = "The scanner cannot start: " + StatusText(st);
      return false;
    }
    SANE_Parameters p{};
    st = sane_get_parameters(h, &p);
    if (st != SANE_STATUS_GOOD) {
      error = "The scanner gives no picture size: " + StatusText(st);
      return false;
    }
    const bool gray = p.format == SANE_FRAME_GRAY;
    const bool rgb = p.format == SANE_FRAME_RGB;
    const bool oneColour = p.format == SANE_FRAME_RED || p.format == SANE_FRAME_GREEN || p.format == SANE_FRAME_BLUE;
    if (!gray && !rgb && !oneColour) {
      error = "The scanner delivers a picture format this program does not read";
      return false;
    }
    if (p.depth != 1 && p.depth != 8 && p.depth != 16) {
      error = "The scanner delivers " + std::to_string(p.depth) + " bits a sample, which this program does not read";
      return false;
    }
    if (p.pixels_per_line < 1 || p.pixels_per_line > maxSide || p.lines == 0 || p.lines < -1 || p.lines > maxSide) {
      error = "The scanner announces a picture size that cannot be taken";
      return false;
    }
    const int32_t samplesIn = rgb ? 3 : 1;
    const int64_t rowIn = PackedBytes(p.pixels_per_line, samplesIn, p.depth);
    // Rows may carry some padding, never more than their pixels justify.
    if (rowIn < 0 || p.bytes_per_line < rowIn || p.bytes_per_line > 2 * rowIn + 65536) {
      error = "The scanner announces rows that do not fit their pixels";
      return false;
    }
    if (pass == 0) {
      colourPasses = oneColour;
      frame.Width = p.pixels_per_line;
      frame.Channels = gray ? 1 : 3;
      frame.Depth = p.depth;
      frame.BytesPerLine = PackedBytes(frame.Width, frame.Channels, frame.Depth);
      firstLines = p.lines;
      int64_t total = 0;
      if (frame.BytesPerLine < 0 || !CheckedMul(frame.BytesPerLine, std::max(p.lines, 1), total) || total > maxBytes) {
        error = "The scan is larger than the limit of " + std::to_string(maxBytes) + " bytes";
        return false;
      }
      // The rows are held as they come; the announced size only hints at
      // how much to make room for at first.
      frame.Data.reserve(size_t(std::min<int64_t>(total, int64_t(64) << 20)));
    } else if (!colourPasses || !oneColour || pass > 2 || p.pixels_per_line != frame.Width || p.depth != frame.Depth ||
               p.lines != firstLines) {
      error = "The scanner's colour passes do not match";
      return false;
    }
    const int32_t passes = colourPasses ? 3 : 1;
    const int32_t channel = p.format == SANE_FRAME_GREEN ? 1 : p.format == SANE_FRAME_BLUE ? 2 : 0;

    std::vector<uint8_t> row(size_t(p.bytes_per_line));
    size_t filled = 0;
    int32_t rows = 0;
    uint8_t buffer[32768];
    int32_t idleReads = 0;
    for (;;) {
      if (stop) {
        error = kScanStopped;
        return false;
      }
      SANE_Int got = 0;
      st = sane_read(h, buffer, SANE_Int(sizeof buffer), &got);
      if (st == SANE_STATUS_EOF) break;
      if (st != SANE_STATUS_GOOD) {
        error = "The scan failed: " + StatusText(st);
        return false;
      }
      if (got < 0 || got > SANE_Int(sizeof buffer)) {
        error = "The scanner reports more data than it was asked for";
        return false;
      }
      if (got == 0) {
        // A blocking read that brings nothing: wait a moment, but not forever.
        if (++idleReads > 60000) {
          error = "The scanner stopped sending data";
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      idleReads = 0;
      for (size_t at = 0; at < size_t(got);) {
        const size_t take = std::min(size_t(got) - at, row.size() - filled);
        std::memcpy(row.data() + filled, buffer + at, take);
        filled += take;
        at += take;
        if (filled < row.size()) break;
        filled = 0;
        if (pass == 0 && (p.lines < 0 || rows < p.lines)) {
          // One more row, within the limits (a device that does not know the
          // height in advance tells it only by the end of its data).
          if (frame.Height >= maxSide || int64_t(frame.Data.size()) + frame.BytesPerLine > maxBytes) {
            error = "The scan is larger than the limit of " + std::to_string(maxBytes) + " bytes";
            return false;
          }
          ++frame.Height;
          frame.Data.resize(frame.Data.size() + size_t(frame.BytesPerLine), 0);
        }
        if (rows < frame.Height) {
          uint8_t* out = frame.Data.data() + size_t(rows) * size_t(frame.BytesPerLine);
          if (oneColour)
            ScatterChannel(row.data(), out, frame.Width, frame.Depth, channel);
          else
            std::memcpy(out, row.data(), size_t(frame.BytesPerLine));
        }
        ++rows;
        if (p.lines > 0) {
          const int32_t percent =
              int32_t((int64_t(pass) * p.lines + std::min(rows, p.lines)) * 100 / (int64_t(passes) * p.lines));
          if (percent != lastPercent) {
            lastPercent = percent;
            if (progress && !progress(percent)) {
              error = kScanStopped;
              return false;
            }
          }
        }
      }
    }
    // A device that ends early leaves a shorter picture: keep what came.
    if (rows < frame.Height) {
      frame.Height = rows;
      frame.Data.resize(size_t(rows) * size_t(frame.BytesPerLine));
    }
    if (frame.Height == 0) {
      error = "The scanner sent no picture";
      return false;
    }
    if (p.last_frame) break;
    if (!colourPasses) {
      error = "The scanner's colour passes do not match";
      return false;
    }
  }
  return true;
}

}  // namespace

std::function<bool()>& SaneWaitHook() { return t_waitHook; }

namespace {

// What one listing found.
struct TListing {
  std::vector<TSaneDeviceInfo> Devices;
  std::string Error;
};

TListing ListDevices() {
  TListing found;
  const SANE_Status init = SaneStatus();
  if (init != SANE_STATUS_GOOD) {
    found.Error = "SANE cannot start: " + StatusText(init);
    return found;
  }
  const SANE_Device** devices = nullptr;
  const SANE_Status st = sane_get_devices(&devices, SANE_FALSE);
  if (st != SANE_STATUS_GOOD || !devices) {
    found.Error = "The scanners cannot be listed: " + StatusText(st);
    return found;
  }
  for (const SANE_Device** d = devices; *d; ++d)
    found.Devices.push_back({Text((*d)->name), Text((*d)->vendor), Text((*d)->model), Text((*d)->type)});
  if (found.Devices.empty()) found.Error = "No scanner was found";
  return found;
}

// The listings of the process: how many were handed to SANE's thread and
// how many are done, and what the last one found. Never destroyed, as
// SANE's thread, which writes it, is not.
struct TListings {
  std::mutex Lock;
  std::condition_variable Changed;
  uint64_t Started = 0;
  uint64_t Finished = 0;
  TListing Last;
};

TListings& Listings() {
  static TListings* const listings = new TListings();
  return *listings;
}

}  // namespace

std::vector<TSaneDeviceInfo> SaneDevices(std::string& error, bool again) {
  TListings& l = Listings();
  std::unique_lock hold(l.Lock);
  if (again || l.Finished == 0) {
    // A listing under way is the one waited for; else one is handed over.
    uint64_t wanted = l.Started;
    if (l.Started == l.Finished) {
      wanted = ++l.Started;
      TSaneThread::Get().Post([&l, wanted] {
        TListing found;
        try {
          found = ListDevices();
        } catch (const std::bad_alloc&) {
          found = TListing{{}, "There is not enough memory to list the scanners"};
        }
        const std::lock_guard done(l.Lock);
        l.Last = std::move(found);
        l.Finished = wanted;
        l.Changed.notify_all();
      });
    }
    if (!AwaitHere(hold, l.Changed, [&l, wanted] { return l.Finished >= wanted; }, {})) {
      error = "The search for scanners was stopped";
      return {};
    }
  }
  error = l.Last.Error;
  return l.Last.Devices;
}

std::unique_ptr<TSaneDevice> TSaneDevice::Open(const std::string& name, std::string& error) {
  std::string target = name;
  if (target.empty()) {
    const std::vector<TSaneDeviceInfo> devices = SaneDevices(error);
    if (devices.empty()) return nullptr;
    target = devices.front().Name;
  }
  struct TOpened {
    SANE_Handle Handle = nullptr;
    std::string Error;
  };
  const std::optional<TOpened> opened = OnSaneThread<TOpened>(
      [target] {
        TOpened o;
        const SANE_Status init = SaneStatus();
        if (init != SANE_STATUS_GOOD) {
          o.Error = "SANE cannot start: " + StatusText(init);
          return o;
        }
        const SANE_Status st = sane_open(target.c_str(), &o.Handle);
        if (st != SANE_STATUS_GOOD || !o.Handle) {
          o.Handle = nullptr;
          o.Error = "The scanner \"" + target + "\" cannot be opened: " + StatusText(st);
        }
        return o;
      },
      // Opened for a caller that stopped waiting.
      [](TOpened& o) {
        if (o.Handle) sane_close(o.Handle);
      });
  if (!opened) {
    error = "The scanner \"" + target + "\" was not opened: the wait was stopped";
    return nullptr;
  }
  if (!opened->Handle) {
    error = opened->Error;
    return nullptr;
  }
  std::unique_ptr<TSaneDevice> device(new TSaneDevice());
  device->handle_ = opened->Handle;
  device->name_ = target;
  return device;
}

TSaneDevice::~TSaneDevice() {
  // After whatever this device handed over before, a call its caller may
  // have stopped waiting for included.
  if (handle_) TSaneThread::Get().Post([h = handle_] { sane_close(h); });
}

std::vector<TSaneOption> TSaneDevice::Options() {
  return OnSaneThread<std::vector<TSaneOption>>([h = handle_] { return OptionsOf(h); })
      .value_or(std::vector<TSaneOption>());
}

bool TSaneDevice::SetOption(const std::string& name, const std::string& value, std::string& error) {
  struct TSet {
    bool Ok = false;
    std::string Error;
  };
  const std::optional<TSet> set = OnSaneThread<TSet>([h = handle_, name, value] {
    TSet r;
    r.Ok = SetOptionOf(h, name, value, r.Error);
    return r;
  });
  if (!set) {
    error = "The scanner's option \"" + name + "\" was not set: the wait was stopped";
    return false;
  }
  if (!set->Ok) error = set->Error;
  return set->Ok;
}

bool TSaneDevice::GetOption(const std::string& name, std::string& value) {
  const std::optional<std::optional<std::string>> got =
      OnSaneThread<std::optional<std::string>>([h = handle_, name]() -> std::optional<std::string> {
        std::string v;
        if (!GetOptionOf(h, name, v)) return std::nullopt;
        return v;
      });
  if (!got || !*got) return false;
  value = **got;
  return true;
}

bool TSaneDevice::Scan(TSaneFrame& frame, const std::function<bool(int32_t)>& progress, int64_t maxBytes,
                       int32_t maxSide, std::string& error) {
  frame = TSaneFrame();
  // The scan runs on SANE's thread, which hands each new percentage here
  // and waits for `progress` to answer it, as if it ran here: the caller
  // sees every percentage in order, and a stop it answers ends the scan at
  // that row. A stop of the wait hook reaches the scan at its next read or
  // row, and the scan's frame is dropped.
  struct TShared {
    std::mutex Lock;
    std::condition_variable Changed;
    int32_t Percent = -1;
    bool Asked = false;  // Percent waits for its answer
    bool Done = false;
    std::atomic<bool> Stop{false};
    bool Ok = false;
    TSaneFrame Frame;
    std::string Error;
  };
  auto shared = std::make_shared<TShared>();
  TSaneThread::Get().Post([h = handle_, shared, maxBytes, maxSide] {
    const auto note = [&shared](int32_t percent) {
      std::unique_lock hold(shared->Lock);
      if (shared->Stop) return false;
      shared->Percent = percent;
      shared->Asked = true;
      shared->Changed.notify_all();
      shared->Changed.wait(hold, [&shared] { return !shared->Asked || shared->Stop; });
      return !shared->Stop.load();
    };
    TSaneFrame scanned;
    std::string why;
    bool ok = false;
    try {
      ok = ScanWith(h, scanned, note, shared->Stop, maxBytes, maxSide, why);
    } catch (const std::bad_alloc&) {
      why = "There is not enough memory for the scan";
    }
    const std::lock_guard hold(shared->Lock);
    shared->Ok = ok;
    shared->Frame = std::move(scanned);
    shared->Error = std::move(why);
    shared->Done = true;
    shared->Changed.notify_all();
  });
  std::unique_lock hold(shared->Lock);
  for (;;) {
    if (!AwaitHere(hold, shared->Changed, [&shared] { return shared->Done || shared->Asked; }, {})) {
      // Stopped by the wait hook: the scan ends at its next read, and its
      // frame goes with the shared state.
      shared->Stop = true;
      shared->Changed.notify_all();
      error = kScanStopped;
      return false;
    }
    if (shared->Done) break;
    const int32_t percent = shared->Percent;
    hold.unlock();
    const bool goOn = !progress || progress(percent);
    hold.lock();
    if (!goOn) shared->Stop = true;
    shared->Asked = false;
    shared->Changed.notify_all();
  }
  if (!shared->Ok) {
    error = shared->Error;
    return false;
  }
  frame = std::move(shared->Frame);
  return true;
}
}  // namespace lf
