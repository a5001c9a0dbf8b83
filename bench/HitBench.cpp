// Cache hits against the alternatives, and the memory a cached record costs.
//
// Every figure is meant to be read as a ratio against a baseline measured in
// the same process:
//   hits/library          DNSResolver::Lookup(name, &address, true) on a
//                         cached name: the name's hash, the shared side of
//                         the cache lock, the table lookup, the stamp, the
//                         striped hit counter
//   hits/library+expiry   the same resolver and records with a freshness
//                         policy set (every record fresh): what checking a
//                         record's age costs a hit (hits/library runs with
//                         the default policy)
//   hits/mutex-map        std::mutex + std::unordered_map<std::string,
//                         uint32_t>, the key built from the const char* per
//                         call (before taking the lock)
//   hits/shared-mutex-map the same map behind std::shared_mutex (shared side)
//   hits/no-lock          the library's own name index (its hash table, the
//                         name hashed per call, as a lookup does) and stamp
//                         refresh, no lock at all: the limit
//   hits/no-lock+stripes  the limit plus a striped counter like the
//                         resolver's, to show what counting hits costs
//   hits/basic-rwlock     the limit behind the reference pthread rwlock
//   hits/scalable-lock    the limit behind the library's MReaderSWriter
// Names are picked at random, per thread, from the cached set. Throughput is
// items_per_second over wall time (all threads together).
//
//   hits/all/K            LookupAll(name, AF_INET, 8 slots, true) on a cached
//                         name whose answer has K addresses (1, 2, 4, 8),
//                         against hits/all-baseline/K: Lookup on the same
//                         names in the same resolver (1000 names or --all-names, at one
//                         thread and at all usable cores, at most 14)
// memory/...             heap bytes per cached record in a full resolver
// shapes/SHAPE/...       library, mutex-map and no-lock on 1000 names of one
//                        shape (see NameShape), at one thread and all cores
//
// Flags besides Google Benchmark's: --smoke (tiny sizes, two threads at most),
// --sizes=N,N,... (name counts to run instead of 100, 1000 and 100000),
// --memory-records=N,N,... (record counts for memory/ instead of 16384 and
// 1048576), --all-names=N,N,... (name counts for hits/all... instead of 1000).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BasicReaderWriter.h"
#include "BenchArgs.h"
#include "BenchNames.h"
#include "CacheRecord.h"
#include "CacheTables.h"
#include "Clock.h"
#include "CountingMalloc.h"
#include "DNSResolver.h"
#include "ReaderWriter.h"
#include "ThreadSlot.h"

using namespace dnsresolver;  // the engine's types

namespace {

// ----------------------------------------------------------------------------
// Fixtures: one per name count, built before any benchmark runs.

constexpr uint64_t kNameSeed = 20240611;
constexpr size_t kPicks = 4096;  // per-thread sequence of random names

// A thread's sequence of kPicks names drawn from `names`, the same in every
// run for the same seed and thread.
std::vector<const char*> PickNames(const std::vector<std::string>& names, uint64_t seed,
                                   int thread) {
  FastRandom rng(seed + static_cast<uint64_t>(thread));
  std::vector<const char*> picks(kPicks);
  for (const char*& p : picks) p = names[rng.Below(static_cast<uint32_t>(names.size()))].c_str();
  return picks;
}

struct HitFixture {
  std::vector<std::string> names;

  std::unique_ptr<DNSResolver> resolver;

  std::unordered_map<std::string, uint32_t> map;
  std::mutex mapMutex;
  std::shared_mutex mapSharedMutex;

  HostTable index;
  std::vector<std::unique_ptr<CacheRecord>> records;
  BasicReaderWriter basicLock;
  MReaderSWriter scalableLock;

  struct alignas(kCacheLinePad) Stripe {
    std::atomic<uint64> hits{0};
  };
  Stripe stripes[32];

  explicit HitFixture(std::vector<std::string> cachedNames) : names(std::move(cachedNames)) {
    resolver = std::make_unique<DNSResolver>(static_cast<int32>(names.size()));
    if (!resolver->Init() || !index.Init() || !basicLock.InitLock() || !scalableLock.InitLock()) {
      fprintf(stderr, "cannot initialise the fixture\n");
      exit(1);
    }
    sockaddr_in address{};
    for (const std::string& name : names) {
      if (resolver->Lookup(name.c_str(), &address, true) != 0) {
        fprintf(stderr, "fill failed for %s\n", name.c_str());
        exit(1);
      }
      map.emplace(name, AddressFor(name.c_str()));
      std::unique_ptr<CacheRecord> record(
          CacheRecord::Create(name.c_str(), AddressFor(name.c_str())));
      record->UpdateTimeStamp(platform_time());
      index.Insert(record.get(), NameKey(name.c_str()).hash);
      records.push_back(std::move(record));
    }
  }

