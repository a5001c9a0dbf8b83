// The cache indexes under allocation failure: for n = 1, 2, ... the nth
// allocation of a growing NameTable or AgeHeap fails (once, or from then
// on). A table insert never fails (a split without memory waits for a later
// insert) and a heap push that fails leaves the heap as it was; both free
// everything they hold when destroyed.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AgeHeap.h"
#include "FailingAllocator.h"
#include "NameTable.h"
#include "TableEntry.h"

namespace {

using failing_allocator::Mode;

using Entry = TableEntry;
using EntryLinks = TableEntryLinks;

// Enough records for several table segments, a directory growth and several
// heap chunks.
constexpr int kRecords = 6000;
constexpr int64_t kMaxN = 1000;
const Mode kModes[] = {Mode::kOnce, Mode::kFromThenOn};

// Runs attempt(n, mode) for n = 1, 2, ... until a run does not reach the
// armed failure; each run must leave the live-block count as it found it.
template <typename Attempt>
void Loop(Attempt attempt) {
  for (Mode mode : kModes) {
    int64_t n = 1;
    for (; n <= kMaxN; ++n) {
      int64_t baseline = failing_allocator::LiveBlocks();
      bool fired = attempt(n, mode);
      ASSERT_EQ(failing_allocator::LiveBlocks(), baseline) << "n = " << n << ": blocks leaked";
      if (::testing::Test::HasFatalFailure()) return;
      if (!fired) break;
    }
    ASSERT_LE(n, kMaxN) << "still failing";
    ASSERT_GT(n, 3) << "the growth made fewer allocations than expected";
  }
}

TEST(IndexAllocFailureTest, TableInsertsSurviveFailedGrowth) {
  std::vector<Entry> entries(kRecords * 2);
  for (size_t i = 0; i < entries.size(); ++i) entries[i].name = "entry-" + std::to_string(i);
  Loop([&](int64_t n, Mode mode) {
    for (Entry& e : entries) e.next = nullptr;
    NameTable<Entry, EntryLinks> table;
    failing_allocator::Arm(n, mode);
    bool ready = table.Init();
    for (int i = 0; ready && i < kRecords; ++i) {
      table.Insert(&entries[i], NameKey(entries[i].name.c_str()).hash);
    }
    bool fired = failing_allocator::Disarm();
    if (!ready) {
      EXPECT_TRUE(fired) << "Init failed without an allocation failure";
      // A retry with memory back makes a working table.
      EXPECT_TRUE(table.Init()) << "n = " << n << ": Init did not recover";
      table.Insert(&entries[0], NameKey(entries[0].name.c_str()).hash);
      EXPECT_EQ(table.Find(NameKey(entries[0].name.c_str())), &entries[0]) << "n = " << n;
      return fired;
    }
    EXPECT_EQ(table.Count(), kRecords);
    for (int i = 0; i < kRecords; ++i) {
      NameKey key(entries[i].name.c_str());
      EXPECT_EQ(table.Find(key), &entries[i]) << "n = " << n << ": " << entries[i].name;
    }
    // With memory back, each insert catches up one skipped split.
    for (int i = kRecords; i < 2 * kRecords; ++i) {
      table.Insert(&entries[i], NameKey(entries[i].name.c_str()).hash);
    }
    EXPECT_LE(static_cast<uint32>(table.Count()), table.BucketCount()) << "n = " << n;
    for (int i = 0; i < 2 * kRecords; i += 97) {
      EXPECT_EQ(table.Find(NameKey(entries[i].name.c_str())), &entries[i]) << "n = " << n;
    }
    return fired;
  });
}

TEST(IndexAllocFailureTest, FailedHeapPushLeavesTheHeapAsItWas) {
  std::vector<std::unique_ptr<CacheRecord>> records;
  for (int i = 0; i < kRecords; ++i) {
    records.push_back(std::unique_ptr<CacheRecord>(CacheRecord::Create("r", 0)));
    records.back()->TimeStamp(kRecords - i);  // every push sifts to the top
  }
  Loop([&](int64_t n, Mode mode) {
    AgeHeap heap;
    std::vector<CacheRecord*> placed;
    placed.reserve(records.size());
    bool countChanged = false;
    failing_allocator::Arm(n, mode);
    for (auto& r : records) {
      int32 before = heap.Count();
      if (heap.Push(r.get())) {
        placed.push_back(r.get());
      } else {
        countChanged |= heap.Count() != before;
      }
    }
    bool fired = failing_allocator::Disarm();
    EXPECT_FALSE(countChanged) << "n = " << n << ": a failed push changed the count";
    EXPECT_EQ(heap.Count(), static_cast<int32>(placed.size()));
    std::set<CacheRecord*> unpopped(placed.begin(), placed.end());
    int64 last = INT64_MIN;
    while (CacheRecord* r = heap.PopOldest()) {
      EXPECT_EQ(unpopped.erase(r), 1u) << "n = " << n << ": popped a record never placed";
      EXPECT_GE(r->TimeStamp(), last) << "n = " << n << ": out of order";
      last = r->TimeStamp();
    }
    EXPECT_TRUE(unpopped.empty()) << "n = " << n << ": a placed record was lost";
    return fired;
  });
}

}  // namespace
