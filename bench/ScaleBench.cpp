// The cache while names stream in, against the LRU map a user writes by hand,
// in one process with the same instant resolver (bench/support/
// InstantResolver.cpp, linked into dnsresolver_instant):
//   library   DNSResolver::Lookup(name, &address, true)
//   lru-map   one std::mutex, std::unordered_map<std::string, list iterator>
//             and a std::list in LRU order: O(1) per operation; a hit moves
//             the record to the front; a miss resolves outside the mutex and
//             inserts, evicting the least recently used record when the map
//             holds `limit` records. No coalescing.
//
// Workloads (each run gets a fresh cache of each kind):
//   crawler   a full cache of 10 000 names of which 1 000 are hot; each
//             lookup is a name never seen before with probability 1 % or
//             10 %, else a hot name picked at random. Throughput over a fixed
//             time, latency of every hot-name lookup (the hits) and of every
//             new-name lookup (the misses).
//   stream    the same full cache; one thread looks up new names without
//             pause, the other threads look up hot names only. Latency of
//             the hot-name lookups: how long a hit waits behind publications.
//   fill      n distinct names into an empty cache of limit n, the threads
//             taking every T-th name. Names per second, nanoseconds of wall
//             time per name. A fill still running after --cap seconds is
//             stopped and reported as not finished, with how far it got.
// Every lookup's result and address are checked against the resolver's
// answer; `failures` counts the lookups that were wrong.
//
// Output: JSON (--out=FILE, default standard output) with a "context" and a
// "benchmarks" array, one entry per run; progress on standard error.
//
// Flags: --smoke (tiny sizes and times, two threads at most), --threads=N
// (default 8, or every core when there are fewer), --seconds=S per timed run
// (default 3), --repetitions=R (default 3; a fill that hit the cap is not repeated),
// --fill-sizes=N,N,... (default 16384,65536,262144,1048576), --cap=S (default
// 60), --workloads=crawler,stream,fill (default all).
// --write-names=FILE --count=N writes N distinct names, one per line, and
// exits: the input of the tool's run.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BenchNames.h"
#include "DNSResolver.h"
#include "HostResolver.h"
#include "LatencyHistogram.h"

namespace {

using Clock = std::chrono::steady_clock;

uint64_t Nanos(Clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// ----------------------------------------------------------------------------
// The two caches. Lookup returns 0 and the address in network order, or the
// failure code; both call the same instant resolver on a miss.

class LibraryCache {
 public:
  static constexpr const char* kName = "library";
  explicit LibraryCache(size_t limit) : fResolver(static_cast<int32_t>(limit)) {
    if (!fResolver.Init()) {
      fprintf(stderr, "cannot initialise the resolver\n");
      exit(1);
    }
  }
  int Lookup(const char* name, uint32_t* address) {
    sockaddr_in a{};
    const auto result = fResolver.Lookup(name, &a, true);
    if (result != 0) return static_cast<int>(result);
    *address = a.sin_addr.s_addr;
    return 0;
  }
  size_t Size() const { return static_cast<size_t>(fResolver.Statistics().cached); }
  uint64_t Resolutions() const { return fResolver.Statistics().leads; }

 private:
  DNSResolver fResolver;
};

class LruMap {
 public:
  static constexpr const char* kName = "lru-map";
  explicit LruMap(size_t limit) : fLimit(std::max<size_t>(limit, 1)) {}

  int Lookup(const char* name, uint32_t* address) {
    std::string key(name);
    {
      std::lock_guard<std::mutex> lock(fMutex);
      auto it = fIndex.find(key);
      if (it != fIndex.end()) {
        fOrder.splice(fOrder.begin(), fOrder, it->second);
        *address = it->second->second;
        return 0;
      }
    }
    const hostent* entry = platform_gethostbyname(name);
    if (entry == nullptr) return h_errno;
    uint32_t resolved;
    memcpy(&resolved, entry->h_addr_list[0], sizeof resolved);
    {
      std::lock_guard<std::mutex> lock(fMutex);
      fResolutions++;
      auto it = fIndex.find(key);
      if (it != fIndex.end()) {  // another thread published it meanwhile
        fOrder.splice(fOrder.begin(), fOrder, it->second);
      } else {
        if (fIndex.size() >= fLimit) {
          fIndex.erase(fOrder.back().first);
          fOrder.pop_back();
        }
        fOrder.emplace_front(key, resolved);
        fIndex.emplace(std::move(key), fOrder.begin());
      }
    }
    *address = resolved;
    return 0;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fIndex.size();
  }
  uint64_t Resolutions() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fResolutions;
  }

 private:
  using Order = std::list<std::pair<std::string, uint32_t>>;
  const size_t fLimit;
  std::mutex fMutex;
  Order fOrder;  // most recently used first
  std::unordered_map<std::string, Order::iterator> fIndex;
  uint64_t fResolutions = 0;
};

// ----------------------------------------------------------------------------
// Settings and names.

struct Settings {
  bool smoke = false;
  int threads = 0;
  double seconds = 3;
  int repetitions = 3;
  double capSeconds = 60;
  std::vector<size_t> fillSizes{16384, 65536, 262144, 1048576};
  bool crawler = true, stream = true, fill = true;
  size_t cacheLimit = 10000;  // crawler and stream
  size_t hotNames = 1000;
  std::string out;
  std::string writeNames;
  size_t count = 0;
};

constexpr uint64_t kNameSeed = 20261222;

// A name never seen before: a pseudo-random first label (so new names land
// all over the name order, as real ones do), then the thread and a sequence
// number, which make it unique. Written into `out` (at least 64 bytes).
const char* FreshName(char* out, uint32_t thread, uint64_t seq, uint32_t run) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  FastRandom rng((static_cast<uint64_t>(run) << 56) ^ (static_cast<uint64_t>(thread) << 40) ^ seq);
  uint64_t bits = rng.Next();
  char* p = out;
  const int length = 5 + static_cast<int>(bits % 7);
  bits /= 7;
  *p++ = kChars[bits % 26];
  bits /= 26;
  for (int i = 1; i < length; ++i) {
    *p++ = kChars[bits % 36];
    bits /= 36;
  }
  snprintf(p, 40, ".t%u-%llu.r%u.example", thread, static_cast<unsigned long long>(seq), run);
  return out;
}

