// DNSResolver turns host names into IPv4 addresses for a multi-threaded
// program, answering from a bounded in-memory cache and coalescing concurrent
// misses on one name into a single system resolution.
//
// Lifecycle: construct with a cache limit, call Init() until it returns true,
// then call Lookup, LookupUseCache, LookupAll, LookupAsync, CacheSize,
// Statistics, Expiry, Forget and Flush from any number of threads; call
// Uninit() or destroy the object once no call is in flight (pending
// LookupAsync completions are finished by it).
// Init, Uninit, construction and destruction are not thread-safe with
// respect to anything else. Init() may be called again after Uninit().
//
// Results (int32_t; DNSResolverStatusName gives each its name):
//   0               success; address->sin_addr holds the address
//   HOST_NOT_FOUND, TRY_AGAIN, NO_RECOVERY, NO_DATA (1..4, <netdb.h>)
//                   the resolution failed; *address is untouched
//   DNSResolver::kNoMemory    an in-progress record (or, for LookupAll, a
//                             copy of the answer) could not be allocated
//   DNSResolver::kNoMoreSems  its semaphore could not be created
//   DNSResolver::kTimedOut    a lookup waited longer than WaitLimit() for
//                             another's resolution (which goes on and is
//                             cached) or for a slot; *address is untouched
//   DNSResolver::kBadValue    LookupAll was given an argument it does not
//                             accept; nothing was done
// The library codes are negative, so `result < 0` tells a library failure
// from a resolver one. A failure that comes with a resource shortage
// (EMFILE, ENFILE, ENOMEM, ENOBUFS, EAGAIN) is TRY_AGAIN, so it is not cached
// (the source's platform/HostResolver.h tables every outcome). A name longer
// than kMaxNameLength is HOST_NOT_FOUND at once: no resolution, no record.
// Lookup writes only address->sin_addr, and only on success. Neither `name`
// nor `address` is checked: both must be valid. (LookupAll: see there.)
//
// Lookup answers the first IPv4 address the system resolver gives; LookupAll
// every address, IPv4, IPv6 or both. A name has a record of its own for
// Lookup and for each family of LookupAll (the record's kind). Everything
// below applies to every kind alike: a record counts
// once toward the limit whatever its number of addresses, ages, expires and
// is refreshed on its own, and a resolution is coalesced with those of the
// same name and kind only; Forget drops every kind of the name.
// No record holds a name longer than kMaxNameLength: the cache's memory is
// bounded by its limit x (a record's fixed part + 1 KiB + 17 B per address).
//
// The least recently used record (by a time stamp in whole seconds,
// refreshed by every hit) is evicted when a new one needs room. A cached
// failure is reported as that failure on later hits, never as success with
// address 0. TRY_AGAIN outcomes are not cached by default, so a transient
// outage does not stick to a name; with tryAgainMaxAge = S > 0 (see
// Freshness) they are remembered for S seconds.
//
// Freshness (Expiry; docs/DESIGN.md gives every rule): each record keeps the
// second of its resolution; hits never change it. With the default policy
// (all zero) records never expire. Otherwise a record is fresh while its age
// is at most maxAge (answers) or failureMaxAge (cached failures), 0 meaning
// always fresh. The first lookup to find a record expired leads one refresh,
// coalesced like a miss, and returns its outcome; a refresh that fails
// transiently (TRY_AGAIN, kNoMemory, kNoMoreSems) while the old answer is
// within maxAge + maxStale returns the old answer with 0 and makes no new
// attempt for that name for kRetryPause seconds. While a refresh or that
// pause holds, other lookups get the old answer at once when it is within
// maxAge + maxStale, else they join the refresh. With tryAgainMaxAge = S > 0
// a TRY_AGAIN of a name with nothing servable is cached as a failure record
// for S seconds. With refreshAhead = R > 0 (and maxAge > 0) a hit on an
// answer within R seconds of maxAge is answered at once and starts one
// background refresh of the name on a worker (coalesced, under the
// ResolutionLimit), which replaces the record as an expiry refresh does; a
// failed one leaves the record to the rules above and is not retried
// ahead for kRetryPause seconds. A policy change applies at once to the
// records cached.
//
// Threading: no lock is held during a system resolution or while waiting on
// another thread's. The child of a fork may go on using every resolver
// initialised at it (docs/DESIGN.md says what it may not count on), unless
// the fork came from inside a resolver call (a system resolver that forks).
#ifndef DNSRESOLVER_SRC_DNSRESOLVER_H_
#define DNSRESOLVER_SRC_DNSRESOLVER_H_

