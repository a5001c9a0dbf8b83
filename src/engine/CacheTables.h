// Internal to the library; not installed.
// The resolver's two name indexes, NameTable instances over the records they
// hold:
//   HostTable        the cache records (HostInfoItem) by name; guarded by
//                    the resolver's cache lock (shared for Find, exclusive
//                    for every change)
//   InProgressTable  the in-progress records (InProgressItem) by name;
//                    guarded by the resolver's in-progress lock
// Neither owns its records. The links live in the records' private fields,
// which only these adaptors touch.
#ifndef DNSRESOLVER_SRC_ENGINE_CACHETABLES_H_
#define DNSRESOLVER_SRC_ENGINE_CACHETABLES_H_

#include <cstring>

#include "HostInfoItem.h"
#include "InProgressItem.h"
#include "NameHash.h"
#include "NameTable.h"

namespace dnsresolver {

// Whether `name` is the key's name, byte for byte.
inline bool IsKeyName(const BString& name, const NameKey& key) {
  return static_cast<size_t>(name.Length()) == key.length &&
         memcmp(name.String(), key.name, key.length) == 0;
}

struct HostInfoLinks {
  static HostInfoItem*& Next(HostInfoItem* r) { return r->fNextInBucket; }
  static uint32_t& Hash(HostInfoItem* r) { return r->fNameHash; }
  static bool NameIs(const HostInfoItem* r, const NameKey& key) { return IsKeyName(*r, key); }
};

struct InProgressLinks {
  static InProgressItem*& Next(InProgressItem* r) { return r->fNextInBucket; }
  static uint32_t& Hash(InProgressItem* r) { return r->fNameHash; }
  static bool NameIs(const InProgressItem* r, const NameKey& key) {
    return r->fHostName != nullptr && IsKeyName(*r->fHostName, key);
  }
};

class HostTable : public NameTable<HostInfoItem, HostInfoLinks> {};
class InProgressTable : public NameTable<InProgressItem, InProgressLinks> {};

}  // namespace dnsresolver

#endif  // DNSRESOLVER_SRC_ENGINE_CACHETABLES_H_
