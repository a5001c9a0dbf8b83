// Servers for the DNS-channel tests, on loopback addresses of the private
// namespace that run-in-namespace.sh makes: dnsmasq with options of the
// test's choosing (on 127.0.0.x port 53, its query log read back), a server
// that never answers, and a proxy that holds every answer for a while.
// Each is driven by the thread that made it; the proxy answers on a thread
// of its own.
#ifndef DNSRESOLVER_TESTS_INTEGRATION_DNSTESTSERVERS_H_
#define DNSRESOLVER_TESTS_INTEGRATION_DNSTESTSERVERS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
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

// Whether a UDP socket is bound at address:53 (a bind of our own fails).
inline bool PortTaken(const std::string& address) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at = Loopback(address, 53);
  const bool taken =
      bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The integration driver's own check (LocalDnsServer.h): loopback only,
// and resolv.conf naming 127.0.0.1 alone.
using ::NotInPrivateNamespace;

class Dnsmasq {
 public:
  // `tag` names its files in `dir`; `records` is its hosts-format record
  // file's text; `extra` more options (host-record=, cname=, local-ttl=).
  Dnsmasq(std::string dnsmasq, const std::string& dir, const std::string& tag, std::string listen,
          const std::string& records, std::vector<std::string> extra)
      : fDnsmasq(std::move(dnsmasq)),
        fListen(std::move(listen)),
        fRecords(dir + "/" + tag + ".records"),
        fPidFile(dir + "/" + tag + ".pid"),
        fLog(dir + "/" + tag + ".log"),
        fExtra(std::move(extra)) {
    WriteFile(fRecords, records);
  }
  ~Dnsmasq() { Stop(); }

  // Starts it and waits (10 s at most) until it holds its port.
  std::string Start() {
    std::vector<std::string> args = {fDnsmasq,
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--addn-hosts=" + fRecords,
                                     "--local=/test/",
                                     "--listen-address=" + fListen,
                                     "--bind-interfaces",
                                     "--port=53",
                                     "--user=root",
                                     "--group=root",
                                     "--pid-file=" + fPidFile,
                                     "--log-queries",
                                     "--log-facility=" + fLog};
    args.insert(args.end(), fExtra.begin(), fExtra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    fPid = fork();
    if (fPid < 0) return "fork failed";
    if (fPid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      execv(argv[0], argv.data());
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!PortTaken(fListen)) {
      int status = 0;
      if (waitpid(fPid, &status, WNOHANG) == fPid) {
        fPid = -1;
        return "dnsmasq exited at start; log " + fLog;
      }
      if (std::chrono::steady_clock::now() > deadline) return "dnsmasq did not start in 10 s";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "";
  }

  void Stop() {
    if (fPid <= 0) return;
    kill(fPid, SIGTERM);
    int status = 0;
    while (waitpid(fPid, &status, 0) < 0 && errno == EINTR) {
    }
    fPid = -1;
  }

  // Queries of `type` ("A", "AAAA") for `name` logged so far. The server
  // logs a query when it receives it, before it answers, so every query
  // whose answer arrived is in the log.
  int Queries(const std::string& type, const std::string& name) const {
    const std::string marker = "query[" + type + "] " + name + " from";
    const std::string log = ReadFile(fLog);
    int count = 0;
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
      ++count;
    }
    return count;
  }
  // Every query of `type` logged so far.
  long AllQueries(const std::string& type) const {
    const std::string marker = "query[" + type + "] ";
    const std::string log = ReadFile(fLog);
    long count = 0;
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
      ++count;
    }
    return count;
  }

 private:
  std::string fDnsmasq;
  std::string fListen;
  std::string fRecords;
  std::string fPidFile;
  std::string fLog;
  std::vector<std::string> fExtra;
  pid_t fPid = -1;
};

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
