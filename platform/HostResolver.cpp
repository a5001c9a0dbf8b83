#include "HostResolver.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The calling thread's host entry and the buffer its strings and address
// list live in. Trivially destructible and initial-exec, so that reaching it
// costs one load relative to the thread pointer: no call to
// __tls_get_addr and no per-access guard on the path of every lookup. The
// 64 bytes are the library's only other static TLS besides its thread slot.
// The address list of platform_getaddrinfo lives beside it.
struct ThreadHostBuffer {
  hostent fEntry;
  char* fBuffer;
  size_t fSize;
  HostAddress* fAddresses;
  size_t fAddressCapacity;
};

__attribute__((tls_model("initial-exec"))) constinit thread_local ThreadHostBuffer tHost{};

// Frees the thread's buffer when the thread exits. Touched once per thread,
// when the buffer is first allocated, so that its destructor is registered
// without a guard on every call.
struct ThreadHostBufferReleaser {
  ~ThreadHostBufferReleaser() {
    free(tHost.fBuffer);
    tHost.fBuffer = nullptr;
    tHost.fSize = 0;
    free(tHost.fAddresses);
    tHost.fAddresses = nullptr;
    tHost.fAddressCapacity = 0;
  }
  void Arm() {}
};

thread_local ThreadHostBufferReleaser tHostReleaser;

hostent* Fail(int32 reported) {
  h_errno = reported;
  return nullptr;
}

// A failed call's outcome (see the table in the header): `rc`, `herr` and
// `err` (errno after the call) as gethostbyname_r left them, rc not ERANGE.
hostent* FailCall(int rc, int herr, int err) {
  // EAGAIN also comes with an authoritative NO_RECOVERY (a CNAME without an
  // address record), so it is judged by herr like a plain failure.
  const bool judgedByHerr = rc == 0 || rc == EAGAIN;
  return Fail(judgedByHerr ? ConfirmFailure(NormalizeHostError(herr), err) : TRY_AGAIN);
}

// The first call on a thread: allocates the buffer and arms its release.
[[gnu::noinline]] bool AllocateThreadBuffer() {
  char* buffer = static_cast<char*>(malloc(kInitialHostBuffer));
  if (buffer == nullptr) return false;
  tHostReleaser.Arm();
  tHost.fBuffer = buffer;
  tHost.fSize = kInitialHostBuffer;
  return true;
}

// Grows the buffer after ERANGE; false at the cap or without memory.
[[gnu::noinline]] bool GrowThreadBuffer() {
  ThreadHostBuffer& host = tHost;
  if (host.fSize >= kMaxHostBuffer) return false;
  size_t grown = host.fSize * 2 < kMaxHostBuffer ? host.fSize * 2 : kMaxHostBuffer;
  char* bigger = static_cast<char*>(realloc(host.fBuffer, grown));
  if (bigger == nullptr) return false;
  host.fBuffer = bigger;
  host.fSize = grown;
  return true;
}

// What follows a first call that found nothing: grows the buffer and asks
// again on ERANGE, else maps the failure. Out of line, so that the first
// call's frame stays small.
template <typename Fn>
[[gnu::noinline]] hostent* Retry(const char* name, Fn fn, int rc, int herr, int err) {
  ThreadHostBuffer& host = tHost;
  for (;;) {
    if (rc != ERANGE) return FailCall(rc, herr, err);
    if (!GrowThreadBuffer()) return Fail(TRY_AGAIN);
    hostent* result = nullptr;
    herr = 0;
    errno = 0;
    rc = fn(name, &host.fEntry, host.fBuffer, host.fSize, &result, &herr);
    if (result != nullptr) return result;
    err = errno;
  }
}

// Inlined into both entry points, so that the production one calls
// gethostbyname_r directly rather than through a pointer.
template <typename Fn>
inline hostent* Resolve(const char* name, Fn fn) {
  ThreadHostBuffer& host = tHost;
  if (__builtin_expect(host.fBuffer == nullptr, 0) && !AllocateThreadBuffer())
    return Fail(TRY_AGAIN);
  hostent* result = nullptr;
  int herr = 0;
  // Cleared, so that what the call leaves is its own (the resource check).
  errno = 0;
  int rc = fn(name, &host.fEntry, host.fBuffer, host.fSize, &result, &herr);
  // Success is the result pointer alone: glibc leaves `herr` undefined then,
  // and returns 0 with a null result for names not found.
  if (__builtin_expect(result != nullptr, 1)) return result;
  return Retry(name, fn, rc, herr, errno);
}

// Makes room for `n` addresses in the thread's list; false without memory.
bool ReserveAddresses(size_t n) {
  ThreadHostBuffer& host = tHost;
  if (n <= host.fAddressCapacity) return true;
  size_t grown = host.fAddressCapacity < 8 ? 8 : host.fAddressCapacity;
  while (grown < n) grown *= 2;
  void* bigger = realloc(host.fAddresses, grown * sizeof(HostAddress));
  if (bigger == nullptr) return false;
  if (host.fAddresses == nullptr) tHostReleaser.Arm();
  host.fAddresses = static_cast<HostAddress*>(bigger);
  host.fAddressCapacity = grown;
  return true;
}