bool Correct(const char* name, int result, uint32_t address) {
  return result == 0 && address == htonl(AddressFor(name));
}

struct alignas(128) ThreadResult {
  uint64_t hotLookups = 0;
  uint64_t newLookups = 0;
  uint64_t failures = 0;
  uint64_t hotMax = 0;
  uint64_t newMax = 0;
  uint64_t endNanos = 0;  // fill: when this thread's last lookup returned
  LatencyHistogram hot;
  LatencyHistogram fresh;

  void AddHot(uint64_t ns) {
    hot.Add(ns);
    hotMax = std::max(hotMax, ns);
    hotLookups++;
  }
  void AddNew(uint64_t ns) {
    fresh.Add(ns);
    newMax = std::max(newMax, ns);
    newLookups++;
  }
};

// The counts and histograms of all threads together (endNanos is not summed).
ThreadResult MergeResults(const std::vector<ThreadResult>& results) {
  ThreadResult all;
  for (const ThreadResult& r : results) {
    all.hot.Merge(r.hot);
    all.fresh.Merge(r.fresh);
    all.hotLookups += r.hotLookups;
    all.newLookups += r.newLookups;
    all.failures += r.failures;
    all.hotMax = std::max(all.hotMax, r.hotMax);
    all.newMax = std::max(all.newMax, r.newMax);
  }
  return all;
}

// Runs `body(thread, result)` on `threads` threads started together; returns
// the wall time from the start to the last thread's end. `stop` is raised
// after `seconds` (timed workloads) or at the cap (fill).
template <typename Body>
uint64_t RunThreads(int threads, double seconds, std::atomic<bool>& stop,
                    std::vector<ThreadResult>& results, Body body) {
  results.assign(static_cast<size_t>(threads), ThreadResult{});
  std::atomic<bool> go{false};
  std::atomic<int> running{threads};
  Clock::time_point start;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      body(static_cast<uint32_t>(t), results[static_cast<size_t>(t)]);
      results[static_cast<size_t>(t)].endNanos = Nanos(Clock::now() - start);
      running.fetch_sub(1, std::memory_order_release);
    });
  }
  start = Clock::now();
  go.store(true, std::memory_order_release);
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (running.load(std::memory_order_acquire) > 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop.store(true, std::memory_order_relaxed);
  for (std::thread& th : pool) th.join();
  uint64_t wall = 0;
  for (const ThreadResult& r : results) wall = std::max(wall, r.endNanos);
  return wall;
}

