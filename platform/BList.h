// BList is a growable array of untyped pointers. It never owns the items it
// holds. The array grows `blockSize` slots at a time with malloc/realloc, and
// no operation throws: AddItem reports a failed allocation by returning false
// and leaves the list as it was.
//
// SortItems is an adaptive extract-and-merge sort. One pass keeps an in-order
// run in place and moves both items of every inversion it meets aside (at
// most twice the fewest items that must move); the items moved aside are
// sorted (introsort) and merged back from the end, each finding its place by
// galloping. A sorted list costs n - 1 comparisons, a list with k items out
// of place n + O(k log n), and any list O(n log n). The side buffer lives on
// the stack for small k; if a larger one cannot be allocated the whole array
// is sorted in place instead, so the sort itself never fails.
//
// Not thread-safe: callers serialise every use of one list.
#ifndef DNSRESOLVER_PLATFORM_BLIST_H_
#define DNSRESOLVER_PLATFORM_BLIST_H_

#include "SupportDefs.h"

class DNSRESOLVER_EXPORT BList {
 public:
  // Builds an empty list whose array grows `blockSize` slots at a time
  // (values below 1 count as 1). Allocates nothing.
  explicit BList(int32 blockSize = 20);
  BList(const BList&) = delete;
  BList& operator=(const BList&) = delete;

  // Frees the array; leaves the items alone.
  virtual ~BList();

  // Appends `item`. False when the array could not grow; the list is unchanged.
  [[nodiscard]] bool AddItem(void* item);

  // Removes the slot at `index`; later slots move up one place. Returns the
  // removed item, or null when `index` is outside 0 .. CountItems() - 1.
  void* RemoveItem(int32 index);

  // Removes the first slot holding `item`, keeping the order of the others.
  // False, and no change, when no slot holds it.
  bool RemoveItem(void* item);

  // The item at `index`, or null when `index` is outside 0 .. CountItems() - 1.
  void* ItemAt(int32 index) const {
    return (index >= 0 && index < fCount) ? fItems[index] : nullptr;
  }

  // Position of the first slot holding `item`, or -1.
  int32 IndexOf(void* item) const;

  int32 CountItems() const { return fCount; }
  bool IsEmpty() const { return fCount == 0; }

  // The slot array itself (CountItems() entries; null when empty). Valid until
  // the next call that adds or removes an item.
  void* const* Items() const { return fItems; }

  // Reorders the slots so that `compare` never finds a later slot before an
  // earlier one. `compare` receives the addresses of two item pointers (a
  // slot, or a copy of one the sort holds aside), never the items themselves,
  // and returns <0, 0 or >0. Equal items end up in no particular order.
  void SortItems(int (*compare)(const void*, const void*));

  // SortItems for a list whose items keep their keys: trusts that the items
  // present at the last SortItems(compare) still compare as they did (items
  // removed since do not matter), sorts only the items added since and
  // merges them in: O(k log n) comparisons for k added items, O(n) moves.
  // Falls back to SortItems(compare) when the last sort used another
  // comparison, or when many items were added.
  void SortAddedItems(int (*compare)(const void*, const void*));

  // A number that changes whenever the slots may have changed (an add, a
  // removal, a sort), so that a derived list can tell whether something it
  // derived from the slots is still current.
  uint32 ChangeCount() const { return fChanges; }

 private:
  virtual void _ReservedList1();
  virtual void _ReservedList2();

  void** fItems;
  int32 fCount;
  int32 fCapacity;
  int32 fBlockSize;
  uint32 fChanges;
  // Slots [0, fSortedCount) hold, in order, what the last sort left there,
  // less removals; the slots after them were added since.
  int32 fSortedCount;
  int (*fSortedBy)(const void*, const void*);  // comparison of the last sort
};

#endif  // DNSRESOLVER_PLATFORM_BLIST_H_
