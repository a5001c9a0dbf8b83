// Kept for outside users; the resolver does not use it (its records live in
// the engine's name table and age heap).
//
// HostInfoList is an age list of cache records, and owns every record in it:
// destroying the list destroys each non-null record (as a HostInfoItem) and
// then frees the array. Sort() puts the records newest-first by time stamp,
// so the least recently used record is last, the one to evict. Not
// thread-safe: the caller's lock must cover Sort and every change
// exclusively, and reads at least shared.
#ifndef DNSRESOLVER_SRC_HOSTINFOLIST_H_
#define DNSRESOLVER_SRC_HOSTINFOLIST_H_

#include "BList.h"
#include "HostInfoItem.h"

class DNSRESOLVER_EXPORT HostInfoList : public BList {
 public:
  // Both build an empty list with step 20; nothing is copied.
  HostInfoList();
  HostInfoList(HostInfoList& other);
  // No effect.
  HostInfoList& operator=(const HostInfoList& other);
  ~HostInfoList() override;

  // First position, scanning from 0, whose record has `address`, or -1.
  int32 FindIP(uint32 address) const;

  HostInfoItem* HostAt(int32 index) const { return static_cast<HostInfoItem*>(ItemAt(index)); }

  // Puts the records newest-first; equal stamps in no particular order.
  void Sort();

  // Compares the records that two slots point at: -1 when the first is newer.
  static int compareforsort(const void* a, const void* b);
};

#endif  // DNSRESOLVER_SRC_HOSTINFOLIST_H_
