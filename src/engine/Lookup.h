// Internal to the library; not installed. The cached lookup, written once
// for both interfaces over an answer type (Answers.h), in the order a lookup
// takes it: the probe (a hit's whole work), then the miss path: the
// in-progress search, the second look at the cache, and a join or a lead;
// a lead resolves, publishes and hands its outcome to the joiners; a
// refresh that fails falls back on the old answer. Included by the two
// units that instantiate it (Lookup.cpp for Lookup, DNSResolver.cpp for
// LookupAll, which inlines the probe into its entry point).
//
// One resolution per name and kind: a miss that finds no resolution under
// way looks at the cache once more under fInProgressLock before it leads. A
// lead publishes before it unlists its record under that lock, so the
// second look sees every outcome published by a resolution that is no
// longer listed. docs/DESIGN.md gives the hand-off and its proof.
#ifndef DNSRESOLVER_SRC_ENGINE_LOOKUP_H_
#define DNSRESOLVER_SRC_ENGINE_LOOKUP_H_

#include "Answers.h"
#include "Clock.h"
#include "Engine.h"
#include "Freshness.h"
#include "InProgressItem.h"
#include "ScopedLocks.h"
#include "Sources.h"
#include "TestHooks.h"
#include "ThreadSlot.h"

namespace dnsresolver {

inline int64_t Engine::TtlPlainAge(int64_t plainAge, uint32_t ttl) const {
  // The TTL before minAge raises it: judged no later than needed (minAge
  // can only make the answer fresh for longer, which the judgement sees).
  const int64_t own = int64_t{ttl} - fTtlLead.load(std::memory_order_relaxed);
  return own < plainAge ? own : plainAge;
}

inline void Engine::CountHit() {
  fHitStripes[CurrentThreadSlot() % kHitStripes].fHits.fetch_add(1, std::memory_order_relaxed);
}

inline void Engine::CountAsyncHit() {
  fHitStripes[CurrentThreadSlot() % kHitStripes].fAsyncHits.fetch_add(1, std::memory_order_relaxed);
}

// Inlined into the probe: it is the whole of a hit's work.
[[gnu::always_inline]] inline const CacheRecord* Engine::FindStamped(const NameKey& key,
                                                                     int32_t* result,
                                                                     Expired* expired) {
  CacheRecord* record = fHostTable.Find(key);
  if (record == nullptr) return nullptr;
  const int64_t now = platform_time();
  record->UpdateTimeStamp(now);
  *result = record->Result();
  // Relaxed: each limit is one setting of its own; a policy change that
  // races with this lookup applies from the next one.
  int64_t plainAge = PlainAge(*result);
  // An answer with a TTL of its own is judged by the whole policy once its
  // TTL may have passed (before it when a refresh ahead is set).
  // (Every answer through the DNS servers has one: no branch hint.)
  if (record->Ttl() != CacheRecord::kNoTtl) plainAge = TtlPlainAge(plainAge, record->Ttl());
  // A clock stepped back gives a negative age, which is always plain.
  if (now - static_cast<int64_t>(record->ResolvedAt()) > plainAge) [[unlikely]] {
    *expired = JudgeExpired(record, now);
  }
  return record;
}

// Inlined into its caller, so that a hit reads the caller's arguments from
// registers.
template <class Answer>
[[gnu::always_inline]] inline int32_t Engine::LookupCached(const char* name,
                                                           typename Answer::Out out,
                                                           AsyncRequest* async) {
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
      int32_t result;
      const CacheRecord* record = FindStamped(key, &result, &expired);
      if (record != nullptr) {
        refresh = expired.refresh;
        if (!refresh) [[likely]] {
          if (result == 0) Answer::WriteRecord(out, record);
          // A repeated pass (Answers.h) was counted, and did the rest, the
          // first time.
          if (!Answer::Repeated(out)) [[likely]] {
            if (async != nullptr && !async->again) {
              CountAsyncHit();
              async->countedHit = true;
            } else {
              CountHit();
            }
            probe.Release();
            if (expired.stale) CountStaleAnswer();
            if (expired.ahead) [[unlikely]]
              RefreshAhead(key, expired);
          }
          return result;
        }
      }
    }
    DNSR_TEST_HOOK(kHookMissed, name);
    // What a pending lookup needs is had before any lock.
    if (async != nullptr && !Reserve(async)) return DNSResolver::kNoMemory;

