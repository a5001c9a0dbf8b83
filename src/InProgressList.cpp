/*
 * Keeps in-progress records as untyped DList values and casts each back to InProgressItem to
 * search by name or to delete what is left at destruction.
 */
#include "InProgressList.h"

InProgressList::InProgressList() = default;

InProgressList::InProgressList(InProgressList& /*other*/) : DList() {}

InProgressList& InProgressList::operator=(InProgressList& /*other*/) { return *this; }

InProgressList::~InProgressList() {
  DListIterator it;
  for (Begin(&it); !it.IsNULL(); ++it) {
    delete static_cast<InProgressItem*>(it.Value());
  }
}

InProgressItem* InProgressList::FindItemByHostName(const char* name) const {
  DListIterator it;
  for (Begin(&it); !it.IsNULL(); ++it) {
    InProgressItem* item = static_cast<InProgressItem*>(it.Value());
    // Records listed behind a null entry are not found by this search.
    if (item == nullptr) return nullptr;
    if (item->IsHostName(name)) return item;
  }
  return nullptr;
}

void InProgressList::Remove(InProgressItem* item) {
  DListIterator it;
  if (FindItem(item, &it)) RemoveItem(&it);
}
