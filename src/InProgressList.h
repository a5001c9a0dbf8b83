// Kept for outside users; the resolver does not use it (it lists its
// resolutions under way in the engine's in-progress table).
//
// InProgressList holds the records of resolutions under way, at most one per
// host name when its user searches and adds under one hold of its lock. The
// list does not own a record while it is in use; the last thread to finish
// with a record removes and destroys it. Records still listed when the list
// is destroyed are destroyed with it. Not thread-safe: the caller's lock
// guards every call.
#ifndef DNSRESOLVER_SRC_INPROGRESSLIST_H_
#define DNSRESOLVER_SRC_INPROGRESSLIST_H_

#include "DList.h"
#include "InProgressItem.h"

class DNSRESOLVER_EXPORT InProgressList : public DList {
 public:
  InProgressList();
  // An empty list; nothing is copied.
  InProgressList(InProgressList& other);
  // No effect.
  InProgressList& operator=(InProgressList& other);
  // Destroys every non-null record still listed, then the list.
  ~InProgressList() override;

  // The first record whose name is `name`; null at the end of the list or at
  // the first null entry.
  InProgressItem* FindItemByHostName(const char* name) const;

  // Unlinks the entry holding `item`; no effect when absent. Never destroys
  // the record.
  void Remove(InProgressItem* item);
};

#endif  // DNSRESOLVER_SRC_INPROGRESSLIST_H_
