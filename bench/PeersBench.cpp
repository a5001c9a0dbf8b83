// One client of the peers comparison (bench/peers.sh): runs one workload
// through one way of resolving names and prints one JSON line.
//
//   bench_peers --impl=IMPL --work=hits|rush --threads=N --names=FILE
//               [--seconds=S] [--inflight=K]
//
// IMPL:
//   library    DNSResolver::Lookup(name, &address, true) over the real
//              system resolver
//   mutex-map  std::mutex + std::unordered_map<std::string, uint32_t>, a
//              miss resolved with gethostbyname_r outside the mutex and
//              inserted (what users write by hand; no coalescing)
//   glibc      gethostbyname_r on every call: whatever the machine puts
//              behind it (the caching daemon, a caching server) does the
//              caching
//   c-ares     one c-ares channel per thread, K queries in flight
//              (pipelined), no cache of its own
// Work:
//   hits  every name in FILE is looked up once (the warm-up, untimed), then
//         N threads look up names picked at random from FILE for S seconds.
//   rush  N threads each look up every name in FILE, each in its own random
//         order, starting together; the names are new to every cache.
// Latency: every 64th call is timed on its own for the synchronous clients
// (timing each would cost the fastest ones a third of their speed); every
// query for c-ares, from submission to its answer.
//
// The program talks only to the resolver the machine is configured with;
// peers.sh runs it inside a private network namespace whose only server is
// on loopback.
#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BenchNames.h"
#include "DNSResolver.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSampleEvery = 64;

struct Options {
  std::string impl;
  std::string work;
  int threads = 1;
  std::string names;
  double seconds = 2.0;
  int inflight = 64;
};

// One per thread, on cache lines of its own (128 bytes: adjacent-line
// prefetch pairs lines), so that no thread's tally slows another's lookups.
struct alignas(128) ThreadResult {
  uint64_t lookups = 0;
  uint64_t failures = 0;
  std::vector<double> latencyUs;
};

// ---------------------------------------------------------------------------
// Synchronous clients: Lookup(name) -> address (network order) or 0.

uint32_t GlibcLookup(const char* name) {
  hostent entry;
  hostent* result = nullptr;
  char buffer[2048];
  int herr = 0;
  if (gethostbyname_r(name, &entry, buffer, sizeof buffer, &result, &herr) != 0 ||
      result == nullptr || result->h_addr_list[0] == nullptr)
    return 0;
  uint32_t address;
  memcpy(&address, result->h_addr_list[0], sizeof address);
  return address;
}

class MutexMap {
 public:
  uint32_t Lookup(const char* name) {
    std::string key(name);
    {
      std::lock_guard<std::mutex> lock(fMutex);
      auto it = fMap.find(key);
      if (it != fMap.end()) return it->second;
    }
    uint32_t address = GlibcLookup(name);
    if (address != 0) {
      std::lock_guard<std::mutex> lock(fMutex);
      fMap.emplace(std::move(key), address);
    }
    return address;
  }

 private:
  std::mutex fMutex;
  std::unordered_map<std::string, uint32_t> fMap;
};

struct SyncClient {
  DNSResolver* resolver = nullptr;
  MutexMap* map = nullptr;

  uint32_t Lookup(const char* name) const {
    if (resolver != nullptr) {
      sockaddr_in address{};
      return resolver->Lookup(name, &address, true) == 0 ? address.sin_addr.s_addr : 0;
    }
    if (map != nullptr) return map->Lookup(name);
    return GlibcLookup(name);
  }
};

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void SyncHits(const SyncClient& client, const std::vector<std::string>& names, int thread,
              Clock::time_point deadline, ThreadResult* out) {
  FastRandom rng(7000 + static_cast<uint64_t>(thread));
  const uint32_t count = static_cast<uint32_t>(names.size());
  // Counted in a local: a store through `out` on every call would be one
  // more write per lookup to memory that outlives the loop.
  uint64_t failures = 0;
  uint64_t i = 0;
  for (;; ++i) {
    // The deadline is read every 64 calls, together with the sample.
    if (i % kSampleEvery == 0) {
      Clock::time_point start = Clock::now();
      if (start >= deadline) break;
      uint32_t address = client.Lookup(names[rng.Below(count)].c_str());
      out->latencyUs.push_back(Micros(Clock::now() - start));
      failures += address == 0;
    } else {
      failures += client.Lookup(names[rng.Below(count)].c_str()) == 0;
    }
  }
  out->lookups = i;
  out->failures = failures;
}

