// Internal to the library; not installed. The resolution sources the engine
// asks, with no lock held: the system resolver's first IPv4 address of a
// name (Lookup) and its every address for a family (LookupAll), each
// reduced to the resolver's result codes.
#ifndef DNSRESOLVER_SRC_ENGINE_SOURCES_H_
#define DNSRESOLVER_SRC_ENGINE_SOURCES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "HostResolver.h"

namespace dnsresolver {

// Whether a name of `length` bytes is longer than any the system resolver can
// answer: such a name is answered HOST_NOT_FOUND at once and never cached, so
// no record holds a longer name.
inline bool Overlong(size_t length) { return length > kMaxHostNameLength; }
inline bool Overlong(const char* name) { return Overlong(strnlen(name, kMaxHostNameLength + 1)); }

// On success stores the first address (network order) in *address and
// returns 0; on failure returns HOST_NOT_FOUND, TRY_AGAIN, NO_RECOVERY or
// NO_DATA. An entry without addresses counts as NO_DATA, and an h_errno that
// is not one of the four codes (0, NETDB_INTERNAL) as TRY_AGAIN, so a
// failure can never read as success.
int32_t ResolveFirst(const char* name, uint32_t* address);

// Every address of `name` for `family` in *list (the calling thread's own
// list, valid until its next resolution): 0, a resolver code, or kNoMemory.
inline int32_t ResolveAll(const char* name, int family, HostAddressList* list) {
  return platform_getaddrinfo(name, family, list);
}

}  // namespace dnsresolver

#endif  // DNSRESOLVER_SRC_ENGINE_SOURCES_H_
