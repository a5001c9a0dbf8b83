// DelayingProxy stands between a resolver and a LocalDnsServer: it takes
// each UDP query on 127.0.0.1:53 (or another loopback address), forwards it
// under an ID of its own to 127.0.0.1:upstreamPort (or upstream:53), and
// sends the reply back no sooner than Delay() after the query arrived, nor
// while held. At most 32
// queries wait on dnsmasq at once, the rest in the proxy's queue, so a
// burst of hundreds never overflows dnsmasq's socket. It counts the queries in
// flight (taken, not yet answered) and the most there were at once, so a test
// sees how many resolutions ran together. A query that gets no reply within
// 5 s, or that dnsmasq refused (not listening yet), is dropped: its client
// gives up on it, and it stops counting.
//
// Meant only for run-in-namespace.sh's private namespace. One thread of its
// own serves; every public call but Start and Stop is thread-safe.
#ifndef DNSRESOLVER_TESTS_INTEGRATION_DELAYINGPROXY_H_
#define DNSRESOLVER_TESTS_INTEGRATION_DELAYINGPROXY_H_

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ThreadGroup.h"

class DelayingProxy {
 public:
  explicit DelayingProxy(int upstreamPort) : fUpstreamPort(upstreamPort) {}
  // On `listen`:53, in front of a server on `upstream`:53.
  DelayingProxy(std::string listen, std::string upstream)
      : fListen(std::move(listen)), fUpstreamAddress(std::move(upstream)), fUpstreamPort(53) {}
  ~DelayingProxy() { Stop(); }
  DelayingProxy(const DelayingProxy&) = delete;
  DelayingProxy& operator=(const DelayingProxy&) = delete;

  // Binds its address's port 53 and starts serving: "" or what went wrong.
  std::string Start();
  // Stops serving and closes every socket. No-op when not running.
  void Stop();

  // Applies to queries taken from now on.
  void Delay(std::chrono::milliseconds delay) { fDelayMs.store(delay.count()); }
  // While held, no reply goes back; Release sends those that are due. Hold
  // for well under the resolver's timeout (resolv.conf: 1 s), or its
  // queries fail.
  void Hold() { fHeld.store(true); }
  void Release() { fHeld.store(false); }
  // The most queries in flight at once since the last ResetPeak.
  int PeakInFlight() const { return fPeak.load(); }
  // Starts the peak again from the queries in flight now.
  void ResetPeak() { fPeak.store(fInFlight.load()); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Query {
    uint16_t id;        // the ID it was forwarded under (as the message holds it)
    uint16_t clientId;  // the client's ID, put back into the reply
    bool forwarded;
    bool replied;
    sockaddr_in client;
    Clock::time_point due;  // when the reply may go back
    Clock::time_point dropAt;
    std::vector<unsigned char> message;  // the query until forwarded, then the reply
  };
  void Serve();
  void Take(Clock::time_point now);
  void Collect();
  void Forward();
  void DropRefused();
  void Answer(Query& query);

  const std::string fListen = "127.0.0.1";
  const std::string fUpstreamAddress = "127.0.0.1";
  const int fUpstreamPort;
  int fSocket = -1;    // fListen:53
  int fUpstream = -1;  // connected to fUpstreamAddress:fUpstreamPort
  uint16_t fNextId = 0;
  int fAtUpstream = 0;  // forwarded, not yet replied
  std::atomic<long> fDelayMs{0};
  std::atomic<bool> fHeld{false};
  // Written by the serving thread only; read by any.
  std::atomic<int> fInFlight{0};
  std::atomic<int> fPeak{0};
  std::atomic<bool> fStop{false};
  std::vector<Query> fQueries;                // the serving thread's own
  ThreadGroup fServer{"the delaying proxy"};  // last: joined before the rest goes
};

#endif  // DNSRESOLVER_TESTS_INTEGRATION_DELAYINGPROXY_H_
