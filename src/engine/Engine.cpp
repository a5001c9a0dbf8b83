#include "Engine.h"

#include <new>

#include "Clock.h"
#include "ForkRegistry.h"
#include "Freshness.h"
#include "ScopedLocks.h"

namespace dnsresolver {

namespace {

// Allocates *member and sets it up with `setUp` (its InitLock): false when
// either fails, with what was allocated left in *member for the caller.
template <typename T, typename SetUp>
bool MakeMember(T*& member, SetUp setUp) {
  member = new (std::nothrow) T();
  return member != nullptr && setUp(*member);
}

template <typename T>
void Destroy(T*& member) {
  delete member;
  member = nullptr;
}

}  // namespace

Engine::Engine(DNSResolver* owner) : fOwner(*owner) {
  static_assert(alignof(HitStripe) == kCacheLinePad,
                "hit stripes must be padded like the thread slots they are indexed by");
  HitAges(owner->Expiry());
}

Engine* Engine::Create(DNSResolver* owner) {
  Engine* engine = new (std::nothrow) Engine(owner);
  if (engine == nullptr) return nullptr;
  // Registered last, so that the fork handlers only ever see complete
  // engines. On any failure the destructor destroys what was made.
  if (!engine->Make() || !ForkRegistry::Register(engine)) {
    delete engine;
    return nullptr;
  }
  return engine;
}

bool Engine::Make() {
  // Nothing else can reach the engine yet, so its parts are set up without
  // their locks.
  return fInProgressTable.Init() && fHostTable.Init() && fAgeHeap.Reserve() && MakeLocks();
}

bool Engine::MakeGate() {
  fGate = new (std::nothrow) SlotGate(fOwner, &Engine::Admitted, this);
  return fGate != nullptr && fGate->Init();
}

bool Engine::MakeBackground() {
  fPool = new (std::nothrow) WorkerPool(fOwner, 0);
  fCompleter = new (std::nothrow) WorkerPool(fOwner, 1);
  fTimer = new (std::nothrow) DeadlineTimer(&ExpireDeadlines, this);
  return fPool != nullptr && fCompleter != nullptr && fTimer != nullptr && fPool->Init() &&
         fCompleter->Init() && fTimer->Init();
}

bool Engine::MakeLocks() {
  const auto initLock = [](auto& lock) { return lock.InitLock(); };
  if (MakeMember(fCacheLock, initLock) && MakeMember(fInProgressLock, initLock) &&
      MakeMember(fFinishLock, initLock) && MakeGate() && MakeBackground()) {
    return true;
  }
  // Including a lock whose InitLock failed.
  Destroy(fTimer);
  Destroy(fCompleter);
  Destroy(fPool);
  Destroy(fGate);
  Destroy(fFinishLock);
  Destroy(fInProgressLock);
  Destroy(fCacheLock);
  return false;
}

Engine::~Engine() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  ForkRegistry::Unregister(this);
  // No call is in flight (the caller's promise), so nothing is locked here.
  for (int32_t i = 0; i < fAgeHeap.Count(); ++i) delete fAgeHeap.At(i);
  // No record can be under way without a call in flight; any that is still
  // listed is destroyed all the same.
  fInProgressTable.ForEach([](InProgressItem* item) {
    FreeWaits(item);
    delete item;
  });
  Destroy(fCacheLock);
  Destroy(fInProgressLock);
  Destroy(fFinishLock);
  Destroy(fGate);
  Destroy(fTimer);
  Destroy(fCompleter);
  Destroy(fPool);
}

void Engine::HitAges(const DNSResolverExpiry& policy) {
  const auto plainAge = [](int32_t limit) { return limit > 0 ? int64_t{limit} : INT64_MAX; };
  // An answer due for a refresh ahead (aged maxAge - refreshAhead or more)
  // is judged too.
  int64_t answerAge = plainAge(policy.maxAge);
  if (policy.maxAge > 0 && policy.refreshAhead > 0) {
    answerAge = int64_t{policy.maxAge} - policy.refreshAhead - 1;
    if (answerAge < -1) answerAge = -1;
  }
  fAnswerHitAge.store(answerAge, std::memory_order_relaxed);
  fTtlLead.store(policy.refreshAhead > 0 ? int64_t{policy.refreshAhead} + 1 : 0,
                 std::memory_order_relaxed);
  fFailureHitAge.store(plainAge(policy.failureMaxAge), std::memory_order_relaxed);
  fTryAgainHitAge.store(policy.tryAgainMaxAge > 0 ? int64_t{policy.tryAgainMaxAge} : INT64_MIN,
                        std::memory_order_relaxed);
}

