#include "DelayingProxy.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr auto kDropAfter = std::chrono::seconds(5);
constexpr int kIdlePollMs = 20;  // how soon Stop() is noticed
constexpr ssize_t kHeader = 12;  // a DNS message's fixed header; the ID is its first 2 bytes
constexpr int kUpstreamWindow = 32;

// Room for a burst of datagrams from hundreds of resolutions at once: the
// default buffer drops some, and their lookups would time out. Forced past
// the system's maximum, as root may; else as large as allowed.
void LargeReceiveBuffer(int socket) {
  const int buffer = 8 << 20;
  if (setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
}

sockaddr_in Loopback(const std::string& address, int port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  return at;
}

}  // namespace

std::string DelayingProxy::Start() {
  fSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fSocket < 0) return "socket failed";
  const int on = 1;
  setsockopt(fSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  LargeReceiveBuffer(fSocket);
  const sockaddr_in at = Loopback(fListen, 53);
  if (bind(fSocket, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    Stop();
    return "cannot bind " + fListen + ":53";
  }
  fUpstream = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const sockaddr_in to = Loopback(fUpstreamAddress, fUpstreamPort);
  if (fUpstream < 0 || connect(fUpstream, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    Stop();
    return "cannot open the upstream socket";
  }
  LargeReceiveBuffer(fUpstream);
  fStop.store(false);
  fServer.Start([this] { Serve(); });
  return "";
}

void DelayingProxy::Stop() {
  fStop.store(true);
  fServer.Join();
  fQueries.clear();
  fAtUpstream = 0;
  fInFlight.store(0);
  for (int* s : {&fSocket, &fUpstream}) {
    if (*s >= 0) close(*s);
    *s = -1;
  }
}

void DelayingProxy::Serve() {
  while (!fStop.load()) {
    pollfd ready[2] = {{fSocket, POLLIN, 0}, {fUpstream, POLLIN, 0}};
    Clock::time_point wake = Clock::now() + std::chrono::milliseconds(kIdlePollMs);
    for (const Query& q : fQueries) {
      if (q.replied) wake = std::min(wake, q.due);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
    if (poll(ready, 2, static_cast<int>(std::max<long>(ms.count(), 0))) < 0 && errno != EINTR) {
      ADD_FAILURE() << "the delaying proxy's poll failed: errno " << errno;
      return;
    }
    if (ready[1].revents != 0) Collect();
    const Clock::time_point now = Clock::now();
    if (ready[0].revents != 0) Take(now);
    Forward();
    // Replies go back once due (and not held); queries that got none in
    // time are dropped.
    const bool held = fHeld.load();
    for (size_t i = 0; i < fQueries.size();) {
      Query& q = fQueries[i];
      const bool due = q.replied && now >= q.due && !held;
      if (!due && now < q.dropAt) {
        ++i;
        continue;
      }
      if (due) {
        Answer(q);
      } else {
        if (q.forwarded && !q.replied) --fAtUpstream;
        fInFlight.fetch_sub(1);
      }
      fQueries[i] = std::move(fQueries.back());
      fQueries.pop_back();
    }
  }
}

void DelayingProxy::Take(Clock::time_point now) {
  unsigned char packet[4096];
  for (;;) {
    sockaddr_in client{};
    socklen_t size = sizeof client;
    const ssize_t n =
        recvfrom(fSocket, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&client), &size);
    if (n < 0) return;          // EAGAIN: all taken
    if (n < kHeader) continue;  // not a DNS message
    // A fresh ID for each query in flight, so each reply finds its client
    // even when two clients chose the same ID.
    uint16_t clientId;
    const uint16_t id = fNextId++;
    std::memcpy(&clientId, packet, sizeof clientId);
    std::memcpy(packet, &id, sizeof id);
    fQueries.push_back(Query{id, clientId, false, false, client,
                             now + std::chrono::milliseconds(fDelayMs.load()), now + kDropAfter,
                             std::vector<unsigned char>(packet, packet + n)});
    const int inFlight = fInFlight.fetch_add(1) + 1;
    int peak = fPeak.load();
    while (inFlight > peak && !fPeak.compare_exchange_weak(peak, inFlight)) {
    }
  }
}

// Forwards waiting queries while fewer than the window wait on dnsmasq.
void DelayingProxy::Forward() {
  for (Query& q : fQueries) {
    if (fAtUpstream >= kUpstreamWindow) return;
    if (q.forwarded) continue;
    ssize_t sent = send(fUpstream, q.message.data(), q.message.size(), 0);
    if (sent < 0 && errno == ECONNREFUSED) {
      DropRefused();
      sent = send(fUpstream, q.message.data(), q.message.size(), 0);
    }
    if (sent != static_cast<ssize_t>(q.message.size())) {
      ADD_FAILURE() << "the delaying proxy cannot forward a query: errno " << errno;
      return;
    }
    q.forwarded = true;
    ++fAtUpstream;
  }
}

void DelayingProxy::Collect() {
  unsigned char packet[4096];
  for (;;) {
    const ssize_t n = recv(fUpstream, packet, sizeof packet, 0);
    if (n < 0 && errno == ECONNREFUSED) {
      DropRefused();
      continue;
    }
    if (n < 0) return;  // EAGAIN: all collected
    if (n < kHeader) continue;
    uint16_t id;
    std::memcpy(&id, packet, sizeof id);
    for (Query& q : fQueries) {
      if (!q.forwarded || q.replied || q.id != id) continue;
      std::memcpy(packet, &q.clientId, sizeof q.clientId);
      q.message.assign(packet, packet + n);
      q.replied = true;
      --fAtUpstream;
      break;
    }
  }
}

// dnsmasq was not listening (yet): the queries waiting on it are lost, so
// they no longer count (their clients time out and ask again).
void DelayingProxy::DropRefused() {
  for (size_t i = 0; i < fQueries.size();) {
    if (!fQueries[i].forwarded || fQueries[i].replied) {
      ++i;
      continue;
    }
    --fAtUpstream;
    fInFlight.fetch_sub(1);
    fQueries[i] = std::move(fQueries.back());
    fQueries.pop_back();
  }
}

void DelayingProxy::Answer(Query& query) {
  // Counted out before the reply leaves: the client's next query, which the
  // reply lets it send, never meets this one still counted.
  fInFlight.fetch_sub(1);
  sendto(fSocket, query.message.data(), query.message.size(), 0,
         reinterpret_cast<const sockaddr*>(&query.client), sizeof query.client);
}
