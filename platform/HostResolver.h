// The system host-name resolver, made safe to call from any number of threads
// at once. It stands in for gethostbyname and is built on glibc's
// gethostbyname_r with a buffer per thread that grows on ERANGE up to
// kMaxHostBuffer.
//
// Result: the calling thread's own host entry, valid until that thread's next
// call, or null with h_errno set to one of HOST_NOT_FOUND, TRY_AGAIN,
// NO_RECOVERY or NO_DATA. Success is decided by the result pointer alone;
// glibc's h_errno after a success is not trusted.
//
// platform_getaddrinfo stands in for getaddrinfo: every address of a name
// for an address family, from one call, as the calling thread's own list.
//
// A failure the library would cache (HOST_NOT_FOUND, NO_RECOVERY, NO_DATA)
// is reported only when nothing says the system was short of a resource
// during the call; otherwise it is TRY_AGAIN, which is not cached by
// default. glibc reports a lookup starved of descriptors as "not found" with
// errno 0 (its files and DNS services fail to open the hosts file or a
// socket), so the evidence is errno or the return value naming a resource
// error, or fewer than kLookupDescriptors descriptors to be had right after
// the call. The check runs only on those failures, never on success.
//
// Every outcome of the two calls and what it is reported as:
//
//   gethostbyname_r (rc, result, herr)      reported
//   result set, any rc and herr             success
//   rc ERANGE                               grow the buffer and ask again;
//                                           at the cap or without memory:
//                                           TRY_AGAIN
//   rc 0 or EAGAIN, herr HOST_NOT_FOUND /   herr, or TRY_AGAIN when short of
//     NO_DATA / NO_RECOVERY (EAGAIN with    a resource
//     NO_RECOVERY: a CNAME without an
//     address record)
//   rc a resource error (EMFILE, ENFILE,    TRY_AGAIN, whatever herr says
//     ENOMEM, ENOBUFS), any other rc
//   herr TRY_AGAIN, NETDB_INTERNAL, 0, any  TRY_AGAIN
//     other value
//   the first buffer cannot be allocated    TRY_AGAIN
//   (the resolver reads an entry without addresses as NO_DATA; glibc gives
//   none such)
//
//   getaddrinfo (rc)                        reported
//   0 with an address of `family`           success
//   0 with none                             NO_DATA, or TRY_AGAIN when short
//   EAI_NONAME                              HOST_NOT_FOUND, or TRY_AGAIN when
//                                           short
//   EAI_NODATA, EAI_ADDRFAMILY              NO_DATA, or TRY_AGAIN when short
//   EAI_FAIL                                NO_RECOVERY, or TRY_AGAIN when
//                                           short
//   EAI_AGAIN, EAI_SYSTEM (errno is the     TRY_AGAIN
//     cause), any other code
//   EAI_MEMORY, or no memory for the list   B_NO_MEMORY (not cached)
//
// "Short of a resource": errno after the call is EMFILE, ENFILE, ENOMEM,
// ENOBUFS or EAGAIN, or kLookupDescriptors descriptors cannot be opened at
// once right after it. The probe can miss a shortage that ended between
// glibc's failed open and the probe (another thread closed a descriptor);
// four descriptors of headroom made that miss vanish in the measured runs.
//
// This is the library's link-time seam: the test build links its own
// definitions of platform_gethostbyname, platform_getaddrinfo and
// platform_time in place of the production ones, so the library carries no
// mutable hook state.
#ifndef DNSRESOLVER_PLATFORM_HOSTRESOLVER_H_
#define DNSRESOLVER_PLATFORM_HOSTRESOLVER_H_

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

#include "SupportDefs.h"

constexpr size_t kInitialHostBuffer = 1024;
constexpr size_t kMaxHostBuffer = 1024 * 1024;

// The longest name the system resolver can answer: a DNS name in
// presentation form, every octet escaped as \DDD, fits in glibc's
// NS_MAXDNAME (1025 bytes with its NUL). glibc's DNS service answers longer
// names "not found" without a query.
constexpr size_t kMaxHostNameLength = 1024;

// Descriptors that must be available right after a failure for it to be
// trusted (see above): the hosts file, resolv.conf and a socket, and one
// for another thread's lookup.
constexpr int kLookupDescriptors = 4;

// Whether `err`, an errno value, says a resource ran out.
inline bool IsResourceError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS || err == EAGAIN;
}

// Whether fewer than kLookupDescriptors descriptors can be opened now. Opens
// and closes that many (about 5 us); never throws, changes no errno the
// caller sees.
bool DescriptorsShort();

// `result`, a mapped outcome, as it may be reported given `err`, the errno
// value that came with it: a cacheable failure (HOST_NOT_FOUND, NO_RECOVERY,
// NO_DATA) becomes TRY_AGAIN when `err` is a resource error or descriptors
// are short; anything else passes unchanged.
int32 ConfirmFailure(int32 result, int err);

hostent* platform_gethostbyname(const char* name);

// The signature of gethostbyname_r.
typedef int (*GetHostByNameRFunc)(const char* name, hostent* ret, char* buf, size_t buflen,
                                  hostent** result, int* herr);

// platform_gethostbyname with `fn` in place of gethostbyname_r, using the
// calling thread's buffer; lets tests drive the buffer growth and the error
// mapping with scripted replies.
hostent* platform_gethostbyname_with(const char* name, GetHostByNameRFunc fn);

// Maps a failure's h_errno to the four resolver codes: they pass through,
// anything else becomes TRY_AGAIN. (No resource check: see ConfirmFailure.)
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
// Returns 0 with *list filled, or, with *list untouched, a failure as the
// table above maps it.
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

// Maps a getaddrinfo failure code, before the resource check (see the table
// above).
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
