/*
 * Forwards the public resolver calls to an Engine that exists between Init and Uninit, and answers
 * them without one at other times. With an engine, a cached lookup goes to its cache path and an
 * uncached one to its direct path; with none, both end at the system resolver. Limits and the
 * chosen source live in atomic fields of the resolver, so they can be set before Init and outlast
 * an Uninit. Setters store the value first and then, where the engine must react, notify it.
 */
#include "DNSResolver.h"

#include <netdb.h>

#include <new>

#include "Answers.h"
#include "Engine.h"
#include "Lookup.h"
#include "Sources.h"
#include "SupportDefs.h"

// The public header spells the library's codes without the platform's names.
static_assert(DNSResolver::kNoMemory == B_NO_MEMORY && DNSResolver::kNoMoreSems == B_NO_MORE_SEMS &&
                  DNSResolver::kBadValue == B_BAD_VALUE && DNSResolver::kTimedOut == B_TIMED_OUT,
              "the public result codes must keep the library's values");

static_assert(static_cast<size_t>(DNSResolver::kMaxNameLength) == kMaxHostNameLength,
              "the public name limit must be the platform's");

using dnsresolver::Engine;
using dnsresolver::Overlong;

namespace {

// Limits below their floor count as the floor.
int32_t AtLeast(int32_t value, int32_t floor) { return value > floor ? value : floor; }

// Without the cache: through the engine's source when there is one, else
// through the system resolver.
int32_t LookupDirect(Engine* engine, const char* name, sockaddr_in* address) {
  if (Overlong(name)) [[unlikely]]
    return HOST_NOT_FOUND;
  // The answer lands in a local first, so a failed lookup leaves the caller's address untouched.
  // On success only sin_addr is written; family and port stay as the caller set them.
  uint32_t resolved = 0;
  const int32_t result = engine != nullptr ? engine->ResolveFirstDirect(name, &resolved)
                                           : dnsresolver::ResolveFirst(name, &resolved);
  if (result == 0) address->sin_addr.s_addr = resolved;
  return result;
}

int32_t LookupAllDirect(Engine* engine, const char* name, int family, sockaddr_storage* addresses,
                        int32_t capacity, int32_t* count) {
  if (Overlong(name)) [[unlikely]]
    return HOST_NOT_FOUND;
  HostAddressList list{};
  const int32_t result = engine != nullptr ? engine->ResolveAllDirect(name, family, &list)
                                           : dnsresolver::ResolveAll(name, family, &list);
  // A failed lookup writes neither the addresses nor the count.
  if (result == 0) dnsresolver::WriteAll(list.addresses, list.count, addresses, capacity, count);
  return result;
}

}  // namespace

// Creates no engine, so lookups made before Init bypass the cache. A cacheSize of 0 or -5 is
// stored as 1.
DNSResolver::DNSResolver(int32_t cacheSize)
    : fEngine(nullptr),
      fCacheSize(AtLeast(cacheSize, 1)),
      fWaitLimit(0),
      fResolutionLimit(0),
      fMaxAge(0),
      fFailureMaxAge(0),
      fMaxStale(0),
      fTryAgainMaxAge(0),
      fRefreshAhead(0),
      fMinAge(0),
      fSource(kSystemResolver) {}

// Takes over only the cache size. The other settings start at their defaults and the copy has no
// engine until its own Init, so two resolvers never delete the same one.
DNSResolver::DNSResolver(DNSResolver& other) : DNSResolver(other.CacheSize()) {}

// Changes nothing: the target keeps its own engine and settings.
DNSResolver& DNSResolver::operator=(DNSResolver& /*other*/) { return *this; }

DNSResolver::~DNSResolver() { Uninit(); }

// A repeated call keeps the existing engine and its cache. False means no engine is held, and
// lookups still work uncached.
bool DNSResolver::Init() {
  if (fEngine == nullptr) fEngine = Engine::Create(this);
  if (fEngine != nullptr && Source() == kDNSServers && fEngine->StartDnsServers() != 0) {
    // The chosen source cannot be started: nothing is kept.
    Uninit();
  }
  return fEngine != nullptr;
}