// Stands alone, C++17. Beside what its includes declare, it adds only names
// that start with DNSResolver and macros prefixed DNSR_ or DNSRESOLVER_.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "Export.h"

class DNSResolverPeer;
namespace dnsresolver {
class Engine;
class ForkRegistry;
}  // namespace dnsresolver

// Counters kept by a resolver since its last Init() (an extension of the
// interface). Exact when no call is in flight, approximate otherwise.
struct DNSResolverStatistics {
  uint64_t hits;            // cached lookups answered from the cache
  uint64_t leads;           // system resolutions made through the cache
  uint64_t joins;           // cached lookups that waited for another's resolution
  uint64_t failuresCached;  // failure records put in the cache
  uint64_t evictions;       // records evicted to make room or to meet a new limit
  int32_t cached;           // records in the cache now
  uint64_t timeouts;        // lookups that ended kTimedOut (waits, pending, slot waits)
  uint64_t refreshes;       // resolutions led because a record had expired (in leads)
  uint64_t staleAnswers;    // answers served past maxAge, from a hit or a failed refresh
  uint64_t queued;          // resolutions that waited for a slot under ResolutionLimit()
  uint64_t asyncLookups;    // LookupAsync calls accepted (that returned 0)
  uint64_t refreshesAhead;  // background refreshes started by refreshAhead (in leads)
};

// The freshness policy (see above). Seconds; 0 means "never"
// (maxAge, failureMaxAge) or "not at all" (maxStale, tryAgainMaxAge).
// Negative values count as 0.
struct DNSResolverExpiry {
  int32_t maxAge;          // an answer is fresh until this long after its resolution
  int32_t failureMaxAge;   // the same for a cached failure (HOST_NOT_FOUND, NO_RECOVERY, NO_DATA)
  int32_t maxStale;        // how long past maxAge an answer may still be served
  int32_t tryAgainMaxAge;  // how long a TRY_AGAIN outcome is remembered (see above)
  int32_t refreshAhead;    // a hit this close to maxAge refreshes in the background; 0: off
  int32_t minAge;          // kDNSServers: a TTL below this counts as this
};

// Called exactly once for every LookupAsync that returned 0. `addresses`
// holds `count` entries (0 on failure) and is valid only during the call.
typedef void (*DNSResolverDone)(void* context, int32_t result, const sockaddr_storage* addresses,
                                int32_t count);

// The name of a result code: "OK" for 0, "HOST_NOT_FOUND", "TRY_AGAIN",
// "NO_RECOVERY", "NO_DATA", "B_NO_MEMORY", "B_NO_MORE_SEMS", "B_TIMED_OUT",
// "B_BAD_VALUE", and "UNKNOWN" for any other value. Never null; the string is
// static, so the call allocates nothing and is safe from any thread.
DNSRESOLVER_EXPORT const char* DNSResolverStatusName(int32_t status);

class DNSRESOLVER_EXPORT DNSResolver {
 public:
  // The library's own result codes (negative 32-bit values).
  static constexpr int32_t kNoMemory = INT32_MIN;             // 0x80000000
  static constexpr int32_t kNoMoreSems = INT32_MIN + 0x1001;  // 0x80001001
  static constexpr int32_t kTimedOut = INT32_MIN + 0x9;       // 0x80000009
  static constexpr int32_t kBadValue = INT32_MIN + 0x5;       // 0x80000005

  // Where resolutions come from (Source). With kDNSServers an answer from
  // DNS expires after its TTL (the smallest of its records' and of the
  // CNAMEs' that led to them), raised to minAge and lowered to maxAge when
  // maxAge > 0; an answer with TTL 0 goes to its lead and joiners only. An
  // answer from the hosts file has no TTL (maxAge applies). Unlike the
  // system resolver it consults only the hosts file, then DNS: no other
  // nsswitch source (mDNS, LDAP, nss-resolve, myhostname).
  // gethostbyname_r / getaddrinfo (the default).
  static constexpr int32_t kSystemResolver = 0;
  // c-ares: the hosts file, then the servers of resolv.conf.
  static constexpr int32_t kDNSServers = 1;

