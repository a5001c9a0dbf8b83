// Publication cost and the thundering herd, through the scripted resolver
// and the steppable clock of the test seam.
//
// publish/<workload>/<impl>/n: one miss into a full cache of n records; the
// scripted resolver answers at once, so the figure is the whole miss: probe,
// in-progress record and its semaphores, resolution, publication (sort both
// lists, evict, insert) and the finish hand-off.
//   workload misses        every iteration is one miss
//   workload mixed         every iteration is one miss and 8 hits on names
//                          published recently, so stamps in the middle of
//                          the age list are refreshed and it is really out
//                          of order at the next publication
//   The clock advances one second every 16 iterations in both workloads.
//   impl library           DNSResolver::Lookup(name, &address, true)
//   impl literal-sort      the same records (HostInfoItem) in two vectors,
//                          std::sort of both per miss (by stamp, and by name
//                          with strcmp), eviction from the end, binary search
//                          for hits; no lock, no resolution: only the work a
//                          literal reading of the design does per miss
//
// herd/<impl>: 64 threads ask for one uncached name whose scripted
// resolution takes 100 ms. Counters: resolutions and wall time.
//   impl library           DNSResolver::Lookup(name, &address, true)
//   impl platform          each thread calls platform_gethostbyname itself
//
// Flags besides Google Benchmark's: --smoke (tiny sizes, a short herd),
// --sizes=N,N,... (cache sizes to run instead of 1024, 4096 and 16384).
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchArgs.h"
#include "BenchNames.h"
#include "Clock.h"
#include "DNSResolver.h"
#include "HostInfoItem.h"
#include "HostResolver.h"
#include "ScriptedResolver.h"

namespace {

constexpr int kHitsPerMiss = 8;
constexpr int kIterationsPerSecond = 16;

void ScriptInstantAnswers() {
  ScriptedResolver::SetAnswerFunction([](const std::string& name) {
    ScriptedAnswer answer;
    answer.address = AddressFor(name.c_str());
    return answer;
  });
}

// The names published last, which the mixed workload hits. A quarter of the
// cache: younger than every record that is not hit, so none is evicted.
class RecentNames {
 public:
  explicit RecentNames(size_t capacity) : fNames(std::max<size_t>(capacity, 1)), fNext(0) {}
  void Add(const std::string& name) {
    fNames[fNext] = name;
    fNext = (fNext + 1) % fNames.size();
  }
  const char* Pick(FastRandom& rng) const {
    const std::string& name = fNames[rng.Below(static_cast<uint32_t>(fNames.size()))];
    return name.c_str();
  }

 private:
  std::vector<std::string> fNames;
  size_t fNext;
};

// ----------------------------------------------------------------------------
// The literal baseline.

class LiteralCache {
 public:
  explicit LiteralCache(size_t limit) : fLimit(limit) {}
  ~LiteralCache() {
    for (HostInfoItem* record : fByAge) delete record;
  }

  // Bulk fill: the state a run of misses would leave, without paying for it.
  void Fill(const std::vector<std::string>& names) {
    // Stamped as a run of misses would stamp them: one second per
    // kIterationsPerSecond records.
    const int64 base = platform_time();
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      auto* record = new HostInfoItem(name.c_str(), AddressFor(name.c_str()));
      record->TimeStamp(base + static_cast<int64>(i / kIterationsPerSecond));
      fByAge.push_back(record);
      fByName.push_back(record);
    }
    SortByName();
    ScriptedResolver::AdvanceTime(static_cast<int64>(names.size() / kIterationsPerSecond) + 1);
  }

  void Miss(const char* name) {
    auto* record = new HostInfoItem(name, AddressFor(name));
    record->UpdateTimeStamp();
    std::sort(fByAge.begin(), fByAge.end(), [](const HostInfoItem* a, const HostInfoItem* b) {
      return a->TimeStamp() > b->TimeStamp();
    });
    while (!fByAge.empty() && fByAge.size() >= fLimit) {
      HostInfoItem* oldest = fByAge.back();
      fByAge.pop_back();
      fByName.erase(std::find(fByName.begin(), fByName.end(), oldest));
      delete oldest;
    }
    fByAge.push_back(record);
    fByName.push_back(record);
    SortByName();
  }

