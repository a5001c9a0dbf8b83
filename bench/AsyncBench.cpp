// A cache hit through LookupAsync, whose `done` runs on the calling thread
// before the call returns, against the blocking calls' hits on the same
// resolver and records, in the same run:
//   async-hits/lookup      Lookup(name, &address, true): the baseline
//   async-hits/lookup-all  LookupAll(name, AF_INET, 1 slot, true)
//   async-hits/async       LookupAsync(name, AF_INET, true, done, &sink);
//                          `done` keeps the first address
// 1000 cached names (the instant resolver's answers), picked at random per
// thread, at one thread and at all usable cores (at most 14). Read
// items_per_second as a ratio against async-hits/lookup at the same thread
// count; "inline" counts the hits whose `done` ran before LookupAsync
// returned (every one, on a hit); "allocs_per_hit" the heap allocations
// per hit on the calling thread.
//
// Flags besides Google Benchmark's: --smoke (100 names, two threads at most).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchArgs.h"
#include "BenchNames.h"
#include "CountingMalloc.h"
#include "DNSResolver.h"

namespace {

constexpr size_t kPicks = 4096;  // per-thread sequence of random names

struct Fixture {
  explicit Fixture(size_t count) : names(MakeHostNames(count, 20261225)) {
    resolver = std::make_unique<DNSResolver>(static_cast<int32_t>(count * 2));
    if (!resolver->Init()) {
      std::fprintf(stderr, "Init failed\n");
      std::exit(1);
    }
    for (const std::string& name : names) {
      sockaddr_in address{};
      sockaddr_storage one[1];
      int32_t n = 0;
      if (resolver->Lookup(name.c_str(), &address, true) != 0 ||
          resolver->LookupAll(name.c_str(), AF_INET, one, 1, &n, true) != 0) {
        std::fprintf(stderr, "fill failed for %s\n", name.c_str());
        std::exit(1);
      }
    }
  }

  std::vector<const char*> Picks(int thread) const {
    FastRandom rng(7 + static_cast<uint64_t>(thread));
    std::vector<const char*> picks(kPicks);
    for (const char*& p : picks) {
      p = names[rng.Below(static_cast<uint32_t>(names.size()))].c_str();
    }
    return picks;
  }

  std::vector<std::string> names;
  std::unique_ptr<DNSResolver> resolver;
};

Fixture* gFixture = nullptr;

template <typename Hit>
void RunHits(benchmark::State& state, Hit hit) {
  const std::vector<const char*> picks = gFixture->Picks(state.thread_index());
  uint64_t misses = 0;
  size_t i = 0;
  const uint64_t allocationsBefore = AllocationsOnThisThread();
  for (auto _ : state) {
    const uint32_t address = hit(*gFixture->resolver, picks[i++ & (kPicks - 1)]);
    misses += address == 0;
    benchmark::DoNotOptimize(address);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_hit"] =
      benchmark::Counter(static_cast<double>(AllocationsOnThisThread() - allocationsBefore),
                         benchmark::Counter::kAvgIterations);
  state.counters["misses"] = static_cast<double>(misses);
}

void HitsLookup(benchmark::State& state) {
  RunHits(state, [](DNSResolver& r, const char* name) -> uint32_t {
    sockaddr_in address{};
    return r.Lookup(name, &address, true) == 0 ? address.sin_addr.s_addr : 0;
  });
}

void HitsLookupAll(benchmark::State& state) {
  RunHits(state, [](DNSResolver& r, const char* name) -> uint32_t {
    sockaddr_storage one[1];
    int32_t count = 0;
    if (r.LookupAll(name, AF_INET, one, 1, &count, true) != 0) return 0;
    return reinterpret_cast<const sockaddr_in*>(&one[0])->sin_addr.s_addr;
  });
}

// What `done` leaves for the caller: the first address, 0 on failure.
struct Sink {
  uint32_t address = 0;
  bool called = false;
};

void KeepFirst(void* context, int32_t result, const sockaddr_storage* addresses, int32_t count) {
  Sink* sink = static_cast<Sink*>(context);
  sink->called = true;
  sink->address = result == 0 && count > 0
                      ? reinterpret_cast<const sockaddr_in*>(&addresses[0])->sin_addr.s_addr
                      : 0;
}

void HitsAsync(benchmark::State& state) {
  uint64_t inlineDone = 0;
  RunHits(state, [&inlineDone](DNSResolver& r, const char* name) -> uint32_t {
    Sink sink;
    if (r.LookupAsync(name, AF_INET, true, KeepFirst, &sink) != 0 || !sink.called) return 0;
    ++inlineDone;
    return sink.address;
  });
  state.counters["inline"] =
      benchmark::Counter(static_cast<double>(inlineDone), benchmark::Counter::kAvgIterations);
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args = ParseBenchArgs(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Fixture fixture(args.smoke ? 100 : 1000);
  gFixture = &fixture;
  const int all = std::min(UsableCores(), args.smoke ? 2 : 14);
  std::vector<int> threads = {1};
  if (all > 1) threads.push_back(all);
  for (int t : threads) {
    const std::pair<const char*, void (*)(benchmark::State&)> variants[] = {
        {"async-hits/lookup", HitsLookup},
        {"async-hits/lookup-all", HitsLookupAll},
        {"async-hits/async", HitsAsync},
    };
    for (const auto& [name, fn] : variants) {
      benchmark::RegisterBenchmark(name, fn)->Threads(t)->UseRealTime();
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gFixture = nullptr;
  return 0;
}
