#include "platform/sanedevice.h"

#include <sane/sane.h>
#include <sane/saneopts.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace lf {

namespace {

// sane_init once for the process. SANE is never ended (sane_exit): from
// the exit handlers it would run the loaded backends' exit code after their
// own static objects were destroyed (a crash at the end of every run that
// listed the scanners), and ended before them it unloads the backends, so
// that the blocks some of them never free can no longer be told apart from
// leaks of the editor's own. The process's end releases what they hold.
// The mutex keeps the device list and opening apart from each other across
// threads.
class SaneSession {
 public:
  static SaneSession& Get() {
    static SaneSession* const session = new SaneSession();  // never destroyed: see above
    return *session;
  }
  bool Ok() const { return status_ == SANE_STATUS_GOOD; }
  SANE_Status Status() const { return status_; }
  std::mutex Lock;

 private:
  SaneSession() {
    SANE_Int version = 0;
    status_ = sane_init(&version, nullptr);
  }
  SANE_Status status_ = SANE_STATUS_INVAL;
};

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

}  // namespace

std::vector<TSaneDeviceInfo> SaneDevices(std::string& error) {
  SaneSession& s = SaneSession::Get();
  std::vector<TSaneDeviceInfo> list;
  if (!s.Ok()) {
    error = "SANE cannot start: " + StatusText(s.Status());
    return list;
  }
  std::lock_guard lock(s.Lock);
  const SANE_Device** devices = nullptr;
  const SANE_Status st = sane_get_devices(&devices, SANE_FALSE);
  if (st != SANE_STATUS_GOOD || !devices) {
    error = "The scanners cannot be listed: " + StatusText(st);
    return list;
  }
  for (const SANE_Device** d = devices; *d; ++d)
    list.push_back({Text((*d)->name), Text((*d)->vendor), Text((*d)->model), Text((*d)->type)});
  if (list.empty()) error = "No scanner was found";
  return list;
}

std::unique_ptr<TSaneDevice> TSaneDevice::Open(const std::string& name, std::string& error) {
  std::string target = name;
  if (target.empty()) {
    const std::vector<TSaneDeviceInfo> devices = SaneDevices(error);
    if (devices.empty()) return nullptr;
    target = devices.front().Name;
  }
  SaneSession& s = SaneSession::Get();
  if (!s.Ok()) {
    error = "SANE cannot start: " + StatusText(s.Status());
    return nullptr;
  }
  std::lock_guard lock(s.Lock);
  SANE_Handle h = nullptr;
  const SANE_Status st = sane_open(target.c_str(), &h);
  if (st != SANE_STATUS_GOOD || !h) {
    error = "The scanner \"" + target + "\" cannot be opened: " + StatusText(st);
    return nullptr;
  }
  std::unique_ptr<TSaneDevice> device(new TSaneDevice());
  device->handle_ = h;
  device->name_ = target;
  return device;
}

TSaneDevice::~TSaneDevice() {
  if (handle_) sane_close(handle_);
}

std::vector<TSaneOption> TSaneDevice::Options() {
  std::vector<TSaneOption> list;
  for (SANE_Int i = 1;; ++i) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, i);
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

bool TSaneDevice::SetOption(const std::string& name, const std::string& value, std::string& error) {
  SANE_Int index = 0;
  const SANE_Option_Descriptor* d = FindOption(handle_, name, index);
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
  const SANE_Status st = sane_control_option(handle_, index, SANE_ACTION_SET_VALUE, data, &info);
  if (st != SANE_STATUS_GOOD) {
    error = "The scanner refused \"" + value + "\" for its option \"" + name + "\": " + StatusText(st);
    return false;
  }
  return true;
}

bool TSaneDevice::GetOption(const std::string& name, std::string& value) {
  SANE_Int index = 0;
  const SANE_Option_Descriptor* d = FindOption(handle_, name, index);
  if (!d || !SANE_OPTION_IS_ACTIVE(d->cap)) return false;
  if (d->type == SANE_TYPE_STRING) {
    if (d->size <= 0 || d->size > (1 << 20)) return false;
    std::vector<char> text(size_t(d->size) + 1, '\0');
    if (sane_control_option(handle_, index, SANE_ACTION_GET_VALUE, text.data(), nullptr) != SANE_STATUS_GOOD)
      return false;
    value = text.data();
    return true;
  }
  double v = 0;
  if (!ReadNumber(handle_, name, v)) return false;
  if (d->type == SANE_TYPE_BOOL) {
    value = v != 0 ? "yes" : "no";
    return true;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  value.assign(buf, r.ptr);
  return true;
}

bool TSaneDevice::Scan(TSaneFrame& frame, const std::function<bool(int32_t)>& progress, int64_t maxBytes,
                       int32_t maxSide, std::string& error) {
  frame = TSaneFrame();
  SANE_Handle h = handle_;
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
              error = "The scan was stopped";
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

}  // namespace lf
