// What the tool keeps of one lookup until its line is written: the outcome
// and the addresses, held without a throwing allocation, so that a worker
// never meets std::bad_alloc.
#ifndef DNSRESOLVER_TOOLS_ANSWER_H_
#define DNSRESOLVER_TOOLS_ANSWER_H_

#include <sys/socket.h>

#include <cstdint>
#include <memory>

// The outcome of a name the tool did not look up (see NameInput.h). The
// library never returns this value.
constexpr int32_t kStatusInvalidName = 0x7fff0001;

// An IPv4 or IPv6 address in network byte order (4 or 16 bytes used).
struct Address {
  sa_family_t family = 0;  // AF_INET or AF_INET6
  unsigned char bytes[16] = {};
};

// The address held by a sockaddr_in or sockaddr_in6; family 0 for another.
Address FromSockaddr(const sockaddr_storage& address);
Address FromIpv4(uint32_t networkOrder);

struct Answer {
  int32_t status = 0;
  bool stale = false;  // served past maxAge (see RunBulk)
  // Seconds its record stays fresh (BulkRunConfig::reportTtl); -1: none.
  int32_t ttl = -1;
  int32_t count = 0;  // addresses held: 0 on failure
  Address first;
  std::unique_ptr<Address[]> rest;  // count - 1 more, when count > 1

  const Address& At(int32_t i) const { return i == 0 ? first : rest[i - 1]; }
  // Holds `count` addresses; false (holding none) when the memory for them
  // cannot be had.
  bool Hold(const sockaddr_storage* addresses, int32_t count);
};

#endif  // DNSRESOLVER_TOOLS_ANSWER_H_
