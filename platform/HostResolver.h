// The system host-name resolver, made safe to call from any number of threads
// at once. It stands in for gethostbyname and is built on glibc's
// gethostbyname_r with a buffer per thread that grows on ERANGE up to
// kMaxHostBuffer.
//
// Result: the calling thread's own host entry, valid until that thread's next
// call, or null with h_errno set to one of HOST_NOT_FOUND, TRY_AGAIN,
// NO_RECOVERY or NO_DATA. A failure that glibc reports as NETDB_INTERNAL or
// with h_errno 0 (a local error, the buffer cap, no memory) is reported as
// TRY_AGAIN, so a failure never reads as success. Success is decided by the
// result pointer alone; glibc's h_errno after a success is not trusted.
//
// platform_getaddrinfo stands in for getaddrinfo: every address of a name
// for an address family, from one call, as the calling thread's own list.
//
// This is the library's link-time seam: the test build links its own
// definitions of platform_gethostbyname, platform_getaddrinfo and
// platform_time in place of the production ones, so the library carries no
// mutable hook state.
#ifndef DNSRESOLVER_PLATFORM_HOSTRESOLVER_H_
#define DNSRESOLVER_PLATFORM_HOSTRESOLVER_H_

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>

#include "SupportDefs.h"

constexpr size_t kInitialHostBuffer = 1024;
constexpr size_t kMaxHostBuffer = 1024 * 1024;

hostent* platform_gethostbyname(const char* name);

// The signature of gethostbyname_r.
typedef int (*GetHostByNameRFunc)(const char* name, hostent* ret, char* buf, size_t buflen,
                                  hostent** result, int* herr);

// platform_gethostbyname with `fn` in place of gethostbyname_r, using the
// calling thread's buffer; lets tests drive the buffer growth and the error
// mapping with scripted replies.
hostent* platform_gethostbyname_with(const char* name, GetHostByNameRFunc fn);

// Maps a failure's h_errno to what the library reports: the four resolver
// codes pass through, anything else becomes TRY_AGAIN.
inline int32 NormalizeHostError(int herr) {
  switch (herr) {
    case HOST_NOT_FOUND:
    case TRY_AGAIN:
    case NO_RECOVERY:
    case NO_DATA:
      return herr;
    default:
      return TRY_AGAIN;
  }
}

// One address of a name in network byte order: `length` 4 for IPv4 (the
// first four bytes used) or 16 for IPv6. 17 bytes with no padding, so a
// list of them is as compact as the addresses themselves.
struct HostAddress {
  uint8 length;
  uint8 bytes[16];

  int Family() const { return length == 4 ? AF_INET : AF_INET6; }
};
static_assert(sizeof(HostAddress) == 17, "HostAddress must stay unpadded");

// What platform_getaddrinfo answers: the calling thread's own list, valid
// until that thread's next call of platform_getaddrinfo. Never empty on
// success.
struct HostAddressList {
  const HostAddress* addresses;
  int32 count;
};

// Every address of `name` for `family` (AF_INET, AF_INET6 or AF_UNSPEC),
// from one getaddrinfo call, in the order it gives them, each once (an
// address repeated in the answer, as for several socket types, is kept at
// its first place). Never throws; safe from any number of threads at once.
// Returns 0 with *list filled, or, with *list untouched:
//   HOST_NOT_FOUND  EAI_NONAME: the name does not exist
//   TRY_AGAIN       EAI_AGAIN, and every failure not named here (EAI_SYSTEM,
//                   EAI_SERVICE, ...), so that a failure never reads as
//                   success
//   NO_RECOVERY     EAI_FAIL: a permanent failure of the name service
//   NO_DATA         EAI_NODATA or EAI_ADDRFAMILY, or an answer with no
//                   address of `family`: the name exists without one
//   B_NO_MEMORY     EAI_MEMORY, or the thread's list could not grow
int32 platform_getaddrinfo(const char* name, int family, HostAddressList* list);

// The signatures of getaddrinfo and freeaddrinfo.
typedef int (*GetAddrInfoFunc)(const char* node, const char* service, const addrinfo* hints,
                               addrinfo** result);
typedef void (*FreeAddrInfoFunc)(addrinfo* list);

// platform_getaddrinfo with `get` and `release` in place of getaddrinfo and
// freeaddrinfo; lets tests drive the mapping, the family filter and the
// removal of repeats with scripted answers.
int32 platform_getaddrinfo_with(const char* name, int family, HostAddressList* list,
                                GetAddrInfoFunc get, FreeAddrInfoFunc release);

// Maps a getaddrinfo failure to what the library reports (see
// platform_getaddrinfo).
inline int32 NormalizeAddrInfoError(int eai) {
  switch (eai) {
    case EAI_NONAME:
      return HOST_NOT_FOUND;
    case EAI_AGAIN:
      return TRY_AGAIN;
    case EAI_FAIL:
      return NO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return NO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return NO_DATA;
#endif
    case EAI_MEMORY:
      return B_NO_MEMORY;
    default:
      return TRY_AGAIN;
  }
}

#endif  // DNSRESOLVER_PLATFORM_HOSTRESOLVER_H_