  uint32_t Hit(const char* name) {
    auto it = std::lower_bound(
        fByName.begin(), fByName.end(), name,
        [](const HostInfoItem* r, const char* n) { return strcmp(r->HostName(), n) < 0; });
    if (it == fByName.end() || strcmp((*it)->HostName(), name) != 0) return 0;
    (*it)->UpdateTimeStamp();
    return (*it)->IPAddress();
  }

 private:
  void SortByName() {
    std::sort(fByName.begin(), fByName.end(), [](const HostInfoItem* a, const HostInfoItem* b) {
      return strcmp(a->HostName(), b->HostName()) < 0;
    });
  }

  size_t fLimit;
  std::vector<HostInfoItem*> fByAge;
  std::vector<HostInfoItem*> fByName;
};

// ----------------------------------------------------------------------------
// Publication fixtures persist across Google Benchmark's calls of one
// benchmark, so the O(n^2) fill is paid once per (impl, workload, n).

struct LibraryCache {
  std::unique_ptr<DNSResolver> resolver;
  HostNameStream stream;
  RecentNames recent;
  FastRandom rng;
  LibraryCache(size_t n, uint64_t seed)
      : resolver(std::make_unique<DNSResolver>(static_cast<int32>(n))),
        stream(seed),
        recent(n / 4),
        rng(seed + 1) {
    if (!resolver->Init()) {
      fprintf(stderr, "Init failed\n");
      exit(1);
    }
    sockaddr_in address{};
    for (size_t i = 0; i < n; ++i) {
      std::string name = stream.Next();
      (void)resolver->Lookup(name.c_str(), &address, true);  // only the cache it leaves counts
      recent.Add(name);
      if ((i + 1) % kIterationsPerSecond == 0) ScriptedResolver::AdvanceTime(1);
    }
  }
};

struct LiteralFixture {
  LiteralCache cache;
  HostNameStream stream;
  RecentNames recent;
  FastRandom rng;
  LiteralFixture(size_t n, uint64_t seed) : cache(n), stream(seed), recent(n / 4), rng(seed + 1) {
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) names.push_back(stream.Next());
    for (const std::string& name : names) recent.Add(name);
    cache.Fill(names);
  }
};

template <typename T>
T& Persistent(const std::string& key, size_t n) {
  static std::map<std::string, std::unique_ptr<T>> fixtures;
  auto& slot = fixtures[key];
  if (!slot) slot = std::make_unique<T>(n, 77 + fixtures.size());
  return *slot;
}

