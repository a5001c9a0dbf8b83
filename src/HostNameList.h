// Kept for outside users; the resolver does not use it (it indexes its
// records in the engine's name table).
//
// HostNameList is a name index of cache records: pointers to them, kept
// in byte order of their names (strcmp order, case-sensitive) so that
// FindHostName can binary-search. It does not own the records: destroying the
// index frees only its arrays. Not thread-safe: the caller's lock must cover
// every call (FindHostName only reads, so concurrent searches under a shared
// lock are fine).
//
// Sort() also records each record's head (the first 8 bytes of its name,
// BString::Head) in a contiguous array, and FindHostName searches that array
// without touching a record until the last step: one cache-resident pass
// instead of a pointer chase and a strcmp per level. Any add or removal since
// the last Sort() retires the array, and the search falls back to a plain
// binary search over the records until the next Sort(). Records' names must
// not change while they are listed.
#ifndef DNSRESOLVER_SRC_HOSTNAMELIST_H_
#define DNSRESOLVER_SRC_HOSTNAMELIST_H_

#include "BList.h"
#include "HostInfoItem.h"

class DNSRESOLVER_EXPORT HostNameList : public BList {
 public:
  explicit HostNameList(int32 blockSize);
  // An empty index with step 4; nothing is copied.
  HostNameList(HostNameList& other);
  // No effect.
  HostNameList& operator=(HostNameList& other);
  ~HostNameList() override;

  // Position of a record named `name`, or -1. Either position may be returned
  // when a name is held twice.
  // REQUIRES: the index is in name order (Sort() since the last AddItem);
  //           `name` is a NUL-terminated string, never null.
  int32 FindHostName(const char* name) const;

  HostInfoItem* HostAt(int32 index) const { return static_cast<HostInfoItem*>(ItemAt(index)); }

  // Puts the records in name order.
  void Sort();

  // Compares the records that two slots point at, by name.
  static int compareforsort(const void* a, const void* b);

 private:
  DNSRESOLVER_HIDDEN void RebuildHeads();
  // Binary search by name over positions lo .. hi.
  DNSRESOLVER_HIDDEN int32 FindInRange(const char* name, int32 lo, int32 hi) const;

  uint64* fHeads;  // malloc'ed; fHeads[i] is HostAt(i)->Head() when current
  int32 fHeadsCapacity;
  uint32 fHeadsChange;  // ChangeCount() when fHeads was filled
  bool fHeadsValid;
};

#endif  // DNSRESOLVER_SRC_HOSTNAMELIST_H_
