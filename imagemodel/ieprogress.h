#pragma once
// The progress and abort record every codec and long pixel routine is
// handed, and the process-wide quantizer settings.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>

// Progress in percent: OnProgress(Sender, per).
using TIEProgressEvent = std::function<void(void* sender, int32_t per)>;

struct TIOProgressRecord {
  TIEProgressEvent fOnProgress;  // called only when set
  void* Sender = nullptr;
  int32_t Value = 0;       // running count
  double PerUnit = 0;      // percent one row is worth (as a rule 100 / rows)
  double PerBlock = 0;     // percent per strip or tile
  // The owner's abort flag: a codec sets it to report a damaged or
  // unsupported file or a failed write; the owner sets it to ask the codec
  // to stop. Worker threads read it, so it is atomic.
  std::atomic<bool>* Aborting = nullptr;

  bool IsAborting() const { return Aborting && Aborting->load(std::memory_order_relaxed); }
  void Abort() const {
    if (Aborting) Aborting->store(true, std::memory_order_relaxed);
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
