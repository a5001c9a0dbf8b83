// The system resolver for the hit and memory benchmarks: answers every name
// at once with an address derived from it, from the calling thread's own
// entry, without allocating and without leaving the process. It is linked in
// place of platform/HostResolver.cpp; the clock stays the real one.
#include <arpa/inet.h>
#include <netdb.h>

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