void PublishLibrary(benchmark::State& state, bool mixed) {
  const size_t n = static_cast<size_t>(state.range(0));
  LibraryCache& c =
      Persistent<LibraryCache>(std::string(mixed ? "mixed/" : "misses/") + std::to_string(n), n);
  const uint64 leadsBefore = c.resolver->Statistics().leads;
  sockaddr_in address{};
  uint64_t failures = 0;
  int64_t i = 0;
  for (auto _ : state) {
    if (mixed) {
      for (int h = 0; h < kHitsPerMiss; ++h) {
        failures += c.resolver->Lookup(c.recent.Pick(c.rng), &address, true) != 0;
      }
    }
    std::string name = c.stream.Next();
    failures += c.resolver->Lookup(name.c_str(), &address, true) != 0;
    c.recent.Add(name);
    if (++i % kIterationsPerSecond == 0) ScriptedResolver::AdvanceTime(1);
  }
  const uint64 leads = c.resolver->Statistics().leads - leadsBefore;
  state.counters["extra_misses"] =
      static_cast<double>(leads) - static_cast<double>(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
}

void PublishLiteral(benchmark::State& state, bool mixed) {
  const size_t n = static_cast<size_t>(state.range(0));
  LiteralFixture& c =
      Persistent<LiteralFixture>(std::string(mixed ? "mixed/" : "misses/") + std::to_string(n), n);
  uint64_t failures = 0;
  int64_t i = 0;
  for (auto _ : state) {
    if (mixed) {
      for (int h = 0; h < kHitsPerMiss; ++h) failures += c.cache.Hit(c.recent.Pick(c.rng)) == 0;
    }
    std::string name = c.stream.Next();
    c.cache.Miss(name.c_str());
    c.recent.Add(name);
    if (++i % kIterationsPerSecond == 0) ScriptedResolver::AdvanceTime(1);
  }
  state.counters["extra_misses"] = 0;
  state.counters["failures"] = static_cast<double>(failures);
}

// ----------------------------------------------------------------------------
// The herd.

void Herd(benchmark::State& state, bool library) {
  const int threads = static_cast<int>(state.range(0));
  const int delayMs = static_cast<int>(state.range(1));
  // A new name for every round of every run, so that each round counts only
  // its own resolutions.
  static int64_t round = 0;
  double resolutions = 0;
  double wallSeconds = 0;
  for (auto _ : state) {
    const std::string name =
        "herd" + std::to_string(round++) + (library ? ".lib" : ".plat") + ".example";
    ScriptedAnswer answer;
    answer.address = AddressFor(name.c_str());
    answer.delayMs = delayMs;
    ScriptedResolver::SetAnswer(name, answer);
    DNSResolver resolver(64);
    if (!resolver.Init()) {
      state.SkipWithError("Init failed");
      return;
    }
    std::latch ready(threads);
    std::latch go(1);
    std::vector<std::chrono::steady_clock::time_point> done(static_cast<size_t>(threads));
    std::vector<int> results(static_cast<size_t>(threads), -1);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        ready.count_down();
        go.wait();
        if (library) {
          sockaddr_in address{};
          results[static_cast<size_t>(t)] = resolver.Lookup(name.c_str(), &address, true);
        } else {
          results[static_cast<size_t>(t)] = platform_gethostbyname(name.c_str()) != nullptr ? 0 : 1;
        }
        done[static_cast<size_t>(t)] = std::chrono::steady_clock::now();
      });
    }
    ready.wait();
    const auto start = std::chrono::steady_clock::now();
    go.count_down();
    for (std::thread& thread : pool) thread.join();
    const auto end = *std::max_element(done.begin(), done.end());
    const double wall = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(wall);
    wallSeconds += wall;
    resolutions += ScriptedResolver::Calls(name);
    if (std::count(results.begin(), results.end(), 0) != threads) {
      state.SkipWithError("a lookup failed");
      return;
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["resolutions"] = resolutions / iterations;
  state.counters["wall_ms"] = 1000 * wallSeconds / iterations;
  state.counters["wall_over_delay"] = 1000 * wallSeconds / iterations / delayMs;
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args = ParseBenchArgs(&argc, argv);
  const bool smoke = args.smoke;
  const std::vector<int64_t>& chosenSizes = args.sizes;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  ScriptedResolver::Reset();
  ScriptInstantAnswers();

  std::vector<int64_t> sizes =
      smoke ? std::vector<int64_t>{64, 256} : std::vector<int64_t>{1024, 4096, 16384};
  if (!chosenSizes.empty()) sizes = chosenSizes;
  for (bool mixed : {false, true}) {
    const std::string workload = mixed ? "mixed" : "misses";
    for (int64_t n : sizes) {
      benchmark::RegisterBenchmark(("publish/" + workload + "/library").c_str(),
                                   [mixed](benchmark::State& s) { PublishLibrary(s, mixed); })
          ->Arg(n)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("publish/" + workload + "/literal-sort").c_str(),
                                   [mixed](benchmark::State& s) { PublishLiteral(s, mixed); })
          ->Arg(n)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  const int64_t herdThreads = smoke ? 8 : 64;
  const int64_t herdDelayMs = smoke ? 10 : 100;
  for (bool library : {true, false}) {
    benchmark::RegisterBenchmark(library ? "herd/library" : "herd/platform",
                                 [library](benchmark::State& s) { Herd(s, library); })
        ->Args({herdThreads, herdDelayMs})
        ->ArgNames({"threads", "delay_ms"})
        ->Iterations(smoke ? 1 : 5)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
