#include "BList.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

BList::BList(int32 blockSize)
    : fItems(nullptr),
      fCount(0),
      fCapacity(0),
      fBlockSize(blockSize > 0 ? blockSize : 1),
      fChanges(0),
      fSortedCount(0),
      fSortedBy(nullptr) {}

BList::~BList() { free(fItems); }

bool BList::AddItem(void* item) {
  if (fCount == fCapacity) {
    int64 wanted = static_cast<int64>(fCapacity) + fBlockSize;
    if (wanted > INT32_MAX) return false;
    void** grown =
        static_cast<void**>(realloc(fItems, static_cast<size_t>(wanted) * sizeof(void*)));
    if (grown == nullptr) return false;
    fItems = grown;
    fCapacity = static_cast<int32>(wanted);
  }
  fItems[fCount++] = item;
  ++fChanges;
  return true;
}

void* BList::RemoveItem(int32 index) {
  if (index < 0 || index >= fCount) return nullptr;
  void* item = fItems[index];
  memmove(fItems + index, fItems + index + 1,
          static_cast<size_t>(fCount - index - 1) * sizeof(void*));
  --fCount;
  if (index < fSortedCount) --fSortedCount;
  ++fChanges;
  return item;
}

bool BList::RemoveItem(void* item) {
  int32 index = IndexOf(item);
  if (index < 0) return false;
  RemoveItem(index);
  return true;
}

int32 BList::IndexOf(void* item) const {
  for (int32 i = 0; i < fCount; ++i) {
    if (fItems[i] == item) return i;
  }
  return -1;
}

namespace {

typedef int (*CompareFunc)(const void*, const void*);

// Whole-array fallback: introsort, in place, no allocation.
void SortInPlace(void** items, int32 count, CompareFunc compare) {
  std::sort(items, items + count,
            [compare](void* const& a, void* const& b) { return compare(&a, &b) < 0; });
}

// First position p in [0, end) such that every item in [p, end) sorts after
// `item`, searched from the back with doubling steps: O(log(end - p))
// comparisons, so merging k items into n costs O(k log(n / k)).
int32 GallopFromBack(void** items, int32 end, void* item, CompareFunc compare) {
  int32 hi = end;  // items[hi, end) sort after `item`
  int64 step = 1;
  int32 lo = 0;  // items[0, lo) do not sort after `item`
  while (true) {
    int64 probe = static_cast<int64>(end) - step;
    if (probe < 0) break;
    if (compare(&items[probe], &item) <= 0) {
      lo = static_cast<int32>(probe) + 1;
      break;
    }
    hi = static_cast<int32>(probe);
    step *= 2;
  }
  while (lo < hi) {
    int32 mid = lo + (hi - lo) / 2;
    if (compare(&items[mid], &item) > 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// Merges sorted side[0, sideCount) into the sorted run items[0, kept), where
// items[kept, kept + sideCount) is free. From the back: each side item finds
// its place by galloping, and the run items after it move up as one block.
void MergeFromBack(void** items, int32 kept, void* const* side, int32 sideCount,
                   CompareFunc compare) {
  int32 end = kept;
  int32 out = kept + sideCount;
  for (int32 b = sideCount - 1; b >= 0; --b) {
    void* item = side[b];
    int32 at = GallopFromBack(items, end, item, compare);
    int32 moving = end - at;
    out -= moving;
    memmove(items + out, items + at, static_cast<size_t>(moving) * sizeof(void*));
    items[--out] = item;
    end = at;
  }
}

constexpr int32 kStackSide = 128;

void AdaptiveSort(void** items, int32 count, CompareFunc compare) {
  if (count < 2) return;

  // Pass 1: keep an in-order run compacted at the front. An item that sorts
  // before the last kept one forms an inversion with it, and both go to the
  // side buffer. The pairs are disjoint inversions and any sorted selection
  // keeps at most one item of each, so the side buffer holds at most twice
  // as many items as the fewest that must move. A sorted list costs n - 1
  // comparisons and moves nothing; one appended item or a few refreshed
  // stamps send a handful aside.
  void* stackSide[kStackSide];
  void** side = stackSide;
  int32 sideCapacity = kStackSide;
  int32 sideCount = 0;
  int32 kept = 0;
  for (int32 i = 0; i < count; ++i) {
    void* item = items[i];
    if (kept == 0 || compare(&items[kept - 1], &item) <= 0) {
      items[kept++] = item;
      continue;
    }
    if (sideCount + 2 > sideCapacity) {
      void** bigger = nullptr;
      if (side == stackSide) {
        bigger = static_cast<void**>(malloc(static_cast<size_t>(count) * sizeof(void*)));
        if (bigger != nullptr) memcpy(bigger, stackSide, sizeof(stackSide));
      }
      if (bigger == nullptr) {
        // No room for the side buffer: slots kept .. i - 1 are free for
        // exactly the side items; put them back and sort everything.
        memcpy(items + kept, side, static_cast<size_t>(sideCount) * sizeof(void*));
        if (side != stackSide) free(side);
        SortInPlace(items, count, compare);
        return;
      }
      side = bigger;
      sideCapacity = count;
    }
    side[sideCount++] = items[--kept];
    side[sideCount++] = item;
  }

  if (sideCount > 0) {
    SortInPlace(side, sideCount, compare);
    MergeFromBack(items, kept, side, sideCount, compare);
  }
  if (side != stackSide) free(side);
}

}  // namespace

void BList::SortItems(CompareFunc compare) {
  ++fChanges;
  AdaptiveSort(fItems, fCount, compare);
  fSortedCount = fCount;
  fSortedBy = compare;
}

void BList::SortAddedItems(CompareFunc compare) {
  const int32 added = fCount - fSortedCount;
  if (fSortedBy != compare || added > kStackSide || added * 8 > fCount) {
    SortItems(compare);  // nothing to trust, or too much added to gain
    return;
  }
  ++fChanges;
  if (added > 0) {
    void* side[kStackSide];
    memcpy(side, fItems + fSortedCount, static_cast<size_t>(added) * sizeof(void*));
    SortInPlace(side, added, compare);
    MergeFromBack(fItems, fSortedCount, side, added, compare);
  }
  fSortedCount = fCount;
}

void BList::_ReservedList1() {}
void BList::_ReservedList2() {}