  // The longest name looked up (bytes, without the NUL): a DNS name in
  // presentation form, every octet escaped. Longer names are HOST_NOT_FOUND.
  static constexpr int32_t kMaxNameLength = 1024;

  // Sets the cache limit (values below 1 count as 1); creates nothing.
  explicit DNSResolver(int32_t cacheSize);
  // A fresh, uninitialised resolver with the same limit; nothing is shared.
  DNSResolver(DNSResolver& other);
  DNSResolver& operator=(DNSResolver& other);  // no effect
  virtual ~DNSResolver();                      // calls Uninit()

  // Creates the cache, its locks and (on demand, later) its threads: true
  // when usable (at once when it was); on false nothing is kept and Init()
  // may be retried.
  [[nodiscard]] bool Init();
  // Waits for every resolution under way and pending LookupAsync (calling
  // each `done`), then destroys the cache, the workers and the locks; no-op
  // when not initialised.
  void Uninit();
  bool InitOK() const { return fEngine != nullptr; }

  int32_t CacheSize() const { return fCacheSize.load(std::memory_order_relaxed); }
  // Sets the limit (values below 1 count as 1) and evicts the least recently
  // used records until the cache fits it. On a resolver that is not
  // initialised it only stores the limit.
  void CacheSize(int32_t cacheSize);

  // Resolves `name`. With `useCache` false, directly through the source
  // (the system resolver when not initialised): no lock, no cache. With
  // `useCache` true, returns LookupUseCache(name, address).
  [[nodiscard]] int32_t Lookup(const char* name, sockaddr_in* address, bool useCache);

  // Cached, coalescing lookup. A hit takes only the shared side of the cache
  // lock. A miss joins a resolution of the same name already under way, or
  // leads one: resolves with no lock held, publishes the outcome (unless it
  // is TRY_AGAIN without a hold-down, or no cache record could be made) and
  // hands it to every thread that joined. On a resolver that is not
  // initialised this behaves as the direct branch.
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
  // The whole answer comes from one getaddrinfo call (or one c-ares query
  // through the DNS servers) for the name and family, made with no lock
  // held; an address given once per socket type is reported once.
  // Addresses are written with the rest of each sockaddr_storage zeroed (an
  // IPv6 address without flow label or scope id). On a resolver that is not
  // initialised the cached form is direct.
  //
  // With `useCache` true the answer is cached and coalesced exactly as
  // LookupUseCache's, in a record for the name and family; a hit copies the
  // first `capacity` addresses out. The same results apply
  // (kNoMemory, kNoMoreSems, kTimedOut for a joiner past WaitLimit()); a
  // joiner whose lead could not copy the answer for it gets kNoMemory. A
  // refresh may change the number of addresses. A refresh that fails
  // transiently serves the old answer only while the record still holds it
  // (not after Forget or Flush dropped it).
  [[nodiscard]] int32_t LookupAll(const char* name, int family, sockaddr_storage* addresses,
                                  int32_t capacity, int32_t* count, bool useCache);

  // LookupAll(name, family, ..., useCache) without blocking: `done` gets its
  // result and every address in the same order (no capacity). kBadValue for
  // a null `name` or `done` or another family, and `done` is never called;
  // otherwise 0. A known answer (a hit, a cached failure, a stale answer, an
  // overlong name, a lookup that cannot start) calls `done` on this thread
  // before returning. Otherwise it is called later on the resolver's one
  // completion thread, and nothing waits meanwhile: a pending lookup joins
  // the name's resolution like a blocked one, as a small record; resolutions
  // run on the resolver's workers (at most 128 with no ResolutionLimit), or
  // through the DNS servers on no thread of their own. Not initialised:
  // resolved directly on this thread. WaitLimit() applies to
  // cached lookups (then kTimedOut; the resolution goes on and is cached).
  // `done` may call any member but Uninit and the destructor, which first
  // finish every pending lookup; it must not wait for another LookupAsync's
  // completion (one thread calls them all). A forked child does not
  // complete its parent's pending lookups.
  [[nodiscard]] int32_t LookupAsync(const char* name, int family, bool useCache,
                                    DNSResolverDone done, void* context);

  // How long a lookup waits for another thread's resolution of the name, or
  // a lead for a slot (ResolutionLimit), in milliseconds: 0 (the default)
  // waits as long as it takes; negatives count as 0. Past it: kTimedOut. A
  // resolution itself cannot be interrupted, so its lead returns when it does.
  // Any time, any thread; read once when a wait starts; kept across Init().
  void WaitLimit(int32_t milliseconds);
  int32_t WaitLimit() const { return fWaitLimit.load(std::memory_order_relaxed); }