// ----------------------------------------------------------------------------
// JSON output.

// The one-minute load average: other work on a shared machine, recorded
// beside the figures it disturbs.
double LoadAverage() {
  double load = -1;
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    if (fscanf(f, "%lf", &load) != 1) load = -1;
    fclose(f);
  }
  return load;
}

class Json {
 public:
  Json() : fLoadBefore(LoadAverage()) {}
  void Begin(const std::string& name) { fEntry = "{\"name\":\"" + name + "\""; }
  void Add(const char* key, double value) {
    char buffer[64];
    // Counts print in full; measurements with six significant digits.
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
      snprintf(buffer, sizeof buffer, "%.0f", value);
    } else {
      snprintf(buffer, sizeof buffer, "%.6g", value);
    }
    fEntry += std::string(",\"") + key + "\":" + buffer;
  }
  void Add(const char* key, const std::string& value) {
    fEntry += std::string(",\"") + key + "\":\"" + value + "\"";
  }
  void AddBool(const char* key, bool value) {
    fEntry += std::string(",\"") + key + "\":" + (value ? "true" : "false");
  }
  void End() { fEntries.push_back(fEntry + "}"); }

  bool Write(const std::string& path, const Settings& s) const {
    FILE* f = path.empty() ? stdout : fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    char date[64];
    const time_t now = time(nullptr);
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", gmtime(&now));
    fprintf(f, "{\"context\":{\"date\":\"%s\",\"host_name\":\"%s\",\"num_cpus\":%ld,", date, host,
            sysconf(_SC_NPROCESSORS_ONLN));
    fprintf(f, "\"load_before\":%.2f,\"load_after\":%.2f,", fLoadBefore, LoadAverage());
    fprintf(f, "\"threads\":%d,\"seconds\":%g,\"cap_seconds\":%g,\"smoke\":%s},\n", s.threads,
            s.seconds, s.capSeconds, s.smoke ? "true" : "false");
    fprintf(f, "\"benchmarks\":[\n");
    for (size_t i = 0; i < fEntries.size(); ++i)
      fprintf(f, "%s%s\n", fEntries[i].c_str(), i + 1 < fEntries.size() ? "," : "");
    fprintf(f, "]}\n");
    return path.empty() ? fflush(f) == 0 : fclose(f) == 0;
  }

 private:
  double fLoadBefore;
  std::string fEntry;
  std::vector<std::string> fEntries;
};

void AddLatencies(Json& json, const char* prefix, const LatencyHistogram& h, uint64_t max) {
  const std::string p(prefix);
  json.Add((p + "_p50_ns").c_str(), static_cast<double>(h.Quantile(0.50)));
  json.Add((p + "_p99_ns").c_str(), static_cast<double>(h.Quantile(0.99)));
  json.Add((p + "_p999_ns").c_str(), static_cast<double>(h.Quantile(0.999)));
  json.Add((p + "_max_ns").c_str(), static_cast<double>(max));
}

// ----------------------------------------------------------------------------
// Workloads.

// The crawler's and the stream's starting point: cold names first, the hot
// ones last, so the hot names are the most recently used.
template <typename Cache>
void Prefill(Cache& cache, const std::vector<std::string>& names, size_t hot) {
  uint32_t address;
  for (size_t i = hot; i < names.size(); ++i) cache.Lookup(names[i].c_str(), &address);
  for (size_t i = 0; i < hot; ++i) cache.Lookup(names[i].c_str(), &address);
}

// One timed lookup; returns its latency and counts a wrong answer.
template <typename Cache>
uint64_t TimedLookup(Cache& cache, const char* name, ThreadResult& r) {
  uint32_t address = 0;
  const Clock::time_point t0 = Clock::now();
  const int result = cache.Lookup(name, &address);
  const uint64_t ns = Nanos(Clock::now() - t0);
  r.failures += !Correct(name, result, address);
  return ns;
}

