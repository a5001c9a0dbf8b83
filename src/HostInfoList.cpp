/*
 * Owns cache records, finds them by a linear address scan and sorts them by last use.
 */
#include "HostInfoList.h"

HostInfoList::HostInfoList() : BList(20) {}

HostInfoList::HostInfoList(HostInfoList& /*other*/) : BList(20) {}

HostInfoList& HostInfoList::operator=(const HostInfoList& /*other*/) { return *this; }

HostInfoList::~HostInfoList() {
  for (int32 i = 0; i < CountItems(); ++i) {
    delete HostAt(i);  // as HostInfoItem: BString's destructor is not virtual
  }
}

int32 HostInfoList::FindIP(uint32 address) const {
  for (int32 i = 0; i < CountItems(); ++i) {
    HostInfoItem* item = HostAt(i);
    if (item != nullptr && item->IPAddress() == address) return i;
  }
  return -1;
}

// Needs a non-null record in every slot, because the comparator dereferences each one.
void HostInfoList::Sort() { SortItems(compareforsort); }

int HostInfoList::compareforsort(const void* a, const void* b) {
  int64 x = (*static_cast<HostInfoItem* const*>(a))->TimeStamp();
  int64 y = (*static_cast<HostInfoItem* const*>(b))->TimeStamp();
  // Stamps 200 and 100 give -1, so 200 goes first; a 64-bit difference might not fit the int
  // result.
  if (x > y) return -1;
  if (x < y) return 1;
  return 0;
}