    // fFinishLock is held from before the search until a joiner has counted
    // itself in: a hand-off can read a waiter count of 0 and destroy the
    // record only entirely before the search (the record is then gone) or
    // entirely after the count-in (the count is then above 0).
    InProgressItem* item;
    {
      WriteLocker<SReaderSWriter> finishHold(fFinishLock);
      WriteLocker<SReaderSWriter> listingHold(fInProgressLock);
      item = fInProgressTable.Find(key);
      if (item == nullptr) {
        finishHold.Release();
        // A lead publishes before it unlists its record, and both this
        // search and the unlisting hold fInProgressLock: a resolution that is
        // no longer listed here has its outcome in the cache now, so this
        // second look cannot miss it and the name is never resolved (or
        // cached) twice. It also sees a refresh that ended since the probe.
        int32_t result = 0;
        Expired second{};
        if (FindCached<Answer>(key, out, &result, &second)) return result;
        const Expired* refreshed = second.refresh ? &second : nullptr;
        AsyncWait* const leadWait = async != nullptr ? async->wait : nullptr;
        // An asynchronous lead's job is allocated here, with its record, so
        // that a join allocates only its wait.
        result = async != nullptr && !ReserveJob(async)
                     ? DNSResolver::kNoMemory
                     : ListLead(key, refreshed != nullptr, &item, leadWait);
        listingHold.Release();
        if (result != 0) {
          // A refresh that cannot start falls back on the old answer.
          return refreshed != nullptr ? FallBack<Answer>(key, out, *refreshed, result, nullptr)
                                      : result;
        }
        if (async != nullptr) {
          async->wait = nullptr;  // now the record's
          ResolveJob* job = async->job;
          async->job = nullptr;
          Launch(item, job, leadWait, refreshed, false);
          return kPending;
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
      fJoins.fetch_add(1, std::memory_order_relaxed);
      if (async != nullptr) {
        const int64_t deadline = Attach(item, async);
        finishHold.Release();
        if (deadline != 0) ArmDeadline(deadline);
        return kPending;
      }
      item->WaitCount(item->WaitCount() + 1);
    }
    const int32_t joined = Join<Answer>(item, out);
    if (joined != kLeadAgain) return joined;
    // The lead gave up waiting for a slot: the name is no longer listed,
    // and this lookup starts again.
  }
}

[[gnu::always_inline]] inline void Engine::LookupAsyncCached(const char* name, int family,
                                                             DNSResolverDone done, void* context,
                                                             bool again) {
  AsyncRequest async{done, context};
  async.again = again;
  sockaddr_storage room[kAsyncRoom];
  int32_t count = 0;
  const int32_t result =
      LookupCached<EveryAddress>(name, AllRequest{family, room, kAsyncRoom, &count}, &async);
  // A pending lookup, or an answer larger than the room, goes on out of line.
  if (result == kPending || (result == 0 && count > kAsyncRoom)) [[unlikely]] {
    ContinueAsync(name, family, &async, result, count);
    return;
  }
  if (!async.countedHit && !again) CountAsyncLookup();
  done(context, result, result == 0 ? room : nullptr, result == 0 ? count : 0);
  Release(&async);
}

template <class Answer>
int32_t Engine::Join(InProgressItem* item, typename Answer::Out out) {
  if (!AwaitOutcome(item)) return DNSResolver::kTimedOut;
  int32_t result = item->Result();
  if (result == 0) Answer::WriteJoined(out, item);
  if (item->CheckOut()) delete item;
  return result;
}

template <class Answer>
bool Engine::FindCached(const NameKey& key, typename Answer::Out out, int32_t* result,
                        Expired* expired) {
  fInProgressLock->AssertHeld();
  bool answered = false;
  {
    ReadLocker<MReaderSWriter> probe(fCacheLock);
    const CacheRecord* record = FindStamped(key, result, expired);
    if (record != nullptr) {
      answered = !expired->refresh;
      if (answered) {
        if (*result == 0) Answer::WriteRecord(out, record);
        if (!Answer::Repeated(out)) CountHit();
      }
    }
  }
  if (answered && expired->stale && !Answer::Repeated(out)) CountStaleAnswer();
  return answered;
}

template <class Answer>
int32_t Engine::Lead(const NameKey& key, InProgressItem* item, typename Answer::Out out,
                     const Expired* expired, bool onWorker) {
  // From here others can join; the record must reach Finish on every path.
  // A slot first, within the wait limit: a lead that cannot have one in
  // time fails as a joiner past the limit does, and its joiners start again.
  bool queued = false;
  const bool admitted = onWorker || fGate->Enter(fOwner.WaitLimit(), &queued);
  // Relaxed: tallies (see the statistics).
  if (queued) fQueued.fetch_add(1, std::memory_order_relaxed);
  if (!admitted) {
    fTimeouts.fetch_add(1, std::memory_order_relaxed);
    int32_t result = DNSResolver::kTimedOut;
    // A refresh serves the old answer while it is servable, as when the
    // resolution fails transiently.
    if (expired != nullptr) result = FallBack<Answer>(key, out, *expired, result, item);
    if (result != 0) item->Result(kLeadAgain);
    Finish(item);
    return result;
  }
  typename Answer::Resolved resolved{};
  uint32_t ttl = CacheRecord::kNoTtl;
  const int32_t result = Resolve<Answer>(key, out, &resolved, &ttl);
  return Conclude<Answer>(key, item, out, expired, result, resolved, ttl);
}

template <class Answer>
int32_t Engine::Conclude(const NameKey& key, InProgressItem* item, typename Answer::Out out,
                         const Expired* expired, int32_t result,
                         const typename Answer::Resolved& resolved, uint32_t ttl) {
  fGate->Leave();
  if (result != 0 && expired != nullptr && expired->ahead) {
    // A refresh ahead that fails changes nothing but the retry pause: the
    // record still answers, and expires as it would have.
    result = FallBack<Answer>(key, out, *expired, result, item);
  } else if (result == TRY_AGAIN || result == DNSResolver::kNoMemory) {
    // Transient: handed to the joined waiters, and cached only as a
    // TRY_AGAIN under a hold-down, so an outage does not stick to the name.
    // A refresh keeps the old answer while it is servable, and hands that
    // to the waiters instead.
    const int32_t failure = result;
    if (expired != nullptr) {
      result = FallBack<Answer>(key, out, *expired, failure, item);
    } else {
      item->Result(failure);
    }
    if (result != 0 && failure == TRY_AGAIN && fOwner.Expiry().tryAgainMaxAge > 0) {
      Publish<Answer>(key, TRY_AGAIN, typename Answer::Resolved{}, expired);
    }
  } else {
    if (result == 0) Answer::WriteResolved(out, resolved);
    Publish<Answer>(key, result, resolved, expired, result == 0 ? ttl : CacheRecord::kNoTtl);
    Answer::HandOn(item, result, resolved);
  }
  Finish(item);
  return result;
}

template <class Answer>
int32_t Engine::Resolve(const NameKey& key, typename Answer::Out out,
                        typename Answer::Resolved* resolved, uint32_t* ttl) {
  // Relaxed: one setting; a lookup that races with a change uses either.
  if (!ViaDnsServers()) return Answer::Resolve(key, out, resolved);
  if constexpr (Answer::kCarried) {
    return ResolveFirstViaDns(key, resolved, ttl);
  } else {
    return ResolveAllViaDns(key, out.family, resolved, ttl);
  }
}

template <class Answer>
bool Engine::HoldsOldAnswer(const CacheRecord* record, const Expired& expired) const {
  return record != nullptr && record->Result() == 0 && record->ResolvedAt() == expired.resolvedAt &&
         Answer::Holds(record, expired);
}

template <class Answer>
bool Engine::ServeOld(const NameKey& key, typename Answer::Out out, const Expired& expired) {
  bool served = Answer::kCarried;
  if constexpr (Answer::kCarried) {
    typename Answer::OldAnswer(expired, nullptr).Serve(out, nullptr);
  } else {
    // Read from the record again (the answer is too large to carry from the
    // probe): served only if it still holds what the probe saw.
    ReadLocker<MReaderSWriter> probe(fCacheLock);
    const CacheRecord* record = fHostTable.Find(key);
    if (HoldsOldAnswer<Answer>(record, expired)) {
      Answer::WriteRecord(out, record);
      served = true;
    }
  }
  if (served && !Answer::Repeated(out)) {
    CountHit();
    CountStaleAnswer();
  }
  return served;
}

template <class Answer>
int32_t Engine::FallBack(const NameKey& key, typename Answer::Out out, const Expired& expired,
                         int32_t failure, InProgressItem* item) {
  const int64_t now = platform_time();
  if (expired.servable && freshness::Servable(0, freshness::Age(expired.resolvedAt, now),
                                              fOwner.Expiry(), expired.ttl)) {
    // Whatever serving it needs is allocated before the lock.
    typename Answer::OldAnswer old(expired, item);
    bool served = Answer::kCarried;
    {
      WriteLocker<MReaderSWriter> hold(fCacheLock);
      CacheRecord* record = fHostTable.Find(key);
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
      if (item != nullptr) InProgressLinks::ServedStale(item) = true;
      CountStaleAnswer();
      return 0;
    }
  }
  if (item != nullptr) item->Result(failure);
  return failure;
}

template <class Answer>
void Engine::Publish(const NameKey& key, int32_t result, const typename Answer::Resolved& resolved,
                     const Expired* refreshed, uint32_t ttl) {
  const int64_t now = platform_time();
  if (ttl != CacheRecord::kNoTtl && freshness::AnswerMaxAge(ttl, fOwner.Expiry()) == 0) {
    // A TTL of 0 (after minAge): the answer went to the lead and its
    // joiners, and no later lookup may be served it, stale or not.
    if (refreshed != nullptr) DropRecord(key);
    return;
  }
  if (refreshed != nullptr) {
    // The refreshed record takes the new outcome in place, if it is still
    // cached (Forget, Flush or an eviction may have dropped it meanwhile).
    // The refill allocates before the lock and frees after it.
    typename Answer::Refill refill(result, resolved, *refreshed);
    bool found;
    {
      WriteLocker<MReaderSWriter> hold(fCacheLock);
      CacheRecord* record = fHostTable.Find(key);
      found = record != nullptr;
      if (found && refill.Store(record)) {
        record->Result(result);
        record->ResolvedAt(freshness::ClampSeconds(now));
        record->FailedAt(0);
        record->Ttl(ttl);
        if (result != 0) fFailuresCached.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (found) return;
  }

  // Everything that allocates or scans the name happens before the lock.
  CacheRecord* record = Answer::Create(key, result, resolved);
  if (record == nullptr) return;
  record->Result(result);
  record->UpdateTimeStamp(now);
  record->ResolvedAt(freshness::ClampSeconds(now));
  record->Ttl(ttl);
  InsertRecord(key, record);
}

}  // namespace dnsresolver

#endif  // DNSRESOLVER_SRC_ENGINE_LOOKUP_H_