  std::vector<const char*> Picks(int thread) const { return PickNames(names, 1000, thread); }
};

// Every fixture, built before any benchmark runs: the default-shaped names
// per size, then one per name shape.
std::vector<std::unique_ptr<HitFixture>> gFixtures;

// One timed loop shape for every variant of either fixture: `hit(f, name)`
// returns the address found (0 on a miss, which the fixtures never produce).
template <typename Fixture, typename Hit>
void RunHits(benchmark::State& state, Fixture& f, Hit hit) {
  const std::vector<const char*> picks = f.Picks(state.thread_index());
  uint64_t misses = 0;
  size_t i = 0;
  const uint64_t allocationsBefore = AllocationsOnThisThread();
  for (auto _ : state) {
    uint32_t address = hit(f, picks[i++ & (kPicks - 1)]);
    misses += address == 0;
    benchmark::DoNotOptimize(address);
  }
  const uint64_t allocations = AllocationsOnThisThread() - allocationsBefore;
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_hit"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["misses"] = static_cast<double>(misses);
}

// Both library variants run on the one resolver, so they differ only in the
// policy. Thread 0 sets it before the timed loop, whose start every thread
// waits for.
void HitsLibraryWith(benchmark::State& state, HitFixture* f, const DNSResolverExpiry& policy) {
  if (state.thread_index() == 0) f->resolver->Expiry(policy);
  RunHits(state, *f, [](HitFixture& f, const char* name) -> uint32_t {
    sockaddr_in address{};
    status_t result = f.resolver->Lookup(name, &address, true);
    return result == 0 ? address.sin_addr.s_addr : 0;
  });
}

void HitsLibrary(benchmark::State& state, HitFixture* f) {
  HitsLibraryWith(state, f, DNSResolverExpiry{});
}

// Limits no run reaches: every timed lookup is a hit on a fresh record.
void HitsLibraryExpiry(benchmark::State& state, HitFixture* f) {
  HitsLibraryWith(state, f, DNSResolverExpiry{86400, 86400, 86400, 0, 0, 0});
}

void HitsMutexMap(benchmark::State& state, HitFixture* f) {
  RunHits(state, *f, [](HitFixture& f, const char* name) -> uint32_t {
    std::string key(name);
    std::lock_guard<std::mutex> lock(f.mapMutex);
    auto it = f.map.find(key);
    return it == f.map.end() ? 0 : it->second;
  });
}

void HitsSharedMutexMap(benchmark::State& state, HitFixture* f) {
  RunHits(state, *f, [](HitFixture& f, const char* name) -> uint32_t {
    std::string key(name);
    std::shared_lock<std::shared_mutex> lock(f.mapSharedMutex);
    auto it = f.map.find(key);
    return it == f.map.end() ? 0 : it->second;
  });
}

inline uint32_t IndexHit(HitFixture& f, const char* name) {
  CacheRecord* record = f.index.Find(NameKey(name));
  if (record == nullptr) return 0;
  record->UpdateTimeStamp(platform_time());
  return record->IPAddress();
}

void HitsNoLock(benchmark::State& state, HitFixture* f) { RunHits(state, *f, IndexHit); }

void HitsNoLockStriped(benchmark::State& state, HitFixture* f) {
  RunHits(state, *f, [](HitFixture& f, const char* name) -> uint32_t {
    uint32_t address = IndexHit(f, name);
    f.stripes[CurrentThreadSlot() % 32].hits.fetch_add(1, std::memory_order_relaxed);
    return address;
  });
}

void HitsBasicLock(benchmark::State& state, HitFixture* f) {
  RunHits(state, *f, [](HitFixture& f, const char* name) -> uint32_t {
    f.basicLock.ReadLock();
    uint32_t address = IndexHit(f, name);
    f.basicLock.ReadUnlock();
    return address;
  });
}

void HitsScalableLock(benchmark::State& state, HitFixture* f) {
  RunHits(state, *f, [](HitFixture& f, const char* name) -> uint32_t {
    f.scalableLock.ReadLock();
    uint32_t address = IndexHit(f, name);
    f.scalableLock.ReadUnlock();
    return address;
  });
}

// ----------------------------------------------------------------------------
// Every address: LookupAll hits against Lookup hits on the same names, each
// name cached both ways in one resolver. The stand-in resolver gives a name
// beginning "Kaddr-" K IPv4 addresses.

struct AllFixture {
  int addresses;
  std::vector<std::string> names;
  std::unique_ptr<DNSResolver> resolver;

