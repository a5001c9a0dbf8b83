// Filling an empty cache: n distinct names into a cache of limit n, spread
// over T threads, each name resolved at once by the instant resolver, so the
// figure is the cost of the misses themselves (probe, in-progress record,
// publication). Baseline in the same run: what a user writes by hand, one
// std::mutex over an std::unordered_map<std::string, ...> and an std::list in
// LRU order, filled with the same names by the same threads.
//
// Prints, per n: names/s for both, their ratio, and the library's cost per
// name relative to the smallest n measured (growth of the per-name cost).
//
// Flags: --sizes=N,N,... (default 16384,65536,262144,1048576), --smoke (one
// tiny size), --threads=T (default 8, at most the cores online),
// --timeout=S (stop a size's library run after S seconds and report it as
// unfinished; default 300).
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BenchArgs.h"
#include "BenchNames.h"
#include "DNSResolver.h"

namespace {

using Clock = std::chrono::steady_clock;

class LruMap {
 public:
  explicit LruMap(size_t limit) : fLimit(limit) {}
  uint32_t Lookup(const char* name) {
    std::string key(name);
    {
      std::lock_guard<std::mutex> lock(fMutex);
      auto it = fMap.find(key);
      if (it != fMap.end()) {
        fOrder.splice(fOrder.begin(), fOrder, it->second.second);
        return it->second.first;
      }
    }
    uint32_t address = AddressFor(name);  // the instant resolution, no lock held
    std::lock_guard<std::mutex> lock(fMutex);
    if (fMap.count(key) != 0) return address;
    if (fMap.size() >= fLimit) {
      fMap.erase(fOrder.back());
      fOrder.pop_back();
    }
    fOrder.push_front(key);
    fMap.emplace(std::move(key), std::make_pair(address, fOrder.begin()));
    return address;
  }

 private:
  size_t fLimit;
  std::mutex fMutex;
  std::list<std::string> fOrder;
  std::unordered_map<std::string, std::pair<uint32_t, std::list<std::string>::iterator>> fMap;
};

// Runs fill(name) over every name, names dealt round-robin to `threads`
// threads; seconds of wall time, or a negative value when the timeout
// passed (every thread then stops within 256 of its names).
template <typename Fill>
double TimedFill(const std::vector<std::string>& names, int threads, double timeoutSeconds,
                 Fill fill) {
  std::atomic<bool> late{false};
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(timeoutSeconds));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      size_t done = 0;
      for (size_t i = static_cast<size_t>(t); i < names.size(); i += static_cast<size_t>(threads)) {
        fill(names[i].c_str());
        if ((++done & 255) == 0 && Clock::now() > deadline) {
          late = true;
          return;
        }
      }
    });
  }
  for (std::thread& th : pool) th.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return late ? -seconds : seconds;
}

}  // namespace

int main(int argc, char** argv) {
  BenchArgs args = ParseBenchArgs(&argc, argv);
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  int threads = static_cast<int>(std::min<long>(8, std::max<long>(cores, 1)));
  double timeout = 300;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--threads=", 10) == 0) threads = std::max(1, atoi(argv[i] + 10));
    if (strncmp(argv[i], "--timeout=", 10) == 0) timeout = atof(argv[i] + 10);
  }
  std::vector<int64_t> sizes =
      args.smoke ? std::vector<int64_t>{1024} : std::vector<int64_t>{16384, 65536, 262144, 1048576};
  if (!args.sizes.empty()) sizes = args.sizes;

  std::printf("fill, %d threads, instant resolver\n", threads);
  std::printf("%9s %14s %14s %8s %14s\n", "n", "library/s", "lru-map/s", "ratio", "cost/name x");
  double firstCost = 0;
  int rc = 0;
  for (int64_t n : sizes) {
    std::vector<std::string> names = MakeHostNames(static_cast<size_t>(n), 77 + n);
    double library;
    int32_t cached = 0;
    {
      DNSResolver resolver(static_cast<int32_t>(n));
      if (!resolver.Init()) {
        std::fprintf(stderr, "Init failed\n");
        return 1;
      }
      library = TimedFill(names, threads, timeout, [&](const char* name) {
        sockaddr_in address{};
        (void)resolver.Lookup(name, &address, true);  // the fill is checked by its count
      });
      cached = resolver.Statistics().cached;
    }
    double baseline;
    {
      LruMap map(static_cast<size_t>(n));
      baseline = TimedFill(names, threads, 1e9, [&](const char* name) { map.Lookup(name); });
    }
    double baseRate = static_cast<double>(n) / baseline;
    if (library < 0) {
      std::printf("%9lld %14s %14.0f %8s %14s  (unfinished after %.0f s: %d names cached)\n",
                  static_cast<long long>(n), "-", baseRate, "-", "-", -library, cached);
      continue;
    }
    if (cached != static_cast<int32_t>(n)) {
      std::fprintf(stderr, "n = %lld: %d cached\n", static_cast<long long>(n), cached);
      rc = 1;
    }
    double rate = static_cast<double>(n) / library;
    double cost = library / static_cast<double>(n);
    if (firstCost == 0) firstCost = cost;
    std::printf("%9lld %14.0f %14.0f %8.2f %14.2f\n", static_cast<long long>(n), rate, baseRate,
                rate / baseRate, cost / firstCost);
    std::fflush(stdout);
  }
  return rc;
}
