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
// This is the library's link-time seam: the test build links its own
// definitions of platform_gethostbyname and platform_time in place of the
// production ones, so the library carries no mutable hook state.
#ifndef DNSRESOLVER_PLATFORM_HOSTRESOLVER_H_
#define DNSRESOLVER_PLATFORM_HOSTRESOLVER_H_

#include <netdb.h>

#include <cstddef>

#include "SupportDefs.h"

constexpr size_t kInitialHostBuffer = 1024;
constexpr size_t kMaxHostBuffer = 1024 * 1024;

DNSRESOLVER_EXPORT hostent* platform_gethostbyname(const char* name);

// The signature of gethostbyname_r.
typedef int (*GetHostByNameRFunc)(const char* name, hostent* ret, char* buf, size_t buflen,
                                  hostent** result, int* herr);

// platform_gethostbyname with `fn` in place of gethostbyname_r, using the
// calling thread's buffer; lets tests drive the buffer growth and the error
// mapping with scripted replies.
DNSRESOLVER_EXPORT hostent* platform_gethostbyname_with(const char* name, GetHostByNameRFunc fn);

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

#endif  // DNSRESOLVER_PLATFORM_HOSTRESOLVER_H_
