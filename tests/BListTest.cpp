// BList: slots grow past every block size, removal keeps the order of the
// rest, and SortItems sorts any input while paying only about n comparisons
// for input that is already (nearly) in order. Costs are checked by counting
// comparator calls, never by timing.
#include "BList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// The snapshot copies the pointers out through ItemAt, so it stays usable after the list changes
// and keeps the exact order, nulls and repeats included.
std::vector<void*> Contents(const BList& list) {
  std::vector<void*> out;
  for (int32 i = 0; i < list.CountItems(); ++i) out.push_back(list.ItemAt(i));
  return out;
}

TEST(BListTest, EmptyListHasNoSlots) {
  BList list;
  EXPECT_EQ(list.CountItems(), 0);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.ItemAt(0), nullptr);
  EXPECT_EQ(list.ItemAt(-1), nullptr);
  // RemoveItem has two forms: an index gives back the removed pointer or null, a pointer gives
  // back a bool. A 0 can also convert to a pointer, so the type is spelled out to pick the index
  // form.
  EXPECT_EQ(list.RemoveItem(int32{0}), nullptr);
  int x = 0;
  EXPECT_FALSE(list.RemoveItem(static_cast<void*>(&x)));
  EXPECT_EQ(list.IndexOf(&x), -1);
}

TEST(BListTest, AddsPastEveryBlockSize) {
  // Zero and negative block sizes must still give a working list. With 257 items, size 4 is passed
  // by one item (64 * 4 = 256), size 20 ends partway through a block, and 1000 exceeds the whole
  // count.
  for (int32 block : {-3, 0, 1, 4, 20, 1000}) {
    SCOPED_TRACE("block size " + std::to_string(block));
    BList list(block);
    // The vector gets its full size before any address is taken and is not resized afterwards, so
    // the pointers in the list stay valid.
    std::vector<int> items(257);
    for (int& item : items) ASSERT_TRUE(list.AddItem(&item));
    ASSERT_EQ(list.CountItems(), 257);
    EXPECT_FALSE(list.IsEmpty());
    for (int32 i = 0; i < 257; ++i) {
      EXPECT_EQ(list.ItemAt(i), &items[static_cast<size_t>(i)]);
      // Items() must show the same slots in the same order as ItemAt, as one plain array.
      EXPECT_EQ(list.Items()[i], &items[static_cast<size_t>(i)]);
      EXPECT_EQ(list.IndexOf(&items[static_cast<size_t>(i)]), i);
    }
    // The index just past the last item must give null whatever the block size, including 1000,
    // which is larger than the count.
    EXPECT_EQ(list.ItemAt(list.CountItems()), nullptr);
    EXPECT_EQ(list.ItemAt(-1), nullptr);
  }
}

