// An out-parameter sentinel for lookups: a sockaddr_in no answer looks like
// (family AF_INET6, port 4242, address kUntouched), so a test tells whether
// a lookup wrote the address it was given, and which fields. Needs neither
// the scripted resolver nor the library's internals.
#ifndef DNSRESOLVER_TESTS_SUPPORT_SENTINELADDRESS_H_
#define DNSRESOLVER_TESTS_SUPPORT_SENTINELADDRESS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "SupportDefs.h"

// An IPv4 address no scripted or served answer uses.
inline constexpr uint32 kUntouched = 0xdeadbeef;

inline sockaddr_in Sentinel() {
  sockaddr_in address{};
  address.sin_family = AF_INET6;  // deliberately not AF_INET: must survive
  address.sin_port = htons(4242);
  address.sin_addr.s_addr = kUntouched;
  return address;
}

// True while the fields a lookup must never write are as Sentinel() set them.
inline bool SentinelKept(const sockaddr_in& address) {
  return address.sin_family == AF_INET6 && address.sin_port == htons(4242);
}

#endif  // DNSRESOLVER_TESTS_SUPPORT_SENTINELADDRESS_H_
