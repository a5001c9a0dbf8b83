// The system resolver for the hit and memory benchmarks: answers every name
// at once with an address derived from it, from the calling thread's own
// entry, without allocating and without leaving the process. It is linked in
// place of platform/HostResolver.cpp; the clock stays the real one.
#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include "BenchNames.h"
#include "FixedHostEntry.h"
#include "HostResolver.h"

namespace {

thread_local FixedHostEntry tEntry;

}  // namespace

hostent* platform_gethostbyname(const char* name) {
  return tEntry.Fill(name, htonl(AddressFor(name)));
}

hostent* platform_gethostbyname_with(const char* name, GetHostByNameRFunc /*fn*/) {
  return platform_gethostbyname(name);
}

namespace {

constexpr int kMaxExtra = 7;
thread_local HostAddress tAddresses[2 + kMaxExtra];

// The extra IPv4 addresses a name asks for: K - 1 for a name that begins
// with "Kaddr-" (K from 1 to 8), else none.
int ExtraAddresses(const char* name) {
  if (name[0] < '1' || name[0] > '8' || strncmp(name + 1, "addr-", 5) != 0) return 0;
  return name[0] - '1';
}

}  // namespace

// AF_INET: the address platform_gethostbyname gives, then, for a name
// beginning "Kaddr-", K - 1 more (the next addresses up); AF_INET6:
// 2001:db8:: followed by the same four bytes; AF_UNSPEC: both, IPv6 first.
int32 platform_getaddrinfo(const char* name, int family, HostAddressList* list) {
  const uint32 word = htonl(AddressFor(name));
  int32 n = 0;
  if (family != AF_INET) {
    HostAddress& v6 = tAddresses[n++];
    v6 = HostAddress{};
    v6.length = 16;
    v6.bytes[0] = 0x20;
    v6.bytes[1] = 0x01;
    v6.bytes[2] = 0x0d;
    v6.bytes[3] = 0xb8;
    memcpy(v6.bytes + 12, &word, 4);
  }
  if (family != AF_INET6) {
    HostAddress& v4 = tAddresses[n++];
    v4 = HostAddress{};
    v4.length = 4;
    memcpy(v4.bytes, &word, 4);
    for (int i = 1, extra = ExtraAddresses(name); i <= extra; ++i) {
      HostAddress& more = tAddresses[n++];
      more = HostAddress{};
      more.length = 4;
      const uint32 next = htonl(AddressFor(name) + static_cast<uint32>(i));
      memcpy(more.bytes, &next, 4);
    }
  }
  list->addresses = tAddresses;
  list->count = n;
  return 0;
}

int32 platform_getaddrinfo_with(const char* name, int family, HostAddressList* list,
                                GetAddrInfoFunc /*get*/, FreeAddrInfoFunc /*release*/) {
  return platform_getaddrinfo(name, family, list);
}
