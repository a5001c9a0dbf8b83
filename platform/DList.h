// A doubly linked list of untyped pointers, the container behind the
// resolver's in-progress list. ABSList is the abstract base that supplies the
// item comparison; DList holds the links; DListIterator walks them. The list
// frees its links but never the items. Nodes are allocated without throwing:
// AddItem reports failure by returning false and leaves the list unchanged.
//
// Not thread-safe: callers serialise every use of one list. An iterator stays
// valid while the entry under it is not removed by someone else.
#ifndef DNSRESOLVER_PLATFORM_DLIST_H_
#define DNSRESOLVER_PLATFORM_DLIST_H_

#include "SupportDefs.h"

class DListIterator;

class DNSRESOLVER_EXPORT ABSList {
 public:
  ABSList() = default;
  ABSList(const ABSList&) = delete;
  ABSList& operator=(const ABSList&) = delete;
  virtual ~ABSList();

  // Orders two items: <0, 0 or >0. The default compares the pointers.
  virtual int CompareItem(void* a, void* b);
};

class DNSRESOLVER_EXPORT DList : public ABSList {
 public:
  DList();
  ~DList() override;  // frees the links, not the items

  // Appends `item` at the back. False when no link could be allocated.
  [[nodiscard]] bool AddItem(void* item);

  // Puts `it` on the first entry (past the end when the list is empty).
  void Begin(DListIterator* it) const;

  // Puts `it` on the first entry holding `item` and returns true; false, with
  // `it` past the end, when there is none.
  bool FindItem(void* item, DListIterator* it) const;

  // Unlinks the entry under `it` and moves `it` to the next entry. No effect
  // when `it` is past the end.
  void RemoveItem(DListIterator* it);

  int32 CountItems() const { return fCount; }

 private:
  friend class DListIterator;
  struct Node {
    Node* fPrev;
    Node* fNext;
    void* fItem;
  };

  Node* fHead;
  Node* fTail;
  int32 fCount;
};

class DNSRESOLVER_EXPORT DListIterator {
 public:
  DListIterator();
  ~DListIterator();

  // True once the iterator is past the last entry (or was never placed).
  bool IsNULL() const { return fNode == nullptr; }
  // The item under the iterator; null past the end.
  void* Value() const;
  DListIterator& operator++();

 private:
  friend class DList;
  DList::Node* fNode;
};

#endif  // DNSRESOLVER_PLATFORM_DLIST_H_
