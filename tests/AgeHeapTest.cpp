// AgeHeap: eviction order against a reference that keeps the records sorted
// by their current stamps, while "hits" move stamps forward between pops, at
// sizes that cross chunk and directory boundaries; and what the documented
// corner cases do: stamps that moved back, and stamps outside 32 bits.
#include "AgeHeap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

using namespace dnsresolver;  // the engine's types

namespace {

class AgeHeapTest : public ::testing::Test {
 protected:
  CacheRecord* Make(int64 stamp) {
    fRecords.push_back(std::unique_ptr<CacheRecord>(CacheRecord::Create("r", 0)));
    fRecords.back()->TimeStamp(stamp);
    return fRecords.back().get();
  }

  // Pops everything; the stamps the records have now, in pop order.
  std::vector<int64> Drain(AgeHeap& heap) {
    std::vector<int64> order;
    std::set<CacheRecord*> seen;
    while (CacheRecord* r = heap.PopOldest()) {
      EXPECT_TRUE(seen.insert(r).second) << "popped twice";
      order.push_back(r->TimeStamp());
    }
    EXPECT_EQ(heap.Count(), 0);
    return order;
  }

  std::vector<std::unique_ptr<CacheRecord>> fRecords;
};

TEST_F(AgeHeapTest, PopsAnOldestRecordWhileHitsMoveStamps) {
  struct Case {
    const char* label;
    int peak;          // records held at the busiest point
    int hitsPerPush;   // stamp refreshes between operations
    int secondsEvery;  // the clock advances once per this many operations
  } cases[] = {
      {"100k records, many chunks", 100000, 1, 64},
      {"small heap, heavy hits", 300, 8, 3},
      {"all stamps equal", 5000, 2, 1 << 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::mt19937 rng(3);
    AgeHeap heap;
    std::set<std::pair<int64, CacheRecord*>> reference;  // by stamp now
    std::vector<CacheRecord*> held;                      // for picking hit targets
    std::unordered_map<CacheRecord*, size_t> where;      // position in `held`
    int64 clock = 1000;
    int operations = 0;
    auto tick = [&] {
      if (++operations % c.secondsEvery == 0) ++clock;
    };
    auto hit = [&] {
      if (held.empty()) return;
      CacheRecord* r = held[rng() % held.size()];
      reference.erase({r->TimeStamp(), r});
      r->TimeStamp(clock);
      reference.insert({clock, r});
    };
    auto pop = [&] {
      CacheRecord* r = heap.PopOldest();
      ASSERT_NE(r, nullptr);
      ASSERT_EQ(r->TimeStamp(), reference.begin()->first) << "not an oldest record";
      ASSERT_EQ(reference.erase({r->TimeStamp(), r}), 1u) << "popped a record not held";
      size_t i = where.at(r);
      held[i] = held.back();
      where[held[i]] = i;
      held.pop_back();
      where.erase(r);
    };
    // Grow with pops mixed in, then shrink to empty with pushes mixed in.
    for (int phase = 0; phase < 2; ++phase) {
      while (phase == 0 ? static_cast<int>(reference.size()) < c.peak : !reference.empty()) {
        bool push = phase == 0 ? rng() % 4 != 0 : rng() % 4 == 0;
        if (push || reference.empty()) {
          CacheRecord* r = Make(clock);
          ASSERT_TRUE(heap.Push(r));
          reference.insert({clock, r});
          where[r] = held.size();
          held.push_back(r);
        } else {
          pop();
        }
        for (int h = 0; h < c.hitsPerPush; ++h) hit();
        ASSERT_EQ(heap.Count(), static_cast<int32>(reference.size()));
        tick();
        if (HasFatalFailure()) return;
      }
    }
    EXPECT_EQ(heap.PopOldest(), nullptr);
  }
}

// Remove takes a record from anywhere (the top, the last slot, the middle)
// and the rest still pop oldest first; a record not in the heap is refused.
TEST_F(AgeHeapTest, RemoveKeepsTheRestInOrder) {
  std::mt19937 rng(11);
  AgeHeap heap;
  std::vector<CacheRecord*> records;
  for (int i = 0; i < 3000; ++i) {
    records.push_back(Make(1000 + static_cast<int64>(rng() % 500)));
    ASSERT_TRUE(heap.Push(records.back()));
  }
  CacheRecord* outsider = Make(1);
  EXPECT_FALSE(heap.Remove(outsider));
  std::set<CacheRecord*> removed;
  for (int k = 0; k < 1000; ++k) {
    CacheRecord* r = k % 3 == 0   ? heap.At(0)
                     : k % 3 == 1 ? heap.At(heap.Count() - 1)
                                  : heap.At(static_cast<int32>(rng() % heap.Count()));
    ASSERT_TRUE(heap.Remove(r));
    removed.insert(r);
    EXPECT_FALSE(heap.Remove(r)) << "removed twice";
  }
  EXPECT_EQ(heap.Count(), 2000);
  std::vector<int64> order;
  while (CacheRecord* r = heap.PopOldest()) {
    EXPECT_EQ(removed.count(r), 0u) << "a removed record came back";
    order.push_back(r->TimeStamp());
  }
  EXPECT_EQ(order.size(), 2000u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

  for (CacheRecord* r : records) ASSERT_TRUE(heap.Push(r));
  heap.Clear();
  EXPECT_EQ(heap.Count(), 0);
  EXPECT_EQ(heap.PopOldest(), nullptr);
}

TEST_F(AgeHeapTest, StampsThatMovedBackOrLeaveThirtyTwoBits) {
  struct Case {
    const char* label;
    std::vector<int64> placed;    // stamps when pushed
    std::vector<int64> changed;   // stamps set afterwards (same order), or -1 to keep
    std::vector<int64> expected;  // stamps in pop order
  } cases[] = {
      {"used since placed: re-keyed", {10, 20, 30}, {40, -1, -1}, {20, 30, 40}},
      // Used after the clock stepped back to 5: taken once it reaches the
      // top; the untouched records keep their order.
      {"moved back, at the top", {10, 20, 30}, {5, -1, -1}, {5, 20, 30}},
      {"moved back, below the top", {10, 20, 30}, {-1, -1, 5}, {10, 20, 5}},
      {"negative and past 2^32", {int64{1} << 40, -5, 7}, {-1, -1, -1}, {-5, 7, int64{1} << 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AgeHeap heap;
    std::vector<CacheRecord*> records;
    for (int64 stamp : c.placed) {
      records.push_back(Make(stamp));
      ASSERT_TRUE(heap.Push(records.back()));
    }
    for (size_t i = 0; i < c.changed.size(); ++i) {
      if (c.changed[i] != -1) records[i]->TimeStamp(c.changed[i]);
    }
    EXPECT_EQ(Drain(heap), c.expected);
  }
}

}  // namespace
