#include "HostNameList.h"

#include <cstdlib>
#include <cstring>

HostNameList::HostNameList(int32 blockSize)
    : BList(blockSize), fHeads(nullptr), fHeadsCapacity(0), fHeadsChange(0), fHeadsValid(false) {}

HostNameList::HostNameList(HostNameList& /*other*/) : HostNameList(4) {}

HostNameList& HostNameList::operator=(HostNameList& /*other*/) { return *this; }

HostNameList::~HostNameList() { free(fHeads); }

int32 HostNameList::FindInRange(const char* name, int32 lo, int32 hi) const {
  void* const* items = Items();
  while (lo <= hi) {
    int32 mid = lo + (hi - lo) / 2;
    int r = strcmp(static_cast<const HostInfoItem*>(items[mid])->HostName(), name);
    if (r == 0) return mid;
    if (r < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return -1;
}

int32 HostNameList::FindHostName(const char* name) const {
  const int32 count = CountItems();
  if (!fHeadsValid || fHeadsChange != ChangeCount()) return FindInRange(name, 0, count - 1);
  if (count == 0) return -1;

  // Lower bound of `head` among the heads, without branches on the data: pos
  // ends at the first head >= `head`, or at count when there is none. The
  // answer stays within [pos, pos + n]. Four-way steps first: their three
  // probes load in parallel, halving the chain of dependent loads.
  const uint64 head = BString::HeadOf(name);
  const uint64* heads = fHeads;
  uint32 pos = 0;
  uint32 n = static_cast<uint32>(count);
  while (n >= 4) {
    uint32 q = n / 4;
    uint32 below = static_cast<uint32>(heads[pos + q - 1] < head) +
                   static_cast<uint32>(heads[pos + 2 * q - 1] < head) +
                   static_cast<uint32>(heads[pos + 3 * q - 1] < head);
    pos += below * q;
    n -= 3 * q;
  }
  while (n > 1) {
    uint32 half = n / 2;
    pos += half & (0u - static_cast<uint32>(heads[pos + half - 1] < head));
    n -= half;
  }
  pos += heads[pos] < head;
  if (pos >= static_cast<uint32>(count) || heads[pos] != head) return -1;
  if (BString::HeadIsWhole(head)) return static_cast<int32>(pos);

  // The names that share this head follow one another; usually there is one.
  int r = strcmp(HostAt(static_cast<int32>(pos))->HostName() + 8, name + 8);
  if (r == 0) return static_cast<int32>(pos);
  if (r > 0 || pos + 1 == static_cast<uint32>(count) || heads[pos + 1] != head) return -1;
  uint32 lo = pos + 1;
  uint32 end = static_cast<uint32>(count);  // first position past the run
  while (lo < end) {
    uint32 mid = lo + (end - lo) / 2;
    if (heads[mid] == head) {
      lo = mid + 1;
    } else {
      end = mid;
    }
  }
  return FindInRange(name, static_cast<int32>(pos) + 1, static_cast<int32>(end) - 1);
}

void HostNameList::Sort() {
  // Names do not change while listed, so only records added since the last
  // sort need placing.
  SortAddedItems(compareforsort);
  RebuildHeads();
}

void HostNameList::RebuildHeads() {
  fHeadsValid = false;
  const int32 count = CountItems();
  if (count > fHeadsCapacity) {
    int64 wanted = static_cast<int64>(fHeadsCapacity) + fHeadsCapacity / 2;
    if (wanted < count) wanted = count;
    if (wanted < 16) wanted = 16;
    uint64* grown =
        static_cast<uint64*>(realloc(fHeads, static_cast<size_t>(wanted) * sizeof(uint64)));
    if (grown == nullptr) return;  // searches fall back to the records
    fHeads = grown;
    fHeadsCapacity = static_cast<int32>(wanted);
  }
  void* const* items = Items();
  for (int32 i = 0; i < count; ++i) {
    const HostInfoItem* record = static_cast<const HostInfoItem*>(items[i]);
    if (record == nullptr) return;
    fHeads[i] = record->Head();
  }
  fHeadsChange = ChangeCount();
  fHeadsValid = true;
}

int HostNameList::compareforsort(const void* a, const void* b) {
  const HostInfoItem* x = *static_cast<HostInfoItem* const*>(a);
  const HostInfoItem* y = *static_cast<HostInfoItem* const*>(b);
  return x->CompareHostName(*y);
}