template <typename Cache>
void Crawler(const Settings& s, const std::vector<std::string>& names, uint32_t newPerMille,
             uint32_t run, int repetition, Json& json) {
  Cache cache(s.cacheLimit);
  Prefill(cache, names, s.hotNames);
  const uint64_t resolutionsBefore = cache.Resolutions();
  std::atomic<bool> stop{false};
  std::vector<ThreadResult> results;
  const uint32_t hot = static_cast<uint32_t>(s.hotNames);
  const uint64_t wall =
      RunThreads(s.threads, s.seconds, stop, results, [&](uint32_t thread, ThreadResult& r) {
        FastRandom rng(7919u * (thread + 1) + run);
        char buffer[128];
        uint64_t seq = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          if (rng.Below(1000) < newPerMille) {
            r.AddNew(TimedLookup(cache, FreshName(buffer, thread, seq++, run), r));
          } else {
            r.AddHot(TimedLookup(cache, names[rng.Below(hot)].c_str(), r));
          }
        }
      });
  const ThreadResult all = MergeResults(results);
  const double seconds = static_cast<double>(wall) / 1e9;
  const double lookups = static_cast<double>(all.hotLookups + all.newLookups);
  // Every new name is resolved once; more resolutions are hot names that had
  // been evicted.
  const uint64_t resolutions = cache.Resolutions() - resolutionsBefore;
  const double hotMisses =
      static_cast<double>(resolutions > all.newLookups ? resolutions - all.newLookups : 0);
  json.Begin(std::string("crawler/") + Cache::kName +
             "/new_permille:" + std::to_string(newPerMille));
  json.Add("workload", "crawler");
  json.Add("impl", Cache::kName);
  json.Add("new_permille", newPerMille);
  json.Add("repetition", repetition);
  json.Add("threads", s.threads);
  json.Add("cache_limit", static_cast<double>(s.cacheLimit));
  json.Add("hot_names", static_cast<double>(s.hotNames));
  json.Add("seconds", seconds);
  json.Add("lookups", lookups);
  json.Add("lookups_per_second", lookups / seconds);
  json.Add("new_lookups", static_cast<double>(all.newLookups));
  json.Add("hot_misses", hotMisses);
  AddLatencies(json, "hit", all.hot, all.hotMax);
  AddLatencies(json, "miss", all.fresh, all.newMax);
  json.Add("cached", static_cast<double>(cache.Size()));
  json.Add("failures", static_cast<double>(all.failures + (cache.Size() > s.cacheLimit)));
  json.End();
  fprintf(stderr,
          "crawler %-8s %3u permille new: %6.2f M lookups/s, hit p99 %7.1f us, max %8.1f us\n",
          Cache::kName, newPerMille, lookups / seconds / 1e6,
          static_cast<double>(all.hot.Quantile(0.99)) / 1e3, static_cast<double>(all.hotMax) / 1e3);
}

template <typename Cache>
void Stream(const Settings& s, const std::vector<std::string>& names, uint32_t run, int repetition,
            Json& json) {
  Cache cache(s.cacheLimit);
  Prefill(cache, names, s.hotNames);
  std::atomic<bool> stop{false};
  std::vector<ThreadResult> results;
  const uint32_t hot = static_cast<uint32_t>(s.hotNames);
  const uint64_t wall =
      RunThreads(s.threads, s.seconds, stop, results, [&](uint32_t thread, ThreadResult& r) {
        char buffer[128];
        uint64_t seq = 0;
        FastRandom rng(104729u * (thread + 1) + run);
        while (!stop.load(std::memory_order_relaxed)) {
          if (thread == 0) {
            r.AddNew(TimedLookup(cache, FreshName(buffer, thread, seq++, run), r));
          } else {
            r.AddHot(TimedLookup(cache, names[rng.Below(hot)].c_str(), r));
          }
        }
      });
  const ThreadResult all = MergeResults(results);
  const double seconds = static_cast<double>(wall) / 1e9;
  json.Begin(std::string("stream/") + Cache::kName);
  json.Add("workload", "stream");
  json.Add("impl", Cache::kName);
  json.Add("repetition", repetition);
  json.Add("threads", s.threads);
  json.Add("cache_limit", static_cast<double>(s.cacheLimit));
  json.Add("hot_names", static_cast<double>(s.hotNames));
  json.Add("seconds", seconds);
  json.Add("hits_per_second", static_cast<double>(all.hotLookups) / seconds);
  json.Add("publications_per_second", static_cast<double>(all.newLookups) / seconds);
  AddLatencies(json, "hit", all.hot, all.hotMax);
  AddLatencies(json, "miss", all.fresh, all.newMax);
  json.Add("failures", static_cast<double>(all.failures));
  json.End();
  fprintf(stderr,
          "stream  %-8s publications %8.0f/s, hits %6.2f M/s, hit p99 %7.1f us, max %8.1f us\n",
          Cache::kName, static_cast<double>(all.newLookups) / seconds,
          static_cast<double>(all.hotLookups) / seconds / 1e6,
          static_cast<double>(all.hot.Quantile(0.99)) / 1e3, static_cast<double>(all.hotMax) / 1e3);
}

