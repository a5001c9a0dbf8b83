#include "DNSResolver.h"

#include <netdb.h>

#include <pthread.h>

#include <cstring>
#include <new>

#include "AgeHeap.h"
#include "CacheTables.h"
#include "Clock.h"
#include "Freshness.h"
#include "HostInfoItem.h"
#include "HostResolver.h"
#include "InProgressItem.h"
#include "NameHash.h"
#include "ReaderWriter.h"
#include "ScopedLocks.h"
#include "Semaphore.h"
#include "SupportDefs.h"
#include "TestHooks.h"
#include "ThreadSlot.h"

// The public header spells the library's codes without the platform's names.
static_assert(DNSResolver::kNoMemory == B_NO_MEMORY && DNSResolver::kNoMoreSems == B_NO_MORE_SEMS &&
                  DNSResolver::kBadValue == B_BAD_VALUE && DNSResolver::kTimedOut == B_TIMED_OUT,
              "the public result codes must keep the library's values");

namespace {

int32 ClampCacheSize(int32 cacheSize) { return cacheSize > 0 ? cacheSize : 1; }

int32_t ClampLimit(int32_t seconds) { return seconds > 0 ? seconds : 0; }

template <typename T>
void Destroy(T*& member) {
  delete member;
  member = nullptr;
}

// Resolves `name` through the system resolver with no lock held. On success
// stores the first address (network order) in *address and returns 0; on
// failure returns HOST_NOT_FOUND, TRY_AGAIN, NO_RECOVERY or NO_DATA. An
// entry without addresses counts as NO_DATA, and an h_errno that is not one
// of the four codes (0, NETDB_INTERNAL) as TRY_AGAIN, so a failure can never
// read as success.
status_t ResolveName(const char* name, uint32* address) {
  hostent* entry = platform_gethostbyname(name);
  if (entry == nullptr) return NormalizeHostError(h_errno);
  if (entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) return NO_DATA;
  memcpy(address, entry->h_addr_list[0], sizeof(*address));
  return 0;
}

// Every initialised resolver, for the fork handlers. gForkMutex guards the
// list and the registration flag; it is taken before any resolver's lock.
pthread_mutex_t gForkMutex = PTHREAD_MUTEX_INITIALIZER;
DNSResolver* gForkList = nullptr;
bool gForkHandlersSet = false;

}  // namespace

DNSResolver::DNSResolver(int32 cacheSize)
    : fCacheLock(nullptr),
      fInProgressLock(nullptr),
      fFinishLock(nullptr),
      fInProgressTable(nullptr),
      fHostTable(nullptr),
      fAgeHeap(nullptr),
      fCacheSize(ClampCacheSize(cacheSize)),
      fWaitLimit(0),
      fInitOK(false),
      fForkPrev(nullptr),
      fForkNext(nullptr),
      fMaxAge(0),
      fFailureMaxAge(0),
      fMaxStale(0),
      fTryAgainMaxAge(0),
      fAnswerHitAge(INT64_MAX),
      fFailureHitAge(INT64_MAX),
      fTryAgainHitAge(INT64_MIN),
      fHitStripes(),
      fLeads(0),
      fJoins(0),
      fTimeouts(0),
      fFailuresCached(0),
      fEvictions(0),
      fRefreshes(0),
      fStaleAnswers(0) {
  static_assert(alignof(HitStripe) == kCacheLinePad,
                "hit stripes must be padded like the thread slots they are indexed by");
}

DNSResolver::DNSResolver(DNSResolver& other) : DNSResolver(other.CacheSize()) {}

void DNSResolver::WaitLimit(int32 milliseconds) {
  fWaitLimit.store(milliseconds > 0 ? milliseconds : 0, std::memory_order_relaxed);
}

DNSResolver& DNSResolver::operator=(DNSResolver& /*other*/) { return *this; }

DNSResolver::~DNSResolver() { Uninit(); }

bool DNSResolver::Init() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  if (fInitOK) return true;
  // Not thread-safe by contract: nothing else touches the members yet, so
  // the indexes are set up without their locks.
  // Created in this order; on any failure everything made so far is
  // destroyed in reverse order, including a lock whose InitLock failed.
  fInProgressTable = new (std::nothrow) InProgressTable();
  bool ok = fInProgressTable != nullptr && fInProgressTable->Init();
  if (ok) {
    fHostTable = new (std::nothrow) HostTable();
    ok = fHostTable != nullptr && fHostTable->Init();
  }
  if (ok) {
    fAgeHeap = new (std::nothrow) AgeHeap();
    ok = fAgeHeap != nullptr && fAgeHeap->Reserve();
  }
  if (ok) {
    fCacheLock = new (std::nothrow) MReaderSWriter();
    ok = fCacheLock != nullptr && fCacheLock->InitLock();
  }
  if (ok) {
    fInProgressLock = new (std::nothrow) SReaderSWriter();
    ok = fInProgressLock != nullptr && fInProgressLock->InitLock();
  }
  if (ok) {
    fFinishLock = new (std::nothrow) SReaderSWriter();
    ok = fFinishLock != nullptr && fFinishLock->InitLock();
  }
  // Last, so that the fork handlers only ever see complete resolvers.
  if (ok) ok = Register();
  if (!ok) {
    Destroy(fFinishLock);
    Destroy(fInProgressLock);
    Destroy(fCacheLock);
    Destroy(fAgeHeap);
    Destroy(fHostTable);
    Destroy(fInProgressTable);
    return false;
  }
  for (HitStripe& stripe : fHitStripes) stripe.fHits.store(0, std::memory_order_relaxed);
  fLeads.store(0, std::memory_order_relaxed);
  fJoins.store(0, std::memory_order_relaxed);
  fTimeouts.store(0, std::memory_order_relaxed);
  fFailuresCached.store(0, std::memory_order_relaxed);
  fEvictions.store(0, std::memory_order_relaxed);
  fRefreshes.store(0, std::memory_order_relaxed);
  fStaleAnswers.store(0, std::memory_order_relaxed);
  fInitOK = true;
  return true;
}

