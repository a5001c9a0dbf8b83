// Internal to the library; not installed. Engine is what an initialised
// DNSResolver runs on: the cache (name table, age heap, records), the
// in-progress table, the three locks, the statistics and the hit-age limits
// derived from the policy. DNSResolver owns one from Init() to Uninit(); the
// engine reads the resolver's settings (limit, wait limit, policy) through
// its owner. docs/DESIGN.md gives the protocol, the hand-off and fork
// behaviour in full; the comments here say what each piece guarantees.
//
// Thread safety: every member may be called from any thread while the
// engine exists, except the destructor, which REQUIRES that no call is in
// flight (DNSResolver's lifecycle contract).
#ifndef DNSRESOLVER_SRC_ENGINE_ENGINE_H_
#define DNSRESOLVER_SRC_ENGINE_ENGINE_H_

#include <netdb.h>

#include <atomic>
#include <cstdint>

#include "AgeHeap.h"
#include "CacheTables.h"
#include "DNSResolver.h"
#include "DeadlineTimer.h"
#include "ReaderWriter.h"
#include "SlotGate.h"
#include "ThreadAnnotations.h"
#include "WorkerPool.h"

class DNSResolverPeer;

namespace dnsresolver {

class DnsChannel;
struct DnsQuery;

// What a probe decided about a record found past its plain age, and what it
// saw of it (see Freshness.h).
struct Expired {
  bool refresh;      // resolve again (else answer from the record)
  bool stale;        // answer from it although past maxAge (a retry pause)
  bool servable;     // an answer no older than maxAge + maxStale
  uint32_t address;  // the address; for a LookupAll record, its address count
  uint32_t resolvedAt;
  bool ahead = false;            // fresh, and due for a refresh ahead of its expiry
  uint32_t ttl = kNoTtlSeconds;  // the answer's TTL (CacheRecord::Ttl)
};

struct ResolveJob;

// A pending asynchronous lookup: what to call, and its place in the lists
// that hold it. It is in its in-progress record's list from the moment it
// joins or leads until the record's hand-off or its deadline takes it out,
// and in the engine's deadline list (sorted by deadline) while it has one;
// both lists are guarded by the finish lock. Whoever takes it out of the
// record's list calls `done` and frees it.
struct AsyncWait {
  DNSResolverDone done;
  void* context;
  AsyncWait* next = nullptr;       // in the record's list
  InProgressItem* item = nullptr;  // the record waited on
  AsyncWait* earlier = nullptr;    // in the deadline list
  AsyncWait* later = nullptr;
  int64_t deadlineMs = 0;  // MonotonicMs() scale; 0: none
};

// What an asynchronous lookup brings to the miss path: its completion, and
// the records the path may need, allocated before any lock is taken.
struct AsyncRequest {
  DNSResolverDone done;
  void* context;
  AsyncWait* wait = nullptr;
  ResolveJob* job = nullptr;
  bool countedHit = false;  // the probe answered, and counted it (CountAsyncHit)
  bool again = false;       // a lookup started again (already counted)
};

class Engine {
 public:
  // A usable engine for `owner`, registered for the fork handlers; null when
  // any part cannot be made, with nothing kept.
  static Engine* Create(DNSResolver* owner);
  // Destroys every record, cached or in progress, the tables and the locks,
  // and leaves the fork registry. REQUIRES: no call in flight.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The cached path, written once for both interfaces (Lookup.h). `Answer`
  // says what a record of the key's kind answers and where a lookup writes
  // it (Answer::Out): FirstAddress or EveryAddress (Answers.h).
  // With `async`, a lookup that would wait (a join or a lead) returns
  // kPending instead, and its completion is called later on a worker.
  template <class Answer>
  int32_t LookupCached(const char* name, typename Answer::Out out, AsyncRequest* async = nullptr);
  // Lookup's cached path, out of line (the entry checks for an engine and
  // jumps here, so nothing of the path is set up for the direct branch).
  [[gnu::noinline]] int32_t LookupFirst(const char* name, sockaddr_in* address);
  // DNSResolver::TimeToLive of the record of `key`.
  int32_t TimeToLive(const NameKey& key) DNSR_EXCLUDES(fCacheLock);
  // A lookup without the cache, through the owner's source, as
  // ResolveFirst and ResolveAll (Sources.h) report it (DnsSource.cpp).
  int32_t ResolveFirstDirect(const char* name, uint32_t* address);
  int32_t ResolveAllDirect(const char* name, int family, HostAddressList* list);