  // With a limit n > 0, at most n system resolutions run at once for cached
  // lookups and every LookupAsync (blocking, asynchronous and refreshes
  // alike; at most n workers resolve for it); the rest wait for a slot in arrival order, a
  // blocking lead within its WaitLimit() (past it: kTimedOut, counted in
  // timeouts, and the name's joiners start again). Hits and joins never wait
  // for a slot. Applies at once; lowering it cancels no resolution. Kept
  // across Uninit() and Init().
  void ResolutionLimit(int32_t limit);  // 0: no limit (the default); negatives count as 0
  int32_t ResolutionLimit() const { return fResolutionLimit.load(std::memory_order_relaxed); }

  // Chooses the source: 0; kBadValue for an unknown one (or kDNSServers in a
  // build without c-ares); kNoMemory when c-ares cannot be started (the
  // source is then unchanged). Before Init() it only records the choice,
  // which Init() starts (false if it cannot). Lookups that start after it
  // returns use the new source; resolutions under way finish on the old.
  // Kept across Uninit() and Init().
  [[nodiscard]] int32_t Source(int32_t source);
  int32_t Source() const { return fSource.load(std::memory_order_relaxed); }

  // How long the cached answer of `name` stays fresh: the seconds left
  // before it expires (its TTL raised to minAge and lowered to maxAge, less
  // its age; 0 once past), for Lookup's record, or LookupAll's for `family`.
  // kNoTtl when the answer has no TTL of its own (from the system resolver
  // or the hosts file: maxAge applies); kNotCached when no answer is cached
  // (none asked, a failure, a TTL of 0, dropped; or not initialised).
  // Counts no hit and changes nothing. kBadValue for a null `name` or
  // another family.
  static constexpr int32_t kNoTtl = -1;
  static constexpr int32_t kNotCached = -2;
  int32_t TimeToLive(const char* name) const;
  int32_t TimeToLive(const char* name, int family) const;

  // The counters since the last Init(); all zero when not initialised.
  DNSResolverStatistics Statistics() const;
  // Answers past maxAge served to the calling thread, by any resolver.
  static uint64_t StaleAnswersOnThisThread();

  // Sets the freshness policy, negative fields stored as 0. Any time, from
  // any thread, before or after Init(); kept across Uninit()/Init(). Lookups
  // under way when it changes may still see the old policy.
  void Expiry(const DNSResolverExpiry& expiry);
  DNSResolverExpiry Expiry() const;  // the stored policy

  static constexpr int32_t kRetryPause = 30;  // seconds a failed refresh serves the old answer

  // Drops every cached record of `name`; the next lookup resolves it again.
  // Harmless when the name is null or not cached, or when the resolver is
  // not initialised. May run beside lookups: a resolution of the name
  // already under way still publishes its outcome. Not an eviction.
  void Forget(const char* name);
  // Drops every cached record, on the same terms as Forget.
  void Flush();

 private:
  friend class DNSResolverPeer;            // test-only consistency checks
  friend class dnsresolver::ForkRegistry;  // a forked child without locks goes direct

  // The cache, in-progress records, locks and statistics; null until Init().
  dnsresolver::Engine* fEngine;
  // The settings, kept across Uninit() and Init(). Read without a lock by
  // every lookup; relaxed, as each is one setting that publishes nothing
  // else (a lookup that races with a change may act on either value).
  std::atomic<int32_t> fCacheSize;        // at least 1
  std::atomic<int32_t> fWaitLimit;        // milliseconds, >= 0
  std::atomic<int32_t> fResolutionLimit;  // >= 0
  // The freshness policy, each field at least 0; a reader may see fields of
  // two successive policies, which is as good as either.
  std::atomic<int32_t> fMaxAge;
  std::atomic<int32_t> fFailureMaxAge;
  std::atomic<int32_t> fMaxStale;
  std::atomic<int32_t> fTryAgainMaxAge;
  std::atomic<int32_t> fRefreshAhead;
  std::atomic<int32_t> fMinAge;
  std::atomic<int32_t> fSource;  // kSystemResolver or kDNSServers
};

#endif  // DNSRESOLVER_SRC_DNSRESOLVER_H_
