// DNSResolver turns host names into IPv4 addresses for a multi-threaded
// program, answering from a bounded in-memory cache and coalescing concurrent
// misses on one name into a single system resolution.
//
// Lifecycle: construct with a cache limit, call Init() until it returns true,
// then call Lookup, LookupUseCache, CacheSize, Statistics, Expiry, Forget
// and Flush from any number of threads; call Uninit() or destroy the object
// once no call is in flight.
// Construction, Init, Uninit and destruction are not thread-safe with respect
// to anything else. Init() may be called again after Uninit().
//
// Results (int32_t; DNSResolverStatusName gives each its name):
//   0               success; address->sin_addr holds the address
//   HOST_NOT_FOUND, TRY_AGAIN, NO_RECOVERY, NO_DATA (1..4, <netdb.h>)
//                   the resolution failed; *address is untouched
//   DNSResolver::kNoMemory    an in-progress record (or, for LookupAll, a
//                             copy of the answer) could not be allocated
//   DNSResolver::kNoMoreSems  its semaphores could not be created
//   DNSResolver::kTimedOut    a joined lookup waited longer than WaitLimit()
//                             for another thread's resolution; *address is
//                             untouched (the resolution goes on and is
//                             cached for later lookups)
//   DNSResolver::kBadValue    LookupAll was given an argument it does not
//                             accept; nothing was done
// The library codes are negative, so `result < 0` tells a library
// failure from a resolver one. A failure that comes with a resource shortage
// (EMFILE, ENFILE, ENOMEM, ENOBUFS, EAGAIN) is TRY_AGAIN, so it is not cached
// (the source's platform/HostResolver.h tables every outcome). A name longer
// than kMaxNameLength is HOST_NOT_FOUND at once: no resolution, no record.
// Lookup writes only address->sin_addr, and only on success. Neither `name`
// nor `address` is checked: both must be valid. (LookupAll: see there.)
//
// Lookup answers one IPv4 address, the first the system resolver gives.
// LookupAll answers every address of a name, IPv4, IPv6 or both. A name has
// a cache record of its own for Lookup and for each family LookupAll is
// asked for (the record's kind), so asking a name both ways gives each its
// own answer. Everything below applies to every kind alike: a record counts
// once toward the limit whatever its number of addresses, ages, expires and
// is refreshed on its own, and a resolution is coalesced with those of the
// same name and kind only; Forget drops every kind of the name.
//
// No record holds a name longer than kMaxNameLength, so a record costs at
// most its fixed part, 1 KiB of name and 17 bytes per address of its answer:
// the cache's memory is bounded by its limit times that.
//
// The least recently used record (by a time stamp in whole seconds,
// refreshed by every hit) is evicted when a new one needs room. A cached
// failure is reported as that failure on later hits, never as success with
// address 0. TRY_AGAIN outcomes are not cached by default, so a transient
// outage does not stick to a name; with tryAgainMaxAge = S > 0 (see
// Freshness) they are remembered for S seconds.
//
// Freshness (Expiry): each record keeps the second of its resolution, from
// the same clock as the LRU stamp; hits never change it. Its age is now minus
// that second (0 when the clock has stepped back). With the default policy
// (all zero) records never expire. Otherwise a record is fresh while its age
// is at most maxAge (answers) or failureMaxAge (cached failures), a limit of
// 0 meaning always fresh, and a hit on a fresh record is a plain hit. The
// first lookup to find a record expired leads one refresh, coalesced like a
// miss (at most one resolution per name under way), and returns its outcome:
//   - an address replaces the record's address and resolution time; an
//     authoritative failure (HOST_NOT_FOUND, NO_RECOVERY, NO_DATA) replaces
//     the answer, and then expires on failureMaxAge;
//   - a TRY_AGAIN, or a refresh that cannot start (kNoMemory, kNoMoreSems),
//     while the old answer is within maxAge + maxStale returns the old
//     answer with 0, keeps it, and makes no new attempt for that name for
//     kRetryPause seconds; the first lookup after the pause leads one retry.
// While a refresh or that pause holds, other lookups of the name get the old
// answer at once when it is an answer within maxAge + maxStale; otherwise
// they join the refresh (or lead the next one) and get its outcome. Past
// maxAge + maxStale nothing stale is served: each lookup behaves as a miss.
// TRY_AGAIN hold-down (tryAgainMaxAge = S > 0): a TRY_AGAIN outcome of a
// name with no answer servable under the rules above is cached as a failure
// record for S seconds: lookups of the name within S return TRY_AGAIN at once
// (address untouched, no resolution); the first lookup after S leads a new
// resolution. Such a record is a cache record like any other (it counts
// toward the limit, is evicted by age, dropped by Forget and Flush). A name
// whose old answer is still servable keeps the stale-answer rules instead.
// With S = 0 (the default) TRY_AGAIN is never cached, and records cached
// under an earlier S > 0 count as expired.
// A policy change applies at once to the records already cached.
//
// Locks, in order (a lock is only taken after those above it):
//   fFinishLock      exclusive; guards the wait count and the done flag of
//                    every in-progress record, and covers a joiner's
//                    in-progress search and its count-in
//   fInProgressLock  exclusive; guards fInProgressTable
//   fCacheLock       many readers or one writer; guards the cache (the name
//                    table, the age heap and the records in them). Its
//                    shared side nests inside fInProgressLock for a miss's
//                    second look at the cache; otherwise it is held alone.
// No lock is held during the system resolution or while waiting on a record.
//
// One resolution per name and kind: a miss that finds no resolution under
// way looks at the cache once more under fInProgressLock before it leads. A
// lead publishes before it unlists its record under that lock, so the second
// look sees every outcome published by a resolution that is no longer
// listed; a name has at most one cache record of each kind. A hit costs nothing extra; a
// miss costs one more hash-chain walk.
//
// The hand-off: a lead that has its outcome (and has published it) takes
// fFinishLock, unlists its record, marks it done and notes n, the joiners
// counted in; it releases n units of the record's wait semaphore at once, so
// the n wake together, and every one reads the outcome. A joiner whose wait
// limit runs out takes fFinishLock: before the record is done it counts
// itself out and returns kTimedOut, and no unit is released for it; once it
// is done a unit is on its way, so it takes it and reads the outcome like
// the others. The lead and the n readers each check out of the record, and
// the last one destroys it.
//
// Fork: a child forked while other threads are inside the library (holding
// its locks, leading, joining, publishing) may go on using every resolver
// that was initialised at the fork, from any of its threads: the cache it
// inherited, direct and cached lookups, CacheSize, WaitLimit, Statistics,
// Uninit. Handlers registered with pthread_atfork by the first Init() make
// this work: before the fork the forking thread takes every live resolver's
// locks in their order (and the semaphore table's); after it the parent
// releases them, and the child, where only the forking thread exists, gives
// each resolver new locks and destroys every in-progress record, since no
// lead survives to finish one. So a resolution under way in the parent is
// not waited for in the child: the child's lookup of that name leads anew.
// The child may not count on: the statistics (they include the parent's
// work), the abandoned locks (a fixed amount of memory per resolver and
// fork, never freed in the child), and, should memory for the new locks run
// out in the child, that resolver's cache: it then behaves as if it were not
// initialised (lookups go direct) and Init() must not be called on it again.
// A fork from inside a resolver call (a system resolver that forks) is not
// supported.
//
// Costs: a hit hashes the name before taking the lock, then walks one hash
// chain. A publication allocates its record before taking the exclusive side
// and destroys what it evicted after releasing it; inside, only O(log n)
// work (amortised) for a cache of n records.
#ifndef DNSRESOLVER_SRC_DNSRESOLVER_H_
#define DNSRESOLVER_SRC_DNSRESOLVER_H_

