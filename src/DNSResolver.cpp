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

static_assert(static_cast<size_t>(DNSResolver::kMaxNameLength) == kMaxHostNameLength,
              "the public name limit must be the platform's");

// Whether a name of `length` bytes is longer than any the system resolver can
// answer: such a name is answered HOST_NOT_FOUND at once and never cached, so
// no record holds a longer name.
inline bool Overlong(size_t length) { return length > kMaxHostNameLength; }
inline bool Overlong(const char* name) { return Overlong(strnlen(name, kMaxHostNameLength + 1)); }

int32 ClampCacheSize(int32 cacheSize) { return cacheSize > 0 ? cacheSize : 1; }

int32_t ClampLimit(int32_t seconds) { return seconds > 0 ? seconds : 0; }

// Allocates *member and sets it up with `setUp` (its Init, Reserve or
// InitLock): false when either fails, with what was allocated left in
// *member for the caller's roll-back.
template <typename T, typename SetUp>
bool Make(T*& member, SetUp setUp) {
  member = new (std::nothrow) T();
  return member != nullptr && setUp(*member);
}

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
  const auto init = [](auto& table) { return table.Init(); };
  const auto initLock = [](auto& lock) { return lock.InitLock(); };
  const bool ok = Make(fInProgressTable, init) && Make(fHostTable, init) &&
                  Make(fAgeHeap, [](AgeHeap& heap) { return heap.Reserve(); }) &&
                  Make(fCacheLock, initLock) && Make(fInProgressLock, initLock) &&
                  Make(fFinishLock, initLock) &&
                  // Last, so that the fork handlers only ever see complete
                  // resolvers.
                  Register();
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
  UnlinkFromRegistry();
  pthread_mutex_unlock(&gForkMutex);
}

void DNSResolver::UnlinkFromRegistry() {
  if (fForkPrev != nullptr) {
    fForkPrev->fForkNext = fForkNext;
  } else {
    gForkList = fForkNext;
  }
  if (fForkNext != nullptr) fForkNext->fForkPrev = fForkPrev;
  fForkPrev = fForkNext = nullptr;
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
  UnlinkFromRegistry();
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
  if (Overlong(name)) [[unlikely]]
    return HOST_NOT_FOUND;
  uint32 resolved = 0;
  status_t result = ResolveName(name, &resolved);
  if (result == 0) address->sin_addr.s_addr = resolved;
  return result;
}

// Lookup's answer: the first IPv4 address, and only sin_addr is written. The
// probe carries it in Expired::address, so the old answer of a record under
// refresh is served from that copy whatever has become of the record since.
struct DNSResolver::FirstAddress {
  typedef sockaddr_in* Out;
  typedef uint32 Resolved;  // network order; 0 for a failure
  static constexpr bool kCarried = true;

  static uint32 Kind(Out /*out*/) { return kKindFirstV4; }
  static void WriteRecord(Out out, const HostInfoItem* record) {
    out->sin_addr.s_addr = record->IPAddress();
  }
  static void WriteJoined(Out out, const InProgressItem* item) {
    out->sin_addr.s_addr = item->IPAddress();
  }
  static void WriteResolved(Out out, Resolved address) { out->sin_addr.s_addr = address; }
  // Never B_NO_MEMORY (only the four resolver codes, see ResolveName).
  static status_t Resolve(const NameKey& key, Out /*out*/, Resolved* address) {
    return ResolveName(key.name, address);
  }
  // Whether `record`, with the result and resolution second the probe saw,
  // still holds the probe's answer: always, as the carried copy is what is
  // served.
  static bool Holds(const HostInfoItem* /*record*/, const Expired& /*expired*/) { return true; }
  static void HandOn(InProgressItem* item, status_t result, Resolved address) {
    item->Result(result);
    if (result == 0) item->IPAddress(address);
  }
  static HostInfoItem* Create(const NameKey& key, status_t /*result*/, Resolved address) {
    HostInfoItem* record = HostInfoItem::Create(key.name, address);
    // A record whose name did not copy would lie under "".
    if (record != nullptr && !record->MemOK()) {
      delete record;
      return nullptr;
    }
    return record;
  }

