// A host entry with one IPv4 address, filled in place without allocating:
// for stand-in resolvers that must not disturb allocation counts (the
// allocation-failure tests, the hit benchmarks). Keep one per thread, as the
// real resolver does; the entry stays valid until that thread's next Fill.
#ifndef DNSRESOLVER_TESTS_SUPPORT_FIXEDHOSTENTRY_H_
#define DNSRESOLVER_TESTS_SUPPORT_FIXEDHOSTENTRY_H_

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "SupportDefs.h"

struct FixedHostEntry {
  hostent entry;
  uint32 address;
  char* addressList[2];
  char* aliases[1];
  char name[256];

  // `address` in network byte order; `name` is truncated to fit.
  hostent* Fill(const char* hostName, uint32 networkAddress) {
    strncpy(name, hostName, sizeof name - 1);
    name[sizeof name - 1] = '\0';
    address = networkAddress;
    addressList[0] = reinterpret_cast<char*>(&address);
    addressList[1] = nullptr;
    aliases[0] = nullptr;
    entry.h_name = name;
    entry.h_aliases = aliases;
    entry.h_addrtype = AF_INET;
    entry.h_length = 4;
    entry.h_addr_list = addressList;
    return &entry;
  }
};

#endif  // DNSRESOLVER_TESTS_SUPPORT_FIXEDHOSTENTRY_H_