// This header stands alone and needs nothing newer than C++17. Beside what
// <cstdint>, <netdb.h>, <netinet/in.h>, <sys/socket.h> and <atomic> declare, it adds to the
// global namespace names that start with DNSResolver, macros prefixed DNSR_
// or DNSRESOLVER_, and, as incomplete classes, the library's own helper
// classes that the private members point to.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "Export.h"
#include "ThreadAnnotations.h"

class AgeHeap;
class HostInfoItem;
class HostTable;
class InProgressItem;
class InProgressTable;
class MReaderSWriter;
struct NameKey;
class SReaderSWriter;
class DNSResolverPeer;

// Counters kept by a resolver since its last Init() (an extension of the
// interface). Exact when no call is in flight, approximate otherwise.
struct DNSResolverStatistics {
  uint64_t hits;            // cached lookups answered from the cache
  uint64_t leads;           // system resolutions made through the cache
  uint64_t joins;           // cached lookups that waited for another's resolution
  uint64_t failuresCached;  // failure records put in the cache
  uint64_t evictions;       // records evicted to make room or to meet a new limit
  int32_t cached;           // records in the cache now
  uint64_t timeouts;        // joined lookups that returned kTimedOut
  uint64_t refreshes;       // resolutions led because a record had expired (in leads)
  uint64_t staleAnswers;    // answers served past maxAge, from a hit or a failed refresh
};

