/*
 * Checks the typed lists, the growing byte array and the THash1 key set. The list tests follow
 * item edits together with the Changed flags, which add up until they are reset. The byte array
 * tests watch how capacity follows size, and the hash tests watch how keys sharing a bucket are
 * chained and counted. Many checks depend on the state left by the lines before them, so the order
 * of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <typeinfo>
#include <vector>

#include "imagemodel/ielists.h"
#include "imagemodel/iestreams.h"

namespace {

// --- the list family ---

TEST(IEList, AddDeleteAndChangeFlags) {
  TIEIntegerList l;
  EXPECT_EQ(l.ItemSize(), 4);
  EXPECT_EQ(l.Changed, 0);
  EXPECT_EQ(l.Items(), nullptr);
  for (int32_t v : {10, 20, 30}) EXPECT_EQ(l.Add(v), v / 10 - 1);
  EXPECT_EQ(l.Changed, ielItems);

  // Flags accumulate, so they are reset here to show that the two deletes that follow raise none.
  l.Changed = 0;
  l.Delete(-1);
  l.Delete(3);
  EXPECT_EQ(l.GetCount(), 3);
  EXPECT_EQ(l.Changed, 0);  // out-of-range deletes change nothing

  l.Delete(1);
  EXPECT_EQ(l.GetCount(), 2);
  EXPECT_EQ(l.GetItem(0), 10);
  EXPECT_EQ(l.GetItem(1), 30);
  EXPECT_EQ(l.Changed, ielItems);

  l.SetItem(5, 99);  // ignored
  l.SetItem(1, 31);
  EXPECT_EQ(l.IndexOf(31), 1);
  EXPECT_EQ(l.IndexOf(99), -1);
  EXPECT_EQ(l.GetItem(7), 0);
  EXPECT_EQ(l.ItemPtr(2), nullptr);

  l.SetRangeMax(100);
  l.SetCurrentValue(50);
  // The item flag is still set from the delete above; the range and current value setters add
  // theirs to it.
  EXPECT_EQ(l.Changed, ielItems | ielRange | ielCurrent);

  l.SetCount(0);
  EXPECT_EQ(l.GetCount(), 0);
  EXPECT_EQ(l.Items(), nullptr);
  EXPECT_TRUE(l.Changed & ielItems);

  // Clear also drops the flags and the range, whereas SetCount(0) above left the item flag set.
  // The item size survives both.
  l.Clear();
  EXPECT_EQ(l.Changed, 0);
  EXPECT_EQ(l.RangeMax(), 0);
  EXPECT_EQ(l.ItemSize(), 4);
}

TEST(IEList, DoubleEqualityIsBytewise) {
  TIEDoubleList l;
  EXPECT_EQ(l.ItemSize(), 8);
  l.Add(0.0);
  l.Add(2.5);
  // The two zeros compare equal as numbers but differ in the sign bit, so a bytewise search does
  // not find -0.0.
  EXPECT_EQ(l.IndexOf(-0.0), -1);
  EXPECT_EQ(l.IndexOf(0.0), 0);
  EXPECT_EQ(l.GetItem(1), 2.5);
}

TEST(IEList, AssignCopiesAndRefusesAnotherClassUnchanged) {
  TIEDoubleList a;
  a.Add(1.5);
  a.SetRangeStep(0.25);
  TIEDoubleList b;
  b.Assign(&a);
  EXPECT_EQ(b.GetCount(), 1);
  EXPECT_EQ(b.GetItem(0), 1.5);
  EXPECT_EQ(b.RangeStep(), 0.25);
  EXPECT_EQ(b.Changed, a.Changed);
  // Assigning null is ignored and the list keeps its item.
  b.Assign(nullptr);
  EXPECT_EQ(b.GetCount(), 1);

  // Assigning integers into a double list would leave 4-byte items read as
  // 8-byte ones: it throws and leaves the list as it was.
  TIEIntegerList ints;
  ints.Add(7);
  ints.Add(8);
  EXPECT_THROW(b.Assign(&ints), std::bad_cast);
  EXPECT_EQ(b.ItemSize(), 8);
  EXPECT_EQ(b.GetCount(), 1);
  EXPECT_EQ(b.GetItem(0), 1.5);
}

TEST(IEList, RecordListGrowsAsASpanStack) {
  struct Span {
    int32_t y, xl, xr, dy;
  };
  TIERecordList stack(sizeof(Span));
  EXPECT_EQ(stack.ItemSize(), 16);
  stack.SetCount(4);
  const Span s{3, 1, 9, -1};
  std::memcpy(stack.GetItem(2), &s, sizeof s);
  stack.SetCount(8);  // the items kept keep their bytes
  Span back{};
  std::memcpy(&back, stack.GetItem(2), sizeof back);
  EXPECT_EQ(back.xr, 9);
  EXPECT_EQ(stack.Add(&s), 8);
  // The search returns the first record with equal bytes, which is the one at 2, not the copy just
  // added at 8.
  EXPECT_EQ(stack.IndexOf(&s), 2);

  TIERecordList copy(4);
  copy.Assign(&stack);  // the base Assign takes the record size along
  EXPECT_EQ(copy.ItemSize(), 16);
  EXPECT_EQ(copy.GetCount(), 9);
}

// --- TIEByteArray ---

TEST(ByteArray, GrowsAndShrinksInBlocks) {
  TIEByteArray a;
  EXPECT_EQ(a.Size(), 0);
  EXPECT_EQ(a.Capacity(), 8192);
  // The last of these bytes no longer fits in 8192, so the block grows to the new size plus
  // another 8192.
  for (int i = 0; i < 8193; ++i) a.AddByte(uint8_t(i));
  EXPECT_EQ(a.Size(), 8193);
  EXPECT_EQ(a.Capacity(), 8193 + 8192);
  EXPECT_EQ(a.Data()[8192], uint8_t(8192));
  a.SetSize(9000);  // within the capacity: the block stays
  EXPECT_EQ(a.Capacity(), 8193 + 8192);
  a.SetSize(100);  // shrunk by more than a block
  EXPECT_EQ(a.Capacity(), 100 + 8192);
  EXPECT_EQ(a.Data()[99], 99);
}

TEST(ByteArray, AppendFromShortStreamKeepsWhatArrived) {
  TIEByteArray a;
  a.AddByte(0xAA);
  a.AddByte(0xBB);
  const uint8_t tail[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  TIEMemStream s(tail, 10);
  EXPECT_EQ(a.AppendFromStream(s, 100000), 10);
  EXPECT_EQ(a.Size(), 12);
  // The capacity follows the 12 bytes now held, not the 100000 asked for.
  EXPECT_EQ(a.Capacity(), a.Size() + 8192);
  EXPECT_EQ(a.Data()[0], 0xAA);
  EXPECT_EQ(a.Data()[1], 0xBB);
  EXPECT_EQ(a.Data()[11], 10);

  // A count of terabytes over a short stream allocates nothing large.
  TIEMemStream s2(tail, 10);
  EXPECT_EQ(a.AppendFromStream(s2, int64_t(1) << 40), 10);
  EXPECT_EQ(a.Size(), 22);
}

// --- THash1 ---

TEST(Hash1, CollisionsChainInInsertionOrder) {
  // The argument is a bit count: 2 to the power 13 gives 8192 buckets.
  THash1 h(13);
  EXPECT_EQ(h.BucketCount(), 8192);
  int32_t bucket = -1;
  THash1Item* item = nullptr;
  EXPECT_TRUE(h.InsertEx(5, bucket, item));
  EXPECT_EQ(bucket, 5);
  EXPECT_EQ(item, nullptr);  // the first key lives in the bucket itself
  EXPECT_EQ(h.State(5), THash1::hsOneKey);
  // 8197 is 8192 + 5 and 16389 is 2 * 8192 + 5, so both fall into bucket 5 with the first key.
  EXPECT_TRUE(h.InsertEx(8197, bucket, item));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->Key, 8197u);
  EXPECT_TRUE(h.Insert(16389));
  EXPECT_EQ(h.State(5), THash1::hsChain);
  std::vector<uint32_t> chain;
  // The walk starts with key 5, so the key first held in the bucket itself becomes part of the
  // chain once others join it.
  for (const THash1Item* p = h.Chain(5); p; p = p->Next) chain.push_back(p->Key);
  EXPECT_EQ(chain, (std::vector<uint32_t>{5, 8197, 16389}));
  EXPECT_EQ(h.Count, 3);
  // A key already present gives false and a null item, and the count stays the same.
  EXPECT_FALSE(h.InsertEx(8197, bucket, item));
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(h.Count, 3);
}

TEST(Hash1, CountsDistinctKeysIncludingExtremes) {
  THash1 h(13);
  EXPECT_TRUE(h.Insert(7));
  EXPECT_FALSE(h.Insert(7));
  EXPECT_EQ(h.Count, 1);
  // Many colours over few buckets; every key inserted twice.
  THash1 colours(13);
  // The products stay below 2 to the power 32, so all 200000 keys are distinct and the second pass
  // must add none.
  for (int pass = 0; pass < 2; ++pass)
    for (uint32_t k = 0; k < 200000; ++k) colours.Insert(k * 97u);
  // The key with all bits set must count like any other and not pass for an empty slot. It is
  // above every earlier key, so it adds exactly one.
  colours.Insert(0xFFFFFFFFu);
  colours.Insert(0xFFFFFFFFu);
  EXPECT_EQ(colours.Count, 200001);
}

}  // namespace