void DNSResolver::Uninit() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  if (!fInitOK) return;
  Unregister();
  // No call is in flight (the caller's promise), so nothing is locked here.
  for (int32 i = 0; i < fAgeHeap->Count(); ++i) delete fAgeHeap->At(i);
  Destroy(fAgeHeap);
  Destroy(fHostTable);
  // No record can be under way without a call in flight; any that is still
  // listed is destroyed all the same.
  fInProgressTable->ForEach([](InProgressItem* item) { delete item; });
  Destroy(fInProgressTable);
  Destroy(fCacheLock);
  Destroy(fInProgressLock);
  Destroy(fFinishLock);
  fInitOK = false;
}

bool DNSResolver::Register() {
  pthread_mutex_lock(&gForkMutex);
  if (!gForkHandlersSet) {
    gForkHandlersSet = pthread_atfork(&ForkPrepare, &ForkParent, &ForkChild) == 0;
  }
  const bool ok = gForkHandlersSet;
  if (ok) {
    fForkPrev = nullptr;
    fForkNext = gForkList;
    if (gForkList != nullptr) gForkList->fForkPrev = this;
    gForkList = this;
  }
  pthread_mutex_unlock(&gForkMutex);
  return ok;
}

void DNSResolver::Unregister() {
  pthread_mutex_lock(&gForkMutex);
  if (fForkPrev != nullptr) {
    fForkPrev->fForkNext = fForkNext;
  } else {
    gForkList = fForkNext;
  }
  if (fForkNext != nullptr) fForkNext->fForkPrev = fForkPrev;
  fForkPrev = fForkNext = nullptr;
  pthread_mutex_unlock(&gForkMutex);
}

// Holding every lock across the fork means no other thread is inside any
// lock's critical section at that moment, so the child inherits the data
// they guard in a consistent state. The locks are taken in their order,
// resolver by resolver; a lookup never holds locks of two resolvers.
void DNSResolver::ForkPrepare() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  pthread_mutex_lock(&gForkMutex);
  for (DNSResolver* r = gForkList; r != nullptr; r = r->fForkNext) {
    r->fFinishLock->WriteLock();
    r->fInProgressLock->WriteLock();
    r->fCacheLock->WriteLock();
  }
  // Semaphores are created and deleted under the resolvers' locks or with
  // none held, never the other way round.
  sem_table_fork_prepare();
}

void DNSResolver::ForkParent() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  sem_table_fork_release();
  for (DNSResolver* r = gForkList; r != nullptr; r = r->fForkNext) {
    r->fCacheLock->WriteUnlock();
    r->fInProgressLock->WriteUnlock();
    r->fFinishLock->WriteUnlock();
  }
  pthread_mutex_unlock(&gForkMutex);
}

void DNSResolver::ForkChild() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  // This thread took the table's mutex and gForkMutex itself, so it may
  // release them; nothing else runs in the child yet.
  sem_table_fork_release();
  for (DNSResolver* r = gForkList; r != nullptr;) {
    DNSResolver* next = r->fForkNext;
    r->ResetInChild();
    r = next;
  }
  pthread_mutex_unlock(&gForkMutex);
}

void DNSResolver::ResetInChild() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  // Every in-progress record is orphaned: its lead and its waiters were
  // other threads. None is referenced by a thread of this process, so each
  // is unlisted and destroyed here (ForEach has read the next link first).
  InProgressTable* table = fInProgressTable;
  table->ForEach([table](InProgressItem* item) {
    table->Remove(item);
    delete item;
  });
  // The old locks are held by this thread, and may count waiters that do
  // not exist here, so they can neither be released into a sane state nor
  // destroyed (a condition variable with such waiters may never finish
  // destruction): they are abandoned for new ones.
  MReaderSWriter* cacheLock = new (std::nothrow) MReaderSWriter();
  SReaderSWriter* inProgressLock = new (std::nothrow) SReaderSWriter();
  SReaderSWriter* finishLock = new (std::nothrow) SReaderSWriter();
  if (cacheLock != nullptr && cacheLock->InitLock() && inProgressLock != nullptr &&
      inProgressLock->InitLock() && finishLock != nullptr && finishLock->InitLock()) {
    fCacheLock = cacheLock;
    fInProgressLock = inProgressLock;
    fFinishLock = finishLock;
    return;
  }
  delete cacheLock;
  delete inProgressLock;
  delete finishLock;
  // No locks: the resolver can only go direct now (see the header comment).
  if (fForkPrev != nullptr) {
    fForkPrev->fForkNext = fForkNext;
  } else {
    gForkList = fForkNext;
  }
  if (fForkNext != nullptr) fForkNext->fForkPrev = fForkPrev;
  fForkPrev = fForkNext = nullptr;
  fInitOK = false;
}