// Returns whether the fill finished within the cap.
template <typename Cache>
bool Fill(const Settings& s, const std::vector<std::string>& names, size_t n, int repetition,
          Json& json) {
  auto cache = std::make_unique<Cache>(n);
  std::atomic<bool> stop{false};
  std::vector<ThreadResult> results;
  const size_t threads = static_cast<size_t>(s.threads);
  const uint64_t wall =
      RunThreads(s.threads, s.capSeconds, stop, results, [&](uint32_t thread, ThreadResult& r) {
        for (size_t i = thread; i < n; i += threads) {
          if (stop.load(std::memory_order_relaxed)) break;
          uint32_t address = 0;
          const char* name = names[i].c_str();
          const int result = cache->Lookup(name, &address);
          r.failures += !Correct(name, result, address);
          r.newLookups++;
        }
      });
  uint64_t filled = 0, failures = 0;
  for (const ThreadResult& r : results) {
    filled += r.newLookups;
    failures += r.failures;
  }
  const bool finished = filled == n;
  // A finished fill holds every name, each resolved once.
  if (finished && (cache->Size() != n || cache->Resolutions() != n)) failures++;
  const double seconds = static_cast<double>(wall) / 1e9;
  json.Begin(std::string("fill/") + Cache::kName + "/n:" + std::to_string(n));
  json.Add("workload", "fill");
  json.Add("impl", Cache::kName);
  json.Add("n", static_cast<double>(n));
  json.Add("repetition", repetition);
  json.Add("threads", s.threads);
  json.AddBool("finished", finished);
  json.Add("cap_seconds", s.capSeconds);
  json.Add("filled", static_cast<double>(filled));
  json.Add("seconds", seconds);
  json.Add("names_per_second", static_cast<double>(filled) / seconds);
  json.Add("ns_per_name",
           static_cast<double>(wall) / static_cast<double>(std::max<uint64_t>(filled, 1)));
  json.Add("failures", static_cast<double>(failures));
  json.End();
  if (finished) {
    fprintf(stderr, "fill    %-8s n=%-8zu %8.1f k names/s, %7.0f ns per name\n", Cache::kName, n,
            static_cast<double>(filled) / seconds / 1e3,
            static_cast<double>(wall) / static_cast<double>(n));
  } else {
    fprintf(stderr, "fill    %-8s n=%-8zu did not finish in %.0f s (%llu names filled)\n",
            Cache::kName, n, s.capSeconds, static_cast<unsigned long long>(filled));
  }
  const Clock::time_point t0 = Clock::now();
  cache.reset();
  const double teardown = static_cast<double>(Nanos(Clock::now() - t0)) / 1e9;
  if (teardown > 1) fprintf(stderr, "        (destroying that cache took %.1f s)\n", teardown);
  return finished;
}

// ----------------------------------------------------------------------------

bool ParseSizes(const char* text, std::vector<size_t>* sizes) {
  sizes->clear();
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    const unsigned long long n = strtoull(p, &end, 10);
    if (end == p || n == 0) return false;
    sizes->push_back(static_cast<size_t>(n));
    p = *end == ',' ? end + 1 : end;
  }
  return !sizes->empty();
}

