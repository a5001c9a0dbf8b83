// A load generator for delay_responder and delay_proxy: sends QUERIES A
// queries for distinct .test names to SERVER:53 (default 127.0.0.1), keeping
// IN_FLIGHT unanswered at all times, and prints one JSON line: wall seconds,
// answers per second, and the mean and longest time from a query's send to
// its answer. It measures the server's own ceiling, without glibc or the
// tool in the way. Run it inside the private network namespace that holds
// the server only. Fails (exit 1) when an answer is missing for 2 s.
// Usage: dns_load LABEL QUERIES IN_FLIGHT [SERVER] (IN_FLIGHT at most 65 536)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int64_t Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Writes the query for name "n<INDEX>.test", id INDEX mod 2^16, into OUT;
// returns its length.
size_t Query(uint64_t index, unsigned char* out) {
  char label[24];
  const int length =
      std::snprintf(label, sizeof label, "n%llu", static_cast<unsigned long long>(index));
  const unsigned char header[12] = {static_cast<unsigned char>(index >> 8),
                                    static_cast<unsigned char>(index),
                                    1,
                                    0,
                                    0,
                                    1,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0};
  size_t i = 0;
  std::memcpy(out, header, sizeof header);
  i += sizeof header;
  out[i++] = static_cast<unsigned char>(length);
  std::memcpy(out + i, label, length);
  i += length;
  const unsigned char tail[10] = {4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};  // .test, A, IN
  std::memcpy(out + i, tail, sizeof tail);
  return i + sizeof tail;
}

constexpr int kBatch = 64;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s LABEL QUERIES IN_FLIGHT [SERVER]\n", argv[0]);
    return 2;
  }
  const char* label = argv[1];
  const uint64_t total = std::strtoull(argv[2], nullptr, 10);
  const uint64_t window = std::strtoull(argv[3], nullptr, 10);
  if (window == 0 || window > 65536) return std::fprintf(stderr, "IN_FLIGHT: 1 to 65536\n"), 2;

  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return std::perror("socket"), 1;
  const int buffer = 8 << 20;  // holds every answer of a full window
  setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(53);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (argc == 5 && inet_pton(AF_INET, argv[4], &server.sin_addr) != 1) {
    return std::fprintf(stderr, "SERVER: an IPv4 address\n"), 2;
  }
  if (connect(sock, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    return std::perror("connect"), 1;
  }

  // Send times by id: at most 65 536 in flight, so no two share an id.
  std::vector<int64_t> sent_at(65536);
  static unsigned char queries[kBatch][64], answers[kBatch][512];
  iovec iovs[kBatch];
  mmsghdr messages[kBatch];
  uint64_t sent = 0, answered = 0;
  int64_t latency_sum = 0, latency_max = 0;
  const int64_t start = Now();
  while (answered < total) {
    // Fill the window.
    while (sent < total && sent - answered < window) {
      int n = 0;
      const int64_t now = Now();
      while (n < kBatch && sent + n < total && sent + n - answered < window) {
        iovs[n] = {queries[n], Query(sent + n, queries[n])};
        messages[n].msg_hdr = {};
        messages[n].msg_hdr.msg_iov = &iovs[n];
        messages[n].msg_hdr.msg_iovlen = 1;
        sent_at[(sent + n) & 0xFFFF] = now;
        ++n;
      }
      const int done = sendmmsg(sock, messages, n, 0);
      if (done <= 0) return std::perror("sendmmsg"), 1;
      sent += done;
    }
    pollfd pfd{sock, POLLIN, 0};
    if (poll(&pfd, 1, 2000) <= 0) {
      std::fprintf(stderr, "%s: no answer for 2 s: %llu sent, %llu answered\n", label,
                   static_cast<unsigned long long>(sent),
                   static_cast<unsigned long long>(answered));
      return 1;
    }
    for (int k = 0; k < kBatch; ++k) {
      iovs[k] = {answers[k], sizeof answers[k]};
      messages[k].msg_hdr = {};
      messages[k].msg_hdr.msg_iov = &iovs[k];
      messages[k].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(sock, messages, kBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) continue;
    const int64_t now = Now();
    for (int k = 0; k < got; ++k) {
      if (messages[k].msg_len < 2) continue;
      const int64_t latency = now - sent_at[answers[k][0] << 8 | answers[k][1]];
      latency_sum += latency;
      if (latency > latency_max) latency_max = latency;
      ++answered;
    }
  }
  const double wall = static_cast<double>(Now() - start) / 1e9;
  std::printf(
      "{\"label\": \"%s\", \"queries\": %llu, \"in_flight\": %llu, \"wall_s\": %.3f, "
      "\"queries_per_second\": %.0f, \"latency_mean_ms\": %.2f, \"latency_max_ms\": %.2f}\n",
      label, static_cast<unsigned long long>(total), static_cast<unsigned long long>(window), wall,
      static_cast<double>(total) / wall, static_cast<double>(latency_sum) / total / 1e6,
      static_cast<double>(latency_max) / 1e6);
  return 0;
}