  // A failed refresh's old answer: the carried address.
  class OldAnswer {
   public:
    OldAnswer(const Expired& expired, const InProgressItem* /*item*/) : fAddress(expired.address) {}
    void Take(const HostInfoItem* /*record*/, Out /*out*/) {}
    void Serve(Out out, InProgressItem* item) {
      out->sin_addr.s_addr = fAddress;
      if (item != nullptr) HandOn(item, 0, fAddress);
    }

   private:
    uint32 fAddress;
  };

  // A refresh's new outcome, stored in place.
  class Refill {
   public:
    Refill(status_t result, Resolved address, const Expired& /*refreshed*/)
        : fAddress(result == 0 ? address : 0) {}
    bool Store(HostInfoItem* record) {
      record->IPAddress(fAddress);
      return true;
    }

   private:
    uint32 fAddress;
  };
};

inline void DNSResolver::CountHit() {
  fHitStripes[CurrentThreadSlot() % kHitStripes].fHits.fetch_add(1, std::memory_order_relaxed);
}

// Inlined into the probe: it is the whole of a hit's work.
[[gnu::always_inline]] inline const HostInfoItem* DNSResolver::FindStampedLocked(const NameKey& key,
                                                                                 status_t* result,
                                                                                 Expired* expired) {
  HostInfoItem* record = fHostTable->Find(key);
  if (record == nullptr) return nullptr;
  const int64 now = platform_time();
  record->UpdateTimeStamp(now);
  *result = record->Result();
  // Relaxed: each limit is one setting of its own; a policy change that
  // races with this lookup applies from the next one.
  const int64 plainAge = PlainAge(*result);
  // A clock stepped back gives a negative age, which is always plain.
  if (now - static_cast<int64>(record->ResolvedAt()) > plainAge) [[unlikely]] {
    *expired = JudgeExpiredLocked(record, now);
  }
  return record;
}

// Inlined into its caller, so that a hit reads the caller's arguments from
// registers.
template <class Answer>
[[gnu::always_inline]] inline status_t DNSResolver::LookupCached(const char* name,
                                                                 typename Answer::Out out) {
  // The name's length and hash, once, before any lock.
  const NameKey key(name, Answer::Kind(out));
  if (Overlong(key.length)) [[unlikely]]
    return HOST_NOT_FOUND;
  for (;;) {
    // Probe: the shared side of the cache lock and nothing else.
    Expired expired{};
    bool refresh = false;
    {
      ReadLocker<MReaderSWriter> probe(fCacheLock);
      status_t result;
      const HostInfoItem* record = FindStampedLocked(key, &result, &expired);
      if (record != nullptr) {
        refresh = expired.refresh;
        if (!refresh) [[likely]] {
          if (result == 0) Answer::WriteRecord(out, record);
          CountHit();
          probe.Release();
          if (expired.stale) CountStaleAnswer();
          return result;
        }
      }
    }
    DNSR_TEST_HOOK(kHookMissed, name);

    // fFinishLock is held from before the search until a joiner has counted
    // itself in: a hand-off can read a waiter count of 0 and destroy the
    // record only entirely before the search (the record is then gone) or
    // entirely after the count-in (the count is then above 0).
    InProgressItem* item;
    {
      WriteLocker<SReaderSWriter> finishHold(fFinishLock);
      WriteLocker<SReaderSWriter> listingHold(fInProgressLock);
      item = fInProgressTable->Find(key);
      if (item == nullptr) {
        finishHold.Release();
        // A lead publishes before it unlists its record, and both this
        // search and the unlisting hold fInProgressLock: a resolution that is
        // no longer listed here has its outcome in the cache now, so this
        // second look cannot miss it and the name is never resolved (or
        // cached) twice. It also sees a refresh that ended since the probe.
        status_t result = 0;
        Expired second{};
        if (FindCachedLocked<Answer>(key, out, &result, &second)) return result;
        const Expired* refreshed = second.refresh ? &second : nullptr;
        result = ListLead(key, refreshed != nullptr, &item);
        listingHold.Release();
        if (result != B_OK) {
          // A refresh that cannot start falls back on the old answer.
          return refreshed != nullptr ? FallBack<Answer>(key, out, *refreshed, result, nullptr)
                                      : result;
        }
        return Lead<Answer>(key, item, out, refreshed);
      }
      if (refresh && expired.servable) {
        // The name is being resolved: the old answer now, without waiting.
        listingHold.Release();
        finishHold.Release();
        if (ServeOld<Answer>(key, out, expired)) return 0;
        continue;  // the record has changed since the probe: its new state decides
      }

      // Join.
      listingHold.Release();
      DNSR_TEST_HOOK(kHookJoinFound, name);
      item->WaitCount(item->WaitCount() + 1);
      fJoins.fetch_add(1, std::memory_order_relaxed);
    }
    return Join<Answer>(item, out);
  }
}

