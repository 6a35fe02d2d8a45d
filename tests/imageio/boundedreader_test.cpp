// The bounded reader every codec and metadata parser reads through, and
// the allocation rule.

#include "imageio/boundedreader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "imagemodel/iestreams.h"

namespace {

// These tests pin down how the bounded reader behaves over a small in-memory stream, then check
// two number helpers: the test a claimed size must pass and the conversion of doubles to integers.
// Each reader case wraps a fresh stream over these ten bytes. Every byte is its offset plus one,
// so an expected value shows which offsets were read and in what order.
const std::vector<uint8_t> kData = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};

TEST(BoundedReader, NumbersInBothByteOrdersAndRemaining) {
  // A 4-byte number cannot fit in a block of 3, so the second pass makes Le32 join bytes across
  // refills.
  for (int64_t buffer : {0, 3}) {
    SCOPED_TRACE(buffer);
    TIEMemStream s(kData.data(), int64_t(kData.size()));
    TIEBoundedReader r(s, -1, buffer);
    EXPECT_EQ(r.U8(), 0x01);
    EXPECT_EQ(r.Le16(), 0x0302);
    EXPECT_EQ(r.Be16(), 0x0405);
    EXPECT_EQ(r.Le32(), 0x09080706u);
    // The reads above take 1 + 2 + 2 + 4 = 9 of the 10 bytes.
    EXPECT_EQ(r.Remaining(), 1);
    EXPECT_TRUE(r.Ok());
    r.Release();
    EXPECT_EQ(s.Position(), 9);  // the stream follows the logical position
  }
}

TEST(BoundedReader, FailureIsStickyAndReadsZeros) {
  TIEMemStream s(kData.data(), int64_t(kData.size()));
  TIEBoundedReader r(s);
  EXPECT_TRUE(r.Skip(8));
  EXPECT_EQ(r.Be32(), 0x090A0000u);  // two bytes there, the rest zero
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.Remaining(), 0);
  EXPECT_FALSE(r.SeekTo(0));  // a failed reader stays failed
  EXPECT_EQ(r.U8(), 0);
}

TEST(BoundedReader, LimitSkipAndSeekStayInside) {
  std::vector<uint8_t> bytes(4);
  {
    TIEMemStream s(kData.data(), int64_t(kData.size()));
    // The limit counts from here: offsets 2 to 5 are readable, and four more bytes of the stream
    // lie beyond them.
    s.SetPosition(2);
    TIEBoundedReader r(s, 4);
    EXPECT_EQ(r.Size(), 4);
    EXPECT_TRUE(r.Read(bytes.data(), 4));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{3, 4, 5, 6}));
    EXPECT_FALSE(r.Read(bytes.data(), 1));  // the limit, not the stream's end
  }
  struct Case {
    const char* name;
    bool (*step)(TIEBoundedReader&);
  };
  // Each step returns false when refused; the ReadBytes steps negate empty() to fit that. The
  // smallest overrun of ten bytes is 11.
  const Case failing[] = {
      {"skip_negative", [](TIEBoundedReader& r) { return r.Skip(-1); }},
      {"skip_past_end", [](TIEBoundedReader& r) { return r.Skip(11); }},
      {"seek_past_end", [](TIEBoundedReader& r) { return r.SeekTo(11); }},
      {"seek_negative", [](TIEBoundedReader& r) { return r.SeekTo(-1); }},
      {"bytes_past_end", [](TIEBoundedReader& r) { return !r.ReadBytes(11).empty(); }},
      {"bytes_huge", [](TIEBoundedReader& r) { return !r.ReadBytes(std::numeric_limits<int64_t>::max()).empty(); }},
  };
  for (const Case& c : failing) {
    SCOPED_TRACE(c.name);
    TIEMemStream s(kData.data(), int64_t(kData.size()));
    // Failure is sticky, so each case needs its own reader.
    TIEBoundedReader r(s);
    EXPECT_FALSE(c.step(r));
    EXPECT_FALSE(r.Ok());
  }
  TIEMemStream s(kData.data(), int64_t(kData.size()));
  TIEBoundedReader r(s, -1, 4);
  // The end itself is a valid target and leaves the reader usable.
  EXPECT_TRUE(r.SeekTo(10));
  EXPECT_TRUE(r.SeekTo(1));
  EXPECT_EQ(r.U8(), 2);
  EXPECT_EQ(r.ReadBytes(3), (std::vector<uint8_t>{3, 4, 5}));
  EXPECT_TRUE(r.SeekTo(0));  // back inside the read-ahead block
  EXPECT_EQ(r.Le16(), 0x0201);
}

TEST(AllocationRule, ClaimMustBeJustifiedByTheRemainingData) {
  EXPECT_TRUE(ClaimJustified(100, 100));
  EXPECT_FALSE(ClaimJustified(101, 100));
  // With a factor of 1032, 10 bytes justify at most 10320.
  EXPECT_TRUE(ClaimJustified(1032 * 10, 10, 1032));
  EXPECT_FALSE(ClaimJustified(1032 * 11, 10, 1032));
  EXPECT_FALSE(ClaimJustified(-1, 100));
  EXPECT_FALSE(ClaimJustified(std::numeric_limits<int64_t>::max(), 100, 1032));
  EXPECT_TRUE(ClaimJustified(0, 0));
}

}  // namespace

namespace {

TEST(NumbersFromFiles, DoublesBecomeIntegersOnlyInRange) {
  // Fractions drop toward zero, out-of-range values clamp to the nearest limit, and NaN gives 0.
  EXPECT_EQ(TruncToInt32(299.9), 299);
  EXPECT_EQ(TruncToInt32(-2.5), -2);
  EXPECT_EQ(TruncToInt32(1e300), INT32_MAX);
  EXPECT_EQ(TruncToInt32(-1e300), INT32_MIN);
  EXPECT_EQ(TruncToInt32(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(TruncToInt32(std::numeric_limits<double>::infinity()), INT32_MAX);
}

}  // namespace