// The address of `ai` if it is of `family` (AF_UNSPEC: either) and well
// formed; false to skip it.
bool TakeAddress(const addrinfo* ai, int family, HostAddress* out) {
  if (ai->ai_addr == nullptr) return false;
  if (ai->ai_family == AF_INET && (family == AF_INET || family == AF_UNSPEC) &&
      ai->ai_addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    memcpy(&v4, ai->ai_addr, sizeof v4);
    *out = HostAddress{};
    out->length = 4;
    memcpy(out->bytes, &v4.sin_addr, 4);
    return true;
  }
  if (ai->ai_family == AF_INET6 && (family == AF_INET6 || family == AF_UNSPEC) &&
      ai->ai_addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    memcpy(&v6, ai->ai_addr, sizeof v6);
    *out = HostAddress{};
    out->length = 16;
    memcpy(out->bytes, &v6.sin6_addr, 16);
    return true;
  }
  return false;
}

bool SameAddress(const HostAddress& a, const HostAddress& b) {
  return a.length == b.length && memcmp(a.bytes, b.bytes, a.length) == 0;
}

// Answers up to this size drop repeats by comparing every pair; larger ones
// sort, so that a long answer costs n log n, not n squared.
constexpr size_t kPairwiseLimit = 32;

// Keeps the first of each address in list[0..count), in order; returns how
// many are left, or 0 without memory for a long list.
size_t DropRepeats(HostAddress* list, size_t count) {
  size_t kept = 0;
  if (count <= kPairwiseLimit) {
    for (size_t i = 0; i < count; ++i) {
      bool repeated = false;
      for (size_t j = 0; j < kept && !repeated; ++j) repeated = SameAddress(list[j], list[i]);
      if (!repeated) list[kept++] = list[i];
    }
    return kept;
  }
  uint32* order = static_cast<uint32*>(malloc(count * sizeof(uint32)));
  if (order == nullptr) return 0;
  for (size_t i = 0; i < count; ++i) order[i] = static_cast<uint32>(i);
  // Equal addresses end up side by side, the earliest first.
  std::sort(order, order + count, [list](uint32 a, uint32 b) {
    const HostAddress& x = list[a];
    const HostAddress& y = list[b];
    if (x.length != y.length) return x.length < y.length;
    const int c = memcmp(x.bytes, y.bytes, x.length);
    return c != 0 ? c < 0 : a < b;
  });
  // Marks each later copy (length 0 is no address), then closes the gaps.
  uint32 first = order[0];  // the earliest copy of the current run
  for (size_t i = 1; i < count; ++i) {
    if (SameAddress(list[first], list[order[i]])) {
      list[order[i]].length = 0;
    } else {
      first = order[i];
    }
  }
  free(order);
  for (size_t i = 0; i < count; ++i) {
    if (list[i].length != 0) list[kept++] = list[i];
  }
  return kept;
}

template <typename Get, typename Release>
inline int32 ResolveAll(const char* name, int family, HostAddressList* list, Get get,
                        Release release) {
  addrinfo hints{};
  hints.ai_family = family;
  // One entry per address instead of one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  // Cleared, so that what the call leaves is its own (the resource check).
  errno = 0;
  int rc = get(name, nullptr, &hints, &answer);
  const int err = errno;
  if (rc != 0) return ConfirmFailure(NormalizeAddrInfoError(rc), err);
  size_t entries = 0;
  for (const addrinfo* ai = answer; ai != nullptr; ai = ai->ai_next) ++entries;
  if (!ReserveAddresses(entries)) {
    release(answer);
    return B_NO_MEMORY;
  }
  HostAddress* kept = tHost.fAddresses;
  size_t count = 0;
  for (const addrinfo* ai = answer; ai != nullptr; ai = ai->ai_next) {
    if (TakeAddress(ai, family, &kept[count])) ++count;
  }
  if (answer != nullptr) release(answer);
  if (count == 0) return ConfirmFailure(NO_DATA, err);
  count = DropRepeats(kept, count);
  if (count == 0) return B_NO_MEMORY;
  list->addresses = kept;
  list->count = static_cast<int32>(count);
  return 0;
}

}  // namespace

bool DescriptorsShort() {
  const int saved = errno;
  // One new descriptor and copies of it: each copy takes a slot of the
  // table as a new one would, at half the cost of making and freeing more.
  int fds[kLookupDescriptors];
  int opened = 0;
  if ((fds[0] = eventfd(0, EFD_CLOEXEC)) >= 0) {
    for (opened = 1;
         opened < kLookupDescriptors && (fds[opened] = fcntl(fds[0], F_DUPFD_CLOEXEC, 0)) >= 0;
         ++opened) {
    }
  }
  const bool shortOfDescriptors = opened < kLookupDescriptors;
  while (opened > 0) close(fds[--opened]);
  errno = saved;
  return shortOfDescriptors;
}

int32 ConfirmFailure(int32 result, int err) {
  if (result != HOST_NOT_FOUND && result != NO_RECOVERY && result != NO_DATA) return result;
  return IsResourceError(err) || DescriptorsShort() ? TRY_AGAIN : result;
}

int32 platform_getaddrinfo_with(const char* name, int family, HostAddressList* list,
                                GetAddrInfoFunc get, FreeAddrInfoFunc release) {
  return ResolveAll(name, family, list, get, release);
}

int32 platform_getaddrinfo(const char* name, int family, HostAddressList* list) {
  return ResolveAll(name, family, list, getaddrinfo, freeaddrinfo);
}

hostent* platform_gethostbyname_with(const char* name, GetHostByNameRFunc fn) {
  return Resolve(name, fn);
}

hostent* platform_gethostbyname(const char* name) { return Resolve(name, gethostbyname_r); }
