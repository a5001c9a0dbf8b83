#include "DelayingProxy.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr auto kDropAfter = std::chrono::seconds(5);
constexpr int kIdlePollMs = 20;  // how soon Stop() is noticed

sockaddr_in Loopback(int port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

}  // namespace

std::string DelayingProxy::Start() {
  fSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fSocket < 0) return "socket failed";
  const int on = 1;
  setsockopt(fSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in at = Loopback(53);
  if (bind(fSocket, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    close(fSocket);
    fSocket = -1;
    return "cannot bind 127.0.0.1:53";
  }
  fStop.store(false);
  fServer.Start([this] { Serve(); });
  return "";
}

void DelayingProxy::Stop() {
  fStop.store(true);
  fServer.Join();
  for (Query& q : fQueries) {
    if (q.upstream >= 0) close(q.upstream);
  }
  fQueries.clear();
  fInFlight.store(0);
  if (fSocket >= 0) close(fSocket);
  fSocket = -1;
}

void DelayingProxy::Serve() {
  std::vector<pollfd> ready;
  std::vector<size_t> waiting;  // the query behind each ready[1 + k]
  while (!fStop.load()) {
    ready.assign(1, pollfd{fSocket, POLLIN, 0});
    waiting.clear();
    Clock::time_point wake = Clock::now() + std::chrono::milliseconds(kIdlePollMs);
    for (size_t i = 0; i < fQueries.size(); ++i) {
      if (fQueries[i].upstream >= 0) {
        ready.push_back(pollfd{fQueries[i].upstream, POLLIN, 0});
        waiting.push_back(i);
      } else {
        wake = std::min(wake, fQueries[i].due);
      }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
    if (poll(ready.data(), ready.size(), static_cast<int>(std::max<long>(ms.count(), 0))) < 0 &&
        errno != EINTR) {
      ADD_FAILURE() << "the delaying proxy's poll failed: errno " << errno;
      return;
    }
    for (size_t k = 0; k < waiting.size(); ++k) {
      if (ready[1 + k].revents == 0) continue;
      Query& q = fQueries[waiting[k]];
      q.reply.resize(4096);
      const ssize_t n = recv(q.upstream, q.reply.data(), q.reply.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      q.reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
      close(q.upstream);
      q.upstream = -1;
    }
    const Clock::time_point now = Clock::now();
    if (ready[0].revents != 0) Take(now);
    // Replies go back once due; queries that got none in time are dropped.
    for (size_t i = 0; i < fQueries.size();) {
      Query& q = fQueries[i];
      const bool due = q.upstream < 0 && now >= q.due;
      if (!due && now < q.dropAt) {
        ++i;
        continue;
      }
      if (due) {
        Answer(q);
      } else {
        if (q.upstream >= 0) close(q.upstream);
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
    if (n < 0) return;  // EAGAIN: all taken
    const int upstream = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (upstream < 0) {
      ADD_FAILURE() << "the delaying proxy cannot open a socket: errno " << errno;
      return;
    }
    const sockaddr_in to = Loopback(fUpstreamPort);
    if (connect(upstream, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        send(upstream, packet, static_cast<size_t>(n), 0) != n) {
      ADD_FAILURE() << "the delaying proxy cannot forward a query: errno " << errno;
      close(upstream);
      return;
    }
    fQueries.push_back(Query{
        upstream, client, now + std::chrono::milliseconds(fDelayMs.load()), now + kDropAfter, {}});
    const int inFlight = fInFlight.fetch_add(1) + 1;
    int peak = fPeak.load();
    while (inFlight > peak && !fPeak.compare_exchange_weak(peak, inFlight)) {
    }
  }
}

void DelayingProxy::Answer(Query& query) {
  // Counted out before the reply leaves: the client's next query, which the
  // reply lets it send, never meets this one still counted.
  fInFlight.fetch_sub(1);
  sendto(fSocket, query.reply.data(), query.reply.size(), 0,
         reinterpret_cast<const sockaddr*>(&query.client), sizeof query.client);
}