void DNSResolver::CacheSize(int32 cacheSize) {
  fCacheSize.store(ClampCacheSize(cacheSize), std::memory_order_relaxed);
  if (!fInitOK) return;
  HostInfoItem* evicted = nullptr;
  {
    WriteLocker<MReaderSWriter> hold(fCacheLock);
    while (!fAgeHeap->IsEmpty() && fAgeHeap->Count() > fCacheSize.load(std::memory_order_relaxed)) {
      EvictOldestLocked(&evicted);
    }
  }
  DestroyEvicted(evicted);
}

void DNSResolver::EvictOldestLocked(HostInfoItem** evicted) {
  fCacheLock->AssertHeld();
  HostInfoItem* oldest = fAgeHeap->PopOldest();
  fHostTable->Remove(oldest);
  // The bucket link is free once the record is out of the table.
  HostInfoLinks::Next(oldest) = *evicted;
  *evicted = oldest;
  fEvictions.fetch_add(1, std::memory_order_relaxed);
}

void DNSResolver::DestroyEvicted(HostInfoItem* evicted) {
  while (evicted != nullptr) {
    HostInfoItem* next = HostInfoLinks::Next(evicted);
    delete evicted;
    evicted = next;
  }
}

status_t DNSResolver::Lookup(const char* name, sockaddr_in* address, bool useCache) {
  return useCache ? LookupUseCache(name, address) : LookupDirect(name, address);
}

status_t DNSResolver::LookupDirect(const char* name, sockaddr_in* address) {
  uint32 resolved = 0;
  status_t result = ResolveName(name, &resolved);
  if (result == 0) address->sin_addr.s_addr = resolved;
  return result;
}

status_t DNSResolver::LookupUseCache(const char* name, sockaddr_in* address) {
  if (!fInitOK) return LookupDirect(name, address);

  // The name's length and hash, once, before any lock.
  const NameKey key(name);

  // Probe: the shared side of the cache lock and nothing else.
  Expired expired{};
  bool refresh = false;
  {
    ReadLocker<MReaderSWriter> probe(fCacheLock);
    HostInfoItem* record = fHostTable->Find(key);
    if (record != nullptr) {
      const int64 now = platform_time();
      record->UpdateTimeStamp(now);
      const status_t result = record->Result();
      // Relaxed: each limit is one setting of its own; a policy change that
      // races with this lookup applies from the next one.
      const int64 plainAge = PlainAge(result);
      // A clock stepped back gives a negative age, which is always plain.
      if (now - static_cast<int64>(record->ResolvedAt()) > plainAge) [[unlikely]] {
        expired = JudgeExpiredLocked(record, now);
        refresh = expired.refresh;
      }
      if (!refresh) [[likely]] {
        if (result == 0) address->sin_addr.s_addr = record->IPAddress();
        fHitStripes[CurrentThreadSlot() % kHitStripes].fHits.fetch_add(1,
                                                                       std::memory_order_relaxed);
        probe.Release();
        if (expired.stale) CountStaleAnswer();
        return result;
      }
    }
  }
  DNSR_TEST_HOOK(kHookMissed, name);

  // fFinishLock is held from before the search until a joiner has counted
  // itself in: a hand-off can read a waiter count of 0 and destroy the record
  // only entirely before the search (the record is then gone) or entirely
  // after the count-in (the count is then above 0).
  InProgressItem* item;
  {
    WriteLocker<SReaderSWriter> finishHold(fFinishLock);
    WriteLocker<SReaderSWriter> listingHold(fInProgressLock);
    item = fInProgressTable->Find(key);
    if (item == nullptr) {
      finishHold.Release();
      // A lead publishes before it unlists its record, and both this search
      // and the unlisting hold fInProgressLock: a resolution that is no
      // longer listed here has its outcome in the cache now, so this second
      // look cannot miss it and the name is never resolved (or cached)
      // twice. It also sees a refresh that ended since the probe.
      status_t result = 0;
      Expired second{};
      if (FindCachedLocked(key, address, &result, &second)) return result;
      const Expired* refreshed = second.refresh ? &second : nullptr;
      result = ListLead(key, refreshed != nullptr, &item);
      listingHold.Release();
      if (result != B_OK) {
        // A refresh that cannot start falls back on the old answer.
        return refreshed != nullptr ? FallBack(key, address, *refreshed, result) : result;
      }
      return Lead(key, item, address, refreshed);
    }
    if (refresh && expired.servable) {
      // The name is being resolved: the old answer now, without waiting.
      listingHold.Release();
      finishHold.Release();
      address->sin_addr.s_addr = expired.address;
      fHitStripes[CurrentThreadSlot() % kHitStripes].fHits.fetch_add(1, std::memory_order_relaxed);
      CountStaleAnswer();
      return 0;
    }

    // Join.
    listingHold.Release();
    DNSR_TEST_HOOK(kHookJoinFound, name);
    item->WaitCount(item->WaitCount() + 1);
    fJoins.fetch_add(1, std::memory_order_relaxed);
  }
  return Join(item, address);
}