void Engine::Unlink(CacheRecord* record, bool inHeap, CacheRecord** chain) {
  fHostTable.Remove(record);
  if (inHeap) fAgeHeap.Remove(record);
  // The bucket link is free once the record is out of the table.
  CacheRecordLinks::Next(record) = *chain;
  *chain = record;
}

void Engine::EvictOldest(CacheRecord** chain) {
  fCacheLock->AssertHeld();
  Unlink(fAgeHeap.PopOldest(), false, chain);
  fEvictions.fetch_add(1, std::memory_order_relaxed);
}

void Engine::DestroyChain(CacheRecord* chain) {
  while (chain != nullptr) {
    CacheRecord* next = CacheRecordLinks::Next(chain);
    delete chain;
    chain = next;
  }
}

void Engine::FitLimit() {
  CacheRecord* evicted = nullptr;
  {
    WriteLocker<MReaderSWriter> hold(fCacheLock);
    while (!fAgeHeap.IsEmpty() && fAgeHeap.Count() > fOwner.CacheSize()) EvictOldest(&evicted);
  }
  DestroyChain(evicted);
}

void Engine::Forget(const char* name) {
  const NameKey key(name);
  CacheRecord* forgotten = nullptr;
  {
    WriteLocker<MReaderSWriter> hold(fCacheLock);
    // Every record of the name, of every kind (the second look keeps it to
    // one of each).
    for (uint32_t kind = 0; kind < kRecordKinds; ++kind) {
      const NameKey kindKey(key, kind);
      for (CacheRecord* record; (record = fHostTable.Find(kindKey)) != nullptr;) {
        Unlink(record, true, &forgotten);
      }
    }
  }
  DestroyChain(forgotten);
}

void Engine::DropRecord(const NameKey& key) {
  CacheRecord* dropped = nullptr;
  {
    WriteLocker<MReaderSWriter> hold(fCacheLock);
    for (CacheRecord* record; (record = fHostTable.Find(key)) != nullptr;) {
      Unlink(record, true, &dropped);
    }
  }
  DestroyChain(dropped);
}

int32_t Engine::TimeToLive(const NameKey& key) {
  int64_t left;
  {
    ReadLocker<MReaderSWriter> hold(fCacheLock);
    const CacheRecord* record = fHostTable.Find(key);
    if (record == nullptr || record->Result() != 0) return DNSResolver::kNotCached;
    if (record->Ttl() == CacheRecord::kNoTtl) return DNSResolver::kNoTtl;
    left = freshness::AnswerMaxAge(record->Ttl(), fOwner.Expiry()) -
           freshness::Age(record->ResolvedAt(), platform_time());
  }
  return left <= 0 ? 0 : left >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(left);
}

void Engine::Flush() {
  CacheRecord* flushed = nullptr;
  {
    WriteLocker<MReaderSWriter> hold(fCacheLock);
    for (int32_t i = 0; i < fAgeHeap.Count(); ++i) Unlink(fAgeHeap.At(i), false, &flushed);
    fAgeHeap.Clear();
  }
  DestroyChain(flushed);
}

DNSResolverStatistics Engine::Statistics() const {
  DNSResolverStatistics stats{};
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
  stats.queued = fQueued.load(std::memory_order_relaxed);
  for (const HitStripe& stripe : fHitStripes) {
    const uint64_t asyncHits = stripe.fAsyncHits.load(std::memory_order_relaxed);
    stats.hits += asyncHits;
    stats.asyncLookups += asyncHits + stripe.fAsyncLookups.load(std::memory_order_relaxed);
  }
  stats.refreshesAhead = fRefreshesAhead.load(std::memory_order_relaxed);
  ReadLocker<MReaderSWriter> hold(fCacheLock);
  stats.cached = fAgeHeap.Count();
  return stats;
}

}  // namespace dnsresolver
