#pragma once
// The progress and abort record every codec and long pixel routine is
// handed, and the process-wide quantizer settings.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

// Progress in percent: OnProgress(Sender, per).
using TIEProgressEvent = std::function<void(void* sender, int32_t per)>;

// Why a load or save stopped (or, with the abort flag clear, what is
// wrong with a picture that still loaded: a cut file decoded as far as it
// goes). Kept beside the owner's abort flag.
enum TIEAbortKind : uint8_t {
  iearNone,
  iearCancelled,    // the owner asked the work to stop
  iearTruncated,    // the data ends before the picture does
  iearDamaged,      // the data contradicts itself or its format
  iearUnsupported,  // a variant of the format that is not read or written
  iearTooLarge,     // sizes beyond what can be held or the data can justify
  iearFileAccess,   // the file cannot be opened, read, created or written
};

// The first reason given wins: later aborts are as a rule consequences of
// the first. Set from a worker and read by the owner, hence the lock.
class TIEAbortReason {
 public:
  void Set(TIEAbortKind kind, std::string_view text = {}) {
    std::lock_guard lock(mutex_);
    if (kind_ != iearNone || kind == iearNone) return;
    kind_ = kind;
    text_ = text;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    kind_ = iearNone;
    text_.clear();
  }
  TIEAbortKind Kind() const {
    std::lock_guard lock(mutex_);
    return kind_;
  }
  // A short phrase that completes "it ..." ("uses CMYK samples"); may be
  // empty.
  std::string Text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  TIEAbortKind kind_ = iearNone;
  std::string text_;
};

// A library's message as a reason's text: begun in lower case unless its
// first word is an abbreviation ("Bogus Huffman table definition" gives
// "bogus Huffman table definition", "IDAT: ..." stays).
inline std::string ReasonPhrase(std::string_view message) {
  std::string text(message);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
    text[0] = char(text[0] - 'A' + 'a');
  return text;
}

struct TIOProgressRecord {
  TIEProgressEvent fOnProgress;  // called only when set
  void* Sender = nullptr;
  int32_t Value = 0;    // running count
  double PerUnit = 0;   // percent one row is worth (as a rule 100 / rows)
  double PerBlock = 0;  // percent per strip or tile
  // The owner's abort flag: a codec sets it to report a damaged or
  // unsupported file or a failed write; the owner sets it to ask the codec
  // to stop. Worker threads read it, so it is atomic.
  std::atomic<bool>* Aborting = nullptr;
  // Where the owner keeps the reason of an abort (may be null).
  TIEAbortReason* Reason = nullptr;

  bool IsAborting() const { return Aborting && Aborting->load(std::memory_order_relaxed); }
  // Sets the abort flag; without a kind the owner reads it as damage.
  void Abort() const {
    if (Aborting) Aborting->store(true, std::memory_order_relaxed);
  }
  void Abort(TIEAbortKind kind, std::string_view text = {}) const {
    if (Reason) Reason->Set(kind, text);
    Abort();
  }
  // The picture loaded, with a fault worth telling the user (the abort flag
  // stays clear).
  void Warn(TIEAbortKind kind, std::string_view text = {}) const {
    if (Reason) Reason->Set(kind, text);
  }
  // Reports Trunc(row x PerUnit) when a callback is set.
  void ReportRow(int64_t row) const {
    if (fOnProgress) fOnProgress(Sender, static_cast<int32_t>(std::trunc(double(row) * PerUnit)));
  }
};

// -1 automatic (NeuQuant for 128 colours or more, median cut below),
// 0 NeuQuant, 1 median cut, any other value NeuQuant.
inline int32_t QuantizerMethod = -1;
// -1: the sampling factor follows the pixel count; else a quality 0..100.
inline int32_t NeuQuantQuality = -1;