  AllFixture(int k, const std::vector<std::string>& base) : addresses(k) {
    for (const std::string& name : base) names.push_back(std::to_string(k) + "addr-" + name);
    resolver = std::make_unique<DNSResolver>(static_cast<int32>(2 * names.size()));
    if (!resolver->Init()) {
      fprintf(stderr, "cannot initialise the fixture\n");
      exit(1);
    }
    sockaddr_in address{};
    sockaddr_storage all[8];
    for (const std::string& name : names) {
      int32_t count = 0;
      if (resolver->Lookup(name.c_str(), &address, true) != 0 ||
          resolver->LookupAll(name.c_str(), AF_INET, all, 8, &count, true) != 0 || count != k) {
        fprintf(stderr, "fill failed for %s\n", name.c_str());
        exit(1);
      }
    }
  }

  std::vector<const char*> Picks(int thread) const { return PickNames(names, 2000, thread); }
};

std::vector<std::unique_ptr<AllFixture>> gAllFixtures;

void HitsAll(benchmark::State& state, AllFixture* f) {
  RunHits(state, *f, [](AllFixture& f, const char* name) -> uint32_t {
    sockaddr_storage all[8];
    int32_t count = 0;
    status_t result = f.resolver->LookupAll(name, AF_INET, all, 8, &count, true);
    benchmark::DoNotOptimize(all);
    return result == 0 && count == f.addresses
               ? reinterpret_cast<const sockaddr_in*>(&all[0])->sin_addr.s_addr
               : 0;
  });
}

void HitsAllBaseline(benchmark::State& state, AllFixture* f) {
  RunHits(state, *f, [](AllFixture& f, const char* name) -> uint32_t {
    sockaddr_in address{};
    status_t result = f.resolver->Lookup(name, &address, true);
    return result == 0 ? address.sin_addr.s_addr : 0;
  });
}

// ----------------------------------------------------------------------------
// Memory: heap bytes (glibc's in-use chunks, headers included) that a full
// resolver holds per cached record, lists and lock included.

size_t HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void MemoryPerRecord(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  const bool longNames = state.range(1) != 0;
  // 0: Lookup's records; K: LookupAll's AF_INET records of K addresses.
  const int addresses = static_cast<int>(state.range(2));
  std::vector<std::string> names = MakeHostNames(count, kNameSeed + 1, longNames);
  if (addresses > 0) {
    for (std::string& name : names) name = std::to_string(addresses) + "addr-" + name;
  }
  double nameBytes = 0;
  for (const std::string& name : names) nameBytes += static_cast<double>(name.size() + 1);
  nameBytes /= static_cast<double>(count);

  double perRecord = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    auto resolver = std::make_unique<DNSResolver>(static_cast<int32>(count));
    if (!resolver->Init()) {
      state.SkipWithError("Init failed");
      return;
    }
    sockaddr_in address{};
    sockaddr_storage all[8];
    int32_t found = 0;
    // Checked as a whole below: the cache must hold every name.
    for (const std::string& name : names) {
      if (addresses == 0) {
        (void)resolver->Lookup(name.c_str(), &address, true);
      } else {
        (void)resolver->LookupAll(name.c_str(), AF_INET, all, 8, &found, true);
      }
    }
    const size_t after = HeapInUse();
    if (resolver->Statistics().cached != static_cast<int32>(count)) {
      state.SkipWithError("cache not full");
      return;
    }
    perRecord = static_cast<double>(after - before) / static_cast<double>(count);
  }
  state.counters["bytes_per_record"] = perRecord;
  state.counters["name_bytes"] = nameBytes;
  state.counters["record_sizeof"] = static_cast<double>(sizeof(CacheRecord));
  state.counters["bytes_beyond_name"] = perRecord - nameBytes;
}

// ----------------------------------------------------------------------------