TEST(BListTest, RemoveByIndexShiftsLaterSlotsUp) {
  struct Case {
    const char* name;
    int32 index;
    bool removes;
  };
  const Case cases[] = {
      {"first", 0, true},
      {"middle", 3, true},
      {"last", 6, true},
      {"negative", -1, false},
      {"one past the end", 7, false},
      {"far past", 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the addresses of these ints are used, so their values are left unset.
    int items[7];
    BList list(2);
    std::vector<void*> expected;
    for (int& item : items) {
      ASSERT_TRUE(list.AddItem(&item));
      expected.push_back(&item);
    }
    void* removed = list.RemoveItem(c.index);
    if (c.removes) {
      EXPECT_EQ(removed, &items[c.index]);
      // The vector acts as the model: erasing index 3 of 7 leaves items 0, 1, 2, 4, 5, 6. For a
      // rejected index it is left whole, so the final comparison also proves that a failed removal
      // changes nothing.
      expected.erase(expected.begin() + c.index);
    } else {
      EXPECT_EQ(removed, nullptr);
    }
    EXPECT_EQ(Contents(list), expected);
  }
}

TEST(BListTest, RemoveByPointerTakesTheFirstAndKeepsOrder) {
  int a = 0, b = 0, c = 0, absent = 0;
  BList list(3);
  for (void* p : {static_cast<void*>(&a), static_cast<void*>(&b), static_cast<void*>(&c),
                  static_cast<void*>(&b), static_cast<void*>(&a)}) {
    ASSERT_TRUE(list.AddItem(p));
  }

  // A pointer that is not in the list must be reported as false and leave every slot where it was.
  EXPECT_FALSE(list.RemoveItem(static_cast<void*>(&absent)));
  EXPECT_EQ(Contents(list), (std::vector<void*>{&a, &b, &c, &b, &a}));

  EXPECT_TRUE(list.RemoveItem(static_cast<void*>(&b)));
  EXPECT_EQ(Contents(list), (std::vector<void*>{&a, &c, &b, &a}));
  // Removing the b at index 1 shifts the second b from index 3 to 2, so finding it there shows
  // that the earlier copy went.
  EXPECT_EQ(list.IndexOf(&b), 2);

  // Two copies of a remain, at indexes 0 and 3. Each call takes one, so the third call finds
  // nothing and returns false.
  EXPECT_TRUE(list.RemoveItem(static_cast<void*>(&a)));
  EXPECT_TRUE(list.RemoveItem(static_cast<void*>(&a)));
  EXPECT_FALSE(list.RemoveItem(static_cast<void*>(&a)));
  EXPECT_EQ(Contents(list), (std::vector<void*>{&c, &b}));

  // A list emptied by removals grows again.
  EXPECT_TRUE(list.RemoveItem(static_cast<void*>(&c)));
  EXPECT_TRUE(list.RemoveItem(static_cast<void*>(&b)));
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_TRUE(list.AddItem(&absent));
  EXPECT_EQ(Contents(list), (std::vector<void*>{&absent}));
}

TEST(BListTest, NullItemsAreOrdinarySlots) {
  int a = 0;
  BList list;
  ASSERT_TRUE(list.AddItem(nullptr));
  ASSERT_TRUE(list.AddItem(&a));
  EXPECT_EQ(list.CountItems(), 2);
  // A stored null can be found like any other item. ItemAt therefore returns null both for such a
  // slot and for a bad index, and only CountItems tells the two apart.
  EXPECT_EQ(list.IndexOf(nullptr), 0);
  EXPECT_TRUE(list.RemoveItem(static_cast<void*>(nullptr)));
  EXPECT_EQ(Contents(list), (std::vector<void*>{&a}));
}

// --- SortItems -------------------------------------------------------------

// The comparator checks that every argument is the address of a slot holding
// one of the test's items, and counts its calls.
struct SortProbe {
  // Together with last this bounds the key array as a half-open range. Both must be set for the
  // current keys before a sort runs, or valid items would be flagged as bad.
  const int* first = nullptr;
  const int* last = nullptr;  // one past the end
  int64_t calls = 0;
  // Once set, this stays set until the probe is replaced, so one bad call among thousands still
  // fails the test.
  bool badArgument = false;
};
// The comparator receives only its two arguments, so its bounds and counters have to live in a
// global. Each case resets it before sorting.
SortProbe gProbe;

int CountingCompare(const void* a, const void* b) {
  ++gProbe.calls;
  // The argument is the address of a slot, and the slot holds the item pointer, so one dereference
  // gives the item and a second gives its key.
  const int* x = *static_cast<const int* const*>(a);
  const int* y = *static_cast<const int* const*>(b);
  // The pointers are range-checked before the keys are read, so a comparator handed the item
  // itself instead of its slot is recorded without following a stray pointer.
  if (x < gProbe.first || x >= gProbe.last || y < gProbe.first || y >= gProbe.last) {
    gProbe.badArgument = true;
    return 0;
  }
  // Only the sign counts: return a large magnitude on purpose.
  return *x < *y ? -1000 : (*x > *y ? 1000 : 0);
}

struct SortCase {
  const char* name;
  int n;
  // Called with n and the shared generator; it must return exactly n keys, which the test asserts
  // before sorting.
  std::function<std::vector<int>(int, std::mt19937&)> keys;
  // Largest comparator call count allowed for n items.
  std::function<double(double)> bound;
};

// Small sizes are handled apart because log2(0) is minus infinity. For 10000 items the result is
// about 132877.
double NLogN(double n) { return n <= 1 ? 1 : n * std::log2(n); }

// The generator parameter is unused but lets this function fit the keys field directly.
std::vector<int> Sorted(int n, std::mt19937&) {
  std::vector<int> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

std::vector<int> Random(int n, std::mt19937& rng) {
  std::vector<int> v(static_cast<size_t>(n));
  // Both ends are included, so n + 1 values are possible and repeated keys can occur.
  std::uniform_int_distribution<int> d(0, n);
  for (int& x : v) x = d(rng);
  return v;
}

// Sorted, then `k` positions overwritten with random keys.
std::vector<int> FewOutOfPlace(int n, int k, std::mt19937& rng) {
  std::vector<int> v = Sorted(n, rng);
  std::uniform_int_distribution<int> pos(0, n - 1);
  // A position can be drawn twice, or receive the key it already had, so k is an upper limit on
  // the keys out of place. The distribution needs n to be at least 1.
  for (int i = 0; i < k; ++i) v[static_cast<size_t>(pos(rng))] = pos(rng);
  return v;
}

TEST(BListTest, SortItemsOrdersAnyInputWithinItsComparisonBudget) {
  // Budgets: a sorted list costs n - 1 comparisons, a few items out of place
  // O(n), anything else O(n log n).
  const auto kSortedBudget = [](double n) { return n - 1; };
  const auto kNearlySortedBudget = [](double n) { return 3 * n; };
  // For 10000 items this allows about 571508 comparisons, far below the roughly 50 million pairs a
  // quadratic sort could compare.
  const auto kWorstBudget = [](double n) { return 4 * NLogN(n) + 4 * n; };
  const SortCase cases[] = {
      {"empty", 0, Sorted, [](double) { return 0.0; }},
      {"one item", 1, Sorted, [](double) { return 0.0; }},
      {"two in order", 2, Sorted, kSortedBudget},
      {"two reversed", 2,
       [](int, std::mt19937&) {
         return std::vector<int>{1, 0};
       },
       [](double) { return 3.0; }},
      {"sorted 10000", 10000, Sorted, kSortedBudget},
      {"all equal 10000", 10000,
       [](int n, std::mt19937&) { return std::vector<int>(static_cast<size_t>(n), 7); },
       kSortedBudget},
      {"sorted with duplicates 10000", 10000,
       [](int n, std::mt19937&) {
         std::vector<int> v(static_cast<size_t>(n));
         // The keys run 0, 0, 0, 1, 1, 1 and so on. Equal neighbours must count as in order, or
         // the n - 1 budget would be exceeded.
         for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i / 3;
         return v;
       },
       kSortedBudget},
      {"sorted plus smallest appended", 10000,
       [](int n, std::mt19937& rng) {
         std::vector<int> v = Sorted(n - 1, rng);
         // Shifting the sorted keys to 1..9999 leaves 0 free as a unique smallest key at the back.
         for (int& x : v) x += 1;
         v.push_back(0);
         return v;
       },
       kNearlySortedBudget},
      {"sorted plus middle key appended", 10000,
       [](int n, std::mt19937& rng) {
         std::vector<int> v = Sorted(n - 1, rng);
         // The appended 5000 equals a key already present and has to travel back over about half
         // the list.
         v.push_back(n / 2);
         return v;
       },
       kNearlySortedBudget},
      {"adjacent pair swapped", 10000,
       [](int n, std::mt19937& rng) {
         std::vector<int> v = Sorted(n, rng);
         std::swap(v[static_cast<size_t>(n / 2)], v[static_cast<size_t>(n / 2 + 1)]);
         return v;
       },
       kNearlySortedBudget},
      {"smallest key moved to the back", 10000,
       [](int n, std::mt19937& rng) {
         std::vector<int> v = Sorted(n, rng);
         std::rotate(v.begin(), v.begin() + 1, v.end());
         return v;
       },
       kNearlySortedBudget},
      {"largest key moved to the front", 10000,
       [](int n, std::mt19937& rng) {
         std::vector<int> v = Sorted(n, rng);
         // This gives 9999, 0, 1, ..., 9998. There is a single descent, yet a scan that kept 9999
         // as its running maximum would see every later key as out of place.
         std::rotate(v.begin(), v.end() - 1, v.end());
         return v;
       },
       kNearlySortedBudget},
      {"ten keys out of place", 10000,
       [](int n, std::mt19937& rng) { return FewOutOfPlace(n, 10, rng); }, kNearlySortedBudget},
      {"half the keys out of place", 10000,
       [](int n, std::mt19937& rng) { return FewOutOfPlace(n, n / 2, rng); }, kWorstBudget},
      {"reversed 10000", 10000,
       [](int n, std::mt19937& rng) {
         std::vector<int> v = Sorted(n, rng);
         std::reverse(v.begin(), v.end());
         return v;
       },
       kWorstBudget},
      {"organ pipe 10000", 10000,
       [](int n, std::mt19937&) {
         std::vector<int> v(static_cast<size_t>(n));
         // The keys climb from 0 to 5000 and fall back to 1, so the input is one rising and one
         // falling run, with 1..4999 each appearing twice.
         for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = std::min(i, n - i);
         return v;
       },
       kWorstBudget},
      {"sawtooth 10000", 10000,
       [](int n, std::mt19937&) {
         std::vector<int> v(static_cast<size_t>(n));
         // This makes 100 rising runs of 0..99, so each key appears 100 times.
         for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i % 100;
         return v;
       },
       kWorstBudget},
      {"few distinct keys 10000", 10000,
       [](int n, std::mt19937& rng) {
         std::vector<int> v(static_cast<size_t>(n));
         std::uniform_int_distribution<int> d(0, 3);
         for (int& x : v) x = d(rng);
         return v;
       },
       kWorstBudget},
      {"random 3", 3, Random, kWorstBudget},
      {"random 17", 17, Random, kWorstBudget},
      {"random 100", 100, Random, kWorstBudget},
      {"random 10000", 10000, Random, kWorstBudget},
      {"random 100000", 100000, Random, kWorstBudget},
  };

  // The fixed seed makes a failure repeatable with the same standard library. All cases draw from
  // this one generator in table order, so inserting or moving a random case changes the input of
  // those after it.
  std::mt19937 rng(12345);
  for (const SortCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The list holds addresses into this vector, so it must outlive the list and keep its size.
    const std::vector<int> keys = c.keys(c.n, rng);
    ASSERT_EQ(keys.size(), static_cast<size_t>(c.n));

    BList list;
    for (const int& k : keys) ASSERT_TRUE(list.AddItem(const_cast<int*>(&k)));
    gProbe = SortProbe{keys.data(), keys.data() + keys.size(), 0, false};
    list.SortItems(CountingCompare);
    const int64_t calls = gProbe.calls;

    EXPECT_FALSE(gProbe.badArgument) << "comparator got something other than a slot address";
    ASSERT_EQ(list.CountItems(), c.n);
    // Items are compared by address because equal keys would hide a loss. With the count already
    // checked, equal sets mean each item appears exactly once. The order among equal keys is not
    // tested.
    std::set<void*> seen;
    for (int32 i = 0; i < list.CountItems(); ++i) {
      seen.insert(list.ItemAt(i));
      if (i > 0) {
        ASSERT_LE(*static_cast<int*>(list.ItemAt(i - 1)), *static_cast<int*>(list.ItemAt(i)))
            << "out of order at " << i;
      }
    }
    std::set<void*> expected;
    for (const int& k : keys) expected.insert(const_cast<int*>(&k));
    EXPECT_EQ(seen, expected) << "items lost or duplicated";
    EXPECT_LE(static_cast<double>(calls), c.bound(c.n)) << "comparisons: " << calls;
  }
}

// --- SortAddedItems --------------------------------------------------------

// Descending order: a comparison other than CountingCompare.
int DescendingCompare(const void* a, const void* b) { return -CountingCompare(a, b); }

// SortAddedItems trusts the order the last sort left, less removals, and
// merges in only what was added since: the result is sorted and holds the
// same items, and a few items added to many cost a few comparisons each, not
// a pass over the list. When the last sort used another comparison, or much
// was added, it sorts everything.
TEST(BListTest, SortAddedItemsMergesWhatWasAddedSinceTheLastSort) {
  constexpr int kSorted = 10000;  // keys 0, 2, 4, ... sorted by SortItems first
  // This comes to about 57 comparisons per added item, so a single pass over the 10000 sorted
  // items would already fail.
  const double kFewBudget = 4 * std::log2(kSorted) + 4;  // per added item
  struct Case {
    const char* name;
    int sorted;
    std::vector<int> added;     // appended after the sort, in this order
    // Each position refers to the list as earlier removals left it. For {0, 5000, 9997}, the first
    // two removals bring the last sorted item from index 9999 down to 9997, so the third takes
    // exactly that item and not an added one.
    std::vector<int> removeAt;  // positions removed after the additions, in turn
    bool sameCompare;           // the first sort used CountingCompare too
    double budget;              // most comparisons SortAddedItems may make
  };
  const Case cases[] = {
      {"nothing added", kSorted, {}, {}, true, 0},
      {"one key at the front", kSorted, {-1}, {}, true, kFewBudget},
      {"one key in the middle", kSorted, {kSorted + 1}, {}, true, kFewBudget},
      {"one key at the end", kSorted, {3 * kSorted}, {}, true, kFewBudget},
      {"a key equal to a sorted one", kSorted, {5000}, {}, true, kFewBudget},
      {"added keys out of order among themselves",
       kSorted,
       {15001, 3, 9001, 3, -7},
       {},
       true,
       5 * kFewBudget},
      {"sorted items removed from the front, middle and end",
       kSorted,
       {-1, 7777, 99999},
       {0, kSorted / 2, kSorted - 3},
       true,
       3 * kFewBudget},
      {"an added item removed", kSorted, {1, 11}, {kSorted}, true, kFewBudget},
      {"into an empty list", 0, {5, 1, 3}, {}, true, kFewBudget},
      {"many added: sorts everything",
       100,
       {150, 3, 77, 1, 199, 0, 42, 8, 120, 66, 13, 91, 33, 180, 5, 61, 140, 27, 99, 111},
       {},
       true,
       4 * NLogN(120) + 4 * 120},
      {"the last sort used another comparison", 100, {5}, {}, false, 4 * NLogN(101) + 4 * 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> keys;
    // Even keys leave gaps: 10001 falls strictly between two sorted keys, while 5000 ties with
    // one.
    for (int i = 0; i < c.sorted; ++i) keys.push_back(2 * i);
    // The added keys go in before any address is taken, since growing the vector later could move
    // the ints and leave the list with dangling pointers.
    keys.insert(keys.end(), c.added.begin(), c.added.end());
    gProbe = SortProbe{keys.data(), keys.data() + keys.size(), 0, false};

    BList list;
    for (int i = 0; i < c.sorted; ++i) ASSERT_TRUE(list.AddItem(&keys[static_cast<size_t>(i)]));
    // In the false case this leaves the items in descending order, so merging into them as if they
    // were ascending would fail the order check below.
    list.SortItems(c.sameCompare ? CountingCompare : DescendingCompare);
    for (size_t i = static_cast<size_t>(c.sorted); i < keys.size(); ++i) {
      ASSERT_TRUE(list.AddItem(&keys[i]));
    }
    std::multiset<int> expected(keys.begin(), keys.end());
    for (int at : c.removeAt) {
      void* removed = list.RemoveItem(at);
      ASSERT_NE(removed, nullptr) << at;
      // Erasing through an iterator drops one copy; erasing by value would drop every equal key,
      // such as both 3s.
      expected.erase(expected.find(*static_cast<int*>(removed)));
    }

    // Only the count is cleared, so the budget covers SortAddedItems alone while a bad argument
    // seen in the first sort still fails the case.
    gProbe.calls = 0;
    list.SortAddedItems(CountingCompare);
    EXPECT_FALSE(gProbe.badArgument) << "comparator got something other than a slot address";
    std::vector<int> order;
    for (int32 i = 0; i < list.CountItems(); ++i)
      order.push_back(*static_cast<int*>(list.ItemAt(i)));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "not in order";
    EXPECT_EQ(std::multiset<int>(order.begin(), order.end()), expected)
        << "items lost or duplicated";
    // With nothing added the budget is 0, so even one comparison to confirm the existing order is
    // too many.
    EXPECT_LE(static_cast<double>(gProbe.calls), c.budget) << "comparisons: " << gProbe.calls;
  }
}

}  // namespace
