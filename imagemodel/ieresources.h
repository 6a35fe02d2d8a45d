#pragma once
// The resource policy of reading pictures: one place that decides how
// large a picture may be and how much memory one load may commit, which
// every reader, the image buffer and the decoder libraries obey.
//
// A load (the IO component's, for the editor or the thumbnail maker) runs
// under a TIEResourceBudget made from its parameters' limits and installed
// on the loading thread with a TIEResourceScope. While it is installed:
// - every image buffer made on that thread (the picture, its alpha
//   channel, layers, scratch rasters) is checked against the pixel limit
//   and charged to the budget until it is freed (imagemodel/iebitmap.cpp);
// - a reader charges its other large scratch (row buffers, tables, a
//   coefficient store) with TIEResourceCharge;
// - a reader that hands a library a memory limit takes it from
//   CurrentResourceBudget()->Available();
// - the work of the load in the worker process (platform/limitedworker.h)
//   is given what is left of the processor limit and charges what it used,
//   so that the limit holds for the load in all, however many calls of the
//   worker it makes (a video opened, then its frame decoded; a metafile
//   drawn band by band). A budget made while another is installed on the
//   thread (a load inside a load; the load of the frame that a count of
//   the file's images has found) draws on that one's processor time.
// A refusal aborts the load with the "too large" reason, whose text names
// the size, the limit and the setting that raises it. Nothing about the
// file's format lives here: the checks of a claim against the data a file
// holds stay with each reader, where they are cheap and right.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "imagemodel/ieprogress.h"

struct TIEResourceLimits {
  // Pixels (width x height) of any one raster a load makes.
  int64_t MaxPixels = 0;
  // Bytes one load may commit at once: rasters, scratch, library memory.
  int64_t MaxMemory = 0;
  // Processor seconds one load may spend in the worker process
  // (platform/limitedworker.h), where the work of the libraries that
  // cannot be counted runs: all its calls together.
  double MaxProcessorSeconds = 0;
};

// What opens every real photo, scan and fax page: a 100-megapixel camera
// file, an A3 page scanned at 1200 dpi (280 megapixels) with room to
// spare, a 20-layer document of a 24-megapixel photo. The processor time
// leaves the rest of a load (its own counted work) room within 10 seconds:
// a metafile of many large bitmaps takes the editor 1.3 s of its own to
// walk and composite, more on a busy machine (at 8 s it came to 10.2 s).
// No real picture's worker comes near it (a large drawing takes a second).
inline constexpr TIEResourceLimits kDefaultResourceLimits{int64_t(400) * 1000 * 1000, int64_t(3072) << 20, 7};

// The limits a new IO component's parameters start with. The editor sets
// it from its settings at start-up, before the first component is made.
inline TIEResourceLimits DefaultResourceLimits = kDefaultResourceLimits;

// The names under which a user raises the limits: the section and keys of
// the editor's settings file, which the refusal's text quotes.
inline constexpr const char* kLimitsSection = "Limits";
inline constexpr const char* kMaxMegapixelsKey = "MaxMegapixels";
inline constexpr const char* kMaxMemoryMBKey = "MaxMemoryMB";
inline constexpr const char* kMaxProcessorSecondsKey = "MaxProcessorSeconds";

class TIEResourceBudget {
 public:
  // A non-positive limit means none of that kind. A refusal is reported
  // through `progress` (its abort flag and reason) when they are set.
  explicit TIEResourceBudget(TIEResourceLimits limits, const TIOProgressRecord* progress = nullptr);

  const TIEResourceLimits& Limits() const { return limits_; }

  // Whether a raster of width x height may be made; refuses (and reports)
  // otherwise.
  bool AllowPixels(int64_t width, int64_t height);
  // Commits bytes to the load; refuses (and reports) when the total would
  // pass the limit.
  bool Reserve(int64_t bytes);
  void Release(int64_t bytes);

