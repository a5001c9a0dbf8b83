// The cache lock on its own: the library's phase-fair MReaderSWriter against
// the writer-preferring lock it replaced (WriterPreferringLock) and the
// pthread reference (BasicReaderWriter), all in this process, each built
// into the same shared library and called the same way.
//
//   lock-hits/<lock>    the shared side alone, taken and released around a
//                       read of one guarded word; threads 1 .. all cores.
//                       items_per_second over wall time.
//   stream/<lock>       one thread takes the exclusive side without pause
//                       (each section writes a few guarded lines, like a
//                       publication), seven others (all cores but one when
//                       there are fewer than eight) take the shared side in
//                       a loop, for half a second.
//                       Counters: the shared side's wait in ReadLock, p50 /
//                       p99 / p99.9 / max in microseconds; reads and writes
//                       per second. Waits are counted per read, so a reader
//                       stuck for long adds one sample while a free one adds
//                       thousands: starvation shows in the max and in
//                       reads_per_s, not in p99 alone. A lock that starves
//                       the writer shows in writes_per_s. On a loaded
//                       machine the max of every lock includes the times a
//                       reader was preempted inside ReadLock.
//
// Flags besides Google Benchmark's: --smoke (short runs, two threads).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "BasicReaderWriter.h"
#include "BenchArgs.h"
#include "ReaderWriter.h"
#include "WriterPreferringLock.h"

namespace {

bool gSmoke = false;

int AllCores() {
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<int>(std::min<long>(std::max<long>(cores, 1), 14));
}

// What the sections touch: a few cache lines that only the lock guards.
struct alignas(64) GuardedLine {
  uint64_t value[8];
};
constexpr int kGuardedLines = 4;

template <typename Lock>
struct LockFixture {
  Lock lock;
  GuardedLine lines[kGuardedLines] = {};
  LockFixture() {
    if (!lock.InitLock()) std::abort();
  }
};

// ----------------------------------------------------------------------------
// Pure shared-side throughput.

// One lock of each type for every run of the throughput benchmark.
template <typename Lock>
LockFixture<Lock>& SharedFixture() {
  static LockFixture<Lock> fixture;
  return fixture;
}

template <typename Lock>
void LockHits(benchmark::State& state) {
  LockFixture<Lock>& f = SharedFixture<Lock>();
  uint64_t sum = 0;
  for (auto _ : state) {
    f.lock.ReadLock();
    sum += f.lines[0].value[0];
    f.lock.ReadUnlock();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

// ----------------------------------------------------------------------------
// Shared-side waits under a stream of writers.

// Log-linear histogram of nanoseconds: 16 sub-buckets per power of two
// (at most 1/16 = 6 % above the true value), up to about 2^40 ns.
class WaitHistogram {
 public:
  void Add(uint64_t ns) {
    ++fCounts[Bucket(ns)];
    fMax = std::max(fMax, ns);
    ++fTotal;
  }
  void Merge(const WaitHistogram& other) {
    for (size_t i = 0; i < kBuckets; ++i) fCounts[i] += other.fCounts[i];
    fMax = std::max(fMax, other.fMax);
    fTotal += other.fTotal;
  }
  // The upper edge of the bucket holding the q-quantile.
  double QuantileNs(double q) const {
    if (fTotal == 0) return 0;
    const uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(fTotal)));
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      seen += fCounts[i];
      if (seen >= rank) return std::min(static_cast<double>(fMax), UpperEdge(i));
    }
    return static_cast<double>(fMax);
  }
  uint64_t Max() const { return fMax; }
  uint64_t Total() const { return fTotal; }

