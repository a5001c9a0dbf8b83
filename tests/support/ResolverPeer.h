// Test-only access to a resolver's internals, for invariant checks after
// concurrent runs. Call only when no lookup is in flight.
#ifndef DNSRESOLVER_TESTS_SUPPORT_RESOLVERPEER_H_
#define DNSRESOLVER_TESTS_SUPPORT_RESOLVERPEER_H_

#include <set>
#include <string>

#include "AgeHeap.h"
#include "CacheTables.h"
#include "DNSResolver.h"
#include "Engine.h"
#include "NameHash.h"

using namespace dnsresolver;

class DNSResolverPeer {
 public:
  // True when the name table and the age heap hold the same records, each
  // once; the heap is in queue-stamp order; every record is found by its own
  // name and kind and sits in the table under its key's hash; and the count is
  // within the limit. Otherwise false with the reason in *why.
  static bool Consistent(const DNSResolver& r, std::string* why) DNSR_NO_THREAD_SAFETY_ANALYSIS {
    if (r.fEngine == nullptr) {
      *why = "not initialised";
      return false;
    }
    const AgeHeap& heap = r.fEngine->fAgeHeap;
    const HostTable& table = r.fEngine->fHostTable;
    if (heap.Count() != table.Count()) {
      *why = "heap and table differ in size: " + std::to_string(heap.Count()) + " vs " +
             std::to_string(table.Count());
      return false;
    }
    if (heap.Count() > r.CacheSize()) {
      *why =
          "count " + std::to_string(heap.Count()) + " over limit " + std::to_string(r.CacheSize());
      return false;
    }
    std::set<const CacheRecord*> inHeap;
    for (int32 i = 0; i < heap.Count(); ++i) {
      CacheRecord* record = heap.At(i);
      if (record == nullptr || !inHeap.insert(record).second) {
        *why = "heap slot " + std::to_string(i) + " null or repeated";
        return false;
      }
      if (i > 0 && heap.QueueStampAt((i - 1) / 2) > heap.QueueStampAt(i)) {
        *why = "heap out of order at slot " + std::to_string(i);
        return false;
      }
      const NameKey key(record->HostName(), record->Kind());
      if (!table.Contains(record) || table.Find(key) == nullptr) {
        *why = std::string("record not found by its name: ") + record->HostName();
        return false;
      }
    }
    bool tableInHeap = true;
    int32 tableCount = 0;
    table.ForEach([&](CacheRecord* record) {
      ++tableCount;
      if (inHeap.count(record) == 0) tableInHeap = false;
    });
    if (!tableInHeap || tableCount != table.Count()) {
      *why = "the table holds a record the heap does not, or miscounts";
      return false;
    }
    return true;
  }

  static int32 InProgressCount(const DNSResolver& r) DNSR_NO_THREAD_SAFETY_ANALYSIS {
    return r.fEngine != nullptr ? r.fEngine->fInProgressTable.Count() : 0;
  }

  // InProgressCount taken under the in-progress lock, so a test may poll it
  // while the resolver's own threads lead and hand off.
  static int32 InProgressCountLocked(const DNSResolver& r) DNSR_NO_THREAD_SAFETY_ANALYSIS {
    if (r.fEngine == nullptr) return 0;
    r.fEngine->fInProgressLock->WriteLock();
    const int32 count = r.fEngine->fInProgressTable.Count();
    r.fEngine->fInProgressLock->WriteUnlock();
    return count;
  }

  // Resolutions holding a slot, and leads waiting for one, under the
  // resolution limit.
  static int32 SlotsInUse(const DNSResolver& r) {
    return r.fEngine != nullptr ? r.fEngine->fGate->Active() : 0;
  }
  // The worker threads alive now (0 when not initialised).
  static int32 WorkerThreads(const DNSResolver& r) {
    return r.fEngine != nullptr ? r.fEngine->WorkerThreads() : 0;
  }
  static int32 SlotWaiters(const DNSResolver& r) {
    return r.fEngine != nullptr ? r.fEngine->fGate->Waiting() : 0;
  }

  static int32 CachedCount(const DNSResolver& r) DNSR_NO_THREAD_SAFETY_ANALYSIS {
    return r.fEngine != nullptr ? r.fEngine->fAgeHeap.Count() : 0;
  }

  // The cached record of `kind` for `name` (any one, if two exist), or null.
  static const CacheRecord* Find(const DNSResolver& r, const char* name,
                                 uint32 kind = kKindFirstV4) DNSR_NO_THREAD_SAFETY_ANALYSIS {
    if (r.fEngine == nullptr) return nullptr;
    return r.fEngine->fHostTable.Find(NameKey(name, kind));
  }
};

#endif  // DNSRESOLVER_TESTS_SUPPORT_RESOLVERPEER_H_
