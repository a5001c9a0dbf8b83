// InProgressItem records one resolution under way: the name, the outcome the
// lead stores, and what the threads that joined it wait on (see
// DNSResolver::LookupUseCache).
//
// - The wait count and the done flag are guarded by a lock of the owner's
//   choice; the resolver uses its finish lock and creates no item semaphore.
//   The item semaphore (count 1) is a mutex for owners that have none.
// - The wait semaphore (count 0) is where waiters block; each unit released
//   lets exactly one through, and ReleaseWaitSem(n) lets n through at once.
// - Result and IPAddress are written only by the lead, before it sets the
//   done flag and releases the wait semaphore, and read by a waiter only
//   after its own acquire has returned or after it saw the flag set; the
//   semaphore or the owner's lock orders the accesses.
// - The reader count says how many threads still have to read the outcome.
//   The lead sets it once, under the owner's lock, before any of them can
//   read; each reader then calls CheckOut() once, and the one for which it
//   returns true destroys the record. No lock is needed for that.
//
// The record owns its name string and its semaphores; its destructor frees
// them. A semaphore field holding a negative value means "no such
// semaphore". Copying builds a fresh record; assignment has no effect.
//
// The resolver's in-progress index keeps its hash chain link and the name's
// hash inside the record; they belong to that index and are never copied.
#ifndef DNSRESOLVER_SRC_INPROGRESSITEM_H_
#define DNSRESOLVER_SRC_INPROGRESSITEM_H_

#include <atomic>

#include "BString.h"
#include "SupportDefs.h"

struct HostAddress;
namespace dnsresolver {
struct InProgressLinks;
struct AsyncWait;
}  // namespace dnsresolver

class DNSRESOLVER_EXPORT InProgressItem {
 public:
  // Address 0, result 0, wait count 0, no semaphores; allocates the empty
  // name string (MemOK() tells whether that worked).
  InProgressItem();
  // Same as the default constructor: nothing is copied.
  InProgressItem(InProgressItem& other);
  // No effect.
  InProgressItem& operator=(InProgressItem& other);
  // Frees the name string and the address block, then the item semaphore,
  // then the wait semaphore.
  virtual ~InProgressItem();

  // True when the name string exists and holds the last name given to
  // HostName(const char*) (false after a copy that could not be allocated).
  bool MemOK() const;

  // Creates the item semaphore (count 1), then the wait semaphore (count 0).
  // 0 on success, and 0 without creating anything when they already exist.
  // On failure returns the negative platform code and keeps no semaphore.
  [[nodiscard]] status_t InitSem();
  // Creates the wait semaphore alone, for an owner whose own lock guards the
  // wait count (the resolver's finish lock): the item semaphore would never
  // be taken. Results as InitSem; the item semaphore operations then do not
  // apply.
  [[nodiscard]] DNSRESOLVER_HIDDEN status_t InitWaitSem();

  uint32 IPAddress() const { return fIPAddress; }
  void IPAddress(uint32 address) { fIPAddress = address; }

  status_t Result() const { return fResult; }
  void Result(status_t result) { fResult = result; }

  // A LookupAll lead's answer for its joiners: a block of addresses
  // (the engine's AllocateAddresses) that the record then owns, and how
  // many. Written and read like Result.
  DNSRESOLVER_HIDDEN void Addresses(HostAddress* block, int32 count);
  const HostAddress* Addresses() const { return fAddresses; }
  int32 AddressCount() const { return fAddressCount; }

  int WaitCount() const { return fWaitCount; }
  void WaitCount(int count) { fWaitCount = count; }

  // False until the lead's outcome is final and the waiters counted in at
  // that moment have been (or are being) released.
  bool Done() const { return fDone; }
  void Done(bool done) { fDone = done; }

  // Sets how many threads will call CheckOut() (at least 1). Relaxed: the
  // readers reach the record's outcome only through the owner's lock or the
  // wait semaphore's release, which orders this store before their
  // CheckOut() (the hand-off's "Readers(n + 1)" step in
  // verification/handoff.pml).
  void Readers(int count) { fReaders.store(count, std::memory_order_relaxed); }
  // Called once by each reader when it is done with the record: true for the
  // last one, which then owns it. Acquire-release: each reader's release
  // orders its reads of the record before the last one's acquire, so the
  // last one destroys it only after every other reader is done (CheckOut in
  // verification/handoff.pml).
  bool CheckOut() { return fReaders.fetch_sub(1, std::memory_order_acq_rel) == 1; }

  // Replaces the name; check MemOK() afterwards. No effect without a string.
  void HostName(const char* name);
  // The name; "" when empty or without a string, never null.
  const char* HostName() const;
  // True when the stored name equals `name` byte for byte; false without a
  // string.
  bool IsHostName(const char* name) const;

  sem_id ItemSem() const { return fItemSem; }
  sem_id WaitSem() const { return fWaitSem; }

  // The four semaphore operations REQUIRE a successful InitSem().
  void AcquireItemSem();
  void ReleaseItemSem();
  void AcquireWaitSem();
  // As AcquireWaitSem, giving up after `timeoutUs` microseconds: B_OK when a
  // unit was taken, B_TIMED_OUT when none came in time (no unit is taken).
  [[nodiscard]] status_t AcquireWaitSem(int64 timeoutUs);
  // Reads nothing of the record after the release, so the woken waiter may
  // destroy it at once.
  void ReleaseWaitSem();
  // Releases `count` units at once, waking as many waiters together; reads
  // nothing of the record afterwards either.
  void ReleaseWaitSem(int32 count);

 private:
  friend struct dnsresolver::InProgressLinks;

  uint32 fIPAddress;
  BString* fHostName;       // owned; null when it could not be allocated
  HostAddress* fAddresses;  // owned; null when none
  int32 fAddressCount;
  status_t fResult;
  sem_id fWaitSem;
  sem_id fItemSem;
  int fWaitCount;  // guarded by the owner's lock (see above)
  bool fDone;      // guarded by the owner's lock
  std::atomic<int> fReaders;
  // Owned by the resolver's in-progress index (see above).
  InProgressItem* fNextInBucket;
  uint32 fNameHash;
  // The resolver's asynchronous waiters on this record, which it owns and
  // guards with its finish lock; never touched by the record itself.
  dnsresolver::AsyncWait* fAsyncWaits;
};

#endif  // DNSRESOLVER_SRC_INPROGRESSITEM_H_