// The freshness policy (see the header comment). Seconds; 0 means "never"
// (maxAge, failureMaxAge) or "not at all" (maxStale, tryAgainMaxAge).
// Negative values count as 0.
struct DNSResolverExpiry {
  int32_t maxAge;          // an answer is fresh until this long after its resolution
  int32_t failureMaxAge;   // the same for a cached failure (HOST_NOT_FOUND, NO_RECOVERY, NO_DATA)
  int32_t maxStale;        // how long past maxAge an answer may still be served
  int32_t tryAgainMaxAge;  // how long a TRY_AGAIN outcome is remembered (see the header comment)
};

// The name of a result code: "OK" for 0, "HOST_NOT_FOUND", "TRY_AGAIN",
// "NO_RECOVERY", "NO_DATA", "B_NO_MEMORY", "B_NO_MORE_SEMS", "B_TIMED_OUT",
// "B_BAD_VALUE", and "UNKNOWN" for any other value. Never null; the string is static, so
// the call allocates nothing and is safe from any thread.
DNSRESOLVER_EXPORT const char* DNSResolverStatusName(int32_t status);

class DNSRESOLVER_EXPORT DNSResolver {
 public:
  // The library's own result codes (negative 32-bit values).
  static constexpr int32_t kNoMemory = INT32_MIN;             // 0x80000000
  static constexpr int32_t kNoMoreSems = INT32_MIN + 0x1001;  // 0x80001001
  static constexpr int32_t kTimedOut = INT32_MIN + 0x9;       // 0x80000009
  static constexpr int32_t kBadValue = INT32_MIN + 0x5;       // 0x80000005

  // The longest name looked up (bytes, without the NUL): a DNS name in
  // presentation form, every octet escaped. Longer names are HOST_NOT_FOUND.
  static constexpr int32_t kMaxNameLength = 1024;

  // Sets the cache limit (values below 1 count as 1); creates nothing.
  explicit DNSResolver(int32_t cacheSize);
  // A fresh, uninitialised resolver with the same limit; nothing is shared.
  DNSResolver(DNSResolver& other);
  // No effect.
  DNSResolver& operator=(DNSResolver& other);
  // Calls Uninit().
  virtual ~DNSResolver();

  // Creates the in-progress index, the cache indexes and the three locks. True
  // when the resolver is usable (at once when it already was); on false
  // nothing is kept and Init() may be tried again.
  [[nodiscard]] bool Init();
  // Destroys the cache, any in-progress record and the locks. No-op when not
  // initialised.
  void Uninit();
  bool InitOK() const { return fInitOK; }

  int32_t CacheSize() const { return fCacheSize.load(std::memory_order_relaxed); }
  // Sets the limit (values below 1 count as 1) and evicts the least recently
  // used records until the cache fits it. On a resolver that is not
  // initialised it only stores the limit.
  void CacheSize(int32_t cacheSize);

  // Resolves `name`. With `useCache` false, directly through the system
  // resolver: no lock, no cache, no Init() needed. With `useCache` true,
  // returns LookupUseCache(name, address).
  [[nodiscard]] int32_t Lookup(const char* name, sockaddr_in* address, bool useCache);

