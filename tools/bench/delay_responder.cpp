// A DNS responder on 127.0.0.1:53 that holds every answer DELAY_MS, for
// measuring dnsresolve against a server that is far away. Run it inside a
// private network namespace only (async.sh and concurrency.sh make one).
//
// Every A query for a name ending in ".test" gets one address, 10.x.y.z with
// x.y.z the first three bytes of the SHA-1 of the name (labels joined by
// dots, bytes past ASCII read as U+FFFD), so a name's answer is the same
// in every run. Any other query with one question gets an empty NOERROR
// answer; a datagram too short to hold a question gets none. An answer
// leaves DELAY_MS after the kernel took the query in (its receive time
// stamp), or as soon after as the responder gets to it.
//
// One thread: recvmmsg drains the socket in batches, answers wait in a FIFO
// (one fixed delay keeps them due in arrival order) and leave in sendmmsg
// batches. With RCVBUF_BYTES the socket asks for that receive buffer so a
// burst is held rather than dropped (the kernel caps it at rmem_max).
// Prints "ready" once bound; on SIGTERM or SIGINT prints "queries N" (every
// datagram received) and ends, dropping what is still held.
// Usage: delay_responder DELAY_MS [RCVBUF_BYTES]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "StopSignals.h"

namespace {

// SHA-1 as FIPS 180-4 defines it; only the digest's first bytes are used.
void Sha1(const unsigned char* data, size_t size, unsigned char digest[20]) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  auto rotl = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  std::string message(reinterpret_cast<const char*>(data), size);
  message.push_back(static_cast<char>(0x80));
  while (message.size() % 64 != 56) message.push_back(0);
  const uint64_t bits = static_cast<uint64_t>(size) * 8;
  for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<char>(bits >> shift));
  for (size_t block = 0; block < message.size(); block += 64) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
      const auto* p = reinterpret_cast<const unsigned char*>(message.data() + block + 4 * t);
      w[t] = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    }
    for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
      uint32_t f, k;
      if (t < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999;
      } else if (t < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6;
      }
      const uint32_t next = rotl(a, 5) + f + e + k + w[t];
      e = d, d = c, c = rotl(b, 30), b = a, a = next;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  for (int i = 0; i < 20; ++i)
    digest[i] = static_cast<unsigned char>(h[i / 4] >> (24 - 8 * (i % 4)));
}

// Builds the answer to QUERY into REPLY; false when it gets none. The parse
// follows the labels as plain lengths (no compression), as a query has them.
bool Answer(const unsigned char* query, size_t size, std::string& reply) {
  if (size < 12) return false;
  if ((query[4] << 8 | query[5]) != 1) return false;  // one question only
  std::string name;
  size_t i = 12;
  while (i < size && query[i] != 0) {
    const size_t length = query[i];
    if (i > 12) name.push_back('.');
    const size_t end = i + 1 + length < size ? i + 1 + length : size;
    for (size_t j = i + 1; j < end; ++j) {
      if (query[j] < 0x80) {
        name.push_back(static_cast<char>(query[j]));
      } else {
        name.append("\xEF\xBF\xBD");  // U+FFFD in UTF-8
      }
    }
    i += 1 + length;
  }
  if (i + 3 > size) return false;  // no room for the type
  const unsigned type = query[i + 1] << 8 | query[i + 2];
  const size_t question_end = i + 5 < size ? i + 5 : size;
  const bool answered =
      type == 1 && name.size() >= 5 && name.compare(name.size() - 5, 5, ".test") == 0;
  const unsigned char header[12] = {
      query[0], query[1], 0x81, 0x80, 0, 1, 0, static_cast<unsigned char>(answered), 0, 0, 0, 0};
  reply.assign(reinterpret_cast<const char*>(header), sizeof header);
  reply.append(reinterpret_cast<const char*>(query + 12), question_end - 12);
  if (answered) {
    unsigned char digest[20];
    Sha1(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
    // Pointer to the question's name, A, IN, TTL 300, four bytes of address.
    const unsigned char record[16] = {0xC0, 0x0C, 0, 1, 0,  1,         0,         0,
                                      0x01, 0x2C, 0, 4, 10, digest[0], digest[1], digest[2]};
    reply.append(reinterpret_cast<const char*>(record), sizeof record);
  }
  return true;
}

int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

int64_t Now() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);  // the clock of SO_TIMESTAMPNS
  return Nanoseconds(t);
}

// An answer held until it is due.
struct Held {
  int64_t due_ns = 0;
  sockaddr_in peer{};
  std::string reply;  // keeps its capacity when the slot is reused
};

// The FIFO of held answers: a ring that doubles when full, so steady
// traffic reuses its slots (and their reply buffers) without allocating.
class HeldQueue {
 public:
  HeldQueue() : fSlots(1024) {}
  bool Empty() const { return fCount == 0; }
  size_t Size() const { return fCount; }
  Held& At(size_t k) { return fSlots[(fHead + k) & (fSlots.size() - 1)]; }
  // The slot for a new answer at the back; Commit() adds it.
  Held& Back() {
    if (fCount == fSlots.size()) Grow();
    return At(fCount);
  }
  void Commit() { ++fCount; }
  void PopFront(size_t n) {
    fHead = (fHead + n) & (fSlots.size() - 1);
    fCount -= n;
  }

