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

thread_local HostAddress tAddresses[2];

}  // namespace

// AF_INET: the address platform_gethostbyname gives; AF_INET6: 2001:db8::
// followed by the same four bytes; AF_UNSPEC: both, IPv6 first.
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
  }
  list->addresses = tAddresses;
  list->count = n;
  return 0;
}

int32 platform_getaddrinfo_with(const char* name, int family, HostAddressList* list,
                                GetAddrInfoFunc /*get*/, FreeAddrInfoFunc /*release*/) {
  return platform_getaddrinfo(name, family, list);
}