int32_t DNSResolver::Source(int32_t source) {
  if (source != kSystemResolver && source != kDNSServers) return kBadValue;
  if (source == kDNSServers && !Engine::kHaveDnsServers) return kBadValue;
  // The servers are started before the choice is stored, so a failed start returns its error and
  // leaves the previous source in force. With no engine yet, the start is left to Init.
  if (source == kDNSServers && fEngine != nullptr) {
    const int32_t started = fEngine->StartDnsServers();
    if (started != 0) return started;
  }
  fSource.store(source, std::memory_order_relaxed);
  return 0;
}

void DNSResolver::Uninit() {
  if (fEngine == nullptr) return;
  // Completions called meanwhile may still use this resolver.
  fEngine->Drain();
  // The pointer stays set until draining ends, because completions may call back into this
  // resolver. Clearing it afterwards makes a second Uninit, or the destructor after one, a no-op
  // and lets Init build a new engine.
  delete fEngine;
  fEngine = nullptr;
}

void DNSResolver::CacheSize(int32_t cacheSize) {
  fCacheSize.store(AtLeast(cacheSize, 1), std::memory_order_relaxed);
  // FitLimit is passed no size, so the new one has to be stored before this call.
  if (fEngine != nullptr) fEngine->FitLimit();
}

void DNSResolver::WaitLimit(int32_t milliseconds) {
  fWaitLimit.store(AtLeast(milliseconds, 0), std::memory_order_relaxed);
}

void DNSResolver::ResolutionLimit(int32_t limit) {
  fResolutionLimit.store(AtLeast(limit, 0), std::memory_order_relaxed);
  if (fEngine != nullptr) fEngine->ResolutionLimitChanged();
}

int32_t DNSResolver::Lookup(const char* name, sockaddr_in* address, bool useCache) {
  return useCache ? LookupUseCache(name, address) : LookupDirect(fEngine, name, address);
}

int32_t DNSResolver::LookupUseCache(const char* name, sockaddr_in* address) {
  // Without an engine the system resolver answers, even if kDNSServers was chosen.
  if (fEngine == nullptr) return LookupDirect(nullptr, name, address);
  return fEngine->LookupFirst(name, address);
}

// The cached path is inlined here rather than called, so that a hit reads
// the caller's arguments from registers.
int32_t DNSResolver::LookupAll(const char* name, int family, sockaddr_storage* addresses,
                               int32_t capacity, int32_t* count, bool useCache) {
  // Rejected before anything is written, so count keeps its old value on kBadValue.
  if (capacity < 1 || addresses == nullptr || count == nullptr ||
      (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC)) [[unlikely]] {
    return kBadValue;
  }
  if (!useCache || fEngine == nullptr) [[unlikely]] {
    return LookupAllDirect(fEngine, name, family, addresses, capacity, count);
  }
  return fEngine->LookupCached<dnsresolver::EveryAddress>(
      name, dnsresolver::AllRequest{family, addresses, capacity, count});
}

// On kBadValue, done is not called. A failed lookup is not reported by the return value, which is
// 0 once the arguments pass.
int32_t DNSResolver::LookupAsync(const char* name, int family, bool useCache, DNSResolverDone done,
                                 void* context) {
  if (name == nullptr || done == nullptr ||
      (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC)) [[unlikely]] {
    return kBadValue;
  }
  if (fEngine == nullptr) {
    // Not initialised: resolved here, as Lookup does.
    HostAddressList list{};
    int32_t result = Overlong(name) ? HOST_NOT_FOUND : dnsresolver::ResolveAll(name, family, &list);
    sockaddr_storage* all = nullptr;
    if (result == 0) {
      // Sized to the exact number of addresses found, so WriteAll has room for all of them. The
      // nothrow form turns a failed allocation into kNoMemory for done instead of an exception.
      all = new (std::nothrow) sockaddr_storage[static_cast<size_t>(list.count)];
      if (all != nullptr) {
        int32_t count = 0;
        dnsresolver::WriteAll(list.addresses, list.count, all, list.count, &count);
      } else {
        result = kNoMemory;
      }
    }
    // Runs on the caller's thread before LookupAsync returns. The array is freed right after, so
    // done must copy what it wants to keep; on failure it gets null and 0.
    done(context, result, all, result == 0 ? list.count : 0);
    delete[] all;
    return 0;
  }
  if (!useCache) [[unlikely]] {
    fEngine->LookupAsync(name, family, false, done, context);
    return 0;
  }
  // Inlined here, as LookupAll's path is, so that a hit is answered
  // without another call.
  fEngine->LookupAsyncCached(name, family, done, context, false);
  return 0;
}