 private:
  void Grow() {
    std::vector<Held> bigger(fSlots.size() * 2);
    for (size_t k = 0; k < fCount; ++k) std::swap(bigger[k], At(k));
    fSlots.swap(bigger);
    fHead = 0;
  }
  std::vector<Held> fSlots;  // size a power of two
  size_t fHead = 0;
  size_t fCount = 0;
};

constexpr int kBatch = 64;
constexpr size_t kDatagram = 4096;  // a longer query is cut; its question still fits

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s DELAY_MS [RCVBUF_BYTES]\n", argv[0]);
    return 2;
  }
  const int64_t delay_ns = std::atoll(argv[1]) * 1000000;
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sock < 0) return std::perror("socket"), 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(53);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return std::perror("bind 127.0.0.1:53"), 1;
  }
  if (argc == 3) {
    const int bytes = std::atoi(argv[2]);
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
      return std::perror("SO_RCVBUF"), 1;
    }
  }
  const int on = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    return std::perror("SO_TIMESTAMPNS"), 1;
  }

  const sigset_t wait_mask = BlockStopSignals();
  std::printf("ready\n");
  std::fflush(stdout);

  static unsigned char buffers[kBatch][kDatagram];
  static char controls[kBatch][CMSG_SPACE(sizeof(timespec))];
  sockaddr_in peers[kBatch];
  iovec iovs[kBatch];
  mmsghdr in[kBatch], out[kBatch];
  iovec out_iovs[kBatch];
  HeldQueue held;
  uint64_t queries = 0;
  bool send_blocked = false;  // the last send hit a full send buffer

  while (!gStop) {
    // Wait for a query, a due answer, room to send, or a stop.
    pollfd pfd{sock, static_cast<short>(POLLIN | (send_blocked ? POLLOUT : 0)), 0};
    timespec timeout{}, *wait = nullptr;
    if (!held.Empty() && !send_blocked) {
      const int64_t left = held.At(0).due_ns - Now();
      if (left > 0) timeout = {static_cast<time_t>(left / 1000000000), left % 1000000000};
      wait = &timeout;
    }
    if (ppoll(&pfd, 1, wait, &wait_mask) < 0 && errno != EINTR) return std::perror("ppoll"), 1;
    if (gStop) break;
    if (pfd.revents & POLLOUT) send_blocked = false;

    // Drain the socket a bounded number of batches, so due answers are not
    // held back behind a flood of queries.
    for (int round = 0; round < 16 && (pfd.revents & POLLIN); ++round) {
      for (int k = 0; k < kBatch; ++k) {
        iovs[k] = {buffers[k], kDatagram};
        in[k].msg_hdr = {};
        in[k].msg_hdr.msg_name = &peers[k];
        in[k].msg_hdr.msg_namelen = sizeof peers[k];
        in[k].msg_hdr.msg_iov = &iovs[k];
        in[k].msg_hdr.msg_iovlen = 1;
        in[k].msg_hdr.msg_control = controls[k];
        in[k].msg_hdr.msg_controllen = sizeof controls[k];
      }
      const int got = recvmmsg(sock, in, kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      const int64_t read_ns = Now();
      for (int k = 0; k < got; ++k) {
        ++queries;
        int64_t arrival_ns = read_ns;
        for (cmsghdr* c = CMSG_FIRSTHDR(&in[k].msg_hdr); c; c = CMSG_NXTHDR(&in[k].msg_hdr, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            arrival_ns = Nanoseconds(stamp);
          }
        }
        Held& slot = held.Back();
        if (!Answer(buffers[k], in[k].msg_len, slot.reply)) continue;
        slot.due_ns = arrival_ns + delay_ns;
        slot.peer = peers[k];
        held.Commit();
      }
      if (got < kBatch) break;
    }

    // Send every due answer, a batch at a time.
    while (!held.Empty() && !send_blocked) {
      const int64_t now = Now();
      int n = 0;
      while (n < kBatch && static_cast<size_t>(n) < held.Size() && held.At(n).due_ns <= now) {
        Held& h = held.At(n);
        out_iovs[n] = {h.reply.data(), h.reply.size()};
        out[n].msg_hdr = {};
        out[n].msg_hdr.msg_name = &h.peer;
        out[n].msg_hdr.msg_namelen = sizeof h.peer;
        out[n].msg_hdr.msg_iov = &out_iovs[n];
        out[n].msg_hdr.msg_iovlen = 1;
        ++n;
      }
      if (n == 0) break;
      const int sent = sendmmsg(sock, out, n, MSG_DONTWAIT);
      if (sent > 0) {
        held.PopFront(sent);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        send_blocked = true;
      } else if (errno != EINTR) {
        held.PopFront(1);  // this answer cannot be sent: drop it, keep the rest
      }
    }
  }
  std::printf("queries %llu\n", static_cast<unsigned long long>(queries));
  std::fflush(stdout);
  return 0;
}
