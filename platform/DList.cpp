/*
 * Links untyped pointers in insertion order, with fHead and fTail both null exactly when the list
 * is empty. An iterator points straight at a node: Begin and FindItem place it, and RemoveItem
 * deletes the node under it and moves it on.
 */
#include "DList.h"

#include <new>

ABSList::~ABSList() = default;

int ABSList::CompareItem(void* a, void* b) { return (a > b) - (a < b); }

DList::DList() : fHead(nullptr), fTail(nullptr), fCount(0) {}

DList::~DList() {
  Node* node = fHead;
  while (node != nullptr) {
    // Read before the delete, which takes fNext with it.
    Node* next = node->fNext;
    delete node;
    node = next;
  }
}

bool DList::AddItem(void* item) {
  Node* node = new (std::nothrow) Node{fTail, nullptr, item};
  if (node == nullptr) return false;
  if (fTail != nullptr) {
    fTail->fNext = node;
  } else {
    fHead = node;
  }
  fTail = node;
  ++fCount;
  return true;
}

void DList::Begin(DListIterator* it) const { it->fNode = fHead; }

bool DList::FindItem(void* item, DListIterator* it) const {
  for (Node* node = fHead; node != nullptr; node = node->fNext) {
    if (node->fItem == item) {
      it->fNode = node;
      return true;
    }
  }
  it->fNode = nullptr;
  return false;
}

void DList::RemoveItem(DListIterator* it) {
  Node* node = it->fNode;
  if (node == nullptr) return;
  if (node->fPrev != nullptr) {
    node->fPrev->fNext = node->fNext;
  } else {
    fHead = node->fNext;
  }
  if (node->fNext != nullptr) {
    node->fNext->fPrev = node->fPrev;
  } else {
    fTail = node->fPrev;
  }
  // The iterator now stands on the following entry, so a loop that removes must not also apply ++,
  // or it skips one.
  it->fNode = node->fNext;
  --fCount;
  delete node;
}

DListIterator::DListIterator() : fNode(nullptr) {}

DListIterator::~DListIterator() = default;

void* DListIterator::Value() const { return fNode != nullptr ? fNode->fItem : nullptr; }

DListIterator& DListIterator::operator++() {
  if (fNode != nullptr) fNode = fNode->fNext;
  return *this;
}
