// A UDP DNS proxy that makes a real server look DELAY_MS away, for measuring
// dnsresolve against dnsmasq over a slow link. Run it inside a private
// network namespace only (dns_source.sh makes one).
//
// It listens on LISTEN:53 and forwards every datagram unchanged but for its
// id to UPSTREAM:53. An answer goes back to the client that asked, with the
// client's id, DELAY_MS after the kernel took the query in (its receive time
// stamp), or as soon after as the answer is back from upstream. Ids are
// rewritten, so up to 65 536 queries can be held at once; a query beyond
// that is dropped and counted, and so is a query upstream leaves unanswered
// for 2 s (its id is freed; the client asks again). At most WINDOW queries (default 128; 0: no
// bound) are outstanding at the upstream server at once, the rest wait in
// arrival order: a burst of 1 000 would overflow the server's receive
// buffer (the kernel's default holds about 230 small datagrams), and every
// drop costs the client a retry. The server answers in microseconds, so the
// window bounds the delay, not the rate, as long as WINDOW / the server's
// time per answer stays above the offered load.
//
// One thread: recvmmsg drains both sockets in batches, due answers leave in
// sendmmsg batches from a heap ordered by due time. Prints "ready" once
// bound; on SIGTERM or SIGINT prints "queries Q answers A dropped D" (client
// datagrams, answers sent back, queries dropped for want of an id or lost
// upstream) and ends.
// Usage: delay_proxy LISTEN UPSTREAM DELAY_MS [RCVBUF_BYTES [WINDOW]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "StopSignals.h"

namespace {

int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

int64_t Now() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);  // the clock of SO_TIMESTAMPNS
  return Nanoseconds(t);
}

// One query under way, under the id it was forwarded with.
enum class State : uint8_t { kFree, kWaiting, kForwarded, kAnswered };
struct Slot {
  State state = State::kFree;
  sockaddr_in client{};
  uint16_t clientId = 0;
  int64_t dueNs = 0;
  int64_t forwardedNs = 0;
  std::string datagram;  // the query until kAnswered, then the answer
};

constexpr int kBatch = 64;
constexpr size_t kDatagram = 4096;
constexpr size_t kIds = 65536;
constexpr int64_t kLostNs = 2000000000;  // no answer from upstream after this: lost

bool ParseAddress(const char* text, sockaddr_in* out) {
  *out = {};
  out->sin_family = AF_INET;
  out->sin_port = htons(53);
  return inet_pton(AF_INET, text, &out->sin_addr) == 1;
}

// The offset just past the first question (name, type, class), or 0 when
// the datagram is too short to hold one.
size_t QuestionEnd(const unsigned char* datagram, size_t size) {
  size_t i = 12;
  while (i < size && datagram[i] != 0) {
    if (datagram[i] >= 0xC0) return 0;  // a query's question is not compressed
    i += 1 + datagram[i];
  }
  return i + 5 <= size ? i + 5 : 0;
}

int Socket(int rcvbuf) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0 && rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  return fd;
}

// Reads up to kBatch datagrams from FD into BUFFERS; returns how many (0
// when none is waiting). PEERS and STAMPS (when not null) get each one's
// source and kernel receive time.
int ReadBatch(int fd, unsigned char (*buffers)[kDatagram], sockaddr_in* peers, int64_t* stamps,
              mmsghdr* messages) {
  static char controls[kBatch][CMSG_SPACE(sizeof(timespec))];
  static iovec iovs[kBatch];
  for (int k = 0; k < kBatch; ++k) {
    iovs[k] = {buffers[k], kDatagram};
    messages[k].msg_hdr = {};
    messages[k].msg_hdr.msg_name = &peers[k];
    messages[k].msg_hdr.msg_namelen = sizeof peers[k];
    messages[k].msg_hdr.msg_iov = &iovs[k];
    messages[k].msg_hdr.msg_iovlen = 1;
    if (stamps != nullptr) {
      messages[k].msg_hdr.msg_control = controls[k];
      messages[k].msg_hdr.msg_controllen = sizeof controls[k];
    }
  }
  const int got = recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
  if (got <= 0) return 0;
  if (stamps != nullptr) {
    const int64_t now = Now();
    for (int k = 0; k < got; ++k) {
      stamps[k] = now;
      for (cmsghdr* c = CMSG_FIRSTHDR(&messages[k].msg_hdr); c;
           c = CMSG_NXTHDR(&messages[k].msg_hdr, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec stamp;
          std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
          stamps[k] = Nanoseconds(stamp);
        }
      }
    }
  }
  return got;
}

