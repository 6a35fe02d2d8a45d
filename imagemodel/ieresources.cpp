/*
 * Keeps a per-picture account of pixels, memory and processor time, and words the message when a
 * limit is passed. A scope installs a budget as the current one of its thread, and a charge
 * reserves bytes from whichever budget is current and gives them back when reset. A refusal is
 * recorded in the budget and passed on through the progress record's reason and abort flag, if it
 * has them. The counters are atomic, so threads may share one budget. A pixel, memory or time
 * limit of zero or less means no limit.
 */
#include "imagemodel/ieresources.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace {

// Each thread starts with none, so a worker must open its own scope before its charges count.
thread_local std::shared_ptr<TIEResourceBudget> currentBudget;

std::string Number(int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Megapixels and megabytes as a person reads them: whole numbers, or one
// decimal below ten.
std::string Millions(int64_t value, int64_t unit) {
  // Rounded to the nearest without adding to the value: it may be near the
  // integer's end.
  const auto rounded = [](int64_t v, int64_t u) { return v / u + (v % u >= u - v % u ? 1 : 0); };
  // With a unit of 1,000,000, 12,400,000 gives "12", 3,000,000 gives "3" and 1,550,000 gives 16
  // tenths, "1.6". The multiplication by ten below is reached only for values under ten units.
  if (value >= 10 * unit || value % unit == 0) return Number(rounded(value, unit));
  const int64_t tenths = rounded(value * 10, unit);
  return Number(tenths / 10) + "." + Number(tenths % 10);
}

}  // namespace

// A budget made while another is current shares that one's processor time counter, so nested work
// draws on the same time. Its memory count is its own.
TIEResourceBudget::TIEResourceBudget(TIEResourceLimits limits, const TIOProgressRecord* progress)
    : limits_(limits),
      processorMicroseconds_(currentBudget ? currentBudget->processorMicroseconds_
                                           : std::make_shared<std::atomic<int64_t>>(0)) {
  if (progress) {
    reason_ = progress->Reason;
    aborting_ = progress->Aborting;
  }
}

// Dividing rounds down without changing the answer: with a limit of 100 and a width of 30, heights
// up to 3 pass (90) and 4 is refused (120). A negative side is refused.
bool TIEResourceBudget::AllowPixels(int64_t width, int64_t height) {
  if (limits_.MaxPixels <= 0) return true;
  // Sides are checked one by one first, so the product cannot overflow.
  if (width >= 0 && height >= 0 && (width == 0 || height <= limits_.MaxPixels / width)) return true;
  Refuse(PixelsText(width, height, limits_.MaxPixels));
  return false;
}

bool TIEResourceBudget::Reserve(int64_t bytes) {
  if (bytes <= 0) return true;
  int64_t now = committed_.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t limit = limits_.MaxMemory > 0 ? limits_.MaxMemory : std::numeric_limits<int64_t>::max();
    // Compared by subtraction because now + bytes could overflow; the message falls back to bytes
    // alone in that case.
    if (bytes > limit - now) {
      const int64_t needed = bytes > std::numeric_limits<int64_t>::max() - now ? bytes : now + bytes;
      Refuse(needInPart_.load(std::memory_order_relaxed) ? PartMemoryText(needed, limits_.MaxMemory)
                                                         : MemoryText(needed, limits_.MaxMemory));
      return false;
    }
    // A failed exchange reloads now, so the limit is tested again against what other threads have
    // reserved meanwhile.
    if (committed_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed)) break;
  }
  const int64_t total = now + bytes;
  int64_t peak = peak_.load(std::memory_order_relaxed);
  // Raises the peak only while it is lower; a larger total stored by another thread ends the loop.
  while (total > peak && !peak_.compare_exchange_weak(peak, total, std::memory_order_relaxed)) {
  }
  return true;
}

// The amount must match an earlier successful Reserve, as nothing here stops the count from going
// below zero.
void TIEResourceBudget::Release(int64_t bytes) {
  if (bytes > 0) committed_.fetch_sub(bytes, std::memory_order_relaxed);
}

// Only a snapshot: another thread may take the room before the caller reserves it.
int64_t TIEResourceBudget::Available() const {
  if (limits_.MaxMemory <= 0) return std::numeric_limits<int64_t>::max();
  const int64_t left = limits_.MaxMemory - Committed();
  return left > 0 ? left : 0;
}

void TIEResourceBudget::SpendProcessorSeconds(double seconds) {
  if (seconds > 0) processorMicroseconds_->fetch_add(int64_t(seconds * 1e6), std::memory_order_relaxed);
}