 private:
  static constexpr size_t kSub = 16;
  static constexpr size_t kBuckets = 41 * kSub;
  static size_t Bucket(uint64_t ns) {
    if (ns < kSub) return static_cast<size_t>(ns);
    const int top = 63 - __builtin_clzll(ns);  // >= 4
    const size_t sub = static_cast<size_t>((ns >> (top - 4)) & (kSub - 1));
    return std::min(kBuckets - 1, static_cast<size_t>(top - 3) * kSub + sub);
  }
  static double UpperEdge(size_t bucket) {
    if (bucket < kSub) return static_cast<double>(bucket);
    const int top = static_cast<int>(bucket / kSub) + 3;
    const double sub = static_cast<double>(bucket % kSub);
    return std::ldexp(kSub + sub + 1, top - 4);
  }
  uint64_t fCounts[kBuckets] = {};
  uint64_t fMax = 0;
  uint64_t fTotal = 0;
};

inline uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

template <typename Lock>
void Stream(benchmark::State& state) {
  const int readers = gSmoke ? 1 : std::max(1, std::min(AllCores(), 8) - 1);
  const auto duration = gSmoke ? std::chrono::milliseconds(20) : std::chrono::milliseconds(500);
  for (auto _ : state) {
    LockFixture<Lock> f;
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    uint64_t writes = 0;
    std::vector<WaitHistogram> waits(static_cast<size_t>(readers));
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() <= readers) {
      }
      while (!stop.load(std::memory_order_relaxed)) {
        f.lock.WriteLock();
        for (GuardedLine& line : f.lines) ++line.value[0];
        f.lock.WriteUnlock();
        ++writes;
      }
    });
    for (int r = 0; r < readers; ++r) {
      threads.emplace_back([&, r] {
        WaitHistogram& mine = waits[static_cast<size_t>(r)];
        uint64_t sum = 0;
        ready.fetch_add(1);
        while (ready.load() <= readers) {
        }
        while (!stop.load(std::memory_order_relaxed)) {
          const uint64_t begin = NowNs();
          f.lock.ReadLock();
          const uint64_t in = NowNs();
          sum += f.lines[0].value[0];
          f.lock.ReadUnlock();
          mine.Add(in - begin);
        }
        benchmark::DoNotOptimize(sum);
      });
    }
    while (ready.load() <= readers) std::this_thread::yield();
    const uint64_t begin = NowNs();
    std::this_thread::sleep_for(duration);
    stop.store(true);
    for (std::thread& t : threads) t.join();
    const double seconds = static_cast<double>(NowNs() - begin) / 1e9;

    WaitHistogram all;
    for (const WaitHistogram& h : waits) all.Merge(h);
    state.SetIterationTime(seconds);
    state.counters["readers"] = readers;
    state.counters["reads_per_s"] = static_cast<double>(all.Total()) / seconds;
    state.counters["writes_per_s"] = static_cast<double>(writes) / seconds;
    state.counters["wait_p50_us"] = all.QuantileNs(0.50) / 1e3;
    state.counters["wait_p99_us"] = all.QuantileNs(0.99) / 1e3;
    state.counters["wait_p999_us"] = all.QuantileNs(0.999) / 1e3;
    state.counters["wait_max_us"] = static_cast<double>(all.Max()) / 1e3;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args = ParseBenchArgs(&argc, argv);
  gSmoke = args.smoke;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::vector<int> threads = {1};
  const int all = gSmoke ? std::min(2, AllCores()) : AllCores();
  if (all > 1) threads.push_back(all);
  for (int t : threads) {
    benchmark::RegisterBenchmark("lock-hits/phase-fair", LockHits<MReaderSWriter>)
        ->Threads(t)
        ->UseRealTime();
    benchmark::RegisterBenchmark("lock-hits/writer-preferring", LockHits<WriterPreferringLock>)
        ->Threads(t)
        ->UseRealTime();
    benchmark::RegisterBenchmark("lock-hits/basic-rwlock", LockHits<BasicReaderWriter>)
        ->Threads(t)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("stream/phase-fair", Stream<MReaderSWriter>)
      ->Iterations(1)
      ->UseManualTime();
  benchmark::RegisterBenchmark("stream/writer-preferring", Stream<WriterPreferringLock>)
      ->Iterations(1)
      ->UseManualTime();
  benchmark::RegisterBenchmark("stream/basic-rwlock", Stream<BasicReaderWriter>)
      ->Iterations(1)
      ->UseManualTime();

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