  // Evicts the least recently used records until the cache fits the
  // owner's limit.
  void FitLimit() DNSR_EXCLUDES(fCacheLock);
  // Drops every record of `name`, of every kind; Flush drops every record.
  void Forget(const char* name) DNSR_EXCLUDES(fCacheLock);
  void Flush() DNSR_EXCLUDES(fCacheLock);
  // The counters since Create, and the number of records cached now.
  DNSResolverStatistics Statistics() const DNSR_EXCLUDES(fCacheLock);
  // The calling thread's count of stale answers, over every engine; and
  // one more there alone (a completion handed a stale answer counted by
  // its lead on another thread).
  static uint64_t StaleAnswersOnThisThread();
  static void CountStaleAnswerOnThisThread();
  // Derives the hit-age limits from `policy` (see fAnswerHitAge).
  void HitAges(const DNSResolverExpiry& policy);
  // Applies a change of the owner's resolution limit to the resolutions
  // waiting.
  void ResolutionLimitChanged() { fGate->Admit(); }

  // A joiner's internal outcome when its lead gave up waiting for a slot:
  // the joiner starts its lookup again (and may lead). Never returned.
  static constexpr int32_t kLeadAgain = INT32_MIN + 0x100;
  // LookupCached's outcome for an asynchronous lookup that is now pending.
  static constexpr int32_t kPending = INT32_MIN + 0x101;

  // --- Asynchronous lookups (AsyncLookup.cpp).

  // LookupAsync's cached (or, with useCache false, direct) path: 0, with
  // `done` called once, now or later. REQUIRES: valid arguments.
  // `again`: a pending lookup started again, already counted.
  void LookupAsync(const char* name, int family, bool useCache, DNSResolverDone done, void* context,
                   bool again = false);
  // LookupAsync's cached path (Lookup.h, inlined into the entry point):
  // `done` is called now, or later when the lookup is left pending.
  void LookupAsyncCached(const char* name, int family, DNSResolverDone done, void* context,
                         bool again);
  // Counts one accepted LookupAsync call that was not a hit of the probe
  // (those count as CountAsyncHit).
  void CountAsyncLookup();
  // The addresses a first pass of an asynchronous lookup has room for, on
  // the caller's stack.
  static constexpr int32_t kAsyncRoom = 8;
  // After a first pass that left `async` pending (kPending) or found an
  // answer larger than kAsyncRoom (0): counts the lookup and, for the
  // latter, copies the whole answer out and completes it.
  void ContinueAsync(const char* name, int family, AsyncRequest* async, int32_t result,
                     int32_t count);
  // Frees what a pass reserved and did not use (nothing, after a hit).
  static void Release(AsyncRequest* async) {
    if (async->wait != nullptr || async->job != nullptr) [[unlikely]]
      ReleaseReserved(async);
  }
  static void ReleaseReserved(AsyncRequest* async);
  // Whether this build can resolve through the DNS servers (c-ares).
#ifdef DNSRESOLVER_HAVE_CARES
  static constexpr bool kHaveDnsServers = true;
#else
  static constexpr bool kHaveDnsServers = false;
#endif
  // Starts the DNS-server channel unless it runs: 0, or kNoMemory when it
  // cannot be started (nothing kept). Any thread (DnsSource.cpp).
  int32_t StartDnsServers() DNSR_EXCLUDES(fChannelMutex);
  // Uninit's first step: waits until no resolution runs and every pending
  // completion has been called, then ends the workers and the timer.
  // REQUIRES: no call in flight but those made by completions.
  void Drain();
  // The pool's threads now, for tests and benchmarks.
  int32_t WorkerThreads() { return fPool->Threads(); }

 private:
  friend class ::DNSResolverPeer;  // test-only consistency checks
  friend class ForkRegistry;

  explicit Engine(DNSResolver* owner);
  // Makes the tables, the heap's first slot and the locks (true), or fails
  // leaving the rest for the destructor.
  bool Make() DNSR_NO_THREAD_SAFETY_ANALYSIS;
  // Makes the three locks and the slot gate; false (with none kept) when
  // one cannot be made.
  bool MakeLocks() DNSR_NO_THREAD_SAFETY_ANALYSIS;
  bool MakeGate();

  // --- The probe and the miss path (Lookup.h, Lookup.cpp), in the order a
  // lookup takes them. The miss path's steps are out of line, off the hit
  // path.