int32_t DNSResolver::TimeToLive(const char* name) const {
  if (name == nullptr) return kBadValue;
  if (fEngine == nullptr || Overlong(name)) return kNotCached;
  return fEngine->TimeToLive(dnsresolver::NameKey(name, dnsresolver::kKindFirstV4));
}

int32_t DNSResolver::TimeToLive(const char* name, int family) const {
  // Arguments are checked first, so an unsupported family gives kBadValue even before Init, while
  // an overlong name counts as not cached.
  if (name == nullptr || (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC)) {
    return kBadValue;
  }
  if (fEngine == nullptr || Overlong(name)) return kNotCached;
  return fEngine->TimeToLive(dnsresolver::NameKey(name, dnsresolver::KindOfFamily(family)));
}

DNSResolverStatistics DNSResolver::Statistics() const {
  return fEngine != nullptr ? fEngine->Statistics() : DNSResolverStatistics{};
}

uint64_t DNSResolver::StaleAnswersOnThisThread() { return Engine::StaleAnswersOnThisThread(); }

// Each field is its own atomic: a lookup that reads while the policy changes
// may combine old and new fields, and acts on limits that were each set.
void DNSResolver::Expiry(const DNSResolverExpiry& expiry) {
  // Clamped once, so the fields and the engine get the same values: a maxAge of -5 becomes 0 in
  // both. The initialisers are positional and must follow the member order of DNSResolverExpiry.
  const DNSResolverExpiry stored{AtLeast(expiry.maxAge, 0),       AtLeast(expiry.failureMaxAge, 0),
                                 AtLeast(expiry.maxStale, 0),     AtLeast(expiry.tryAgainMaxAge, 0),
                                 AtLeast(expiry.refreshAhead, 0), AtLeast(expiry.minAge, 0)};
  fMaxAge.store(stored.maxAge, std::memory_order_relaxed);
  fFailureMaxAge.store(stored.failureMaxAge, std::memory_order_relaxed);
  fMaxStale.store(stored.maxStale, std::memory_order_relaxed);
  fTryAgainMaxAge.store(stored.tryAgainMaxAge, std::memory_order_relaxed);
  fRefreshAhead.store(stored.refreshAhead, std::memory_order_relaxed);
  fMinAge.store(stored.minAge, std::memory_order_relaxed);
  if (fEngine != nullptr) fEngine->HitAges(stored);
}

// The fields are loaded one by one, so a concurrent change can yield a mix of old and new limits.
DNSResolverExpiry DNSResolver::Expiry() const {
  DNSResolverExpiry expiry;
  expiry.maxAge = fMaxAge.load(std::memory_order_relaxed);
  expiry.failureMaxAge = fFailureMaxAge.load(std::memory_order_relaxed);
  expiry.maxStale = fMaxStale.load(std::memory_order_relaxed);
  expiry.tryAgainMaxAge = fTryAgainMaxAge.load(std::memory_order_relaxed);
  expiry.refreshAhead = fRefreshAhead.load(std::memory_order_relaxed);
  expiry.minAge = fMinAge.load(std::memory_order_relaxed);
  return expiry;
}

void DNSResolver::Forget(const char* name) {
  if (fEngine != nullptr && name != nullptr) fEngine->Forget(name);
}

void DNSResolver::Flush() {
  if (fEngine != nullptr) fEngine->Flush();
}

// Returns string literals, which the caller must not free. Codes without a case, such as
// B_BAD_SEM_ID, give UNKNOWN.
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
    case DNSResolver::kNoMemory:
      return "B_NO_MEMORY";
    case DNSResolver::kNoMoreSems:
      return "B_NO_MORE_SEMS";
    case DNSResolver::kTimedOut:
      return "B_TIMED_OUT";
    case DNSResolver::kBadValue:
      return "B_BAD_VALUE";
    default:
      return "UNKNOWN";
  }
}