// Sends the datagrams of IDS (their slots' text), to each one's client when
// TO_CLIENT, else on FD's connected peer; returns how many left, 0 when the
// send buffer is full. A datagram that cannot be sent for another reason
// counts as sent (dropped), so the rest go on.
int SendBatch(int fd, std::vector<Slot>& slots, const uint16_t* ids, int n, bool toClient) {
  static mmsghdr messages[kBatch];
  static iovec iovs[kBatch];
  for (int k = 0; k < n; ++k) {
    Slot& s = slots[ids[k]];
    iovs[k] = {s.datagram.data(), s.datagram.size()};
    messages[k].msg_hdr = {};
    if (toClient) {
      messages[k].msg_hdr.msg_name = &s.client;
      messages[k].msg_hdr.msg_namelen = sizeof s.client;
    }
    messages[k].msg_hdr.msg_iov = &iovs[k];
    messages[k].msg_hdr.msg_iovlen = 1;
  }
  const int sent = sendmmsg(fd, messages, n, MSG_DONTWAIT);
  if (sent > 0) return sent;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR) return 0;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: %s LISTEN UPSTREAM DELAY_MS [RCVBUF_BYTES [WINDOW]]\n", argv[0]);
    return 2;
  }
  sockaddr_in listen{}, upstream{};
  if (!ParseAddress(argv[1], &listen) || !ParseAddress(argv[2], &upstream)) {
    std::fprintf(stderr, "LISTEN and UPSTREAM are IPv4 addresses\n");
    return 2;
  }
  const int64_t delayNs = std::atoll(argv[3]) * 1000000;
  const int rcvbuf = argc > 4 ? std::atoi(argv[4]) : 0;
  const size_t window = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 128;

  const int front = Socket(rcvbuf);
  const int back = Socket(rcvbuf);
  if (front < 0 || back < 0) return std::perror("socket"), 1;
  if (bind(front, reinterpret_cast<sockaddr*>(&listen), sizeof listen) != 0) {
    return std::perror("bind LISTEN:53"), 1;
  }
  const int on = 1;
  if (setsockopt(front, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    return std::perror("SO_TIMESTAMPNS"), 1;
  }
  if (connect(back, reinterpret_cast<sockaddr*>(&upstream), sizeof upstream) != 0) {
    return std::perror("connect UPSTREAM:53"), 1;
  }

  const sigset_t waitMask = BlockStopSignals();
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<Slot> slots(kIds);
  std::vector<uint16_t> freeIds(kIds);
  for (size_t i = 0; i < kIds; ++i) freeIds[i] = static_cast<uint16_t>(kIds - 1 - i);
  std::deque<uint16_t> waiting;    // ids of queries not yet forwarded, in arrival order
  std::deque<uint16_t> forwarded;  // ids in the order they were forwarded (some answered)
  using Due = std::pair<int64_t, uint16_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> answers;  // back, not yet sent
  size_t outstanding = 0;                                              // forwarded, no answer yet
  uint64_t queries = 0, answered = 0, dropped = 0;
  bool frontBlocked = false, backBlocked = false;

  static unsigned char buffers[kBatch][kDatagram];
  sockaddr_in peers[kBatch];
  int64_t stamps[kBatch];
  mmsghdr messages[kBatch];
  uint16_t ids[kBatch];

  while (!gStop) {
    pollfd pfd[2] = {{front, static_cast<short>(POLLIN | (frontBlocked ? POLLOUT : 0)), 0},
                     {back, static_cast<short>(POLLIN | (backBlocked ? POLLOUT : 0)), 0}};
    timespec timeout{}, *wait = nullptr;
    if (!answers.empty() && !frontBlocked) {
      const int64_t left = answers.top().first - Now();
      if (left > 0) timeout = {static_cast<time_t>(left / 1000000000), left % 1000000000};
      wait = &timeout;
    }
    if (ppoll(pfd, 2, wait, &waitMask) < 0 && errno != EINTR) return std::perror("ppoll"), 1;
    if (gStop) break;
    if (pfd[0].revents & POLLOUT) frontBlocked = false;
    if (pfd[1].revents & POLLOUT) backBlocked = false;

    // Answers from upstream: back to their client's id, held until due.
    for (int round = 0; round < 16 && (pfd[1].revents & POLLIN); ++round) {
      const int got = ReadBatch(back, buffers, peers, nullptr, messages);
      for (int k = 0; k < got; ++k) {
        if (messages[k].msg_len < 12) continue;
        const uint16_t id = static_cast<uint16_t>(buffers[k][0] << 8 | buffers[k][1]);
        Slot& s = slots[id];
        if (s.state != State::kForwarded) continue;  // a late or a stray answer
        // The id may have been given to a new query after its own was lost:
        // the answer must repeat that query's question.
        const size_t end = QuestionEnd(buffers[k], messages[k].msg_len);
        const auto* asked = reinterpret_cast<const unsigned char*>(s.datagram.data());
        if (end == 0 || end != QuestionEnd(asked, s.datagram.size()) ||
            std::memcmp(buffers[k] + 12, asked + 12, end - 12) != 0) {
          continue;
        }
        s.state = State::kAnswered;
        s.datagram.assign(reinterpret_cast<const char*>(buffers[k]), messages[k].msg_len);
        s.datagram[0] = static_cast<char>(s.clientId >> 8);
        s.datagram[1] = static_cast<char>(s.clientId);
        answers.push({s.dueNs, id});
        --outstanding;
      }
      if (got < kBatch) break;
    }

    // Queries from clients: a new id each, waiting for room in the window.
    for (int round = 0; round < 16 && (pfd[0].revents & POLLIN); ++round) {
      const int got = ReadBatch(front, buffers, peers, stamps, messages);
      for (int k = 0; k < got; ++k) {
        ++queries;
        if (messages[k].msg_len < 12) continue;
        if (freeIds.empty()) {
          ++dropped;
          continue;
        }
        const uint16_t id = freeIds.back();
        freeIds.pop_back();
        Slot& s = slots[id];
        s.state = State::kWaiting;
        s.client = peers[k];
        s.clientId = static_cast<uint16_t>(buffers[k][0] << 8 | buffers[k][1]);
        s.dueNs = stamps[k] + delayNs;
        s.datagram.assign(reinterpret_cast<const char*>(buffers[k]), messages[k].msg_len);
        s.datagram[0] = static_cast<char>(id >> 8);
        s.datagram[1] = static_cast<char>(id);
        waiting.push_back(id);
      }
      if (got < kBatch) break;
    }

    // Free the ids of queries upstream lost, so the window cannot fill with them.
    const int64_t now = Now();
    while (!forwarded.empty()) {
      Slot& s = slots[forwarded.front()];
      if (s.state == State::kForwarded) {
        if (now - s.forwardedNs < kLostNs) break;
        s.state = State::kFree;
        freeIds.push_back(forwarded.front());
        --outstanding;
        ++dropped;
      }
      forwarded.pop_front();
    }

    // Forward what the window allows.
    while (!waiting.empty() && !backBlocked && (window == 0 || outstanding < window)) {
      int n = 0;
      while (n < kBatch && static_cast<size_t>(n) < waiting.size() &&
             (window == 0 || outstanding + n < window)) {
        ids[n] = waiting[n];
        ++n;
      }
      const int sent = SendBatch(back, slots, ids, n, false);
      if (sent == 0) {
        backBlocked = true;
        break;
      }
      for (int k = 0; k < sent; ++k) {
        slots[ids[k]].state = State::kForwarded;
        slots[ids[k]].forwardedNs = now;
        forwarded.push_back(ids[k]);
      }
      waiting.erase(waiting.begin(), waiting.begin() + sent);
      outstanding += sent;
    }

    // Send every due answer, a batch at a time; its id is free again.
    while (!answers.empty() && !frontBlocked) {
      const int64_t sendNs = Now();
      Due taken[kBatch];
      int n = 0;
      while (n < kBatch && !answers.empty() && answers.top().first <= sendNs) {
        taken[n] = answers.top();
        ids[n++] = answers.top().second;
        answers.pop();
      }
      if (n == 0) break;
      const int sent = SendBatch(front, slots, ids, n, true);
      for (int k = 0; k < sent; ++k) {
        slots[ids[k]].state = State::kFree;
        freeIds.push_back(ids[k]);
      }
      answered += static_cast<uint64_t>(sent);
      for (int k = sent; k < n; ++k) answers.push(taken[k]);  // sent later, in due order
      frontBlocked = sent == 0;
    }
  }
  std::printf("queries %llu answers %llu dropped %llu\n", static_cast<unsigned long long>(queries),
              static_cast<unsigned long long>(answered), static_cast<unsigned long long>(dropped));
  std::fflush(stdout);
  return 0;
}
