#include "HostResolver.h"

#include <cerrno>
#include <cstdlib>

namespace {

// The calling thread's host entry and the buffer its strings and address
// list live in. Trivially destructible and initial-exec, so that reaching it
// costs one load relative to the thread pointer: no call to
// __tls_get_addr and no per-access guard on the path of every lookup. The
// 48 bytes are the library's only other static TLS besides its thread slot.
struct ThreadHostBuffer {
  hostent fEntry;
  char* fBuffer;
  size_t fSize;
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
  }
  void Arm() {}
};

thread_local ThreadHostBufferReleaser tHostReleaser;

hostent* Fail(int herr) {
  h_errno = NormalizeHostError(herr);
  return nullptr;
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
[[gnu::noinline]] hostent* Retry(const char* name, Fn fn, int rc, int herr) {
  ThreadHostBuffer& host = tHost;
  for (;;) {
    if (rc != ERANGE) return Fail(herr);
    if (!GrowThreadBuffer()) return Fail(NETDB_INTERNAL);
    hostent* result = nullptr;
    herr = 0;
    rc = fn(name, &host.fEntry, host.fBuffer, host.fSize, &result, &herr);
    if (result != nullptr) return result;
  }
}

// Inlined into both entry points, so that the production one calls
// gethostbyname_r directly rather than through a pointer.
template <typename Fn>
inline hostent* Resolve(const char* name, Fn fn) {
  ThreadHostBuffer& host = tHost;
  if (__builtin_expect(host.fBuffer == nullptr, 0) && !AllocateThreadBuffer())
    return Fail(NETDB_INTERNAL);
  hostent* result = nullptr;
  int herr = 0;
  int rc = fn(name, &host.fEntry, host.fBuffer, host.fSize, &result, &herr);
  // Success is the result pointer alone: glibc leaves `herr` undefined then,
  // and returns 0 with a null result for names not found.
  if (__builtin_expect(result != nullptr, 1)) return result;
  return Retry(name, fn, rc, herr);
}

}  // namespace

hostent* platform_gethostbyname_with(const char* name, GetHostByNameRFunc fn) {
  return Resolve(name, fn);
}

hostent* platform_gethostbyname(const char* name) { return Resolve(name, gethostbyname_r); }
