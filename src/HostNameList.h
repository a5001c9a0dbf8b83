// HostNameList is the cache's name index: pointers to the cache records, kept
// in byte order of their names (strcmp order, case-sensitive) so that
// FindHostName can binary-search. It does not own the records: destroying the
// index frees only its array. Not thread-safe: the resolver holds its cache
// lock around every call.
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
};

#endif  // DNSRESOLVER_SRC_HOSTNAMELIST_H_