  // The record of `key` as a lookup sees it: stamped as used, its outcome in
  // *result and, when it is past its plain age, its judgement in *expired
  // (left as it was otherwise); null when none is cached.
  const CacheRecord* FindStamped(const NameKey& key, int32_t* result, Expired* expired)
      DNSR_REQUIRES_SHARED(fCacheLock);
  // Judges `record`, found past its plain age at `now`, by the whole policy.
  [[gnu::noinline]] Expired JudgeExpired(const CacheRecord* record, int64_t now) const
      DNSR_REQUIRES_SHARED(fCacheLock);
  // The age up to which a hit on a record with this outcome is plain.
  int64_t PlainAge(int32_t result) const {
    const std::atomic<int64_t>& age = result == 0           ? fAnswerHitAge
                                      : result == TRY_AGAIN ? fTryAgainHitAge
                                                            : fFailureHitAge;
    // Relaxed: each limit is one setting of its own.
    return age.load(std::memory_order_relaxed);
  }
  // The plain age of an answer with a TTL of its own.
  int64_t TtlPlainAge(int64_t plainAge, uint32_t ttl) const;
  // Counts one hit, in the calling thread's stripe; and one answer served
  // past maxAge.
  void CountHit();
  void CountAsyncHit();
  void CountStaleAnswer();
  // The miss path's second look, made while no in-progress record for `key`
  // is listed: true, with the outcome in *result (and the answer written on
  // success), when the cached record answers the lookup. False when nothing
  // is cached, or when the record must be refreshed (then *expired says so).
  template <class Answer>
  [[gnu::noinline]] bool FindCached(const NameKey& key, typename Answer::Out out, int32_t* result,
                                    Expired* expired) DNSR_REQUIRES(fInProgressLock)
      DNSR_EXCLUDES(fCacheLock);
  // Makes and lists the in-progress record of a resolution of `key` that the
  // caller is to lead (a refresh when `refresh`), with `wait` (or null) as
  // its first asynchronous waiter: 0 with *listed set, or kNoMemory or
  // kNoMoreSems with nothing listed.
  int32_t ListLead(const NameKey& key, bool refresh, InProgressItem** listed,
                   AsyncWait* wait = nullptr) DNSR_REQUIRES(fInProgressLock);
  // Resolves the name of the listed `item` with no lock held, publishes the
  // outcome and hands it on; `expired` is the record it refreshes, or null.
  // On a worker (`onWorker`) its slot was taken when it was scheduled.
  template <class Answer>
  [[gnu::noinline]] int32_t Lead(const NameKey& key, InProgressItem* item, typename Answer::Out out,
                                 const Expired* expired, bool onWorker = false)
      DNSR_EXCLUDES(fFinishLock, fInProgressLock, fCacheLock);
  // The lead's end, once the resolution has given `result` (`resolved`,
  // with `ttl` from the DNS servers): gives back its slot, publishes the
  // outcome, hands it on and finishes `item`. Also called on the DNS-server
  // channel's thread for a query handed to it.
  template <class Answer>
  [[gnu::noinline]] int32_t Conclude(const NameKey& key, InProgressItem* item,
                                     typename Answer::Out out, const Expired* expired,
                                     int32_t result, const typename Answer::Resolved& resolved,
                                     uint32_t ttl)
      DNSR_EXCLUDES(fFinishLock, fInProgressLock, fCacheLock);
  // A joiner's wait, counted in on `item`: the lead's outcome, or kTimedOut.
  template <class Answer>
  [[gnu::noinline]] int32_t Join(InProgressItem* item, typename Answer::Out out)
      DNSR_EXCLUDES(fFinishLock);
  // True when the outcome may be read (the caller then checks out), false
  // when the wait limit ran out first (the joiner has counted itself out).
  bool AwaitOutcome(InProgressItem* item) DNSR_EXCLUDES(fFinishLock);
  // Whether `record` (or null) still holds the answer the probe judged.
  template <class Answer>
  bool HoldsOldAnswer(const CacheRecord* record, const Expired& expired) const
      DNSR_REQUIRES_SHARED(fCacheLock);
  // A lookup that found its expired record being refreshed: serves the old
  // answer (true) when it is carried or the record still holds it.
  template <class Answer>
  bool ServeOld(const NameKey& key, typename Answer::Out out, const Expired& expired)
      DNSR_EXCLUDES(fCacheLock);
  // A refresh that failed transiently (`failure`) or could not start: the
  // old answer when it is still servable (the record then pauses retries),
  // else `failure`. With `item`, also sets the joiners' outcome.
  template <class Answer>
  [[gnu::noinline]] int32_t FallBack(const NameKey& key, typename Answer::Out out,
                                     const Expired& expired, int32_t failure, InProgressItem* item)
      DNSR_EXCLUDES(fCacheLock);
  // Caches an outcome; a refresh replaces the outcome of `refreshed`, the
  // name's record, if it is still cached.
  template <class Answer>
  [[gnu::noinline]] void Publish(const NameKey& key, int32_t result,
                                 const typename Answer::Resolved& resolved,
                                 const Expired* refreshed, uint32_t ttl = CacheRecord::kNoTtl)
      DNSR_EXCLUDES(fCacheLock);
  // Lists `record`, made for `key`, as a new cache record (evicting to make
  // room), or destroys it when no heap slot can be had.
  void InsertRecord(const NameKey& key, CacheRecord* record) DNSR_EXCLUDES(fCacheLock);
  // The lead's hand-off: unlists `item`, marks it done, wakes its joiners
  // and hands its asynchronous waiters to the completer.
  void Finish(InProgressItem* item) DNSR_EXCLUDES(fFinishLock, fInProgressLock);

