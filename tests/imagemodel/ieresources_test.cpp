// The resource policy of a load: the budget's counts, the scope that puts
// it on a thread, and the image buffer that obeys it.

#include "imagemodel/ieresources.h"

#include <gtest/gtest.h>

#include <thread>

#include "imagemodel/iebitmap.h"

namespace {

// record() hands out raw pointers to this object's members, so a Target must outlive the record
// and the budget that use it. A refusal then shows up here, as a raised flag and a reason.
struct Target {
  std::atomic<bool> aborting{false};
  TIEAbortReason reason;
  TIOProgressRecord record() {
    TIOProgressRecord r;
    r.Aborting = &aborting;
    r.Reason = &reason;
    return r;
  }
};

TEST(ResourceBudget, CountsCommitsAndRefusesPastTheLimit) {
  Target t;
  const TIOProgressRecord r = t.record();
  TIEResourceBudget budget({1000, 100}, &r);
  // The first limit counts pixels, the second bytes. 60 + 40 fills the 100 bytes exactly and is
  // still granted; the single byte after that is refused and aborts the load.
  EXPECT_TRUE(budget.Reserve(60));
  EXPECT_TRUE(budget.Reserve(40));
  EXPECT_EQ(budget.Available(), 0);
  EXPECT_FALSE(t.aborting);
  EXPECT_FALSE(budget.Reserve(1));
  EXPECT_TRUE(t.aborting);
  EXPECT_EQ(t.reason.Kind(), iearTooLarge);
  // Releasing lowers the committed count from 100 to 40, while the peak keeps its highest value.
  budget.Release(60);
  EXPECT_EQ(budget.Committed(), 40);
  EXPECT_EQ(budget.Peak(), 100);
  // A claim near the integer's end never wraps around.
  EXPECT_FALSE(budget.Reserve(INT64_MAX));
  EXPECT_EQ(budget.Committed(), 40);
}

TEST(ResourceBudget, RefusalTextsNameTheSizeTheLimitAndTheSetting) {
  // Megapixels are decimal and megabytes binary: 30000 x 30000 is 900 million pixels, while 3500
  // << 20 bytes print as 3500 MB.
  EXPECT_EQ(TIEResourceBudget::PixelsText(30000, 30000, 400'000'000),
            "it is 30000 x 30000 pixels, 900 megapixels, more than the limit of 400 megapixels; MaxMegapixels in "
            "the [Limits] section of the settings raises it");
  EXPECT_EQ(TIEResourceBudget::MemoryText(int64_t(3500) << 20, int64_t(3072) << 20),
            "it needs 3500 MB, more than the limit of 3072 MB for one picture; MaxMemoryMB in the [Limits] section "
            "of the settings raises it");
  EXPECT_EQ(TIEResourceBudget::PartMemoryText(int64_t(179) << 20, int64_t(64) << 20),
            "it needs more than 179 MB, past the limit of 64 MB for one picture; MaxMemoryMB in the [Limits] "
            "section of the settings raises it");
  Target t;
  const TIOProgressRecord r = t.record();
  TIEResourceBudget budget({1000, 0}, &r);
  // 1000 x 1 sits exactly on the pixel limit and passes. The limit is 0.001 megapixels, which the
  // one-decimal refusal text prints as 0.0.
  EXPECT_TRUE(budget.AllowPixels(1000, 1));
  EXPECT_TRUE(budget.Reserve(INT64_MAX / 2));  // no memory limit
  EXPECT_FALSE(budget.AllowPixels(INT64_MAX, INT64_MAX));
  EXPECT_NE(t.reason.Text().find("more than the limit of 0.0 megapixels"), std::string::npos);
}

TEST(ResourceBudget, BitmapsMadeInsideTheScopeAreCheckedAndCharged) {
  Target t;
  const TIOProgressRecord r = t.record();
  // 100 x 100 uses the 10000 pixels exactly. At 24 bits it takes at least 30000 bytes, which fits
  // alone but not on top of the 10000 bytes of the 8-bit picture held later.
  auto budget = std::make_shared<TIEResourceBudget>(TIEResourceLimits{10000, 35000}, &r);
  TIEBitmap kept;
  {
    TIEResourceScope scope(budget);
    EXPECT_EQ(CurrentResourceBudget(), budget.get());
    TIEBitmap scratch;
    ASSERT_TRUE(scratch.Allocate(100, 100, ie24RGB));
    EXPECT_EQ(budget->Committed(), int64_t(scratch.RowLen) * 100);
    // Too many pixels, though the bytes would fit.
    TIEBitmap wide;
    EXPECT_FALSE(wide.Allocate(10001, 1, ie1g));
    EXPECT_EQ(t.reason.Kind(), iearTooLarge);
    scratch.FreeImage(true);
    EXPECT_EQ(budget->Committed(), 0);
    ASSERT_TRUE(kept.Allocate(100, 100, ie8g));
    // Past the memory limit with the first still held.
    TIEBitmap second;
    EXPECT_FALSE(second.Allocate(100, 100, ie24RGB));
    EXPECT_TRUE(second.IsEmpty());
  }
  EXPECT_EQ(CurrentResourceBudget(), nullptr);
  // The picture outlives its load; freeing it later settles its charge.
  kept.FreeImage(true);
  EXPECT_EQ(budget->Committed(), 0);
  // Outside a load nothing is limited by the policy.
  TIEBitmap outside;
  EXPECT_TRUE(outside.Allocate(20000, 1, ie1g));
}

TEST(ResourceBudget, TheScopeBelongsToItsThreadAndNests) {
  auto outer = std::make_shared<TIEResourceBudget>(TIEResourceLimits{1, 1});
  auto inner = std::make_shared<TIEResourceBudget>(TIEResourceLimits{1, 1});
  TIEResourceScope a(outer);
  {
    TIEResourceScope b(inner);
    EXPECT_EQ(CurrentResourceBudget(), inner.get());
    // Starts as a non-null pointer, so a null afterwards can only have been written by the other
    // thread, which sees no scope.
    TIEResourceBudget* seen = inner.get();
    std::thread([&] { seen = CurrentResourceBudget(); }).join();
    EXPECT_EQ(seen, nullptr);
  }
  EXPECT_EQ(CurrentResourceBudget(), outer.get());
  TIEResourceCharge charge;
  EXPECT_FALSE(charge.Charge(2));
  EXPECT_TRUE(charge.Charge(1));
  EXPECT_EQ(outer->Committed(), 1);
  // The move hands over the one-byte claim, so resetting the emptied source must not give it back;
  // only moved.Reset() brings the count to 0.
  TIEResourceCharge moved = std::move(charge);
  charge.Reset();
  EXPECT_EQ(outer->Committed(), 1);
  moved.Reset();
  EXPECT_EQ(outer->Committed(), 0);
}

}  // namespace
