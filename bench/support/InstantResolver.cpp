// The system resolver for the hit and memory benchmarks: answers every name
// at once with an address derived from it, from the calling thread's own
// entry, without allocating and without leaving the process. It is linked in
// place of platform/HostResolver.cpp; the clock stays the real one.
#include <arpa/inet.h>
#include <netdb.h>

#include "BenchNames.h"
#include "HostResolver.h"

namespace {

struct ThreadEntry {
  hostent entry;
  uint32_t address;
  char* addressList[2];
  char* aliases[1];
  char name[1];
};
thread_local ThreadEntry tEntry;

}  // namespace

hostent* platform_gethostbyname(const char* name) {
  ThreadEntry& e = tEntry;
  e.address = htonl(AddressFor(name));
  e.addressList[0] = reinterpret_cast<char*>(&e.address);
  e.addressList[1] = nullptr;
  e.aliases[0] = nullptr;
  e.name[0] = '\0';
  e.entry.h_name = e.name;
  e.entry.h_aliases = e.aliases;
  e.entry.h_addrtype = AF_INET;
  e.entry.h_length = 4;
  e.entry.h_addr_list = e.addressList;
  return &e.entry;
}

hostent* platform_gethostbyname_with(const char* name, GetHostByNameRFunc /*fn*/) {
  return platform_gethostbyname(name);
}
