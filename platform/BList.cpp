#include "BList.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

BList::BList(int32 blockSize)
    : fItems(nullptr), fCount(0), fCapacity(0), fBlockSize(blockSize > 0 ? blockSize : 1) {}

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
  return true;
}

void* BList::RemoveItem(int32 index) {
  if (index < 0 || index >= fCount) return nullptr;
  void* item = fItems[index];
  memmove(fItems + index, fItems + index + 1,
          static_cast<size_t>(fCount - index - 1) * sizeof(void*));
  --fCount;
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

}  // namespace

void BList::SortItems(CompareFunc compare) {
  if (fCount < 2) return;

  // Pass 1: keep a greedy in-order run compacted at the front; every item
  // that would break it goes to the side buffer. For a sorted list nothing
  // moves; for one appended item or a few refreshed stamps the side buffer
  // holds just those.
  constexpr int32 kStackSide = 128;
  void* stackSide[kStackSide];
  void** side = stackSide;
  int32 sideCapacity = kStackSide;
  int32 sideCount = 0;
  int32 kept = 1;
  for (int32 i = 1; i < fCount; ++i) {
    void* item = fItems[i];
    if (compare(&fItems[kept - 1], &item) <= 0) {
      fItems[kept++] = item;
      continue;
    }
    if (sideCount == sideCapacity) {
      void** bigger = nullptr;
      if (side == stackSide) {
        bigger = static_cast<void**>(malloc(static_cast<size_t>(fCount) * sizeof(void*)));
        if (bigger != nullptr) memcpy(bigger, stackSide, sizeof(stackSide));
      }
      if (bigger == nullptr) {
        // No room for the side buffer: the consumed slots kept..i are free
        // for exactly the side items; put them back and sort everything.
        memcpy(fItems + kept, side, static_cast<size_t>(sideCount) * sizeof(void*));
        if (side != stackSide) free(side);
        SortInPlace(fItems, fCount, compare);
        return;
      }
      side = bigger;
      sideCapacity = fCount;
    }
    side[sideCount++] = item;
  }

  if (sideCount > 0) {
    SortInPlace(side, sideCount, compare);
    // Merge from the back: the kept run is fItems[0, kept), the side items
    // are sorted, and fItems[kept, fCount) is free.
    int32 a = kept - 1;
    int32 b = sideCount - 1;
    int32 out = fCount - 1;
    while (b >= 0) {
      if (a >= 0 && compare(&fItems[a], &side[b]) > 0) {
        fItems[out--] = fItems[a--];
      } else {
        fItems[out--] = side[b--];
      }
    }
  }
  if (side != stackSide) free(side);
}

void BList::_ReservedList1() {}
void BList::_ReservedList2() {}
