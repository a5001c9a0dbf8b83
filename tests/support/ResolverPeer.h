// Test-only access to a resolver's internals, for invariant checks after
// concurrent runs. Call only when no lookup is in flight.
#ifndef DNSRESOLVER_TESTS_SUPPORT_RESOLVERPEER_H_
#define DNSRESOLVER_TESTS_SUPPORT_RESOLVERPEER_H_

#include <cstring>
#include <set>
#include <string>

#include "DNSResolver.h"
#include "HostInfoList.h"
#include "HostNameList.h"
#include "InProgressList.h"

class DNSResolverPeer {
 public:
  // True when both cache lists hold the same records, each once, the name
  // index is in name order and the count is within the limit; otherwise
  // false with the reason in *why.
  static bool Consistent(const DNSResolver& r, std::string* why) DNSR_NO_THREAD_SAFETY_ANALYSIS {
    if (!r.fInitOK) {
      *why = "not initialised";
      return false;
    }
    const HostInfoList& ages = *r.fHostInfoList;
    const HostNameList& names = *r.fHostNameList;
    if (ages.CountItems() != names.CountItems()) {
      *why = "lists differ in size: " + std::to_string(ages.CountItems()) + " vs " +
             std::to_string(names.CountItems());
      return false;
    }
    if (ages.CountItems() > r.CacheSize()) {
      *why = "count " + std::to_string(ages.CountItems()) + " over limit " +
             std::to_string(r.CacheSize());
      return false;
    }
    std::set<const void*> inAges;
    for (int32 i = 0; i < ages.CountItems(); ++i) {
      if (ages.ItemAt(i) == nullptr || !inAges.insert(ages.ItemAt(i)).second) {
        *why = "age list slot " + std::to_string(i) + " null or repeated";
        return false;
      }
    }
    for (int32 i = 0; i < names.CountItems(); ++i) {
      if (inAges.count(names.ItemAt(i)) == 0) {
        *why = "name index holds a record the age list does not";
        return false;
      }
      if (i > 0 && strcmp(names.HostAt(i - 1)->HostName(), names.HostAt(i)->HostName()) > 0) {
        *why = "name index out of order at " + std::to_string(i);
        return false;
      }
    }
    return true;
  }

  static int32 InProgressCount(const DNSResolver& r) DNSR_NO_THREAD_SAFETY_ANALYSIS {
    return r.fInProgressList != nullptr ? r.fInProgressList->CountItems() : 0;
  }

  static int32 CachedCount(const DNSResolver& r) DNSR_NO_THREAD_SAFETY_ANALYSIS {
    return r.fHostInfoList != nullptr ? r.fHostInfoList->CountItems() : 0;
  }

  // The cached record for `name` (any one, if two exist), or null.
  static const HostInfoItem* Find(const DNSResolver& r,
                                  const char* name) DNSR_NO_THREAD_SAFETY_ANALYSIS {
    if (r.fHostNameList == nullptr) return nullptr;
    int32 i = r.fHostNameList->FindHostName(name);
    return i >= 0 ? r.fHostNameList->HostAt(i) : nullptr;
  }
};

#endif  // DNSRESOLVER_TESTS_SUPPORT_RESOLVERPEER_H_