  // --- The asynchronous side of the miss path (AsyncLookup.cpp).

  // Allocates a pending lookup's wait, and a lead's job: false without
  // memory.
  static bool Reserve(AsyncRequest* async);
  static bool ReserveJob(AsyncRequest* async);
  // Adds `wait` to the deadline list when the wait limit is set, and
  // returns its deadline (0 for none), for ArmDeadline once the lock is
  // released.
  int64_t AddDeadline(AsyncWait* wait) DNSR_REQUIRES(fFinishLock);
  void ArmDeadline(int64_t deadlineMs);
  // A pending join: `async`'s wait on `item`. Called with the finish lock held.
  int64_t Attach(InProgressItem* item, AsyncRequest* async) DNSR_REQUIRES(fFinishLock);
  // Hands the listed `item`, led by an asynchronous lookup (whose wait on
  // it is `leadWait`) or a refresh ahead (null), to a worker with `job`;
  // `refreshed` is the record it refreshes.
  void Launch(InProgressItem* item, ResolveJob* job, AsyncWait* leadWait, const Expired* refreshed,
              bool ahead) DNSR_EXCLUDES(fFinishLock, fInProgressLock, fCacheLock);
  // Runs a job on a worker.
  static void RunJob(PoolTask* task);
  // A job (of a record, or a direct lookup's) through the DNS servers: its
  // query handed to the channel by whoever admits it, and its answer, on
  // the channel's thread. From the first to the second the job is outside
  // work of the pool, so that Drain waits for it. A query the channel
  // refuses ends on a worker as TRY_AGAIN (RefusedDns, for a job whose
  // task and query are its `task` and `query`).
  static void StartDnsJob(PoolTask* task);
  static void OnDnsJobAnswer(DnsQuery* query, int32_t result, const HostAddressList& list,
                             int32_t seconds);
  static void StartDnsDirect(PoolTask* task);
  static void OnDnsDirectAnswer(DnsQuery* query, int32_t result, const HostAddressList& list,
                                int32_t seconds);
  template <class Job>
  static void RefusedDns(PoolTask* task);
  // Counts `task` in as outside work and hands its `query` to the channel;
  // a refused one goes to a worker (or runs here) as `refused`.
  void SubmitDnsJob(PoolTask* task, DnsQuery* query, void (*refused)(PoolTask* task));
  // Whether lookups starting now resolve through the DNS servers.
  bool ViaDnsServers() const {
    return kHaveDnsServers && fOwner.Source() == DNSResolver::kDNSServers;
  }
  // Hands `query` to the channel (started if need be): false when it
  // cannot be had or refuses the query.
  bool SubmitToDnsServers(DnsQuery* query) DNSR_EXCLUDES(fChannelMutex);
  // Sends `task` to a worker with its slot taken (the gate's handoff, and
  // the way of a task admitted at once); runs it here when no worker can
  // be had.
  static void Admitted(void* engine, PoolTask* task);
  // Takes a slot for `task`, or queues it at the gate (counted in queued).
  void Schedule(SlotGate::Waiter* place, PoolTask* task);
  // A hit's refresh ahead of expiry: one background resolution of `key`
  // unless one is under way.
  [[gnu::noinline]] void RefreshAhead(const NameKey& key, const Expired& expired)
      DNSR_EXCLUDES(fFinishLock, fInProgressLock, fCacheLock);
  // Takes every asynchronous waiter off `item` (and off the deadline list).
  AsyncWait* TakeWaits(InProgressItem* item) DNSR_REQUIRES(fFinishLock);
  // Calls the completions of `waits` with `item`'s outcome and frees them.
  void Deliver(InProgressItem* item, AsyncWait* waits) DNSR_EXCLUDES(fFinishLock);
  // Has the completer call Deliver(item, waits) and check out of `item`:
  // false when it (or memory for the task) cannot be had.
  bool HandOver(InProgressItem* item, AsyncWait* waits);
  static void RunDelivery(PoolTask* task);
  // The timer's expiry: completes every wait past its deadline with
  // kTimedOut and returns the next deadline.
  static int64_t ExpireDeadlines(void* engine);
  void RemoveDeadline(AsyncWait* wait) DNSR_REQUIRES(fFinishLock);
  // The channel for a resolution through the DNS servers, started on first
  // use (a forked child's first one included): null when it cannot be.
  DnsChannel* DnsServers() DNSR_EXCLUDES(fChannelMutex);
  // Resolves `key` as the owner's source says, with no lock held.
  // *ttl: the answer's TTL from the DNS servers (kNoTtl for none, as for
  // a failure or a hosts-file answer), left as it is with the system
  // resolver.
  template <class Answer>
  int32_t Resolve(const NameKey& key, typename Answer::Out out, typename Answer::Resolved* resolved,
                  uint32_t* ttl);
  // The DNS-server resolutions of each answer type (DnsSource.cpp).
  int32_t ResolveFirstViaDns(const NameKey& key, uint32_t* address, uint32_t* ttl);
  int32_t ResolveAllViaDns(const NameKey& key, int family, HostAddressList* list, uint32_t* ttl);
  // A channel's answer (DnsQueryDone's arguments) as Lookup's answer type
  // takes it: the first IPv4 address, NO_DATA without one, and TRY_AGAIN
  // for a shortage (Lookup reports no kNoMemory). The address is written
  // on success only.
  static int32_t FirstOfDnsAnswer(int32_t result, const HostAddressList& list, uint32_t* address);
  // Its TTL as a record keeps it: kNoTtl for a failure or a hosts-file answer.
  static uint32_t TtlOfDnsAnswer(int32_t result, int32_t seconds) {
    return result == 0 && seconds >= 0 ? static_cast<uint32_t>(seconds) : CacheRecord::kNoTtl;
  }
  // Drops the cached record of `key` (of its kind only).
  void DropRecord(const NameKey& key) DNSR_EXCLUDES(fCacheLock);
  // Stops the channel (Uninit, after the pools are quiet).
  void StopDnsServers() DNSR_EXCLUDES(fChannelMutex);

