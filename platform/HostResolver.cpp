#include "HostResolver.h"

#include <cerrno>
#include <cstdlib>

namespace {

// The calling thread's host entry and the buffer its strings and address
// list live in. Freed when the thread exits.
struct ThreadHostBuffer {
  hostent fEntry{};
  char* fBuffer = nullptr;
  size_t fSize = 0;
  ~ThreadHostBuffer() { free(fBuffer); }
};

thread_local ThreadHostBuffer tHost;

hostent* Fail(int herr) {
  h_errno = NormalizeHostError(herr);
  return nullptr;
}

}  // namespace

hostent* platform_gethostbyname_with(const char* name, GetHostByNameRFunc fn) {
  ThreadHostBuffer& host = tHost;
  if (host.fBuffer == nullptr) {
    host.fBuffer = static_cast<char*>(malloc(kInitialHostBuffer));
    if (host.fBuffer == nullptr) return Fail(NETDB_INTERNAL);
    host.fSize = kInitialHostBuffer;
  }
  for (;;) {
    hostent* result = nullptr;
    int herr = 0;
    int rc = fn(name, &host.fEntry, host.fBuffer, host.fSize, &result, &herr);
    // Success is the result pointer alone: glibc leaves `herr` undefined
    // then, and returns 0 with a null result for names not found.
    if (result != nullptr) return result;
    if (rc != ERANGE) return Fail(herr);
    if (host.fSize >= kMaxHostBuffer) return Fail(NETDB_INTERNAL);
    size_t grown = host.fSize * 2 < kMaxHostBuffer ? host.fSize * 2 : kMaxHostBuffer;
    char* bigger = static_cast<char*>(realloc(host.fBuffer, grown));
    if (bigger == nullptr) return Fail(NETDB_INTERNAL);
    host.fBuffer = bigger;
    host.fSize = grown;
  }
}

hostent* platform_gethostbyname(const char* name) {
  return platform_gethostbyname_with(name, gethostbyname_r);
}