double TIEResourceBudget::ProcessorSecondsSpent() const {
  return double(processorMicroseconds_->load(std::memory_order_relaxed)) / 1e6;
}

double TIEResourceBudget::ProcessorSecondsLeft() const {
  if (limits_.MaxProcessorSeconds <= 0) return std::numeric_limits<double>::infinity();
  return std::max(0.0, limits_.MaxProcessorSeconds - ProcessorSecondsSpent());
}

void TIEResourceBudget::RefuseMemory(int64_t bytes) { Refuse(MemoryText(bytes, limits_.MaxMemory)); }

void TIEResourceBudget::Refuse(const std::string& text) {
  refused_.store(true, std::memory_order_relaxed);
  if (reason_) reason_->Set(iearTooLarge, text);
  if (aborting_) aborting_->store(true, std::memory_order_relaxed);
}

std::string TIEResourceBudget::PixelsText(int64_t width, int64_t height, int64_t limit) {
  constexpr int64_t mega = 1000 * 1000;
  std::string text = "it is " + Number(width) + " x " + Number(height) + " pixels";
  // The megapixel figure is left out when the product would overflow.
  if (width > 0 && height > 0 && width <= std::numeric_limits<int64_t>::max() / height)
    text += ", " + Millions(width * height, mega) + " megapixels";
  return text + ", more than the limit of " + Millions(limit, mega) + " megapixels" + RaiseText(kMaxMegapixelsKey);
}

std::string TIEResourceBudget::MemoryText(int64_t bytes, int64_t limit) {
  constexpr int64_t mega = int64_t(1) << 20;
  return "it needs " + Millions(bytes, mega) + " MB, more than the limit of " + Millions(limit, mega) +
         " MB for one picture" + RaiseText(kMaxMemoryMBKey);
}

std::string TIEResourceBudget::PartMemoryText(int64_t bytes, int64_t limit) {
  constexpr int64_t mega = int64_t(1) << 20;
  return "it needs more than " + Millions(bytes, mega) + " MB, past the limit of " + Millions(limit, mega) +
         " MB for one picture" + RaiseText(kMaxMemoryMBKey);
}

std::string TIEResourceBudget::OverMemoryText(int64_t limit) {
  return "it needs more than the limit of " + Millions(limit, int64_t(1) << 20) + " MB for one picture" +
         RaiseText(kMaxMemoryMBKey);
}

std::string TIEResourceBudget::ProcessorLimitText(double limitSeconds) {
  // Whole seconds, or tenths below ten (a test's limit).
  const int64_t tenths = int64_t(limitSeconds * 10 + 0.5);
  // Counted in tenths with a unit of 10: 2.5 seconds is 25 and reads "2.5", 30 reads "3".
  return "the limit of " + Millions(tenths, 10) + (tenths == 10 ? " second" : " seconds") +
         " of processor time for one picture";
}

std::string TIEResourceBudget::RaiseText(const char* key) {
  return std::string("; ") + key + " in the [" + kLimitsSection + "] section of the settings raises it";
}

TIEResourceBudget* CurrentResourceBudget() { return currentBudget.get(); }
std::shared_ptr<TIEResourceBudget> CurrentResourceBudgetShared() { return currentBudget; }

TIEResourceScope::TIEResourceScope(std::shared_ptr<TIEResourceBudget> budget) : previous_(std::move(currentBudget)) {
  currentBudget = std::move(budget);
}

// Scopes must end in reverse order on the thread that opened them, or the wrong budget comes back.
TIEResourceScope::~TIEResourceScope() { currentBudget = std::move(previous_); }

TIEResourceCharge::TIEResourceCharge(TIEResourceCharge&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(other.bytes_) {
  other.bytes_ = 0;
}

TIEResourceCharge& TIEResourceCharge::operator=(TIEResourceCharge&& other) noexcept {
  if (this != &other) {
    Reset();
    budget_ = std::move(other.budget_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

bool TIEResourceCharge::Charge(int64_t bytes) {
  // The old bytes go back first, so under a limit of 100 a charge of 60 can become 80. If the new
  // amount is refused, the charge is left empty.
  Reset();
  std::shared_ptr<TIEResourceBudget> budget = currentBudget;
  if (!budget || bytes <= 0) return true;
  if (!budget->Reserve(bytes)) return false;
  // Holding the budget lets Reset release to the same one even after its scope has ended.
  budget_ = std::move(budget);
  bytes_ = bytes;
  return true;
}

void TIEResourceCharge::Reset() {
  if (budget_) budget_->Release(bytes_);
  budget_.reset();
  bytes_ = 0;
}