  // Frees `item`'s asynchronous waits without completing them (a record
  // destroyed with the engine, or orphaned in a forked child).
  static void FreeWaits(InProgressItem* item);
  // Makes the pool and the timer (with the locks, and anew in a forked child).
  bool MakeBackground();

  // --- Dropping records (Engine.cpp).

  // Unlinks `record` from the table (and from the heap unless `inHeap` is
  // false) and puts it on the front of *chain, through its bucket link, for
  // DestroyChain once the lock is released.
  void Unlink(CacheRecord* record, bool inHeap, CacheRecord** chain) DNSR_REQUIRES(fCacheLock);
  // Unlinks a record with the oldest stamp onto *chain and counts an
  // eviction. REQUIRES: the cache not empty.
  void EvictOldest(CacheRecord** chain) DNSR_REQUIRES(fCacheLock);
  // Destroys a chain made by Unlink. No lock needed: the records are in no
  // index.
  static void DestroyChain(CacheRecord* chain);

  // Locks, in order (a lock is only taken after those above it); no lock is
  // held during a resolution or while waiting on a record. Made by Create,
  // replaced in a forked child (ForkRegistry).
  //   fFinishLock      guards the wait count and done flag of every
  //                    in-progress record, and covers a joiner's search and
  //                    its count-in
  //   fInProgressLock  guards fInProgressTable
  //   fCacheLock       many readers or one writer; guards the cache. Its
  //                    shared side nests inside fInProgressLock for a miss's
  //                    second look; otherwise it is held alone.
  MReaderSWriter* fCacheLock = nullptr;
  SReaderSWriter* fInProgressLock DNSR_ACQUIRED_BEFORE(fCacheLock) = nullptr;
  SReaderSWriter* fFinishLock DNSR_ACQUIRED_BEFORE(fInProgressLock) = nullptr;
  // The resolutions running and waiting under the owner's limit. Its mutex
  // is a leaf, taken by a lead with no other lock held (SlotGate.h). Made
  // and replaced with the locks.
  SlotGate* fGate = nullptr;
  // The workers of asynchronous lookups and refreshes ahead (resolutions),
  // the completer (one thread that calls every completion), and the
  // deadline timer; their mutexes are leaves too. Made and replaced with
  // the locks.
  WorkerPool* fPool = nullptr;
  WorkerPool* fCompleter = nullptr;
  // The DNS-server channel, made and started on first use; abandoned (not
  // freed) in a forked child, whose next DNS-source lookup makes a new one.
  // fChannelMutex, a leaf, guards making, starting and stopping it; a
  // started channel is used without it.
  Mutex fChannelMutex;
  std::atomic<DnsChannel*> fChannel{nullptr};
  DeadlineTimer* fTimer = nullptr;
  // The asynchronous waits with a deadline, earliest first.
  AsyncWait* fEarliest DNSR_GUARDED_BY(fFinishLock) = nullptr;
  AsyncWait* fLatest DNSR_GUARDED_BY(fFinishLock) = nullptr;