bool ParseArgs(int argc, char** argv, Settings* s) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    auto value = [a](const char* flag) -> const char* {
      const size_t len = strlen(flag);
      return strncmp(a, flag, len) == 0 && a[len] == '=' ? a + len + 1 : nullptr;
    };
    const char* v;
    if (strcmp(a, "--smoke") == 0) {
      s->smoke = true;
    } else if ((v = value("--threads"))) {
      s->threads = atoi(v);
    } else if ((v = value("--seconds"))) {
      s->seconds = atof(v);
    } else if ((v = value("--repetitions"))) {
      s->repetitions = atoi(v);
    } else if ((v = value("--cap"))) {
      s->capSeconds = atof(v);
    } else if ((v = value("--fill-sizes"))) {
      if (!ParseSizes(v, &s->fillSizes)) return false;
    } else if ((v = value("--workloads"))) {
      const std::string w = std::string(",") + v + ",";
      s->crawler = w.find(",crawler,") != std::string::npos;
      s->stream = w.find(",stream,") != std::string::npos;
      s->fill = w.find(",fill,") != std::string::npos;
    } else if ((v = value("--out"))) {
      s->out = v;
    } else if ((v = value("--write-names"))) {
      s->writeNames = v;
    } else if ((v = value("--count"))) {
      s->count = static_cast<size_t>(strtoull(v, nullptr, 10));
    } else {
      fprintf(stderr, "unknown argument %s\n", a);
      return false;
    }
  }
  return s->threads >= 0 && s->seconds > 0 && s->repetitions > 0 && s->capSeconds > 0;
}

int WriteNames(const Settings& s) {
  FILE* f = fopen(s.writeNames.c_str(), "w");
  if (f == nullptr) return 1;
  for (const std::string& name : MakeHostNames(s.count, kNameSeed + 2))
    fprintf(f, "%s\n", name.c_str());
  return fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  const bool smokeFlag = argc > 1 && std::find_if(argv + 1, argv + argc, [](const char* a) {
                                       return strcmp(a, "--smoke") == 0;
                                     }) != argv + argc;
  if (smokeFlag) {  // defaults first, so explicit flags still win
    s.seconds = 0.05;
    s.repetitions = 1;
    s.capSeconds = 30;
    s.fillSizes = {256, 1024};
    s.cacheLimit = 200;
    s.hotNames = 20;
  }
  if (!ParseArgs(argc, argv, &s)) {
    fprintf(stderr,
            "usage: bench_scale [--smoke] [--threads=N] [--seconds=S] [--repetitions=R]\n"
            "  [--fill-sizes=N,...] [--cap=S] [--workloads=crawler,stream,fill] [--out=FILE]\n"
            "  | --write-names=FILE --count=N\n");
    return 2;
  }
  if (!s.writeNames.empty()) return WriteNames(s);

  const int cores = static_cast<int>(std::max<long>(sysconf(_SC_NPROCESSORS_ONLN), 1));
  if (s.threads == 0) s.threads = std::min(s.smoke ? 2 : 8, cores);
  s.threads = std::max(s.threads, 2);  // the stream needs a publisher and a reader

  Json json;
  const std::vector<std::string> warm = MakeHostNames(s.cacheLimit, kNameSeed);
  uint32_t run = 0;
  if (s.crawler) {
    for (uint32_t perMille : {10u, 100u}) {
      for (int r = 0; r < s.repetitions; ++r) {
        Crawler<LibraryCache>(s, warm, perMille, ++run, r, json);
        Crawler<LruMap>(s, warm, perMille, ++run, r, json);
      }
    }
  }
  if (s.stream) {
    for (int r = 0; r < s.repetitions; ++r) {
      Stream<LibraryCache>(s, warm, ++run, r, json);
      Stream<LruMap>(s, warm, ++run, r, json);
    }
  }
  if (s.fill) {
    const size_t most = *std::max_element(s.fillSizes.begin(), s.fillSizes.end());
    const std::vector<std::string> names = MakeHostNames(most, kNameSeed + 1);
    // A fill that hit the cap is not repeated: it would only hit it again.
    for (size_t n : s.fillSizes) {
      bool libraryFinished = true, mapFinished = true;
      for (int r = 0; r < s.repetitions; ++r) {
        if (libraryFinished) libraryFinished = Fill<LibraryCache>(s, names, n, r, json);
        if (mapFinished) mapFinished = Fill<LruMap>(s, names, n, r, json);
      }
    }
  }
  if (!json.Write(s.out, s)) {
    fprintf(stderr, "cannot write %s\n", s.out.c_str());
    return 1;
  }
  return 0;
}