  // Cached, coalescing lookup. A hit takes only the shared side of the cache
  // lock. A miss joins a resolution of the same name already under way, or
  // leads one: resolves with no lock held, publishes the outcome (unless it
  // is TRY_AGAIN without a hold-down, or no cache record could be made) and
  // hands it to every
  // thread that joined. On a resolver that is not initialised this behaves
  // as the direct branch.
  [[nodiscard]] int32_t LookupUseCache(const char* name, sockaddr_in* address);

  // Up to `capacity` addresses of `name` for `family` (AF_INET, AF_INET6, or AF_UNSPEC for both),
  // in the order the system resolver gives them, each a sockaddr_in or sockaddr_in6 in a
  // sockaddr_storage with port 0. *count gets the number of addresses the answer holds (it may
  // exceed `capacity`; then only the first `capacity` are written). With useCache false, directly.
  //
  // Results: 0 with at least one address; HOST_NOT_FOUND, TRY_AGAIN,
  // NO_RECOVERY or NO_DATA when the resolution failed (NO_DATA also when
  // the name has no address of `family`); kNoMemory when the answer could
  // not be held. On any failure nothing is written, *count included.
  // `capacity` below 1, a null `addresses` or `count`, or a family other
  // than the three: kBadValue, with nothing written and no lookup made.
  // `name` is not checked and must be a NUL-terminated string.
  //
  // The whole answer comes from one getaddrinfo call for the name and
  // family, made with no lock held; an address given once per socket type
  // is reported once. Addresses are written with the rest of each
  // sockaddr_storage zeroed (an IPv6 address without flow label or scope
  // id). Any number of threads may call it; the direct form needs no
  // Init(), and on a resolver that is not initialised the cached form is
  // the direct one.
  //
  // With `useCache` true the answer is cached and coalesced exactly as
  // LookupUseCache's (see the header comment), in a record for the name and
  // family: a hit takes only the shared side of the cache lock and copies
  // the first `capacity` addresses out; a miss joins a resolution of the
  // same name and family under way or leads one. The same results apply
  // (kNoMemory, kNoMoreSems, kTimedOut for a joiner past WaitLimit()); a
  // joiner whose lead could not copy the answer for it gets kNoMemory. A
  // refresh may change the number of addresses. A refresh that fails
  // transiently serves the old answer only while the record still holds it
  // (not after Forget or Flush dropped it).
  [[nodiscard]] int32_t LookupAll(const char* name, int family, sockaddr_storage* addresses,
                                  int32_t capacity, int32_t* count, bool useCache);

  // How long a joined lookup waits for another thread's resolution of the
  // same name, in milliseconds: 0 (the default) waits as long as it takes;
  // negative values count as 0. Past the limit the lookup returns kTimedOut.
  // It bounds joiners only: the thread that leads a resolution is inside the
  // system resolver, which cannot be interrupted, and returns when it does.
  // May be set at any time from any thread; a lookup reads it once, when it
  // starts to wait. Kept across Uninit() and Init().
  void WaitLimit(int32_t milliseconds);
  int32_t WaitLimit() const { return fWaitLimit.load(std::memory_order_relaxed); }

  // The counters since the last Init(); all zero when not initialised.
  DNSResolverStatistics Statistics() const;

  // Sets the freshness policy, negative fields stored as 0. Any time, from
  // any thread, before or after Init(); kept across Uninit()/Init(). Lookups
  // under way when it changes may still see the old policy.
  void Expiry(const DNSResolverExpiry& expiry);
  // The stored policy.
  DNSResolverExpiry Expiry() const;

  // Seconds after a failed refresh during which the old answer is served
  // and no new attempt is made for that name.
  static constexpr int32_t kRetryPause = 30;

  // Drops every cached record of `name`; the next lookup resolves it again.
  // Harmless when the name is null or not cached, or when the resolver is
  // not initialised. May run beside lookups: a resolution of the name
  // already under way still publishes its outcome. Not an eviction.
  void Forget(const char* name);
  // Drops every cached record, on the same terms as Forget.
  void Flush();

 private:
  friend class DNSResolverPeer;  // test-only consistency checks

