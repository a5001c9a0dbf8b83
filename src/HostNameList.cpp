#include "HostNameList.h"

#include <cstring>

HostNameList::HostNameList(int32 blockSize) : BList(blockSize) {}

HostNameList::HostNameList(HostNameList& /*other*/) : BList(4) {}

HostNameList& HostNameList::operator=(HostNameList& /*other*/) { return *this; }

HostNameList::~HostNameList() = default;

int32 HostNameList::FindHostName(const char* name) const {
  void* const* items = Items();
  int32 lo = 0;
  int32 hi = CountItems() - 1;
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

void HostNameList::Sort() { SortItems(compareforsort); }

int HostNameList::compareforsort(const void* a, const void* b) {
  const HostInfoItem* x = *static_cast<HostInfoItem* const*>(a);
  const HostInfoItem* y = *static_cast<HostInfoItem* const*>(b);
  return x->CompareHostName(*y);
}
