// Resolves localhost through an installed dnsresolver, cached and direct,
// and expects a loopback address both times.
#include <arpa/inet.h>
#include <dnsresolver/DNSResolver.h>

#include <cstdio>

int main() {
  DNSResolver resolver(16);
  if (!resolver.Init()) {
    std::fprintf(stderr, "Init failed\n");
    return 1;
  }
  for (bool useCache : {true, false}) {
    sockaddr_in address{};
    status_t result = resolver.Lookup("localhost", &address, useCache);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    if (result != 0 || (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
      std::fprintf(stderr, "localhost (%s): status %d, address %s\n",
                   useCache ? "cached" : "direct", static_cast<int>(result), text);
      return 1;
    }
    std::printf("localhost (%s): %s\n", useCache ? "cached" : "direct", text);
  }
  return 0;
}