  DNSRESOLVER_HIDDEN int32_t LookupDirect(const char* name, sockaddr_in* address);
  // What a probe decided about a record found past its age limit, and what
  // it saw of it (see Freshness.h).
  struct Expired {
    bool refresh;      // resolve again (else answer from the record)
    bool stale;        // answer from it although past maxAge (a retry pause)
    bool servable;     // an answer no older than maxAge + maxStale
    uint32_t address;  // the address; for a LookupAll record, its address count
    uint32_t resolvedAt;
  };
  // The cached path, written once for both interfaces. `Answer` says what a
  // record of the key's kind answers and where a lookup writes it
  // (Answer::Out): FirstAddress, Lookup's one IPv4 address in a sockaddr_in;
  // EveryAddress, LookupAll's list in sockaddr_storage slots. Each step
  // below is the same for both but for what its Answer supplies. The miss
  // path's steps are kept out of line, off the hit path (as their
  // per-interface forms were).
  struct FirstAddress;
  struct EveryAddress;
  struct AllRequest;  // LookupAll's family and where its answer goes
  // The probe, then the miss path: a second look, a join or a lead, on the
  // name's record of the kind Answer::Kind(out). Inlined into its caller.
  template <class Answer>
  DNSRESOLVER_HIDDEN int32_t LookupCached(const char* name, typename Answer::Out out);
  // LookupUseCache's cached path, out of line: the entry checks fInitOK and
  // jumps here, so nothing of the path is set up for the direct branch.
  [[gnu::noinline]] DNSRESOLVER_HIDDEN int32_t LookupFirstCached(const char* name,
                                                                 sockaddr_in* address);
  // The miss path's second look at the cache, made while no in-progress
  // record for `key` is listed: true, with the outcome in *result (and the
  // answer written on success), when the cached record answers the lookup;
  // counts a hit. False when nothing is cached, or when the record must be
  // refreshed: then *expired says so (expired->refresh) and what it holds.
  template <class Answer>
  [[gnu::noinline]] DNSRESOLVER_HIDDEN bool FindCachedLocked(const NameKey& key,
                                                             typename Answer::Out out,
                                                             int32_t* result, Expired* expired)
      DNSR_REQUIRES(fInProgressLock) DNSR_EXCLUDES(fCacheLock);
  // Makes and lists the in-progress record of a resolution of `key` that the
  // caller is to lead (a refresh when `refresh`): B_OK with *listed set, or
  // B_NO_MEMORY or B_NO_MORE_SEMS with nothing listed.
  DNSRESOLVER_HIDDEN int32_t ListLead(const NameKey& key, bool refresh, InProgressItem** listed)
      DNSR_REQUIRES(fInProgressLock);
  // Resolves the name of the listed `item` with no lock held, publishes the
  // outcome and hands it on; `expired` is the record it refreshes, or null
  // on a miss.
  template <class Answer>
  [[gnu::noinline]] DNSRESOLVER_HIDDEN int32_t Lead(const NameKey& key, InProgressItem* item,
                                                    typename Answer::Out out,
                                                    const Expired* expired)
      DNSR_EXCLUDES(fFinishLock, fInProgressLock, fCacheLock);
  // Whether `record` (or null) still holds the answer the probe judged in
  // `expired`: the same result, resolution second and, where the answer is
  // not carried, the same addresses. REQUIRES: fCacheLock held.
  template <class Answer>
  DNSRESOLVER_HIDDEN static bool HoldsOldAnswer(const HostInfoItem* record, const Expired& expired);
  // A lookup that found its expired record being refreshed: serves the old
  // answer (true) when Answer carries it from the probe, or else when the
  // record still holds what the probe saw; false when it does not.
  template <class Answer>
  DNSRESOLVER_HIDDEN bool ServeOld(const NameKey& key, typename Answer::Out out,
                                   const Expired& expired) DNSR_EXCLUDES(fCacheLock);
  // A refresh that failed transiently (`failure`) or could not start: the
  // old answer when it is still servable (the record then pauses retries),
  // else `failure`. With `item`, also sets the joiners' outcome.
  template <class Answer>
  [[gnu::noinline]] DNSRESOLVER_HIDDEN int32_t FallBack(const NameKey& key,
                                                        typename Answer::Out out,
                                                        const Expired& expired, int32_t failure,
                                                        InProgressItem* item)
      DNSR_EXCLUDES(fCacheLock);
  // Caches an outcome; a refresh replaces the outcome of `refreshed`, the
  // name's record, if it is still cached (else null).
  template <class Answer>
  [[gnu::noinline]] DNSRESOLVER_HIDDEN void Publish(const NameKey& key, int32_t result,
                                                    const typename Answer::Resolved& resolved,
                                                    const Expired* refreshed)
      DNSR_EXCLUDES(fCacheLock);
  // The record of `key` as a lookup sees it: stamped as used, its outcome in
  // *result and, when it is past its plain age, its judgement in *expired
  // (left as it was otherwise); null when none is cached. REQUIRES:
  // fCacheLock held (shared is enough).
  DNSRESOLVER_HIDDEN const HostInfoItem* FindStampedLocked(const NameKey& key, int32_t* result,
                                                           Expired* expired)
      DNSR_REQUIRES_SHARED(fCacheLock);
  // Counts one hit, in the calling thread's stripe.
  DNSRESOLVER_HIDDEN void CountHit();
  // Counts one answer served from the cache past maxAge.
  DNSRESOLVER_HIDDEN void CountStaleAnswer();
  // Judges `record`, found past its age limit at `now`, by the whole policy.
  // Out of line, off the hit path. REQUIRES: fCacheLock held (shared is
  // enough).
  [[gnu::noinline]] DNSRESOLVER_HIDDEN Expired JudgeExpiredLocked(const HostInfoItem* record,
                                                                  int64_t now) const
      DNSR_REQUIRES_SHARED(fCacheLock);
  // A joiner's wait, counted in on `item`: the lead's outcome, or kTimedOut.
  template <class Answer>
  [[gnu::noinline]] DNSRESOLVER_HIDDEN int32_t Join(InProgressItem* item, typename Answer::Out out)
      DNSR_EXCLUDES(fFinishLock);
  // A joiner's wait for the lead: true when the outcome may be read (the
  // caller then checks out), false when the wait limit ran out first (the
  // joiner has counted itself out).
  DNSRESOLVER_HIDDEN bool AwaitOutcome(InProgressItem* item) DNSR_EXCLUDES(fFinishLock);
  // Lists `record`, made for `key`, as a new cache record (evicting to make
  // room), or destroys it when no heap slot can be had.
  DNSRESOLVER_HIDDEN void InsertRecord(const NameKey& key, HostInfoItem* record)
      DNSR_EXCLUDES(fCacheLock);
  // The lead's hand-off (see the header comment).
  DNSRESOLVER_HIDDEN void Finish(InProgressItem* item) DNSR_EXCLUDES(fFinishLock, fInProgressLock);
  // Unlinks a record with the oldest stamp from the table and the heap and
  // puts it on the front of *evicted, a chain (through the records' bucket
  // links) for the caller to destroy once the lock is released.
  // REQUIRES: fCacheLock held exclusively, the cache not empty.
  DNSRESOLVER_HIDDEN void EvictOldestLocked(HostInfoItem** evicted) DNSR_REQUIRES(fCacheLock);
  // The fork handlers (see the header comment) and the registry of live
  // resolvers they walk.
  DNSRESOLVER_HIDDEN static void ForkPrepare();
  DNSRESOLVER_HIDDEN static void ForkParent();
  DNSRESOLVER_HIDDEN static void ForkChild();
  DNSRESOLVER_HIDDEN bool Register();
  DNSRESOLVER_HIDDEN void Unregister();
  // Takes this resolver out of the registry. REQUIRES: the registry's mutex
  // held (by the caller, or by the fork handlers across a fork).
  DNSRESOLVER_HIDDEN void UnlinkFromRegistry();
  // The age up to which a hit on a record with this outcome is plain (see
  // fAnswerHitAge).
  int64_t PlainAge(int32_t result) const {
    const std::atomic<int64_t>& age = result == 0           ? fAnswerHitAge
                                      : result == TRY_AGAIN ? fTryAgainHitAge
                                                            : fFailureHitAge;
    // Relaxed: each limit is one setting of its own.
    return age.load(std::memory_order_relaxed);
  }
  // In a forked child: new locks and no in-progress record.
  DNSRESOLVER_HIDDEN void ResetInChild();

