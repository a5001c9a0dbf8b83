// A server for the DNS-channel tests that never answers, on a loopback
// address of the private namespace that run-in-namespace.sh makes, beside
// the driver's dnsmasq (LocalDnsServer) and delaying proxy (DelayingProxy).
#ifndef DNSRESOLVER_TESTS_INTEGRATION_DNSTESTSERVERS_H_
#define DNSRESOLVER_TESTS_INTEGRATION_DNSTESTSERVERS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace dnstest {

inline sockaddr_in Loopback(const std::string& address, int port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  return at;
}

// A UDP socket on address:53 that reads nothing and answers nothing.
class SilentServer {
 public:
  explicit SilentServer(const std::string& address) {
    fFd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = Loopback(address, 53);
    fBound = bind(fFd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~SilentServer() { close(fFd); }
  bool Bound() const { return fBound; }

 private:
  int fFd = -1;
  bool fBound = false;
};

}  // namespace dnstest

#endif  // DNSRESOLVER_TESTS_INTEGRATION_DNSTESTSERVERS_H_
