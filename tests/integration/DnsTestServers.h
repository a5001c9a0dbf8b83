// Servers for the DNS-channel tests, on loopback addresses of the private
// namespace that run-in-namespace.sh makes, beside the driver's dnsmasq
// (LocalDnsServer): a server that never answers, and a proxy that holds
// every answer for a while.
// Each is driven by the thread that made it; the proxy answers on a thread
// of its own.
#ifndef DNSRESOLVER_TESTS_INTEGRATION_DNSTESTSERVERS_H_
#define DNSRESOLVER_TESTS_INTEGRATION_DNSTESTSERVERS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "LocalDnsServer.h"

namespace dnstest {

inline sockaddr_in Loopback(const std::string& address, int port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  return at;
}

// The integration driver's (LocalDnsServer.h).
using ::WriteFile;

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

// Listens on listen:53 and forwards each query to upstream:53; every answer
// is held `delayMs` before it goes back. Query ids are rewritten, so up to
// 65 536 queries can be in flight at once.
class DelayingProxy {
 public:
  DelayingProxy(const std::string& listen, const std::string& upstream, int delayMs)
      : fDelay(delayMs), fUpstream(Loopback(upstream, 53)) {
    fFront = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    fBack = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in at = Loopback(listen, 53);
    fBound = bind(fFront, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    int big = 8 << 20;
    setsockopt(fFront, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fBack, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    fClients.resize(65536);
    if (fBound) fThread = std::thread([this] { Run(); });
  }
  ~DelayingProxy() {
    fStop = true;
    if (fThread.joinable()) fThread.join();
    close(fFront);
    close(fBack);
  }
  bool Bound() const { return fBound; }

 private:
  struct Client {
    sockaddr_in from;
    uint16_t id;
  };
  struct Held {
    std::chrono::steady_clock::time_point due;
    std::string packet;
    sockaddr_in to;
  };

  void Run() {
    char buf[4096];
    while (!fStop) {
      pollfd fds[2] = {{fFront, POLLIN, 0}, {fBack, POLLIN, 0}};
      poll(fds, 2, 2);
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fFront, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 2) break;
        const uint16_t slot = fNextId++;
        uint16_t id;
        memcpy(&id, buf, 2);
        fClients[slot] = Client{from, id};
        memcpy(buf, &slot, 2);
        fWaiting.emplace_back(buf, static_cast<size_t>(n));
      }
      // At most kAtUpstream queries at the server at once: dnsmasq keeps the
      // kernel's default socket buffer and drops part of a larger burst.
      // A lost one frees its place once the server has been quiet a while.
      const auto now = std::chrono::steady_clock::now();
      if (fAtUpstream > 0 && now - fLastAnswer > std::chrono::seconds(1)) fAtUpstream = 0;
      while (!fWaiting.empty() && fAtUpstream < kAtUpstream) {
        const std::string& query = fWaiting.front();
        sendto(fBack, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&fUpstream),
               sizeof fUpstream);
        if (fAtUpstream++ == 0) fLastAnswer = now;
        fWaiting.pop_front();
      }
      for (;;) {
        ssize_t n = recv(fBack, buf, sizeof buf, 0);
        if (n < 2) break;
        if (fAtUpstream > 0) --fAtUpstream;
        fLastAnswer = std::chrono::steady_clock::now();
        uint16_t slot;
        memcpy(&slot, buf, 2);
        const Client& client = fClients[slot];
        memcpy(buf, &client.id, 2);
        fHeld.push_back(Held{std::chrono::steady_clock::now() + std::chrono::milliseconds(fDelay),
                             std::string(buf, static_cast<size_t>(n)), client.from});
      }
      const auto due = std::chrono::steady_clock::now();
      while (!fHeld.empty() && fHeld.front().due <= due) {
        const Held& held = fHeld.front();
        sendto(fFront, held.packet.data(), held.packet.size(), 0,
               reinterpret_cast<const sockaddr*>(&held.to), sizeof held.to);
        fHeld.pop_front();
      }
    }
  }

  int fDelay;
  sockaddr_in fUpstream;
  int fFront = -1;
  int fBack = -1;
  bool fBound = false;
  std::atomic<bool> fStop{false};
  std::vector<Client> fClients;  // by rewritten id; the proxy thread's
  uint16_t fNextId = 0;
  std::deque<Held> fHeld;
  static constexpr int kAtUpstream = 128;
  std::deque<std::string> fWaiting;  // rewritten queries not yet sent on
  int fAtUpstream = 0;
  std::chrono::steady_clock::time_point fLastAnswer{};
  std::thread fThread;
};

}  // namespace dnstest

#endif  // DNSRESOLVER_TESTS_INTEGRATION_DNSTESTSERVERS_H_
