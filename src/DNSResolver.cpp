#include "DNSResolver.h"

#include <netdb.h>

#include <cstring>
#include <new>

#include "HostInfoItem.h"
#include "HostInfoList.h"
#include "HostNameList.h"
#include "HostResolver.h"
#include "InProgressItem.h"
#include "InProgressList.h"
#include "ReaderWriter.h"
#include "TestHooks.h"

namespace {

int32 ClampCacheSize(int32 cacheSize) { return cacheSize > 0 ? cacheSize : 1; }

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

}  // namespace

DNSResolver::DNSResolver(int32 cacheSize)
    : fCacheLock(nullptr),
      fInProgressLock(nullptr),
      fFinishLock(nullptr),
      fInProgressList(nullptr),
      fHostNameList(nullptr),
      fHostInfoList(nullptr),
      fCacheSize(ClampCacheSize(cacheSize)),
      fInitOK(false),
      fHitStripes(),
      fLeads(0),
      fJoins(0),
      fFailuresCached(0),
      fEvictions(0) {}

DNSResolver::DNSResolver(DNSResolver& other) : DNSResolver(other.CacheSize()) {}

DNSResolver& DNSResolver::operator=(DNSResolver& /*other*/) { return *this; }

DNSResolver::~DNSResolver() { Uninit(); }

bool DNSResolver::Init() {
  if (fInitOK) return true;
  // Created in this order; on any failure everything made so far is
  // destroyed in reverse order, including a lock whose InitLock failed.
  fInProgressList = new (std::nothrow) InProgressList();
  if (fInProgressList != nullptr) fHostNameList = new (std::nothrow) HostNameList(4);
  if (fHostNameList != nullptr) fHostInfoList = new (std::nothrow) HostInfoList();
  bool ok = fHostInfoList != nullptr;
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
  if (!ok) {
    delete fFinishLock;
    delete fInProgressLock;
    delete fCacheLock;
    delete fHostInfoList;
    delete fHostNameList;
    delete fInProgressList;
    fFinishLock = nullptr;
    fInProgressLock = nullptr;
    fCacheLock = nullptr;
    fHostInfoList = nullptr;
    fHostNameList = nullptr;
    fInProgressList = nullptr;
    return false;
  }
  for (HitStripe& stripe : fHitStripes) stripe.fHits.store(0, std::memory_order_relaxed);
  fLeads.store(0, std::memory_order_relaxed);
  fJoins.store(0, std::memory_order_relaxed);
  fFailuresCached.store(0, std::memory_order_relaxed);
  fEvictions.store(0, std::memory_order_relaxed);
  fInitOK = true;
  return true;
}

void DNSResolver::Uninit() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  if (!fInitOK) return;
  // No call is in flight (the caller's promise), so nothing is locked here.
  delete fHostInfoList;  // destroys every cache record
  delete fHostNameList;
  delete fInProgressList;  // destroys any record still listed
  delete fCacheLock;
  delete fInProgressLock;
  delete fFinishLock;
  fHostInfoList = nullptr;
  fHostNameList = nullptr;
  fInProgressList = nullptr;
  fCacheLock = nullptr;
  fInProgressLock = nullptr;
  fFinishLock = nullptr;
  fInitOK = false;
}

void DNSResolver::CacheSize(int32 cacheSize) {
  fCacheSize.store(ClampCacheSize(cacheSize), std::memory_order_relaxed);
  if (!fInitOK) return;
  fCacheLock->WriteLock();
  fHostInfoList->Sort();
  while (!fHostInfoList->IsEmpty() &&
         fHostInfoList->CountItems() > fCacheSize.load(std::memory_order_relaxed)) {
    EvictOldestLocked();
  }
  fCacheLock->WriteUnlock();
}

void DNSResolver::EvictOldestLocked() {
  int32 last = fHostInfoList->CountItems() - 1;
  HostInfoItem* oldest = fHostInfoList->HostAt(last);
  fHostInfoList->RemoveItem(last);
  // Removal keeps the other slots in order, so the name index stays sorted.
  fHostNameList->RemoveItem(oldest);
  if (oldest != nullptr) {
    delete oldest;
    fEvictions.fetch_add(1, std::memory_order_relaxed);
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
  return LookupDirect(name, address);
}

DNSResolverStatistics DNSResolver::Statistics() const {
  DNSResolverStatistics stats{};
  if (!fInitOK) return stats;
  for (const HitStripe& stripe : fHitStripes) {
    stats.hits += stripe.fHits.load(std::memory_order_relaxed);
  }
  stats.leads = fLeads.load(std::memory_order_relaxed);
  stats.joins = fJoins.load(std::memory_order_relaxed);
  stats.failuresCached = fFailuresCached.load(std::memory_order_relaxed);
  stats.evictions = fEvictions.load(std::memory_order_relaxed);
  fCacheLock->ReadLock();
  stats.cached = fHostInfoList->CountItems();
  fCacheLock->ReadUnlock();
  return stats;
}