  // Destroys a chain made by EvictOldestLocked. No lock needed: the records
  // are in no index.
  DNSRESOLVER_HIDDEN static void DestroyEvicted(HostInfoItem* evicted);

  // The six owned members; null until Init() creates them.
  MReaderSWriter* fCacheLock;
  SReaderSWriter* fInProgressLock DNSR_ACQUIRED_BEFORE(fCacheLock);
  SReaderSWriter* fFinishLock DNSR_ACQUIRED_BEFORE(fInProgressLock);
  // The in-progress records by name.
  InProgressTable* fInProgressTable DNSR_PT_GUARDED_BY(fInProgressLock);
  // The cache: every record is in both or in neither, and the resolver owns
  // them (Uninit destroys the records the heap lists).
  HostTable* fHostTable DNSR_PT_GUARDED_BY(fCacheLock);
  AgeHeap* fAgeHeap DNSR_PT_GUARDED_BY(fCacheLock);
  // At least 1. Stored without a lock; a publishing lookup reads it under
  // fCacheLock. Relaxed, like fWaitLimit: each is one setting that publishes
  // nothing else, and a lookup that races with a change may act on either
  // value (CacheSize then evicts down to the new limit itself).
  std::atomic<int32_t> fCacheSize;
  std::atomic<int32_t> fWaitLimit;  // milliseconds, >= 0
  bool fInitOK;
  // Links in the registry of initialised resolvers; guarded by its mutex.
  DNSResolver* fForkPrev;
  DNSResolver* fForkNext;