// 1, 2, 4, 8 below the cores this process may run on (at most 14), then that
// count; two threads at most for the smoke run.
std::vector<int> ThreadCounts(bool smoke) {
  const int all = std::min(UsableCores(), 14);
  std::vector<int> counts;
  for (int t : {1, 2, 4, 8}) {
    if (t < all && (!smoke || t <= 2)) counts.push_back(t);
  }
  if (!smoke || all <= 2) counts.push_back(smoke ? std::min(all, 2) : all);
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args = ParseBenchArgs(&argc, argv);
  const bool smoke = args.smoke;
  const std::vector<int64_t>& chosenSizes = args.sizes;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::vector<int64_t> sizes =
      smoke ? std::vector<int64_t>{100} : std::vector<int64_t>{100, 1000, 100000};
  if (!chosenSizes.empty()) sizes = chosenSizes;

  const std::pair<const char*, void (*)(benchmark::State&, HitFixture*)> variants[] = {
      {"hits/library", HitsLibrary},        {"hits/library+expiry", HitsLibraryExpiry},
      {"hits/mutex-map", HitsMutexMap},     {"hits/shared-mutex-map", HitsSharedMutexMap},
      {"hits/no-lock", HitsNoLock},         {"hits/no-lock+stripes", HitsNoLockStriped},
      {"hits/basic-rwlock", HitsBasicLock}, {"hits/scalable-lock", HitsScalableLock},
  };
  const std::vector<int> threadCounts = ThreadCounts(smoke);
  for (int64_t size : sizes) {
    gFixtures.push_back(
        std::make_unique<HitFixture>(MakeHostNames(static_cast<size_t>(size), kNameSeed)));
    for (int threads : threadCounts) {
      for (const auto& [name, fn] : variants) {
        benchmark::RegisterBenchmark(name, fn, gFixtures.back().get())
            ->Arg(size)
            ->Threads(threads)
            ->UseRealTime();
      }
    }
  }

  // Name shapes: the library against the mutex map and the no-lock limit of
  // its own search, at one thread and at all cores.
  const int64_t shapeNames = smoke ? 100 : 1000;
  const std::pair<const char*, void (*)(benchmark::State&, HitFixture*)> shapeVariants[] = {
      {"library", HitsLibrary},
      {"mutex-map", HitsMutexMap},
      {"no-lock", HitsNoLock},
  };
  for (NameShape shape :
       {NameShape::kDifferEarly, NameShape::kSharedPrefix, NameShape::kCloud, NameShape::kLong}) {
    gFixtures.push_back(std::make_unique<HitFixture>(
        MakeShapedNames(shape, static_cast<size_t>(shapeNames), kNameSeed + 2)));
    for (int threads : {threadCounts.front(), threadCounts.back()}) {
      for (const auto& [variant, fn] : shapeVariants) {
        const std::string name = std::string("shapes/") + NameShapeLabel(shape) + "/" + variant;
        benchmark::RegisterBenchmark(name.c_str(), fn, gFixtures.back().get())
            ->Arg(shapeNames)
            ->Threads(threads)
            ->UseRealTime();
      }
      if (threadCounts.front() == threadCounts.back()) break;
    }
  }

  // LookupAll hits of 1 to 8 addresses against Lookup hits on the same names.
  std::vector<int64_t> allNames = args.allNames;
  if (allNames.empty()) allNames = {smoke ? 100 : 1000};
  for (int64_t count : allNames) {
    const std::vector<std::string> allBase =
        MakeHostNames(static_cast<size_t>(count), kNameSeed + 3);
    for (int k : {1, 2, 4, 8}) {
      gAllFixtures.push_back(std::make_unique<AllFixture>(k, allBase));
      for (int threads : {threadCounts.front(), threadCounts.back()}) {
        const std::pair<const char*, void (*)(benchmark::State&, AllFixture*)> allVariants[] = {
            {"hits/all-baseline/", HitsAllBaseline}, {"hits/all/", HitsAll}};
        for (const auto& [variant, fn] : allVariants) {
          const std::string name = std::string(variant) + std::to_string(k);
          benchmark::RegisterBenchmark(name.c_str(), fn, gAllFixtures.back().get())
              ->Arg(count)
              ->Threads(threads)
              ->UseRealTime();
        }
        if (threadCounts.front() == threadCounts.back()) break;
      }
    }
  }

  std::vector<int64_t> memoryRecords = args.memoryRecords;
  if (memoryRecords.empty())
    memoryRecords = smoke ? std::vector<int64_t>{256} : std::vector<int64_t>{16384, 1048576};
  for (int64_t records : memoryRecords) {
    benchmark::RegisterBenchmark("memory/records", MemoryPerRecord)
        ->Args({records, 0, 0})
        ->Args({records, 1, 0})
        ->Args({records, 0, 1})
        ->Args({records, 0, 2})
        ->Args({records, 0, 4})
        ->Args({records, 0, 8})
        ->ArgNames({"n", "long_names", "all_addresses"})
        ->Iterations(1);
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Every timed lookup was meant to hit: the fill made the only misses.
  int rc = 0;
  for (const auto& fixture : gFixtures) {
    const int32 size = static_cast<int32>(fixture->names.size());
    DNSResolverStatistics stats = fixture->resolver->Statistics();
    if (stats.leads != static_cast<uint64>(size) || stats.cached != size || stats.refreshes != 0) {
      fprintf(stderr, "fixture of %d names: %llu resolutions, %d cached (expected %d each)\n", size,
              static_cast<unsigned long long>(stats.leads), stats.cached, size);
      rc = 1;
    }
  }
  gFixtures.clear();
  for (const auto& fixture : gAllFixtures) {
    const DNSResolverStatistics stats = fixture->resolver->Statistics();
    if (stats.leads != 2 * fixture->names.size()) {
      fprintf(stderr, "LookupAll fixture of %d addresses: %llu resolutions\n", fixture->addresses,
              static_cast<unsigned long long>(stats.leads));
      rc = 1;
    }
  }
  gAllFixtures.clear();
  return rc;
}
