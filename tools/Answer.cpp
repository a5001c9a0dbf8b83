/*
 * Copies socket addresses into the compact Address form and fills an Answer with them, the first
 * inline and the others in a heap array.
 */
#include "Answer.h"

#include <netinet/in.h>

#include <cstring>
#include <new>

Address FromSockaddr(const sockaddr_storage& address) {
  Address a;
  if (address.ss_family == AF_INET) {
    a.family = AF_INET;
    std::memcpy(a.bytes, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, 4);
  } else if (address.ss_family == AF_INET6) {
    a.family = AF_INET6;
    std::memcpy(a.bytes, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, 16);
  }
  return a;
}

Address FromIpv4(uint32_t networkOrder) {
  Address a;
  a.family = AF_INET;
  std::memcpy(a.bytes, &networkOrder, 4);
  return a;
}

bool Answer::Hold(const sockaddr_storage* addresses, int32_t n) {
  // Emptied before anything can fail, and count is set last, so a failed allocation leaves no
  // addresses held from this call or an earlier one.
  count = 0;
  rest.reset();
  if (n <= 0) return true;
  if (n > 1) {
    rest.reset(new (std::nothrow) Address[static_cast<size_t>(n - 1)]);
    if (!rest) return false;
    for (int32_t i = 1; i < n; ++i) rest[i - 1] = FromSockaddr(addresses[i]);
  }
  first = FromSockaddr(addresses[0]);
  count = n;
  return true;
}
