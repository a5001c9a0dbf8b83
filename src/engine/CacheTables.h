// Internal to the library; not installed.
// The resolver's two name indexes, NameTable instances over the records they
// hold:
//   HostTable        the cache records (CacheRecord) by name; guarded by
//                    the resolver's cache lock (shared for Find, exclusive
//                    for every change)
//   InProgressTable  the in-progress records (InProgressItem) by name;
//                    guarded by the resolver's in-progress lock
// Neither owns its records. The links live in the records' private fields,
// which only the adaptors touch (CacheRecordLinks, InProgressLinks).
#ifndef DNSRESOLVER_SRC_ENGINE_CACHETABLES_H_
#define DNSRESOLVER_SRC_ENGINE_CACHETABLES_H_

#include <cstring>

#include "CacheRecord.h"
#include "InProgressItem.h"
#include "NameHash.h"
#include "NameTable.h"

namespace dnsresolver {

// Whether `name` is the key's name, byte for byte.
inline bool IsKeyName(const BString& name, const NameKey& key) {
  return static_cast<size_t>(name.Length()) == key.length &&
         memcmp(name.String(), key.name, key.length) == 0;
}

struct InProgressLinks {
  static InProgressItem*& Next(InProgressItem* r) { return r->fNextInBucket; }
  static uint32_t& Hash(InProgressItem* r) { return r->fNameHash; }
  static bool NameIs(const InProgressItem* r, const NameKey& key) {
    return r->fHostName != nullptr && IsKeyName(*r->fHostName, key);
  }
  // The record's key hash (its kind included), and its asynchronous
  // waiters (guarded by the engine's finish lock).
  static uint32_t KeyHash(const InProgressItem* r) { return r->fNameHash; }
  static AsyncWait*& AsyncWaits(InProgressItem* r) { return r->fAsyncWaits; }
};

class HostTable : public NameTable<CacheRecord, CacheRecordLinks> {};
class InProgressTable : public NameTable<InProgressItem, InProgressLinks> {};

}  // namespace dnsresolver

#endif  // DNSRESOLVER_SRC_ENGINE_CACHETABLES_H_