bool DNSResolver::AwaitOutcome(InProgressItem* item) {
  const int32 limit = fWaitLimit.load(std::memory_order_relaxed);
  if (limit == 0) {
    item->AcquireWaitSem();
  } else if (item->AcquireWaitSem(int64{limit} * 1000) != B_OK) {
    DNSR_TEST_HOOK(kHookWaitExpired, item->HostName());
    {
      WriteLocker<SReaderSWriter> hold(fFinishLock);
      if (!item->Done()) {
        // The lead has not counted the waiters yet: leaving now means it
        // will release no unit for this thread and not wait for it to check
        // out.
        item->WaitCount(item->WaitCount() - 1);
        fTimeouts.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
    }
    // Counted when the record was done: a unit is released for this thread
    // (now or in a moment), and the outcome is there to read.
    item->AcquireWaitSem();
  }
  return true;
}

status_t DNSResolver::Join(InProgressItem* item, sockaddr_in* address) {
  if (!AwaitOutcome(item)) return B_TIMED_OUT;
  status_t result = item->Result();
  if (result == 0) address->sin_addr.s_addr = item->IPAddress();
  if (item->CheckOut()) delete item;
  return result;
}

bool DNSResolver::FindCachedLocked(const NameKey& key, sockaddr_in* address, status_t* result,
                                   Expired* expired) {
  fInProgressLock->AssertHeld();
  bool answered = false;
  {
    ReadLocker<MReaderSWriter> probe(fCacheLock);
    HostInfoItem* record = fHostTable->Find(key);
    if (record != nullptr) {
      const int64 now = platform_time();
      record->UpdateTimeStamp(now);
      *result = record->Result();
      const int64 plainAge = PlainAge(*result);
      if (now - static_cast<int64>(record->ResolvedAt()) > plainAge) {
        *expired = JudgeExpiredLocked(record, now);
      }
      answered = !expired->refresh;
      if (answered) {
        if (*result == 0) address->sin_addr.s_addr = record->IPAddress();
        fHitStripes[CurrentThreadSlot() % kHitStripes].fHits.fetch_add(1,
                                                                       std::memory_order_relaxed);
      }
    }
  }
  if (answered && expired->stale) CountStaleAnswer();
  return answered;
}

status_t DNSResolver::ListLead(const NameKey& key, bool refresh, InProgressItem** listed) {
  fInProgressLock->AssertHeld();
  InProgressItem* item = new (std::nothrow) InProgressItem();
  if (item == nullptr) return B_NO_MEMORY;
  if (item->InitSem() != B_OK) {
    delete item;
    return B_NO_MORE_SEMS;
  }
  item->WaitCount(0);
  item->HostName(key.name);
  // A record that could not take the name would let nobody join it: give up
  // before anyone can see it. Listing it cannot fail.
  if (!item->MemOK()) {
    delete item;
    return B_NO_MEMORY;
  }
  fInProgressTable->Insert(item, key.hash);
  fLeads.fetch_add(1, std::memory_order_relaxed);
  if (refresh) fRefreshes.fetch_add(1, std::memory_order_relaxed);
  *listed = item;
  return B_OK;
}

status_t DNSResolver::Lead(const NameKey& key, InProgressItem* item, sockaddr_in* address,
                           const Expired* expired) {
  const char* name = key.name;
  // From here others can join; the record must reach Finish on every path.
  uint32 resolved = 0;
  status_t result = ResolveName(name, &resolved);
  if (result == TRY_AGAIN) {
    // Handed to the joined waiters, and cached only under a hold-down, so
    // an outage does not stick to the name. A refresh keeps the old answer
    // while it is servable, and hands that to the waiters instead.
    if (expired != nullptr) result = FallBack(key, address, *expired, TRY_AGAIN);
    if (result == 0) {
      resolved = expired->address;
    } else if (fTryAgainMaxAge.load(std::memory_order_relaxed) > 0) {
      Publish(key, TRY_AGAIN, 0, expired != nullptr);
    }
  } else {
    if (result == 0) address->sin_addr.s_addr = resolved;
    Publish(key, result, resolved, expired != nullptr);
  }
  item->Result(result);
  if (result == 0) item->IPAddress(resolved);
  Finish(item);
  return result;
}

DNSResolver::Expired DNSResolver::JudgeExpiredLocked(const HostInfoItem* record, int64 now) const {
  fCacheLock->AssertReaderHeld();
  // The whole policy, read again: a change since the hit path's read may
  // make the record fresh after all.
  const freshness::Decision decision =
      freshness::Decide(record->Result(), record->ResolvedAt(), record->FailedAt(), now, Expiry());
  const uint32 answer = record->Kind() == kKindFirstV4
                            ? record->IPAddress()
                            : static_cast<uint32>(record->AddressCount());
  return Expired{decision.verdict == freshness::Verdict::kRefresh,
                 decision.verdict == freshness::Verdict::kServeStale, decision.servable, answer,
                 record->ResolvedAt()};
}

status_t DNSResolver::FallBack(const NameKey& key, sockaddr_in* address, const Expired& expired,
                               status_t failure) {
  const int64 now = platform_time();
  if (!expired.servable ||
      !freshness::Servable(0, freshness::Age(expired.resolvedAt, now), Expiry())) {
    return failure;
  }
  // No new attempt for the pause: the record remembers when this one failed,
  // unless it has changed since the probe saw it (then it is newer anyway).
  {
    WriteLocker<MReaderSWriter> hold(fCacheLock);
    HostInfoItem* record = fHostTable->Find(key);
    if (record != nullptr && record->Result() == 0 && record->ResolvedAt() == expired.resolvedAt) {
      record->FailedAt(freshness::ClampSeconds(now));
    }
  }
  address->sin_addr.s_addr = expired.address;
  CountStaleAnswer();
  return 0;
}

void DNSResolver::CountStaleAnswer() { fStaleAnswers.fetch_add(1, std::memory_order_relaxed); }

void DNSResolver::Publish(const NameKey& key, status_t result, uint32 address, bool refresh) {
  const int64 now = platform_time();
  if (refresh) {
    // The refreshed record takes the new outcome in place, if it is still
    // cached (Forget, Flush or an eviction may have dropped it meanwhile).
    WriteLocker<MReaderSWriter> hold(fCacheLock);
    HostInfoItem* record = fHostTable->Find(key);
    if (record != nullptr) {
      record->IPAddress(result == 0 ? address : 0);
      record->Result(result);
      record->ResolvedAt(freshness::ClampSeconds(now));
      record->FailedAt(0);
      if (result != 0) fFailuresCached.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }

  // Everything that allocates or scans the name happens before the lock.
  HostInfoItem* record = HostInfoItem::Create(key.name, address);
  if (record == nullptr) return;
  if (!record->MemOK()) {  // the name did not copy: a record under "" would lie
    delete record;
    return;
  }
  record->Result(result);
  record->UpdateTimeStamp(now);
  record->ResolvedAt(freshness::ClampSeconds(now));
  InsertRecord(key, record);
}

void DNSResolver::InsertRecord(const NameKey& key, HostInfoItem* record) {
  const status_t result = record->Result();
  HostInfoItem* evicted = nullptr;
  bool listed;
  {
    WriteLocker<MReaderSWriter> hold(fCacheLock);
    // The heap slot is the only thing that can fail to be had; it is secured
    // before anything is evicted, so a failure leaves the cache as it was.
    listed = fAgeHeap->Reserve();
    if (listed) {
      while (!fAgeHeap->IsEmpty() &&
             fAgeHeap->Count() >= fCacheSize.load(std::memory_order_relaxed)) {
        EvictOldestLocked(&evicted);
      }
      listed = fAgeHeap->Push(record);  // cannot fail after Reserve
    }
    if (listed) {
      fHostTable->Insert(record, key.hash);  // cannot fail
      if (result != 0) fFailuresCached.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (!listed) delete record;
  DestroyEvicted(evicted);
}

void DNSResolver::Finish(InProgressItem* item) {
  int waiters;
  {
    WriteLocker<SReaderSWriter> finishHold(fFinishLock);
    // Unlisted under fFinishLock: every joiner that will ever read this
    // record has counted itself in by now, and no other can find it.
    {
      WriteLocker<SReaderSWriter> listingHold(fInProgressLock);
      fInProgressTable->Remove(item);
    }
    waiters = item->WaitCount();
    item->Readers(waiters + 1);  // the waiters and this thread
    item->Done(true);
  }
  DNSR_TEST_HOOK(kHookHandOff, item->HostName());
  // The record stays alive until this thread checks out below.
  if (waiters > 0) item->ReleaseWaitSem(waiters);
  if (item->CheckOut()) delete item;
}

DNSResolverStatistics DNSResolver::Statistics() const {
  DNSResolverStatistics stats{};
  if (!fInitOK) return stats;
  for (const HitStripe& stripe : fHitStripes) {
    stats.hits += stripe.fHits.load(std::memory_order_relaxed);
  }
  stats.leads = fLeads.load(std::memory_order_relaxed);
  stats.joins = fJoins.load(std::memory_order_relaxed);
  stats.timeouts = fTimeouts.load(std::memory_order_relaxed);
  stats.failuresCached = fFailuresCached.load(std::memory_order_relaxed);
  stats.evictions = fEvictions.load(std::memory_order_relaxed);
  stats.refreshes = fRefreshes.load(std::memory_order_relaxed);
  stats.staleAnswers = fStaleAnswers.load(std::memory_order_relaxed);
  ReadLocker<MReaderSWriter> hold(fCacheLock);
  stats.cached = fAgeHeap->Count();
  return stats;
}

const char* DNSResolverStatusName(int32_t status) {
  switch (status) {
    case 0:
      return "OK";
    case HOST_NOT_FOUND:
      return "HOST_NOT_FOUND";
    case TRY_AGAIN:
      return "TRY_AGAIN";
    case NO_RECOVERY:
      return "NO_RECOVERY";
    case NO_DATA:
      return "NO_DATA";
    case B_NO_MEMORY:
      return "B_NO_MEMORY";
    case B_NO_MORE_SEMS:
      return "B_NO_MORE_SEMS";
    case DNSResolver::kTimedOut:
      return "B_TIMED_OUT";
    case B_BAD_VALUE:
      return "B_BAD_VALUE";
    default:
      return "UNKNOWN";
  }
}

namespace {

// The first 8 bytes of a sockaddr_in or sockaddr_in6 as a word in memory
// order: the family in bytes 0-1 (host order), the port 0, and `v4`
// (network order, as the address bytes lie in memory) in bytes 4-7.
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
constexpr uint64 HeadWord(sa_family_t family, uint32 v4) {
  return kLittleEndian ? uint64{family} | uint64{v4} << 32 : uint64{family} << 48 | v4;
}

// `address` as a sockaddr_in or sockaddr_in6 with port 0 and every other
// byte of the storage zeroed.
void WriteSockaddr(const HostAddress& address, sockaddr_storage* out) {
  // Sixteen word stores, which the compiler pairs into eight 16-byte ones;
  // the words holding the family and the address are built in registers, so
  // no byte is stored twice. (A memset of this size compiles to a string
  // instruction whose start-up cost is most of a cached hit's copying.)
  typedef uint64 Word __attribute__((may_alias, aligned(1)));
  static_assert(sizeof *out == 16 * sizeof(uint64));
  Word* words = reinterpret_cast<Word*>(out);
  uint64 second = 0;
  uint64 third = 0;
  uint32 v4 = 0;
  if (address.length == 4) {
    memcpy(&v4, address.bytes, 4);  // sin_addr; sin_zero stays 0
  } else {
    memcpy(&second, address.bytes, 8);  // sin6_addr after a flow label of 0
    memcpy(&third, address.bytes + 8, 8);
  }
  words[0] = HeadWord(static_cast<sa_family_t>(address.Family()), v4);
  words[1] = second;
  words[2] = third;
  for (int i = 3; i < 16; ++i) words[i] = 0;
}

// Writes the first `capacity` of `list` and its size.
void WriteAnswer(const HostAddressList& list, sockaddr_storage* addresses, int32 capacity,
                 int32* count) {
  const int32 written = list.count < capacity ? list.count : capacity;
  for (int32 i = 0; i < written; ++i) WriteSockaddr(list.addresses[i], &addresses[i]);
  *count = list.count;
}

// Writes the first `capacity` of `n` addresses and the count.
void WriteAll(const HostAddress* list, int32 n, sockaddr_storage* addresses, int32 capacity,
              int32* count) {
  const int32 written = n < capacity ? n : capacity;
  for (int32 i = 0; i < written; ++i) WriteSockaddr(list[i], &addresses[i]);
  *count = n;
}

uint32 KindOfFamily(int family) {
  return family == AF_INET ? kKindAllV4 : family == AF_INET6 ? kKindAllV6 : kKindAllBoth;
}

// A copy of `n` addresses for an in-progress record, or null without memory.
HostAddress* CopyOf(const HostAddress* list, int32 n) {
  HostAddress* copy = HostInfoItem::AllocateAddresses(n);
  if (copy != nullptr) memcpy(copy, list, static_cast<size_t>(n) * sizeof(HostAddress));
  return copy;
}

}  // namespace

struct DNSResolver::AllRequest {
  int family;
  sockaddr_storage* addresses;
  int32 capacity;
  int32* count;

  void Write(const HostAddress* list, int32 n) const {
    WriteAll(list, n, addresses, capacity, count);
  }
};

struct DNSResolver::Answer {
  const HostAddress* addresses;
  int32 count;
};

// The cached path takes the same steps as LookupUseCache, on the record of
// the name's kind for the family; see there for why each step is safe. It is
// written out here rather than in a function of its own so that a hit reads
// the caller's arguments from registers.
status_t DNSResolver::LookupAll(const char* name, int family, sockaddr_storage* addresses,
                                int32 capacity, int32* count, bool useCache) {
  if (capacity < 1 || addresses == nullptr || count == nullptr ||
      (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC)) [[unlikely]] {
    return B_BAD_VALUE;
  }
  if (!useCache || !fInitOK) [[unlikely]] {
    return LookupAllDirect(name, family, addresses, capacity, count);
  }
  const AllRequest request{family, addresses, capacity, count};
  const NameKey key(name, KindOfFamily(family));
  for (;;) {
    Expired expired{};
    bool refresh = false;
    {
      ReadLocker<MReaderSWriter> probe(fCacheLock);
      HostInfoItem* record = fHostTable->Find(key);
      if (record != nullptr) {
        const int64 now = platform_time();
        record->UpdateTimeStamp(now);
        const status_t result = record->Result();
        const int64 plainAge = PlainAge(result);
        if (now - static_cast<int64>(record->ResolvedAt()) > plainAge) [[unlikely]] {
          expired = JudgeExpiredLocked(record, now);
          refresh = expired.refresh;
        }
        if (!refresh) [[likely]] {
          if (result == 0)
            WriteAll(record->Addresses(), record->AddressCount(), addresses, capacity, count);
          fHitStripes[CurrentThreadSlot() % kHitStripes].fHits.fetch_add(1,
                                                                         std::memory_order_relaxed);
          probe.Release();
          if (expired.stale) CountStaleAnswer();
          return result;
        }
      }
    }
    DNSR_TEST_HOOK(kHookMissed, name);

    InProgressItem* item;
    {
      WriteLocker<SReaderSWriter> finishHold(fFinishLock);
      WriteLocker<SReaderSWriter> listingHold(fInProgressLock);
      item = fInProgressTable->Find(key);
      if (item == nullptr) {
        finishHold.Release();
        status_t result = 0;
        Expired second{};
        if (FindAllCachedLocked(key, request, &result, &second)) return result;
        const Expired* refreshed = second.refresh ? &second : nullptr;
        result = ListLead(key, refreshed != nullptr, &item);
        listingHold.Release();
        if (result != B_OK) {
          return refreshed != nullptr ? FallBackAll(key, request, *refreshed, result, nullptr)
                                      : result;
        }
        return LeadAll(key, item, request, refreshed);
      }
      if (refresh && expired.servable) {
        listingHold.Release();
        finishHold.Release();
        // The old answer is read from the record again (it is too large to
        // carry from the probe); if the record has changed since, the new
        // state decides.
        if (ServeOldAll(key, request, expired)) return 0;
        continue;
      }

      listingHold.Release();
      DNSR_TEST_HOOK(kHookJoinFound, name);
      item->WaitCount(item->WaitCount() + 1);
      fJoins.fetch_add(1, std::memory_order_relaxed);
    }
    return JoinAll(item, request);
  }
}

bool DNSResolver::FindAllCachedLocked(const NameKey& key, const AllRequest& request,
                                      status_t* result, Expired* expired) {
  fInProgressLock->AssertHeld();
  bool answered = false;
  {
    ReadLocker<MReaderSWriter> probe(fCacheLock);
    HostInfoItem* record = fHostTable->Find(key);
    if (record != nullptr) {
      const int64 now = platform_time();
      record->UpdateTimeStamp(now);
      *result = record->Result();
      const int64 plainAge = PlainAge(*result);
      if (now - static_cast<int64>(record->ResolvedAt()) > plainAge) {
        *expired = JudgeExpiredLocked(record, now);
      }
      answered = !expired->refresh;
      if (answered) {
        if (*result == 0) request.Write(record->Addresses(), record->AddressCount());
        fHitStripes[CurrentThreadSlot() % kHitStripes].fHits.fetch_add(1,
                                                                       std::memory_order_relaxed);
      }
    }
  }
  if (answered && expired->stale) CountStaleAnswer();
  return answered;
}

bool DNSResolver::ServeOldAll(const NameKey& key, const AllRequest& request,
                              const Expired& expired) {
  bool served = false;
  {
    ReadLocker<MReaderSWriter> probe(fCacheLock);
    const HostInfoItem* record = fHostTable->Find(key);
    if (record != nullptr && record->Result() == 0 && record->ResolvedAt() == expired.resolvedAt &&
        static_cast<uint32>(record->AddressCount()) == expired.address) {
      request.Write(record->Addresses(), record->AddressCount());
      fHitStripes[CurrentThreadSlot() % kHitStripes].fHits.fetch_add(1, std::memory_order_relaxed);
      served = true;
    }
  }
  if (served) CountStaleAnswer();
  return served;
}

status_t DNSResolver::JoinAll(InProgressItem* item, const AllRequest& request) {
  if (!AwaitOutcome(item)) return B_TIMED_OUT;
  status_t result = item->Result();
  if (result == 0) request.Write(item->Addresses(), item->AddressCount());
  if (item->CheckOut()) delete item;
  return result;
}

status_t DNSResolver::LeadAll(const NameKey& key, InProgressItem* item, const AllRequest& request,
                              const Expired* expired) {
  // From here others can join; the record must reach Finish on every path.
  HostAddressList list{};
  status_t result = platform_getaddrinfo(key.name, request.family, &list);
  if (result == 0) {
    // The list is this thread's until its next resolution: the cache and
    // the joiners get copies of their own.
    request.Write(list.addresses, list.count);
    PublishAll(key, 0, Answer{list.addresses, list.count}, expired);
    HostAddress* copy = CopyOf(list.addresses, list.count);
    item->Addresses(copy, list.count);
    item->Result(copy != nullptr ? 0 : B_NO_MEMORY);
  } else if (result == TRY_AGAIN || result == B_NO_MEMORY) {
    // Transient: as for Lookup, a refresh keeps a servable old answer, and
    // only a TRY_AGAIN under a hold-down is cached.
    const status_t failure = result;
    if (expired != nullptr) {
      result = FallBackAll(key, request, *expired, failure, item);
    } else {
      item->Result(failure);
    }
    if (result != 0 && failure == TRY_AGAIN &&
        fTryAgainMaxAge.load(std::memory_order_relaxed) > 0) {
      PublishAll(key, TRY_AGAIN, Answer{nullptr, 0}, expired);
    }
  } else {
    PublishAll(key, result, Answer{nullptr, 0}, expired);
    item->Result(result);
  }
  Finish(item);
  return result;
}

status_t DNSResolver::FallBackAll(const NameKey& key, const AllRequest& request,
                                  const Expired& expired, status_t failure, InProgressItem* item) {
  const int64 now = platform_time();
  if (expired.servable &&
      freshness::Servable(0, freshness::Age(expired.resolvedAt, now), Expiry())) {
    const int32 n = static_cast<int32>(expired.address);
    // Allocated before the lock; filled only if the record still holds the
    // answer the probe saw.
    HostAddress* copy = item != nullptr ? HostInfoItem::AllocateAddresses(n) : nullptr;
    bool served = false;
    {
      WriteLocker<MReaderSWriter> hold(fCacheLock);
      HostInfoItem* record = fHostTable->Find(key);
      if (record != nullptr && record->Result() == 0 &&
          record->ResolvedAt() == expired.resolvedAt && record->AddressCount() == n) {
        record->FailedAt(freshness::ClampSeconds(now));
        request.Write(record->Addresses(), n);
        if (copy != nullptr)
          memcpy(copy, record->Addresses(), static_cast<size_t>(n) * sizeof(HostAddress));
        served = true;
      }
    }
    if (served) {
      CountStaleAnswer();
      if (item != nullptr) {
        item->Addresses(copy, n);
        item->Result(copy != nullptr ? 0 : B_NO_MEMORY);
      }
      return 0;
    }
    // Dropped or replaced since the probe: nothing old is left to serve.
    HostInfoItem::FreeAddresses(copy);
  }
  if (item != nullptr) item->Result(failure);
  return failure;
}

void DNSResolver::PublishAll(const NameKey& key, status_t result, const Answer& answer,
                             const Expired* refreshed) {
  const int64 now = platform_time();
  const int32 count = result == 0 ? answer.count : 0;
  if (refreshed != nullptr) {
    // The refreshed record takes the new outcome if it is still cached. An
    // answer of another size needs a block of its own, allocated before the
    // lock for the size the probe saw; without one the old answer stays
    // as it was (expired, so it is refreshed again).
    HostAddress* spare = nullptr;
    if (count > 0 && static_cast<uint32>(count) != refreshed->address) {
      spare = HostInfoItem::AllocateAddresses(count);
    }
    HostAddress* dropped = nullptr;
    bool found = false;
    {
      WriteLocker<MReaderSWriter> hold(fCacheLock);
      HostInfoItem* record = fHostTable->Find(key);
      if (record != nullptr) {
        found = true;
        bool stored = true;
        if (count == 0) {
          record->ClearAddresses();
        } else if (record->AddressCount() == count) {
          record->CopyAddresses(answer.addresses);
        } else if (spare != nullptr) {
          memcpy(spare, answer.addresses, static_cast<size_t>(count) * sizeof(HostAddress));
          dropped = record->ReplaceAddresses(spare, count);
          spare = nullptr;
        } else {
          stored = false;
        }
        if (stored) {
          record->Result(result);
          record->ResolvedAt(freshness::ClampSeconds(now));
          record->FailedAt(0);
          if (result != 0) fFailuresCached.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
    HostInfoItem::FreeAddresses(spare);
    HostInfoItem::FreeAddresses(dropped);
    if (found) return;
  }

  HostInfoItem* record = HostInfoItem::CreateAll(key.name, key.Kind(), answer.addresses, count);
  if (record == nullptr) return;
  record->Result(result);
  record->UpdateTimeStamp(now);
  record->ResolvedAt(freshness::ClampSeconds(now));
  InsertRecord(key, record);
}

status_t DNSResolver::LookupAllDirect(const char* name, int family, sockaddr_storage* addresses,
                                      int32 capacity, int32* count) {
  HostAddressList list{};
  const status_t result = platform_getaddrinfo(name, family, &list);
  if (result == 0) WriteAnswer(list, addresses, capacity, count);
  return result;
}

// Each field is its own atomic: a lookup that reads while the policy changes
// may combine old and new fields, and acts on limits that were each set.
void DNSResolver::Expiry(const DNSResolverExpiry& expiry) {
  fMaxAge.store(ClampLimit(expiry.maxAge), std::memory_order_relaxed);
  fFailureMaxAge.store(ClampLimit(expiry.failureMaxAge), std::memory_order_relaxed);
  fMaxStale.store(ClampLimit(expiry.maxStale), std::memory_order_relaxed);
  fTryAgainMaxAge.store(ClampLimit(expiry.tryAgainMaxAge), std::memory_order_relaxed);
  const auto plainAge = [](int32_t limit) { return limit > 0 ? int64_t{limit} : INT64_MAX; };
  fAnswerHitAge.store(plainAge(expiry.maxAge), std::memory_order_relaxed);
  fFailureHitAge.store(plainAge(expiry.failureMaxAge), std::memory_order_relaxed);
  fTryAgainHitAge.store(expiry.tryAgainMaxAge > 0 ? int64_t{expiry.tryAgainMaxAge} : INT64_MIN,
                        std::memory_order_relaxed);
}

DNSResolverExpiry DNSResolver::Expiry() const {
  DNSResolverExpiry expiry;
  expiry.maxAge = fMaxAge.load(std::memory_order_relaxed);
  expiry.failureMaxAge = fFailureMaxAge.load(std::memory_order_relaxed);
  expiry.maxStale = fMaxStale.load(std::memory_order_relaxed);
  expiry.tryAgainMaxAge = fTryAgainMaxAge.load(std::memory_order_relaxed);
  return expiry;
}

void DNSResolver::Forget(const char* name) {
  if (!fInitOK) return;
  const NameKey key(name);
  HostInfoItem* forgotten = nullptr;
  {
    WriteLocker<MReaderSWriter> hold(fCacheLock);
    // Every record of the name, of every kind (the second look keeps it to
    // one of each).
    for (uint32 kind = 0; kind < kRecordKinds; ++kind) {
      const NameKey kindKey(key, kind);
      for (HostInfoItem* record; (record = fHostTable->Find(kindKey)) != nullptr;) {
        fHostTable->Remove(record);
        fAgeHeap->Remove(record);
        HostInfoLinks::Next(record) = forgotten;
        forgotten = record;
      }
    }
  }
  DestroyEvicted(forgotten);
}

void DNSResolver::Flush() {
  if (!fInitOK) return;
  HostInfoItem* flushed = nullptr;
  {
    WriteLocker<MReaderSWriter> hold(fCacheLock);
    for (int32 i = 0; i < fAgeHeap->Count(); ++i) {
      HostInfoItem* record = fAgeHeap->At(i);
      fHostTable->Remove(record);
      HostInfoLinks::Next(record) = flushed;
      flushed = record;
    }
    fAgeHeap->Clear();
  }
  DestroyEvicted(flushed);
}