  // The cache: every record is in both or in neither, and the engine owns
  // them (the destructor destroys the records the heap lists).
  HostTable fHostTable DNSR_GUARDED_BY(fCacheLock);
  AgeHeap fAgeHeap DNSR_GUARDED_BY(fCacheLock);
  // The age up to which a hit on an answer / a cached failure is plain:
  // maxAge / failureMaxAge, or INT64_MAX where that is 0; for a remembered
  // TRY_AGAIN, tryAgainMaxAge or INT64_MIN where that is 0 (always judged,
  // and expired). One compare on every hit; a record past it is judged by
  // the whole policy (JudgeExpired). Relaxed: each is one setting.
  std::atomic<int64_t> fAnswerHitAge{INT64_MAX};
  std::atomic<int64_t> fFailureHitAge{INT64_MAX};
  std::atomic<int64_t> fTryAgainHitAge{INT64_MIN};
  // How far before its TTL a hit judges an answer that has one:
  // refreshAhead + 1 when a refresh ahead is set, else 0.
  std::atomic<int64_t> fTtlLead{0};
  DNSResolver& fOwner;  // its settings: limit, wait limit, policy

  // The in-progress records by name.
  InProgressTable fInProgressTable DNSR_GUARDED_BY(fInProgressLock);

  // Links in the registry of live engines; guarded by the registry's mutex.
  Engine* fForkPrev = nullptr;
  Engine* fForkNext = nullptr;

  // Statistics. Hits are counted in per-thread-slot stripes, each on lines
  // of its own, so the hit path writes no line shared between threads; the
  // other counters change only on slow paths, under the locks named. Every
  // access is relaxed: a counter is a tally that orders nothing else, and
  // Statistics() is exact only when no call is in flight, when whatever told
  // the caller so orders every increment before its reads.
  static constexpr int kHitStripes = 32;
  struct alignas(kCacheLinePad) HitStripe {
    std::atomic<uint64_t> fHits{0};
    // An asynchronous hit is one count here, in both hits and asyncLookups,
    // so that it costs one increment as a blocking hit does.
    std::atomic<uint64_t> fAsyncHits{0};
    std::atomic<uint64_t> fAsyncLookups{0};  // the other accepted LookupAsync calls
  };
  HitStripe fHitStripes[kHitStripes];
  std::atomic<uint64_t> fLeads{0};           // under fInProgressLock
  std::atomic<uint64_t> fJoins{0};           // under fFinishLock
  std::atomic<uint64_t> fTimeouts{0};        // under fFinishLock, or by a lead
  std::atomic<uint64_t> fQueued{0};          // by a lead, with no lock
  std::atomic<uint64_t> fFailuresCached{0};  // under fCacheLock (exclusive)
  std::atomic<uint64_t> fEvictions{0};       // under fCacheLock (exclusive)
  std::atomic<uint64_t> fRefreshes{0};       // under fInProgressLock
  std::atomic<uint64_t> fStaleAnswers{0};    // with no lock (a slow path)
  std::atomic<uint64_t> fRefreshesAhead{0};  // under fInProgressLock
};

}  // namespace dnsresolver

#endif  // DNSRESOLVER_SRC_ENGINE_ENGINE_H_
