// The text of each address a lookup gave, sorted: glibc orders an answer by
// its own address-selection rules, so the integration tests compare sets.
#ifndef DNSRESOLVER_TESTS_INTEGRATION_ADDRESSTEXTS_H_
#define DNSRESOLVER_TESTS_INTEGRATION_ADDRESSTEXTS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

inline std::vector<std::string> SortedTexts(const sockaddr_storage* addresses, int32_t count) {
  std::vector<std::string> texts;
  for (int32_t i = 0; i < count; ++i) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (addresses[i].ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addresses[i])->sin_addr, text,
                sizeof text);
    } else if (addresses[i].ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addresses[i])->sin6_addr, text,
                sizeof text);
    }
    texts.push_back(text);
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

#endif  // DNSRESOLVER_TESTS_INTEGRATION_ADDRESSTEXTS_H_