status_t DNSResolver::LookupUseCache(const char* name, sockaddr_in* address) {
  if (!fInitOK) return LookupDirect(name, address);
  return LookupFirstCached(name, address);
}

status_t DNSResolver::LookupFirstCached(const char* name, sockaddr_in* address) {
  return LookupCached<FirstAddress>(name, address);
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

template <class Answer>
status_t DNSResolver::Join(InProgressItem* item, typename Answer::Out out) {
  if (!AwaitOutcome(item)) return B_TIMED_OUT;
  status_t result = item->Result();
  if (result == 0) Answer::WriteJoined(out, item);
  if (item->CheckOut()) delete item;
  return result;
}

template <class Answer>
bool DNSResolver::FindCachedLocked(const NameKey& key, typename Answer::Out out, status_t* result,
                                   Expired* expired) {
  fInProgressLock->AssertHeld();
  bool answered = false;
  {
    ReadLocker<MReaderSWriter> probe(fCacheLock);
    const HostInfoItem* record = FindStampedLocked(key, result, expired);
    if (record != nullptr) {
      answered = !expired->refresh;
      if (answered) {
        if (*result == 0) Answer::WriteRecord(out, record);
        CountHit();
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

template <class Answer>
status_t DNSResolver::Lead(const NameKey& key, InProgressItem* item, typename Answer::Out out,
                           const Expired* expired) {
  // From here others can join; the record must reach Finish on every path.
  typename Answer::Resolved resolved{};
  status_t result = Answer::Resolve(key, out, &resolved);
  if (result == TRY_AGAIN || result == B_NO_MEMORY) {
    // Transient: handed to the joined waiters, and cached only as a
    // TRY_AGAIN under a hold-down, so an outage does not stick to the name.
    // A refresh keeps the old answer while it is servable, and hands that
    // to the waiters instead.
    const status_t failure = result;
    if (expired != nullptr) {
      result = FallBack<Answer>(key, out, *expired, failure, item);
    } else {
      item->Result(failure);
    }
    if (result != 0 && failure == TRY_AGAIN &&
        fTryAgainMaxAge.load(std::memory_order_relaxed) > 0) {
      Publish<Answer>(key, TRY_AGAIN, typename Answer::Resolved{}, expired);
    }
  } else {
    if (result == 0) Answer::WriteResolved(out, resolved);
    Publish<Answer>(key, result, resolved, expired);
    Answer::HandOn(item, result, resolved);
  }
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

template <class Answer>
bool DNSResolver::HoldsOldAnswer(const HostInfoItem* record, const Expired& expired) {
  return record != nullptr && record->Result() == 0 && record->ResolvedAt() == expired.resolvedAt &&
         Answer::Holds(record, expired);
}

template <class Answer>
bool DNSResolver::ServeOld(const NameKey& key, typename Answer::Out out, const Expired& expired) {
  bool served = Answer::kCarried;
  if constexpr (Answer::kCarried) {
    typename Answer::OldAnswer(expired, nullptr).Serve(out, nullptr);
  } else {
    // Read from the record again (the answer is too large to carry from the
    // probe): served only if it still holds what the probe saw.
    ReadLocker<MReaderSWriter> probe(fCacheLock);
    const HostInfoItem* record = fHostTable->Find(key);
    if (HoldsOldAnswer<Answer>(record, expired)) {
      Answer::WriteRecord(out, record);
      served = true;
    }
  }
  if (served) {
    CountHit();
    CountStaleAnswer();
  }
  return served;
}

template <class Answer>
status_t DNSResolver::FallBack(const NameKey& key, typename Answer::Out out, const Expired& expired,
                               status_t failure, InProgressItem* item) {
  const int64 now = platform_time();
  if (expired.servable &&
      freshness::Servable(0, freshness::Age(expired.resolvedAt, now), Expiry())) {
    // Whatever serving it needs is allocated before the lock.
    typename Answer::OldAnswer old(expired, item);
    bool served = Answer::kCarried;
    {
      WriteLocker<MReaderSWriter> hold(fCacheLock);
      HostInfoItem* record = fHostTable->Find(key);
      // No new attempt for the pause: the record remembers when this one
      // failed, unless it has changed since the probe saw it (then it is
      // newer anyway, and an answer that is not carried is not served).
      if (HoldsOldAnswer<Answer>(record, expired)) {
        record->FailedAt(freshness::ClampSeconds(now));
        old.Take(record, out);
        served = true;
      }
    }
    if (served) {
      old.Serve(out, item);
      CountStaleAnswer();
      return 0;
    }
  }
  if (item != nullptr) item->Result(failure);
  return failure;
}

void DNSResolver::CountStaleAnswer() { fStaleAnswers.fetch_add(1, std::memory_order_relaxed); }

template <class Answer>
void DNSResolver::Publish(const NameKey& key, status_t result,
                          const typename Answer::Resolved& resolved, const Expired* refreshed) {
  const int64 now = platform_time();
  if (refreshed != nullptr) {
    // The refreshed record takes the new outcome in place, if it is still
    // cached (Forget, Flush or an eviction may have dropped it meanwhile).
    // The refill allocates before the lock and frees after it.
    typename Answer::Refill refill(result, resolved, *refreshed);
    bool found;
    {
      WriteLocker<MReaderSWriter> hold(fCacheLock);
      HostInfoItem* record = fHostTable->Find(key);
      found = record != nullptr;
      if (found && refill.Store(record)) {
        record->Result(result);
        record->ResolvedAt(freshness::ClampSeconds(now));
        record->FailedAt(0);
        if (result != 0) fFailuresCached.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (found) return;
  }

  // Everything that allocates or scans the name happens before the lock.
  HostInfoItem* record = Answer::Create(key, result, resolved);
  if (record == nullptr) return;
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

// LookupAll's answer: every address, each written into a sockaddr_storage
// slot. Too large to carry from the probe, so the old answer of a record
// under refresh is read from the record again, and only while the record
// still holds what the probe saw.
struct DNSResolver::EveryAddress {
  typedef const AllRequest& Out;
  // The resolving thread's own list, valid until its next resolution: the
  // cache and the joiners get copies of their own.
  typedef HostAddressList Resolved;
  static constexpr bool kCarried = false;

  static uint32 Kind(Out out) { return KindOfFamily(out.family); }
  static void WriteRecord(Out out, const HostInfoItem* record) {
    out.Write(record->Addresses(), record->AddressCount());
  }
  static void WriteJoined(Out out, const InProgressItem* item) {
    out.Write(item->Addresses(), item->AddressCount());
  }
  static void WriteResolved(Out out, const Resolved& list) {
    out.Write(list.addresses, list.count);
  }
  static status_t Resolve(const NameKey& key, Out out, Resolved* list) {
    return platform_getaddrinfo(key.name, out.family, list);
  }
  // The probe saw the address count; the same result and resolution second
  // with the same count is the same answer.
  static bool Holds(const HostInfoItem* record, const Expired& expired) {
    return static_cast<uint32>(record->AddressCount()) == expired.address;
  }
  // A joiner whose copy cannot be had gets B_NO_MEMORY.
  static void HandOn(InProgressItem* item, status_t result, const Resolved& list) {
    if (result != 0) {
      item->Result(result);
      return;
    }
    HostAddress* copy = CopyOf(list.addresses, list.count);
    item->Addresses(copy, list.count);
    item->Result(copy != nullptr ? 0 : B_NO_MEMORY);
  }
  static HostInfoItem* Create(const NameKey& key, status_t result, const Resolved& list) {
    return HostInfoItem::CreateAll(key.name, key.Kind(), list.addresses,
                                   result == 0 ? list.count : 0);
  }

  // A failed refresh's old answer, copied from the record under the lock;
  // the joiners' copy is allocated before it (for the count the probe saw).
  class OldAnswer {
   public:
    OldAnswer(const Expired& expired, const InProgressItem* item)
        : fCount(static_cast<int32>(expired.address)),
          fCopy(item != nullptr ? HostInfoItem::AllocateAddresses(fCount) : nullptr) {}
    ~OldAnswer() { HostInfoItem::FreeAddresses(fCopy); }
    OldAnswer(const OldAnswer&) = delete;
    OldAnswer& operator=(const OldAnswer&) = delete;

    // REQUIRES: Holds(record, the probe's Expired).
    void Take(const HostInfoItem* record, Out out) {
      out.Write(record->Addresses(), fCount);
      if (fCopy != nullptr) {
        memcpy(fCopy, record->Addresses(), static_cast<size_t>(fCount) * sizeof(HostAddress));
      }
    }
    void Serve(Out /*out*/, InProgressItem* item) {
      if (item == nullptr) return;
      item->Result(fCopy != nullptr ? 0 : B_NO_MEMORY);
      item->Addresses(fCopy, fCount);
      fCopy = nullptr;
    }

   private:
    int32 fCount;
    HostAddress* fCopy;
  };

  // A refresh's new outcome. An answer of another size needs a block of its
  // own, allocated before the lock for the size the probe saw; without one
  // the old answer stays as it was (expired, so it is refreshed again). The
  // block a record gives up is freed after the lock.
  class Refill {
   public:
    Refill(status_t result, const Resolved& list, const Expired& refreshed)
        : fAddresses(list.addresses),
          fCount(result == 0 ? list.count : 0),
          fSpare(fCount > 0 && static_cast<uint32>(fCount) != refreshed.address
                     ? HostInfoItem::AllocateAddresses(fCount)
                     : nullptr),
          fDropped(nullptr) {}
    ~Refill() {
      HostInfoItem::FreeAddresses(fSpare);
      HostInfoItem::FreeAddresses(fDropped);
    }
    Refill(const Refill&) = delete;
    Refill& operator=(const Refill&) = delete;

    // False when the record keeps its old answer.
    bool Store(HostInfoItem* record) {
      if (fCount == 0) {
        record->ClearAddresses();
      } else if (record->AddressCount() == fCount) {
        record->CopyAddresses(fAddresses);
      } else if (fSpare != nullptr) {
        memcpy(fSpare, fAddresses, static_cast<size_t>(fCount) * sizeof(HostAddress));
        fDropped = record->ReplaceAddresses(fSpare, fCount);
        fSpare = nullptr;
      } else {
        return false;
      }
      return true;
    }

   private:
    const HostAddress* fAddresses;
    int32 fCount;
    HostAddress* fSpare;
    HostAddress* fDropped;
  };
};

// The cached path is inlined here rather than called, so that a hit reads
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
  return LookupCached<EveryAddress>(name, AllRequest{family, addresses, capacity, count});
}

status_t DNSResolver::LookupAllDirect(const char* name, int family, sockaddr_storage* addresses,
                                      int32 capacity, int32* count) {
  if (Overlong(name)) [[unlikely]]
    return HOST_NOT_FOUND;
  HostAddressList list{};
  const status_t result = platform_getaddrinfo(name, family, &list);
  if (result == 0) WriteAll(list.addresses, list.count, addresses, capacity, count);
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
  if (!fInitOK || name == nullptr) return;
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
