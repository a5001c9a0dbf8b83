/*
 * Turns one gethostbyname call into the first address or a result code, leaving *address untouched
 * on failure.
 */
#include "Sources.h"

#include <netdb.h>

#include <cstring>

namespace dnsresolver {

int32_t ResolveFirst(const char* name, uint32_t* address) {
  hostent* entry = platform_gethostbyname(name);
  if (entry == nullptr) return NormalizeHostError(h_errno);
  if (entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) return NO_DATA;
  memcpy(address, entry->h_addr_list[0], sizeof(*address));
  return 0;
}

}  // namespace dnsresolver