  int64_t Committed() const { return committed_.load(std::memory_order_relaxed); }
  int64_t Peak() const { return peak_.load(std::memory_order_relaxed); }
  // Bytes that may still be committed (INT64_MAX without a memory limit).
  int64_t Available() const;
  bool Refused() const { return refused_.load(std::memory_order_relaxed); }

  // Charges processor seconds the load's work used in the worker.
  void SpendProcessorSeconds(double seconds);
  double ProcessorSecondsSpent() const;
  // What is left of MaxProcessorSeconds, never below 0 (infinity without
  // a limit).
  double ProcessorSecondsLeft() const;

  // The refusals' texts, for a reader that refuses on its own count (a
  // library's own allocation, a claim it checks before allocating).
  static std::string PixelsText(int64_t width, int64_t height, int64_t limit);
  static std::string MemoryText(int64_t bytes, int64_t limit);
  // For a load that knows only a part of its need (PartOfNeedKnown):
  // "it needs more than N MB".
  static std::string PartMemoryText(int64_t bytes, int64_t limit);
  // For work in the worker process, whose need is not known, only that
  // it passed the limit.
  static std::string OverMemoryText(int64_t limit);
  // "the limit of 7 seconds of processor time for one picture".
  static std::string ProcessorLimitText(double limitSeconds);
  // "; <key> in the [Limits] section of the settings raises it".
  static std::string RaiseText(const char* key);
  // Reports a refusal found by a reader's own count of `bytes`.
  void RefuseMemory(int64_t bytes);
  // Marks a load that charges its memory as it goes, part after part, as
  // a video frame's reading does (the decoder's own state, each picture it
  // makes, the frame handed over and the picture made of it): at a refusal
  // it knows no more of its need than what it had charged with the part
  // refused, and its refusals say it needs more than that.
  void PartOfNeedKnown() { needInPart_.store(true, std::memory_order_relaxed); }

 private:
  void Refuse(const std::string& text);

  TIEResourceLimits limits_;
  TIEAbortReason* reason_ = nullptr;
  std::atomic<bool>* aborting_ = nullptr;
  std::atomic<int64_t> committed_{0};
  std::atomic<int64_t> peak_{0};
  std::atomic<bool> refused_{false};
  std::atomic<bool> needInPart_{false};
  // Microseconds spent in the worker; shared with the budget that was
  // installed when this one was made.
  std::shared_ptr<std::atomic<int64_t>> processorMicroseconds_;
};

// The budget of the load running on this thread, or nullptr.
TIEResourceBudget* CurrentResourceBudget();
// The budget as shared by the rasters charged to it (they may outlive
// the load: a charge to a budget whose load has ended is harmless).
std::shared_ptr<TIEResourceBudget> CurrentResourceBudgetShared();

// Installs a budget on this thread for the lifetime of the scope; the
// previous one (a load inside a load) comes back at its end.
class TIEResourceScope {
 public:
  explicit TIEResourceScope(std::shared_ptr<TIEResourceBudget> budget);
  ~TIEResourceScope();
  TIEResourceScope(const TIEResourceScope&) = delete;
  TIEResourceScope& operator=(const TIEResourceScope&) = delete;

 private:
  std::shared_ptr<TIEResourceBudget> previous_;
};

// Bytes charged to the current budget for as long as the object lives
// (or until Reset). Without a current budget every charge succeeds.
class TIEResourceCharge {
 public:
  TIEResourceCharge() = default;
  ~TIEResourceCharge() { Reset(); }
  TIEResourceCharge(TIEResourceCharge&& other) noexcept;
  TIEResourceCharge& operator=(TIEResourceCharge&& other) noexcept;
  TIEResourceCharge(const TIEResourceCharge&) = delete;
  TIEResourceCharge& operator=(const TIEResourceCharge&) = delete;

  // Charges bytes (replacing what this object held); false when the
  // budget refuses them, which the budget has reported.
  [[nodiscard]] bool Charge(int64_t bytes);
  void Reset();
  int64_t Bytes() const { return bytes_; }

 private:
  std::shared_ptr<TIEResourceBudget> budget_;
  int64_t bytes_ = 0;
};
