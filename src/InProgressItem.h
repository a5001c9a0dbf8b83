// InProgressItem records one resolution under way: the name, the outcome the
// lead stores, and the two semaphores through which joined threads wait for
// it and hand it on (see DNSResolver::LookupUseCache).
//
// - The item semaphore (count 1) is a mutex over fWaitCount; callers hold it
//   around every read-modify-write of WaitCount.
// - The wait semaphore (count 0) is where waiters block; each release lets
//   exactly one through.
// - Result and IPAddress are written only by the lead, before its first
//   release of the wait semaphore, and read by a waiter only after its own
//   acquire has returned; the semaphore orders the accesses.
//
// The record owns its name string and its semaphores; its destructor frees
// them. A semaphore field holding a negative value means "no such
// semaphore". Copying builds a fresh record; assignment has no effect.
//
// The resolver's in-progress index keeps its hash chain link and the name's
// hash inside the record; they belong to that index and are never copied.
#ifndef DNSRESOLVER_SRC_INPROGRESSITEM_H_
#define DNSRESOLVER_SRC_INPROGRESSITEM_H_

#include "BString.h"
#include "SupportDefs.h"

struct InProgressLinks;

class DNSRESOLVER_EXPORT InProgressItem {
 public:
  // Address 0, result 0, wait count 0, no semaphores; allocates the empty
  // name string (MemOK() tells whether that worked).
  InProgressItem();
  // Same as the default constructor: nothing is copied.
  InProgressItem(InProgressItem& other);
  // No effect.
  InProgressItem& operator=(InProgressItem& other);
  // Frees the name string, then the item semaphore, then the wait semaphore.
  virtual ~InProgressItem();

  // True when the name string exists and holds the last name given to
  // HostName(const char*) (false after a copy that could not be allocated).
  bool MemOK() const;

  // Creates the item semaphore (count 1), then the wait semaphore (count 0).
  // 0 on success, and 0 without creating anything when they already exist.
  // On failure returns the negative platform code and keeps no semaphore.
  status_t InitSem();

  uint32 IPAddress() const { return fIPAddress; }
  void IPAddress(uint32 address) { fIPAddress = address; }

  status_t Result() const { return fResult; }
  void Result(status_t result) { fResult = result; }

  int WaitCount() const { return fWaitCount; }
  void WaitCount(int count) { fWaitCount = count; }

  // Replaces the name; check MemOK() afterwards. No effect without a string.
  void HostName(const char* name);
  // The name; "" when empty or without a string, never null.
  const char* HostName() const;
  // True when the stored name equals `name` byte for byte; false without a
  // string.
  bool IsHostName(const char* name) const;

  sem_id ItemSem() const { return fItemSem; }
  sem_id WaitSem() const { return fWaitSem; }

  void AcquireItemSem();
  void ReleaseItemSem();
  void AcquireWaitSem();
  // Reads nothing of the record after the release, so the woken waiter may
  // destroy it at once.
  void ReleaseWaitSem();

 private:
  friend struct InProgressLinks;

  uint32 fIPAddress;
  BString* fHostName;  // owned; null when it could not be allocated
  status_t fResult;
  sem_id fWaitSem;
  sem_id fItemSem;
  int fWaitCount;  // guarded by fItemSem
  // Owned by the resolver's in-progress index (see above).
  InProgressItem* fNextInBucket;
  uint32 fNameHash;
};

#endif  // DNSRESOLVER_SRC_INPROGRESSITEM_H_