void SyncRush(const SyncClient& client, std::vector<const char*> order, ThreadResult* out) {
  for (const char* name : order) {
    Clock::time_point start = Clock::now();
    uint32_t address = client.Lookup(name);
    out->latencyUs.push_back(Micros(Clock::now() - start));
    out->failures += address == 0;
    ++out->lookups;
  }
}

// ---------------------------------------------------------------------------
// c-ares: one channel per thread, up to `inflight` queries outstanding.

struct AresQuery {
  struct AresThread* owner;
  Clock::time_point start;
};

struct AresThread {
  ares_channel channel = nullptr;
  int outstanding = 0;
  ThreadResult* out = nullptr;
};

void AresDone(void* arg, int status, int /*timeouts*/, hostent* host) {
  AresQuery* query = static_cast<AresQuery*>(arg);
  AresThread* t = query->owner;
  t->out->latencyUs.push_back(Micros(Clock::now() - query->start));
  ++t->out->lookups;
  if (status != ARES_SUCCESS || host == nullptr || host->h_addr_list[0] == nullptr)
    ++t->out->failures;
  --t->outstanding;
  delete query;
}

bool AresInit(AresThread* t) {
  ares_options options{};
  options.timeout = 1000;  // ms
  options.tries = 1;
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  return ares_init_options(&t->channel, &options, mask) == ARES_SUCCESS;
}

void AresSubmit(AresThread* t, const char* name) {
  ++t->outstanding;
  ares_gethostbyname(t->channel, name, AF_INET, AresDone, new AresQuery{t, Clock::now()});
}

// Waits for sockets to become ready and lets c-ares process them.
void AresPoll(AresThread* t) {
  fd_set readers, writers;
  FD_ZERO(&readers);
  FD_ZERO(&writers);
  int nfds = ares_fds(t->channel, &readers, &writers);
  if (nfds == 0) return;
  timeval tv{};
  timeval* tvp = ares_timeout(t->channel, nullptr, &tv);
  select(nfds, &readers, &writers, nullptr, tvp);
  ares_process(t->channel, &readers, &writers);
}

// `next` yields the next name or null when the thread should stop asking.
template <typename Next>
void AresRun(AresThread* t, int inflight, Next next) {
  for (;;) {
    while (t->outstanding < inflight) {
      const char* name = next();
      if (name == nullptr) break;
      AresSubmit(t, name);
    }
    if (t->outstanding == 0) break;
    AresPoll(t);
  }
}

// ---------------------------------------------------------------------------

