/*
 * Builds, fills and tears down the record through which one thread hands a resolution's outcome to
 * others. The constructor creates no semaphore and reports no failure, so its user checks MemOK()
 * for the name and calls InitSem() or InitWaitSem() before blocking on the record. From then on
 * the acquire and release methods pass straight through to the semaphore calls, and the destructor
 * frees whichever parts exist.
 */
#include "InProgressItem.h"

#include <cassert>
#include <new>

#include "AddressBlock.h"
#include "Semaphore.h"

InProgressItem::InProgressItem()
    : fIPAddress(0),
      fHostName(new (std::nothrow) BString()),
      fAddresses(nullptr),
      fAddressCount(0),
      fResult(0),
      fWaitSem(B_NO_MORE_SEMS),
      fItemSem(B_NO_MORE_SEMS),
      fWaitCount(0),
      fDone(false),
      fReaders(0),
      fNextInBucket(nullptr),
      fNameHash(0),
      fAsyncWaits(nullptr) {}

// Delegating gives the copy its own string and no semaphores; shared pointers or ids would be
// freed by both destructors.
InProgressItem::InProgressItem(InProgressItem& /*other*/) : InProgressItem() {}

InProgressItem& InProgressItem::operator=(InProgressItem& /*other*/) { return *this; }

InProgressItem::~InProgressItem() {
  delete fHostName;
  dnsresolver::FreeAddresses(fAddresses);
  if (fItemSem >= 0) delete_sem(fItemSem);
  if (fWaitSem >= 0) delete_sem(fWaitSem);
}

void InProgressItem::Addresses(HostAddress* block, int32 count) {
  // The old block goes first, so `block` must not be the one already held.
  dnsresolver::FreeAddresses(fAddresses);
  fAddresses = block;
  fAddressCount = count;
}

bool InProgressItem::MemOK() const { return fHostName != nullptr && fHostName->MemOK(); }

status_t InProgressItem::InitSem() {
  if (fItemSem >= 0) return B_OK;
  fItemSem = create_sem(1, nullptr);
  if (fItemSem < 0) return fItemSem;
  if (fWaitSem >= 0) return B_OK;  // made by InitWaitSem
  fWaitSem = create_sem(0, nullptr);
  if (fWaitSem >= 0) return B_OK;
  // Keeping the item semaphore would make the next InitSem() return B_OK at its first test with no
  // wait semaphore to block on.
  delete_sem(fItemSem);
  fItemSem = B_NO_MORE_SEMS;
  return fWaitSem;
}

status_t InProgressItem::InitWaitSem() {
  if (fWaitSem >= 0) return B_OK;
  fWaitSem = create_sem(0, nullptr);
  return fWaitSem >= 0 ? B_OK : fWaitSem;
}

void InProgressItem::HostName(const char* name) {
  if (fHostName != nullptr) (void)fHostName->SetTo(name);  // reported by MemOK()
}

const char* InProgressItem::HostName() const {
  return fHostName != nullptr ? fHostName->String() : "";
}

bool InProgressItem::IsHostName(const char* name) const {
  return fHostName != nullptr && fHostName->Compare(name) == 0;
}

// The semaphores live as long as the record, so an acquire after a
// successful InitSem() cannot meet a deleted id. Were it to, the caller would
// go on without the exclusion or before the outcome is stored.
void InProgressItem::AcquireItemSem() {
  [[maybe_unused]] status_t result = acquire_sem(fItemSem);
  assert(result == B_OK);
}
void InProgressItem::ReleaseItemSem() { release_sem(fItemSem); }
void InProgressItem::AcquireWaitSem() {
  [[maybe_unused]] status_t result = acquire_sem(fWaitSem);
  assert(result == B_OK);
}
// The status goes back to the caller instead of into an assert, because running out of time is an
// ordinary outcome here.
status_t InProgressItem::AcquireWaitSem(int64 timeoutUs) {
  return acquire_sem_timeout(fWaitSem, timeoutUs);
}
void InProgressItem::ReleaseWaitSem() { release_sem(fWaitSem); }
void InProgressItem::ReleaseWaitSem(int32 count) { release_sem_count(fWaitSem, count); }