  // The freshness policy, each field at least 0. Read without a lock by
  // every lookup; a reader may see fields of two successive policies, which
  // is as good as either (each field is one limit on its own), so every
  // access is relaxed.
  std::atomic<int32_t> fMaxAge;
  std::atomic<int32_t> fFailureMaxAge;
  std::atomic<int32_t> fMaxStale;
  std::atomic<int32_t> fTryAgainMaxAge;
  // The age up to which a hit on an answer / a cached failure is plain:
  // maxAge / failureMaxAge, or INT64_MAX where that is 0. One compare on
  // every hit, whether a policy is set or not; a record past it is judged
  // by the whole policy (JudgeExpiredLocked).
  std::atomic<int64_t> fAnswerHitAge;
  std::atomic<int64_t> fFailureHitAge;
  // The same for a remembered TRY_AGAIN: tryAgainMaxAge, or INT64_MIN where
  // that is 0 (such a record is then always judged, and expired).
  std::atomic<int64_t> fTryAgainHitAge;

  // Statistics. Hits are counted in per-thread-slot stripes, each on its own
  // cache lines, so the hit path writes no line shared between threads. The
  // other counters change only on slow paths, under locks those paths hold.
  // Every access is relaxed: a counter is a tally that orders nothing else,
  // each increment is a read-modify-write, so none is lost, and Statistics()
  // promises exact figures only when no call is in flight, when whatever
  // told the caller so (a join, a lock) orders every increment before its
  // reads.
  static constexpr int kHitStripes = 32;
  // 128: two cache lines, as adjacent-line prefetch pairs them; the library
  // checks that this matches the padding its thread slots use.
  struct alignas(128) HitStripe {
    std::atomic<uint64_t> fHits;
  };
  HitStripe fHitStripes[kHitStripes];
  std::atomic<uint64_t> fLeads;           // counted under fInProgressLock
  std::atomic<uint64_t> fJoins;           // counted under fFinishLock
  std::atomic<uint64_t> fTimeouts;        // counted under fFinishLock
  std::atomic<uint64_t> fFailuresCached;  // counted under fCacheLock (exclusive)
  std::atomic<uint64_t> fEvictions;       // counted under fCacheLock (exclusive)
  std::atomic<uint64_t> fRefreshes;       // counted under fInProgressLock
  std::atomic<uint64_t> fStaleAnswers;    // counted with no lock (a slow path)

  // LookupAll after its arguments have been checked.
  DNSRESOLVER_HIDDEN int32_t LookupAllDirect(const char* name, int family,
                                             sockaddr_storage* addresses, int32_t capacity,
                                             int32_t* count);
};

#endif  // DNSRESOLVER_SRC_DNSRESOLVER_H_