std::vector<std::string> ReadNames(const std::string& path) {
  std::vector<std::string> names;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) names.push_back(line);
  return names;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* key) -> const char* {
      size_t n = strlen(key);
      return a.compare(0, n, key) == 0 ? argv[i] + n : nullptr;
    };
    if (const char* v = value("--impl=")) {
      o->impl = v;
    } else if (const char* v = value("--work=")) {
      o->work = v;
    } else if (const char* v = value("--threads=")) {
      o->threads = atoi(v);
    } else if (const char* v = value("--names=")) {
      o->names = v;
    } else if (const char* v = value("--seconds=")) {
      o->seconds = atof(v);
    } else if (const char* v = value("--inflight=")) {
      o->inflight = atoi(v);
    } else {
      fprintf(stderr, "unknown argument %s\n", argv[i]);
      return false;
    }
  }
  const bool implOk =
      o->impl == "library" || o->impl == "mutex-map" || o->impl == "glibc" || o->impl == "c-ares";
  return implOk && (o->work == "hits" || o->work == "rush") && o->threads > 0 &&
         !o->names.empty() && o->inflight > 0;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    fprintf(stderr,
            "usage: bench_peers --impl=library|mutex-map|glibc|c-ares --work=hits|rush "
            "--threads=N --names=FILE [--seconds=S] [--inflight=K]\n");
    return 2;
  }
  const std::vector<std::string> names = ReadNames(o.names);
  if (names.empty()) {
    fprintf(stderr, "no names in %s\n", o.names.c_str());
    return 2;
  }
  const bool ares = o.impl == "c-ares";
  if (ares && ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) return 1;

  DNSResolver resolver(static_cast<int32_t>(names.size() * 2));
  MutexMap map;
  SyncClient client;
  if (o.impl == "library") {
    if (!resolver.Init()) return 1;
    client.resolver = &resolver;
  } else if (o.impl == "mutex-map") {
    client.map = &map;
  }

  uint64_t warmFailures = 0;
  if (o.work == "hits") {
    if (ares) {
      AresThread t;
      ThreadResult warm;
      t.out = &warm;
      if (!AresInit(&t)) return 1;
      size_t next = 0;
      AresRun(&t, o.inflight,
              [&]() { return next < names.size() ? names[next++].c_str() : nullptr; });
      ares_destroy(t.channel);
      warmFailures = warm.failures;
    } else {
      for (const std::string& name : names) warmFailures += client.Lookup(name.c_str()) == 0;
    }
  }

  std::vector<ThreadResult> results(static_cast<size_t>(o.threads));
  std::barrier start(o.threads + 1);
  Clock::time_point deadline;  // written before the barrier, read after it
  std::vector<std::thread> threads;
  for (int i = 0; i < o.threads; ++i) {
    threads.emplace_back([&, i] {
      ThreadResult* out = &results[static_cast<size_t>(i)];
      std::vector<const char*> order;
      for (const std::string& name : names) order.push_back(name.c_str());
      FastRandom rng(9000 + static_cast<uint64_t>(i));
      for (size_t k = order.size(); k > 1; --k) std::swap(order[k - 1], order[rng.Below(k)]);
      AresThread t;
      t.out = out;
      bool ok = !ares || AresInit(&t);
      start.arrive_and_wait();
      if (!ok) {
        out->failures = 1;
      } else if (ares && o.work == "hits") {
        FastRandom pick(7000 + static_cast<uint64_t>(i));
        const uint32_t count = static_cast<uint32_t>(names.size());
        AresRun(&t, o.inflight, [&]() -> const char* {
          return Clock::now() < deadline ? names[pick.Below(count)].c_str() : nullptr;
        });
      } else if (ares) {
        size_t next = 0;
        AresRun(&t, o.inflight, [&]() { return next < order.size() ? order[next++] : nullptr; });
      } else if (o.work == "hits") {
        SyncHits(client, names, i, deadline, out);
      } else {
        SyncRush(client, std::move(order), out);
      }
      if (t.channel != nullptr) ares_destroy(t.channel);
    });
  }
  deadline = Clock::now() +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  start.arrive_and_wait();
  const Clock::time_point began = Clock::now();
  for (std::thread& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - began).count();

  uint64_t lookups = 0, failures = 0;
  std::vector<double> latencies;
  for (ThreadResult& r : results) {
    lookups += r.lookups;
    failures += r.failures;
    latencies.insert(latencies.end(), r.latencyUs.begin(), r.latencyUs.end());
  }
  const double p50 = Percentile(latencies, 0.50);
  const double p99 = Percentile(latencies, 0.99);
  printf(
      "{\"impl\": \"%s\", \"work\": \"%s\", \"threads\": %d, \"names\": %zu, \"lookups\": %llu, "
      "\"failures\": %llu, \"warm_failures\": %llu, \"seconds\": %.4f, \"per_second\": %.1f, "
      "\"p50_us\": %.3f, \"p99_us\": %.3f, \"samples\": %zu}\n",
      o.impl.c_str(), o.work.c_str(), o.threads, names.size(),
      static_cast<unsigned long long>(lookups), static_cast<unsigned long long>(failures),
      static_cast<unsigned long long>(warmFailures), wall, static_cast<double>(lookups) / wall, p50,
      p99, latencies.size());
  if (ares) ares_library_cleanup();
  return failures == 0 && warmFailures == 0 ? 0 : 1;
}
